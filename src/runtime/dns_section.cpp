/*
 * Chooses the DNS servers for a policy and writes them as the configuration's dns section.
 * select_primary_dns_plan checks the policy and yields one plan; split_dns_plans adds the opposite
 * route's plan for traffic split by domain. build_expected_dns_section turns the plans into
 * servers, rules and a default. Servers are referred to by tag, so the tags made here and the
 * names used in rules must agree.
 */
#include "runtime/dns_section.h"

#include <fmt/format.h>

#include "runtime/ip_address.h"
#include "runtime/json_document.h"

namespace tessaryn::runtime {

namespace {

// The local resolver answers the names of DNS servers themselves.
json::JsonValue local_server() {
  return doc::Object().set("tag", doc::text("local")).set("type", doc::text("local")).build();
}

// Tags count from 0 within each group. The rules and the default name index 0, so a plan passed
// here needs at least one upstream.
void push_servers(doc::Array& servers, const DnsPlan& plan, std::string_view prefix) {
  for (std::size_t i = 0; i < plan.upstreams.size(); ++i) {
    servers.push(build_dns_server(plan.upstreams[i], fmt::format("{}{}", prefix, i), plan.route));
  }
}

bool uses_tls(std::string_view type) {
  return type == "tls" || type == "https" || type == "h3" || type == "quic";
}

}  // namespace

// Accepts four pairs of source and route: system with direct, custom with direct or vpn, and
// profile with vpn. Anything else is rejected.
Built<DnsPlan> select_primary_dns_plan(const json::JsonObject& dns,
                                       const std::vector<DnsUpstream>& system) {
  const json::JsonValue* source = dns.find("source");
  const json::JsonValue* route = dns.find("route");
  if (source == nullptr || !source->is_string() || route == nullptr || !route->is_string())
    return rejected();
  const std::vector<std::string> given = TRY(read_text_array_member(dns, "upstreams"));

  if (source->as_string() == "system" && route->as_string() == kRouteDirect) {
    // Upstreams listed beside a source that doesn't use them are an error, not ignored.
    if (!given.empty() || system.empty()) return rejected();
    return DnsPlan{std::string(kRouteDirect), system};
  }
  if (source->as_string() == "custom" &&
      (route->as_string() == kRouteDirect || route->as_string() == kRouteVpn)) {
    std::vector<DnsUpstream> upstreams = TRY(parse_dns_upstreams(given));
    if (upstreams.empty()) return rejected();
    return DnsPlan{std::string(route->as_string()), std::move(upstreams)};
  }
  if (source->as_string() == "profile" && route->as_string() == kRouteVpn) {
    if (!given.empty()) return rejected();
    return fixed_vpn_dns_plan();
  }
  return rejected();
}

Built<SplitDnsPlans> split_dns_plans(const DnsPlan& primary,
                                     const std::vector<DnsUpstream>& system) {
  // The primary plan keeps its own route and the other group is filled in: system resolvers for
  // direct, the fixed plan for vpn. System resolvers are therefore needed only when the primary
  // plan uses the tunnel.
  if (primary.route == kRouteVpn) {
    if (system.empty()) return rejected();
    return SplitDnsPlans{primary, DnsPlan{std::string(kRouteDirect), system}};
  }
  return SplitDnsPlans{fixed_vpn_dns_plan(), primary};
}

json::JsonValue build_dns_server(const DnsUpstream& upstream, std::string_view tag,
                                 std::string_view route) {
  doc::Object server;
  server.set("type", doc::text(upstream.type))
      .set("tag", doc::text(tag))
      .set("server", doc::text(upstream.server))
      .set("server_port", doc::number(upstream.port));
  if (!upstream.path.empty()) server.set("path", doc::text(upstream.path));
  if (uses_tls(upstream.type)) {
    server.set("tls", doc::Object()
                          .set("enabled", doc::boolean(true))
                          .set("server_name", doc::text(upstream.server_name))
                          .build());
  }
  // A server given by host name must itself be resolved first, which the "local" server does; both
  // section forms below include it for this reason.
  if (!parse_ip_address(upstream.server)) {
    server.set("domain_resolver", doc::Object().set("server", doc::text("local")).build());
  }
  if (route == kRouteVpn) server.set("detour", doc::text("caskline"));
  return server.build();
}

json::JsonValue build_domain_rule(std::span<const std::string> domains, std::string_view key,
                                  std::string_view target) {
  doc::Array suffixes;
  // The leading dot limits the suffix to subdomains: ".example.com" fits "a.example.com" but not
  // "notexample.com". The bare name is covered by the domain member.
  for (const std::string& domain : domains) suffixes.push(doc::text("." + domain));
  return doc::Object()
      .set("domain", doc::texts(domains))
      .set("domain_suffix", suffixes.build())
      .set("action", doc::text("route"))
      .set(key, doc::text(target))
      .build();
}

json::JsonValue build_expected_dns_section(const ExpectedConfigPlan& plan) {
  doc::Array servers;
  doc::Object section;
  // Split DNS needs the domains and both plans; if one is missing, the primary plan answers
  // everything.
  if (!plan.domains.empty() && plan.vpn_dns && plan.direct_dns) {
    push_servers(servers, *plan.vpn_dns, "vpn-dns-");
    push_servers(servers, *plan.direct_dns, "direct-dns-");
    servers.push(local_server());
    // In allow mode the listed domains use the tunnel's servers and other names go direct;
    // otherwise the two are swapped.
    const bool allow = plan.mode == kModeAllow;
    doc::Array rules;
    rules.push(build_domain_rule(plan.domains, "server", allow ? "vpn-dns-0" : "direct-dns-0"));
    section.set("servers", servers.build())
        .set("rules", rules.build())
        .set("final", doc::text(allow ? "direct-dns-0" : "vpn-dns-0"))
        .set("reverse_mapping", doc::boolean(true))
        .set("strategy", doc::text("prefer_ipv4"));
  } else {
    push_servers(servers, plan.primary_dns, "policy-dns-");
    servers.push(local_server());
    section.set("servers", servers.build())
        .set("final", doc::text("policy-dns-0"))
        .set("strategy", doc::text("prefer_ipv4"));
  }
  return section.build();
}

}  // namespace tessaryn::runtime
