#pragma once

// Split tunnelling and LAN bypass in the sing-box configuration the service
// expects of a Caskline connection: the normalised domain and application
// lists, the on-link prefixes kept outside (or routed into) the tun device,
// and the ordered route rules with the guard that keeps QUIC out of the
// tunnel.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "runtime/expected_config_plan.h"

namespace tessaryn::runtime {

// The outbound tags of the expected configuration.
inline constexpr std::string_view kCasklineOutbound = "caskline";
inline constexpr std::string_view kDirectOutbound = "direct";

// Lower-case host names without a leading "." or "*.", in ascending byte
// order without duplicates.
Built<std::vector<std::string>> normalize_split_domains(std::span<const std::string> entries);
// Absolute Windows paths of .exe files ("C:\Dir\app.exe"), the drive letter
// upper-cased; unique by their ASCII lower-case form (the first kept) and
// ordered by it.
Built<std::vector<std::string>> normalize_split_applications(std::span<const std::string> entries);
// "address/length" in canonical form; std::nullopt for the kinds that are
// skipped (host prefixes, 0.x, 127.x, multicast, reserved, "::").
Built<std::optional<std::string>> normalize_on_link_prefix(std::string_view entry);
// "<address>/32" or "/128" for a usable gateway address, else nothing.
std::optional<std::string> default_gateway_host_route(std::string_view text);

// `lan_exclusions`, `on_link_routes` and `gateway_route` of the plan from the
// network context's `on_link_prefixes` and `default_gateway`.
Built<void> plan_lan_routes(ExpectedConfigPlan& plan, bool lan_bypass,
                            const json::JsonObject& network_context);

// "(?i)^" + the path with the regular-expression metacharacters escaped + "$".
std::string build_process_path_regex(std::string_view path);

json::JsonValue rule_matcher(const json::JsonValue& rule);
json::JsonValue make_logical_rule(std::string_view mode, json::JsonArray rules);
json::JsonValue make_reject_rule(json::JsonValue rule);

// The `route` member: rules, final outbound and the two global switches.
json::JsonValue build_route_rules(const ExpectedConfigPlan& plan);

}  // namespace tessaryn::runtime
