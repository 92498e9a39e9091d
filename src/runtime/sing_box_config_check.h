#pragma once

// The check of a rendered naive or vless configuration: sing-box must bring
// up the service's tun device and send traffic to the profile's own server
// with the profile's own credentials. Only the members the service relies on
// are examined.

#include <string_view>

#include "json/value.h"

namespace tessaryn::runtime {

// `outbound_type` is "naive" or "vless". The parsed text is wiped before it
// is released, whatever the outcome.
bool check_sing_box_engine_config(std::string_view config, std::string_view outbound_type,
                                  const json::JsonValue& profile,
                                  const json::JsonValue& network_context);

}  // namespace tessaryn::runtime
