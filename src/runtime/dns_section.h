#pragma once

// The `dns` member of the sing-box configuration the service expects of a
// Caskline connection: which servers answer which queries for the policy's
// DNS source and route, and split DNS when traffic is split by domain.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "runtime/dns_upstreams.h"
#include "runtime/expected_config_plan.h"

namespace tessaryn::runtime {

// The policy's `dns` object (source, route, upstreams) against the parsed
// system resolvers: the primary plan, before finish_dns_plan.
Built<DnsPlan> select_primary_dns_plan(const json::JsonObject& dns,
                                       const std::vector<DnsUpstream>& system);

// With split domains: the tunnel group and the direct group.
struct SplitDnsPlans {
  DnsPlan vpn;
  DnsPlan direct;
};
Built<SplitDnsPlans> split_dns_plans(const DnsPlan& primary,
                                     const std::vector<DnsUpstream>& system);

json::JsonValue build_dns_server(const DnsUpstream& upstream, std::string_view tag,
                                 std::string_view route);
// {"domain": domains, "domain_suffix": "." + each, "action": "route", key: target}
json::JsonValue build_domain_rule(std::span<const std::string> domains, std::string_view key,
                                  std::string_view target);
json::JsonValue build_expected_dns_section(const ExpectedConfigPlan& plan);

}  // namespace tessaryn::runtime
