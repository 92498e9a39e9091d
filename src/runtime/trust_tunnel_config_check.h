#pragma once

// The check of a rendered TrustTunnel client configuration (TOML): the
// endpoint must be the profile's, and the tun listener must be bound to the
// default interface and take over the system's DNS.

#include <string_view>

#include "json/value.h"

namespace tessaryn::runtime {

// The parsed document is wiped before it is released, whatever the outcome.
// The TOML reader's own error text is never kept: it can quote the input.
bool check_trust_tunnel_engine_config(std::string_view config, const json::JsonValue& profile,
                                      const json::JsonValue& network_context);

}  // namespace tessaryn::runtime
