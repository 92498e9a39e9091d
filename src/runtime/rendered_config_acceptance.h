#pragma once

// Whether a rendered engine configuration is the one the service expects for
// the connection it asked for: naive and vless by the members sing-box must
// have, TrustTunnel by its TOML keys, Caskline by comparing both halves of the
// envelope with the documents the service derives itself. The reason of a
// refusal is never reported: every one is the same failure to the caller.

#include <string_view>

#include "json/value.h"
#include "runtime/transport_kind.h"

namespace tessaryn::runtime {

bool accept_rendered_config(TransportKind transport, std::string_view config,
                            const json::JsonValue& profile, const json::JsonValue& local_policy,
                            const json::JsonValue& network_context);

}  // namespace tessaryn::runtime
