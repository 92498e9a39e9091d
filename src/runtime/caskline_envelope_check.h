#pragma once

// The check of a rendered Caskline engine envelope
// {"schema_version": 1, "helper": {...}, "sing_box": {...}}: the tunnel
// client configuration must be valid and listen where the service expects,
// and both halves must equal the documents the service derives itself.

#include <string_view>

#include "json/value.h"

namespace tessaryn::runtime {

// Everything parsed or built on the way (the envelope, the helper text and
// record, the two expected documents) is wiped before it is released.
bool check_caskline_envelope(std::string_view config, const json::JsonValue& profile,
                             const json::JsonValue& local_policy,
                             const json::JsonValue& network_context);

}  // namespace tessaryn::runtime
