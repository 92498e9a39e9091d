/*
 * Derives the sing-box configuration expected beside the tunnel client. check_inputs validates the
 * profile, policy and network context and gathers what the later steps need; derive_plan turns
 * that into routes, split lists and DNS groups; the builders then write the JSON sections. The
 * builders do not check their inputs again, so they may only run on what the first two steps
 * returned. A rejection in either step ends the whole derivation.
 */
#include "runtime/expected_sing_box_config.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/dns_section.h"
#include "runtime/ip_address.h"
#include "runtime/json_document.h"
#include "runtime/route_rules.h"

namespace tessaryn::runtime {

namespace {

const json::JsonValue* member(const json::JsonObject& object, std::string_view name) {
  return object.find(name);
}

// Both tests accept null, so a missing member and one of the wrong type are rejected alike.
bool is_text(const json::JsonValue* value) { return value != nullptr && value->is_string(); }
bool is_flag(const json::JsonValue* value) { return value != nullptr && value->is_bool(); }

// A present SOCKS credential of the profile, when it is a non-empty text.
const json::JsonValue* socks_credential(const json::JsonObject* socks_auth, std::string_view name) {
  const json::JsonValue* value = socks_auth ? socks_auth->find(name) : nullptr;
  // Calling as_string without a type test is allowed because check_inputs has already rejected
  // credentials that are not texts. An empty credential counts as absent.
  return value != nullptr && !value->as_string().empty() ? value : nullptr;
}

// The pointers refer into the three JSON values given to check_inputs and own nothing, so those
// values must outlive this struct. The mode and the underlay host are copies.
struct CheckedInputs {
  const json::JsonObject* policy = nullptr;
  const json::JsonObject* dns = nullptr;
  const json::JsonObject* split = nullptr;
  const json::JsonObject* context = nullptr;
  const json::JsonObject* profile = nullptr;
  const json::JsonObject* socks_auth = nullptr;  // when the profile has one
  std::uint16_t local_proxy_port = 0;
  bool split_enabled = false;
  bool lan_bypass = false;
  std::string mode;
  std::string underlay_host;  // proxy_host in mode http_connect, else host
};

// Shape is checked from the outside in: each object must be known to be one, with its exact
// members, before anything inside it is looked up.
Built<CheckedInputs> check_inputs(const json::JsonValue& profile_value,
                                  const json::JsonValue& policy_value,
                                  const json::JsonValue& context_value) {
  CheckedInputs in;
  in.policy = policy_value.if_object();
  in.context = context_value.if_object();
  // The exact member test does two jobs: an unknown policy member rejects the input, and the
  // lookups below can be dereferenced without a null check. A new policy member must therefore be
  // added to this list first.
  if (in.policy == nullptr || !has_exactly_members(*in.policy, {"dns", "split", "lan_bypass"}))
    return rejected();
  const json::JsonValue* dns = member(*in.policy, "dns");
  const json::JsonValue* split = member(*in.policy, "split");
  in.dns = dns->if_object();
  in.split = split->if_object();
  if (in.dns == nullptr || !has_exactly_members(*in.dns, {"source", "route", "upstreams"}))
    return rejected();
  if (in.split == nullptr ||
      !has_exactly_members(*in.split, {"enabled", "mode", "domains", "applications"}))
    return rejected();
  if (in.context == nullptr ||
      !has_exactly_members(*in.context,
                           {"interface_index", "interface_name", "default_gateway", "system_dns",
                            "on_link_prefixes", "capture_ipv6", "local_proxy_port"}))
    return rejected();
  // The interface index and name and the IPv6 flag are only checked for their type here; their
  // values are not kept in the result.
  const json::JsonNumber* index = member(*in.context, "interface_index")->if_number();
  if (index == nullptr || !index->is_unsigned()) return rejected();
  if (!is_text(member(*in.context, "interface_name"))) return rejected();
  if (!is_flag(member(*in.context, "capture_ipv6"))) return rejected();
  in.local_proxy_port = TRY(read_port_member(*in.context, "local_proxy_port"));

  const json::JsonValue* enabled = member(*in.split, "enabled");
  const json::JsonValue* mode = member(*in.split, "mode");
  if (!is_flag(enabled) || !is_text(mode)) return rejected();
  if (mode->as_string() != kModeAllow && mode->as_string() != kModeDisallow) return rejected();
  in.split_enabled = enabled->as_bool();
  in.mode = std::string(mode->as_string());
  const json::JsonValue* lan_bypass = member(*in.policy, "lan_bypass");
  if (!is_flag(lan_bypass)) return rejected();
  in.lan_bypass = lan_bypass->as_bool();

  // The profile, unlike the policy and the context, may hold further members, so each lookup in it
  // has to allow for null.
  in.profile = profile_value.if_object();
  if (in.profile == nullptr) return rejected();
  const json::JsonValue* host = member(*in.profile, "host");
  const json::JsonValue* transport = member(*in.profile, "tunnel_transport");
  if (!is_text(host) || transport == nullptr || !transport->is_object()) return rejected();
  const json::JsonValue* transport_mode = transport->find("mode");
  if (!is_text(transport_mode)) return rejected();
  // The underlay host is the one this machine connects to itself. With "http_connect" that is the
  // proxy, and the SSH host is reached through it; in the other modes it is the profile's host.
  if (transport_mode->as_string() == "http_connect") {
    const json::JsonValue* proxy_host = transport->find("proxy_host");
    if (!is_text(proxy_host)) return rejected();
    in.underlay_host = std::string(proxy_host->as_string());
  } else {
    in.underlay_host = std::string(host->as_string());
  }
  if (const json::JsonValue* socks_auth = member(*in.profile, "socks_auth")) {
    in.socks_auth = socks_auth->if_object();
    if (in.socks_auth == nullptr) return rejected();
    // Both credentials are optional, but a present one must be a text; socks_credential depends on
    // this.
    for (std::string_view name : {"username", "password"}) {
      const json::JsonValue* credential = in.socks_auth->find(name);
      if (credential != nullptr && !credential->is_string()) return rejected();
    }
  }
  return in;
}

// The steps build on each other: the split domains decide whether DNS is divided, and the division
// starts from the primary DNS plan.
Built<ExpectedConfigPlan> derive_plan(const CheckedInputs& in) {
  ExpectedConfigPlan plan;
  plan.mode = in.mode;
  plan.split_enabled = in.split_enabled;
  // With split tunnelling off the two lists are not even read, so faulty entries do no harm and
  // the empty domain list also keeps DNS undivided.
  if (plan.split_enabled) {
    plan.domains = TRY(normalize_split_domains(TRY(read_text_array_member(*in.split, "domains"))));
    plan.applications =
        TRY(normalize_split_applications(TRY(read_text_array_member(*in.split, "applications"))));
    // Split tunnelling with nothing listed is rejected, with one exception: mode "disallow"
    // together with LAN bypass. Mode "allow" with two empty lists fails whatever the LAN setting
    // is.
    if (plan.domains.empty() && plan.applications.empty() &&
        !(plan.mode == kModeDisallow && in.lan_bypass))
      return rejected();
  }
  TRY(plan_lan_routes(plan, in.lan_bypass, *in.context));

  const std::vector<DnsUpstream> system =
      TRY(parse_dns_upstreams(TRY(read_text_array_member(*in.context, "system_dns"))));
  plan.primary_dns = TRY(select_primary_dns_plan(*in.dns, system));
  // Applications alone do not divide DNS; at least one domain is needed. Both groups are set
  // together, which exclusion_list relies on when it looks at direct_dns.
  if (!plan.domains.empty()) {
    // This must come before the primary plan is finished below, because the split works on the
    // plan as it was selected, and finishing moves it away and replaces it.
    SplitDnsPlans split = TRY(split_dns_plans(plan.primary_dns, system));
    plan.vpn_dns = finish_dns_plan(std::move(split.vpn));
    plan.direct_dns = std::move(split.direct);
  }
  plan.primary_dns = finish_dns_plan(std::move(plan.primary_dns));
  return plan;
}

// Addresses that must not be captured by the tun device: the underlay server,
// the gateway, the LAN, and the DNS servers queried outside the tunnel.
std::vector<std::string> exclusion_list(const ExpectedConfigPlan& plan,
                                        std::string_view underlay_host) {
  // The order of the steps below is the order in the document, and JSON arrays compare by
  // position, so moving a step changes the expected result. A route that turns up twice keeps its
  // first place.
  std::vector<std::string> routes;
  // A host given by name does not parse as an address and adds no route here.
  if (const auto server = parse_ip_address(underlay_host))
    push_unique_text(routes, host_route_text(*server));
  push_unique_text(routes, plan.gateway_route);
  for (const std::string& prefix : plan.lan_exclusions) push_unique_text(routes, prefix);
  // The direct group of a divided DNS comes first; failing that, the primary plan counts if its
  // own route is direct; otherwise no DNS server is excluded.
  const DnsPlan* direct = plan.direct_dns                          ? &*plan.direct_dns
                          : plan.primary_dns.route == kRouteDirect ? &plan.primary_dns
                                                                   : nullptr;
  if (direct != nullptr) {
    for (const DnsUpstream& upstream : direct->upstreams) {
      // Upstreams named by host name are passed over, since only a literal address can become a
      // route.
      if (const auto address = parse_ip_address(upstream.server))
        push_unique_text(routes, host_route_text(*address));
    }
  }
  return routes;
}

json::JsonValue tun_inbound(const ExpectedConfigPlan& plan, std::vector<std::string> exclusions) {
  const std::vector<std::string> addresses{"172.19.0.1/30", "fdfe:dcba:9876::1/126"};
  std::vector<std::string> route_address{"0.0.0.0/0", "::/0"};
  // The on-link prefixes are listed in addition to the two catch-all routes and come after them,
  // in the plan's order.
  route_address.insert(route_address.end(), plan.on_link_routes.begin(), plan.on_link_routes.end());
  doc::Object tun;
  tun.set("type", doc::text("tun"))
      .set("tag", doc::text("tun-in"))
      .set("interface_name", doc::text(kTunInterfaceName))
      .set("address", doc::texts(addresses))
      .set("route_address", doc::texts(route_address))
      .set("auto_route", doc::boolean(true))
      .set("strict_route", doc::boolean(true))
      .set("stack", doc::text("mixed"));
  // An empty list is left out altogether, because a missing member and an empty array are not
  // equal as JSON.
  if (!exclusions.empty()) tun.set("route_exclude_address", doc::texts(exclusions));
  return tun.build();
}

// The order is fixed: the SOCKS outbound to the local tunnel client, then direct, then block. The
// version is written as the text "5"; a number would not compare equal.
json::JsonValue outbounds(const CheckedInputs& in) {
  doc::Object socks;
  socks.set("type", doc::text("socks"))
      .set("tag", doc::text(kCasklineOutbound))
      .set("server", doc::text("127.0.0.1"))
      .set("server_port", doc::number(in.local_proxy_port))
      .set("version", doc::text("5"));
  for (std::string_view name : {"username", "password"}) {
    // The credential is cloned because the profile is read-only and keeps its own value; the
    // document then holds a second one.
    if (const json::JsonValue* credential = socks_credential(in.socks_auth, name))
      socks.set(name, json::clone_json_value(*credential));
  }
  doc::Array list;
  list.push(socks.build());
  list.push(doc::Object().set("type", doc::text("direct")).set("tag", doc::text("direct")).build());
  list.push(doc::Object().set("type", doc::text("block")).set("tag", doc::text("block")).build());
  return list.build();
}

}  // namespace

Built<ExpectedConfigPlan> plan_expected_sing_box_config(const json::JsonValue& profile,
                                                        const json::JsonValue& local_policy,
                                                        const json::JsonValue& network_context) {
  const CheckedInputs in = TRY(check_inputs(profile, local_policy, network_context));
  return derive_plan(in);
}

// Runs the two steps itself because the outbounds and the exclusion list need the checked inputs
// as well as the plan.
Built<json::JsonValue> build_expected_sing_box_config(const json::JsonValue& profile,
                                                      const json::JsonValue& local_policy,
                                                      const json::JsonValue& network_context) {
  const CheckedInputs in = TRY(check_inputs(profile, local_policy, network_context));
  const ExpectedConfigPlan plan = TRY(derive_plan(in));
  doc::Array inbounds;
  inbounds.push(tun_inbound(plan, exclusion_list(plan, in.underlay_host)));
  return doc::Object()
      .set("log", doc::Object()
                      .set("level", doc::text("warn"))
                      .set("timestamp", doc::boolean(true))
                      .build())
      .set("dns", build_expected_dns_section(plan))
      .set("inbounds", inbounds.build())
      .set("outbounds", outbounds(in))
      .set("route", build_route_rules(plan))
      .build();
}

}  // namespace tessaryn::runtime
