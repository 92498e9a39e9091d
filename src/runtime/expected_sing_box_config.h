#pragma once

// The sing-box configuration the service expects beside the tunnel client of
// a Caskline connection, derived from the same profile, local policy and
// network context the renderer was given. The renderer's `sing_box` member
// must equal it as a JSON value.

#include "json/value.h"
#include "runtime/expected_config_plan.h"

namespace tessaryn::runtime {

// The tun device every engine configuration brings up.
inline constexpr std::string_view kTunInterfaceName = "Tessaryn";

// Checks the inputs and derives the plan (lists, DNS groups, routes).
Built<ExpectedConfigPlan> plan_expected_sing_box_config(const json::JsonValue& profile,
                                                        const json::JsonValue& local_policy,
                                                        const json::JsonValue& network_context);

// The whole document: log, dns, inbounds, outbounds, route. It may hold the
// profile's SOCKS credentials: the caller wipes it (drop_zeroized_json_value).
Built<json::JsonValue> build_expected_sing_box_config(const json::JsonValue& profile,
                                                      const json::JsonValue& local_policy,
                                                      const json::JsonValue& network_context);

}  // namespace tessaryn::runtime
