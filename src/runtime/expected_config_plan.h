#pragma once

// What the service derives from the local policy and the network context
// before it assembles the sing-box configuration it expects of a Caskline
// connection, and the member readers the derivation shares.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "runtime/dns_upstreams.h"

namespace tessaryn::runtime {

inline constexpr std::string_view kModeAllow = "allow";
inline constexpr std::string_view kModeDisallow = "disallow";

struct ExpectedConfigPlan {
  std::string mode;                       // "allow" or "disallow"
  std::vector<std::string> domains;       // normalised, sorted, unique
  std::vector<std::string> applications;  // normalised paths
  std::vector<std::string> lan_exclusions;
  std::vector<std::string> on_link_routes;
  DnsPlan primary_dns;
  std::optional<std::string> gateway_route;
  std::optional<DnsPlan> vpn_dns;     // only when there are split domains
  std::optional<DnsPlan> direct_dns;  // exactly when vpn_dns is there
  bool split_enabled = false;
};

// The member must be a JSON non-negative integer from 1 to 65535.
Built<std::uint16_t> read_port_member(const json::JsonObject& object, std::string_view name);
// The member must be an array of strings; the texts in array order.
Built<std::vector<std::string>> read_text_array_member(const json::JsonObject& object,
                                                       std::string_view name);
// Appends the text unless the same bytes are already listed.
void push_unique_text(std::vector<std::string>& list, std::optional<std::string> text);

// The object has these members and no others.
bool has_exactly_members(const json::JsonObject& object,
                         std::initializer_list<std::string_view> names) noexcept;

}  // namespace tessaryn::runtime
