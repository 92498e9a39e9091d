/*
 * Parses a rendered sing-box configuration, compares it with the profile it was rendered from and
 * answers only yes or no. check_document first confirms that the top-level members exist, since
 * the later steps dereference them without a null test, then checks the tun inbound, the three
 * outbounds and the network context. The proxy outbound goes to the comparison for its type. The
 * parsed document is discarded through one exit after the check, on acceptance and refusal alike.
 */
#include "runtime/sing_box_config_check.h"

#include <utility>

#include "json/reader.h"
#include "runtime/expected_sing_box_config.h"

namespace tessaryn::runtime {

namespace {

using json::JsonValue;

bool is_string_equal(const JsonValue* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

bool is_true(const JsonValue* value) {
  return value != nullptr && value->is_bool() && value->as_bool();
}

bool is_non_negative_integer(const JsonValue* value) {
  return value != nullptr && value->is_number() && value->as_number().is_unsigned();
}

// Both absent, or both present and equal.
bool pair_matches(const JsonValue& config, const JsonValue& profile, std::string_view name,
                  std::string_view profile_name) {
  const JsonValue* a = config.find(name);
  const JsonValue* b = profile.find(profile_name);
  // A member missing on both sides counts as a match, so this proves agreement and not presence: a
  // naive outbound without a password passes if the profile has none either.
  if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
  return json::json_values_equal(*a, *b);
}

bool pair_matches(const JsonValue& config, const JsonValue& profile, std::string_view name) {
  return pair_matches(config, profile, name, name);
}

// The caller must have made sure that "inbounds" exists. A second inbound of any type is refused,
// even beside a correct tun device.
bool check_tun_inbound(const JsonValue& document) {
  const json::JsonArray* inbounds = document.find("inbounds")->if_array();
  if (inbounds == nullptr || inbounds->size() != 1) return false;
  const JsonValue& tun = (*inbounds)[0];
  return tun.is_object() && is_string_equal(tun.find("type"), "tun") &&
         is_string_equal(tun.find("interface_name"), kTunInterfaceName) &&
         is_true(tun.find("auto_route")) && is_true(tun.find("strict_route"));
}

bool check_naive_outbound(const JsonValue& outbound, const JsonValue& profile) {
  return pair_matches(outbound, profile, "server", "host") &&
         pair_matches(outbound, profile, "server_port", "port") &&
         pair_matches(outbound, profile, "username") && pair_matches(outbound, profile, "password");
}

bool check_vless_outbound(const JsonValue& outbound, const JsonValue& profile) {
  // A CDN address, when the profile names one, is what the outbound dials.
  const JsonValue* expected_server = nullptr;
  // An empty or non-string cdn_ip is ignored and the host applies. With host "h" and cdn_ip "c",
  // the server must be "c" and "h" is refused; with cdn_ip "" it must be "h".
  if (const JsonValue* cdn = profile.find("cdn_ip");
      cdn && cdn->is_string() && !cdn->as_string().empty()) {
    expected_server = cdn;
  } else if (const JsonValue* host = profile.find("host"); host && host->is_string()) {
    expected_server = host;
  }
  const JsonValue* server = outbound.find("server");
  if (server != nullptr && server->is_string()) {
    if (expected_server == nullptr || expected_server->as_string() != server->as_string())
      return false;
  } else if (expected_server != nullptr) {
    return false;
  }
  if (!pair_matches(outbound, profile, "server_port", "port")) return false;
  if (!pair_matches(outbound, profile, "uuid")) return false;
  const JsonValue* transport = outbound.find("transport");
  if (transport == nullptr || !is_string_equal(transport->find("type"), "ws")) return false;
  // Stands in for an absent path on either side, so a missing member equals an explicit null here,
  // which pair_matches would refuse.
  const JsonValue null;
  const JsonValue* path = transport->find("path");
  const JsonValue* websocket_path = profile.find("websocket_path");
  return json::json_values_equal(path ? *path : null, websocket_path ? *websocket_path : null);
}

bool check_document(const JsonValue& document, std::string_view outbound_type,
                    const JsonValue& profile, const JsonValue& network_context) {
  const json::JsonObject* root = document.if_object();
  if (root == nullptr || root->empty()) return false;
  // Must run before everything below, because find() results for these names are used without a
  // null test.
  for (std::string_view name : {"log", "dns", "inbounds", "outbounds", "route"}) {
    if (!root->contains(name)) return false;
  }
  if (!check_tun_inbound(document)) return false;

  const json::JsonArray* outbounds = document.find("outbounds")->if_array();
  // The position is part of the check: proxy first, then direct, then block.
  if (outbounds == nullptr || outbounds->size() != 3) return false;
  const JsonValue& proxy = (*outbounds)[0];
  if (!proxy.is_object() || !is_string_equal(proxy.find("type"), outbound_type)) return false;
  if (!is_string_equal((*outbounds)[1].find("type"), "direct")) return false;
  if (!is_string_equal((*outbounds)[2].find("type"), "block")) return false;

  // An outbound type other than these two is refused, even when the document carries the same
  // type.
  const bool outbound_fits = outbound_type == "naive"   ? check_naive_outbound(proxy, profile)
                             : outbound_type == "vless" ? check_vless_outbound(proxy, profile)
                                                        : false;
  if (!outbound_fits) return false;

  if (!document.find("dns")->is_object() || !document.find("route")->is_object()) return false;
  // These members are tested only for presence and type; they are not compared with the
  // configuration.
  return is_non_negative_integer(network_context.find("interface_index")) &&
         network_context.find("interface_name") != nullptr &&
         network_context.find("interface_name")->is_string() &&
         is_non_negative_integer(network_context.find("local_proxy_port"));
}

}  // namespace

bool check_sing_box_engine_config(std::string_view config, std::string_view outbound_type,
                                  const json::JsonValue& profile,
                                  const json::JsonValue& network_context) {
  auto document = json::parse_secret_json(config);
  if (!document) return false;
  // The verdict is stored instead of returned at once, so that the document can still be handed
  // over for wiping. The config text itself belongs to the caller and is not changed here.
  const bool accepted = check_document(*document, outbound_type, profile, network_context);
  json::drop_zeroized_json_value(std::move(*document));
  return accepted;
}

}  // namespace tessaryn::runtime
