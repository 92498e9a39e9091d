#pragma once

// Whether a rendered engine configuration is the one the service expects for
// the connection it asked for.

#include <string_view>

#include "json/value.h"
#include "runtime/transport_kind.h"

namespace tessaryn::runtime {

// Accepts every configuration for now: the per-transport checks (sing-box
// members, TrustTunnel TOML keys, the Caskline envelope against the documents
// the service derives itself) take this place.
bool accept_rendered_config(TransportKind transport, std::string_view config,
                            const json::JsonValue& profile, const json::JsonValue& local_policy,
                            const json::JsonValue& network_context);

}  // namespace tessaryn::runtime
