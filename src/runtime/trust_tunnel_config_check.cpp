#include "runtime/trust_tunnel_config_check.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <toml++/toml.h>

#include "json/toml_wipe.h"

namespace tessaryn::runtime {

namespace {

using json::JsonValue;

std::optional<toml::table> read_toml(std::string_view config) {
  try {
    return toml::parse(config);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

const toml::table* table_member(const toml::table& table, std::string_view name) {
  const toml::node* node = table.get(name);
  return node ? node->as_table() : nullptr;
}

const std::string* text_member(const toml::table& table, std::string_view name) {
  const toml::node* node = table.get(name);
  const toml::value<std::string>* text = node ? node->as_string() : nullptr;
  return text ? &text->get() : nullptr;
}

bool check_endpoint(const toml::table& endpoint, const JsonValue& profile) {
  for (std::string_view name : {"hostname", "username", "password"}) {
    const std::string* configured = text_member(endpoint, name);
    const JsonValue* given = profile.find(name);
    if (given != nullptr && !given->is_string()) given = nullptr;
    if (configured == nullptr || given == nullptr) {
      if (configured != nullptr || given != nullptr) return false;
    } else if (*configured != given->as_string()) {
      return false;
    }
  }
  return true;
}

// The profile's `mtu` when it is a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> profile_mtu(const JsonValue& profile) {
  const JsonValue* value = profile.find("mtu");
  const json::JsonNumber* number = value ? value->if_number() : nullptr;
  if (number == nullptr) return std::nullopt;
  if (number->is_negative()) return number->as_i64();
  if (number->is_unsigned() &&
      number->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(number->as_u64());
  return std::nullopt;
}

bool check_document(const toml::table& document, const JsonValue& profile,
                    const JsonValue& network_context) {
  const toml::table* endpoint = table_member(document, "endpoint");
  if (endpoint == nullptr || !check_endpoint(*endpoint, profile)) return false;

  const toml::table* listener = table_member(document, "listener");
  const toml::table* tun = listener ? table_member(*listener, "tun") : nullptr;
  if (tun == nullptr) return false;

  const JsonValue* index = network_context.find("interface_index");
  if (index == nullptr || !index->is_number() || !index->as_number().is_unsigned()) return false;
  const std::string* bound_if = text_member(*tun, "bound_if");
  if (bound_if == nullptr || *bound_if != std::to_string(index->as_number().as_u64())) return false;

  const toml::node* mtu_node = tun->get("mtu_size");
  const toml::value<std::int64_t>* mtu_size = mtu_node ? mtu_node->as_integer() : nullptr;
  const std::optional<std::int64_t> mtu = profile_mtu(profile);
  if ((mtu_size != nullptr) != mtu.has_value()) return false;
  if (mtu_size != nullptr && mtu_size->get() != *mtu) return false;

  const toml::node* change_dns = tun->get("change_system_dns");
  const toml::value<bool>* flag = change_dns ? change_dns->as_boolean() : nullptr;
  return flag != nullptr && flag->get();
}

}  // namespace

bool check_trust_tunnel_engine_config(std::string_view config, const json::JsonValue& profile,
                                      const json::JsonValue& network_context) {
  std::optional<toml::table> document = read_toml(config);
  if (!document) return false;
  const bool accepted = check_document(*document, profile, network_context);
  json::drop_zeroized_toml_value(std::move(*document));
  return accepted;
}

}  // namespace tessaryn::runtime
