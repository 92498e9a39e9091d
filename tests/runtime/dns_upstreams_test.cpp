/*
 * Turns DNS settings into resolver plans and server objects step by step and checks the result of
 * each step. Text is parsed into a DnsUpstream, a list of texts loses its duplicates, a source and
 * a route select the primary plan, that plan is split into a vpn and a direct group, and one
 * upstream is finally rendered as a JSON server object. Most tests are tables of inputs with
 * expected results, where an empty optional means that the input must be refused. The tests share
 * no state, so they can run in any order.
 */
#include "runtime/dns_upstreams.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "acceptance_test_support.h"
#include "runtime/dns_section.h"

namespace tessaryn::runtime {
namespace {

using testing::compact;
using testing::js;

// The expected upstreams are filled by position: type, server to dial, TLS server name, path,
// port. Server and name differ just for the name@address form, where the part before the @ becomes
// the name.
struct UpstreamCase {
  std::string text;
  std::optional<DnsUpstream> expected;  // nullopt: rejected
};

// Text is trimmed and its scheme compared without regard to case. Aliases fold into one type: dot
// gives tls, doq quic, doh https, doh3 h3, and no scheme gives tcp. The port defaults to 53 for
// tcp and udp, 853 for tls and quic, 443 for https and h3. An explicit port must lie between 1 and
// 65535; a plus sign and leading zeros are accepted, so ":+53" and ":0053" both give 53.
TEST(DnsUpstreams, ParsesEveryFormOrRejectsIt) {
  // A path belongs to https and h3 alone: without one they get /dns-query, while a bare "/" is
  // kept, and even that slash makes a udp text fail. Names come out in lower case and IPv6
  // addresses in their short form, so different spellings of a server compare equal. The row with
  // an embedded NUL passes the length 8 to the string constructor; without it the string would end
  // at the NUL and the row would test something else.
  const std::vector<UpstreamCase> cases = {
      {"1.1.1.1", DnsUpstream{"tcp", "1.1.1.1", "1.1.1.1", "", 53}},
      {"udp://1.1.1.1", DnsUpstream{"udp", "1.1.1.1", "1.1.1.1", "", 53}},
      {"  tcp://1.1.1.1:53\t", DnsUpstream{"tcp", "1.1.1.1", "1.1.1.1", "", 53}},
      {"DoT://1.1.1.1", DnsUpstream{"tls", "1.1.1.1", "1.1.1.1", "", 853}},
      {"tls://1.1.1.1", DnsUpstream{"tls", "1.1.1.1", "1.1.1.1", "", 853}},
      {"doq://[::1]", DnsUpstream{"quic", "::1", "::1", "", 853}},
      {"quic://[::1]:8853", DnsUpstream{"quic", "::1", "::1", "", 8853}},
      {"https://dns.example",
       DnsUpstream{"https", "dns.example", "dns.example", "/dns-query", 443}},
      {"doh://DNS.Example/q?x=1",
       DnsUpstream{"https", "dns.example", "dns.example", "/q?x=1", 443}},
      {"h3://1.1.1.1/", DnsUpstream{"h3", "1.1.1.1", "1.1.1.1", "/", 443}},
      {"doh3://1.1.1.1", DnsUpstream{"h3", "1.1.1.1", "1.1.1.1", "/dns-query", 443}},
      {"2001:DB8:0:0:0:0:0:1", DnsUpstream{"tcp", "2001:db8::1", "2001:db8::1", "", 53}},
      {"udp://[2001:db8::1]:5353", DnsUpstream{"udp", "2001:db8::1", "2001:db8::1", "", 5353}},
      {"[::1]:5353", DnsUpstream{"tcp", "::1", "::1", "", 5353}},
      {"1.1.1.1:+53", DnsUpstream{"tcp", "1.1.1.1", "1.1.1.1", "", 53}},
      {"1.1.1.1:0053", DnsUpstream{"tcp", "1.1.1.1", "1.1.1.1", "", 53}},
      {"tls://one.one.one.one@1.1.1.1", DnsUpstream{"tls", "1.1.1.1", "one.one.one.one", "", 853}},
      {"tls://Cloudflare-DNS.com@1.0.0.1:8853",
       DnsUpstream{"tls", "1.0.0.1", "cloudflare-dns.com", "", 8853}},
      {"::ffff:1.2.3.4", DnsUpstream{"tcp", "::ffff:1.2.3.4", "::ffff:1.2.3.4", "", 53}},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"1.1.1.1\r\n", DnsUpstream{"tcp", "1.1.1.1", "1.1.1.1", "", 53}},  // trimmed first
      {"1.1.\n1.1", std::nullopt},
      {std::string("1.1.1.1\0", 8) + "x", std::nullopt},
      {"://1.1.1.1", std::nullopt},
      {"sdns://AQcAAAAAAAAA", std::nullopt},
      {"1.1.1.1#53", std::nullopt},
      {"tls://1.1.1.1/dns", std::nullopt},
      {"udp://1.1.1.1/", std::nullopt},
      {"https:///dns-query", std::nullopt},
      {"@1.1.1.1", std::nullopt},
      {"name@", std::nullopt},
      {"bad_name@1.1.1.1", std::nullopt},
      {"[::1]5353", std::nullopt},
      {"[]", std::nullopt},
      {"[]:53", std::nullopt},
      {"[::1", std::nullopt},
      {"1.1.1.1:0", std::nullopt},
      {"1.1.1.1:", std::nullopt},
      {"1.1.1.1:+", std::nullopt},
      {"1.1.1.1:-53", std::nullopt},
      {"1.1.1.1:70000", std::nullopt},
      {"1.1.1.1:65536", std::nullopt},
      {"1.1.1.1:5x", std::nullopt},
      {"dns_server.example", std::nullopt},
      {"-dns.example", std::nullopt},
      {"https://dns.example/a b", std::nullopt},
      {"https://dns.example/a\xc2\xa0"
       "b",
       std::nullopt},
      // Leading zeros make no address; the text is a valid host name instead.
      {"01.1.1.1", DnsUpstream{"tcp", "01.1.1.1", "01.1.1.1", "", 53}},
      {"fe80::1%eth0", std::nullopt},
  };
  for (const UpstreamCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_dns_upstream(c.text);
    // Refused rows stop here, since there is no expected value to dereference further down.
    if (!c.expected) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    // Fatal on purpose: the next line dereferences the result. A failure here ends the test, so
    // later rows are not run.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, *c.expected);
  }
}

// Duplicates are found by comparing parsed upstreams, not texts. The first, second and fourth
// entries all become tcp on port 53, so four texts leave two upstreams, in the order of their
// first appearance.
TEST(DnsUpstreams, ListsDropLaterDuplicatesAndRejectAnyBadEntry) {
  const std::vector<std::string> texts = {"1.1.1.1", "tcp://1.1.1.1:53", "udp://1.1.1.1",
                                          "TCP://1.1.1.1"};
  const auto upstreams = parse_dns_upstreams(texts);
  ASSERT_TRUE(upstreams.has_value());
  ASSERT_EQ(upstreams->size(), 2u);
  EXPECT_EQ((*upstreams)[0].type, "tcp");
  EXPECT_EQ((*upstreams)[1].type, "udp");
  // An empty list parses to an empty vector and is no failure; it is the plan selection that
  // refuses a custom source without upstreams.
  EXPECT_TRUE(parse_dns_upstreams({}).value().empty());
  // One bad entry refuses the whole list, even though the entry before it is valid.
  EXPECT_FALSE(parse_dns_upstreams(std::vector<std::string>{"1.1.1.1", "sdns://x"}).has_value());
}

// Names are trimmed and put in lower case. Each label needs 1 to 63 bytes and may not start or end
// with a hyphen; underscores, bytes outside ASCII and a trailing dot are refused.
TEST(DnsUpstreams, HostNamesAreNormalisedOrRejected) {
  // The literal with the UTF-8 letter is split in two because a hex escape takes in every hex
  // digit that follows: the "c" of "cher" would otherwise become part of the escape.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" Example.COM ", "example.com"},
      {"a-b.c0", "a-b.c0"},
      {"localhost", "localhost"},
      {std::string(63, 'a') + ".b", std::string(63, 'a') + ".b"},
      {std::string(64, 'a') + ".b", std::nullopt},
      {"example.com.", std::nullopt},
      {".example.com", std::nullopt},
      {"a..b", std::nullopt},
      {"-a.b", std::nullopt},
      {"a-.b", std::nullopt},
      {"a_b.c", std::nullopt},
      {"b\xc3\xbc"
       "cher.de",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto name = normalize_dns_hostname(text);
    // Not fatal, so the remaining rows still run after a mismatch; the condition below keeps an
    // empty optional from being dereferenced.
    EXPECT_EQ(name.has_value(), expected.has_value());
    if (name && expected) {
      EXPECT_EQ(*name, *expected);
    }
  }
  // 253 bytes in all is the limit.
  std::string name;
  while (name.size() < 253) name += name.empty() ? "a" : ".a";
  // The name starts with one byte and grows by two, so its length runs 1, 3, 5 and so on and lands
  // exactly on 253. An even limit would be overshot by one.
  EXPECT_EQ(name.size(), 253u);
  EXPECT_TRUE(normalize_dns_hostname(name).has_value());
  // The extra letter makes the last label "aa", which is valid in itself, so the total of 254
  // bytes is what gets refused.
  EXPECT_FALSE(normalize_dns_hostname(name + "a").has_value());
}

// finish_dns_plan changes udp to tcp when the route is vpn and leaves tls as it is. The same
// upstreams under the direct route keep udp.
TEST(DnsPlans, VpnPlansSendUdpAsTcp) {
  DnsPlan vpn{"vpn",
              {DnsUpstream{"udp", "9.9.9.9", "9.9.9.9", "", 53},
               DnsUpstream{"tls", "9.9.9.9", "9.9.9.9", "", 853}}};
  const DnsPlan finished = finish_dns_plan(vpn);
  EXPECT_EQ(finished.upstreams[0].type, "tcp");
  EXPECT_EQ(finished.upstreams[1].type, "tls");
  DnsPlan direct{"direct", vpn.upstreams};
  EXPECT_EQ(finish_dns_plan(direct).upstreams[0].type, "udp");
  const DnsPlan fixed = fixed_vpn_dns_plan();
  EXPECT_EQ(fixed.route, "vpn");
  ASSERT_EQ(fixed.upstreams.size(), 1u);
  EXPECT_EQ(fixed.upstreams[0], (DnsUpstream{"tcp", "1.1.1.1", "1.1.1.1", "", 53}));
}

// A row gives the DNS settings as JSON text and says whether the system offers a server. The count
// of upstreams may be left out for refused rows, which never reach its comparison.
struct PlanCase {
  std::string dns;
  bool with_system;
  std::optional<std::string> route;  // nullopt: rejected
  std::size_t upstreams = 0;
};

// The system source needs the direct route, an empty upstream list and at least one system server.
// The custom source takes either route but needs a non-empty array of strings. The profile source
// needs the vpn route and an empty list, and yields one upstream. Route names are case-sensitive.
TEST(DnsPlans, SourceAndRouteSelectThePrimaryPlan) {
  const std::vector<DnsUpstream> system = {
      DnsUpstream{"udp", "192.168.1.1", "192.168.1.1", "", 53}};
  const std::vector<PlanCase> cases = {
      {R"({"source":"system","route":"direct","upstreams":[]})", true, "direct", 1},
      {R"({"source":"system","route":"direct","upstreams":[]})", false, std::nullopt},
      {R"({"source":"system","route":"vpn","upstreams":[]})", true, std::nullopt},
      {R"({"source":"system","route":"direct","upstreams":["1.1.1.1"]})", true, std::nullopt},
      {R"({"source":"custom","route":"direct","upstreams":["1.1.1.1","9.9.9.9","1.1.1.1"]})", false,
       "direct", 2},
      {R"({"source":"custom","route":"vpn","upstreams":["udp://1.1.1.1"]})", false, "vpn", 1},
      {R"({"source":"custom","route":"vpn","upstreams":[]})", true, std::nullopt},
      {R"({"source":"custom","route":"vpn","upstreams":["1.1.1.1", 5]})", true, std::nullopt},
      {R"({"source":"custom","route":"vpn","upstreams":"1.1.1.1"})", true, std::nullopt},
      {R"({"source":"custom","route":"VPN","upstreams":["1.1.1.1"]})", true, std::nullopt},
      {R"({"source":"profile","route":"vpn","upstreams":[]})", false, "vpn", 1},
      {R"({"source":"profile","route":"direct","upstreams":[]})", true, std::nullopt},
      {R"({"source":"profile","route":"vpn","upstreams":["1.1.1.1"]})", true, std::nullopt},
      {R"({"source":"resolver","route":"vpn","upstreams":[]})", true, std::nullopt},
      {R"({"source":1,"route":"vpn","upstreams":[]})", true, std::nullopt},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.dns);
    const json::JsonValue dns = js(c.dns);
    const auto plan = select_primary_dns_plan(dns.as_object(),
                                              c.with_system ? system : std::vector<DnsUpstream>{});
    // Once both sides agree, a plan that exists also has an expected route, which the comparison
    // below dereferences.
    ASSERT_EQ(plan.has_value(), c.route.has_value());
    if (!plan) continue;
    EXPECT_EQ(plan->route, *c.route);
    // Counted after duplicates are dropped: the custom row with three entries, two of them equal,
    // gives 2.
    EXPECT_EQ(plan->upstreams.size(), c.upstreams);
  }
}

// A vpn plan becomes the vpn group and needs system servers for the direct group, so it fails
// without them. A direct plan becomes the direct group and is joined by the fixed vpn plan, so it
// needs no system servers.
TEST(DnsPlans, SplitDnsNeedsADirectGroup) {
  const std::vector<DnsUpstream> system = {
      DnsUpstream{"udp", "192.168.1.1", "192.168.1.1", "", 53}};
  const DnsPlan vpn{"vpn", {DnsUpstream{"udp", "9.9.9.9", "9.9.9.9", "", 53}}};
  const auto routed_vpn = split_dns_plans(vpn, system);
  ASSERT_TRUE(routed_vpn.has_value());
  // The udp upstream comes back unchanged: splitting does not do the change to tcp, which is left
  // to finish_dns_plan.
  EXPECT_EQ(routed_vpn->vpn.upstreams, vpn.upstreams);
  EXPECT_EQ(routed_vpn->direct.route, "direct");
  EXPECT_EQ(routed_vpn->direct.upstreams, system);
  EXPECT_FALSE(split_dns_plans(vpn, {}).has_value());

  const DnsPlan direct{"direct", {DnsUpstream{"tcp", "8.8.8.8", "8.8.8.8", "", 53}}};
  const auto routed_direct = split_dns_plans(direct, {});
  ASSERT_TRUE(routed_direct.has_value());
  EXPECT_EQ(routed_direct->vpn.upstreams, fixed_vpn_dns_plan().upstreams);
  EXPECT_EQ(routed_direct->direct.upstreams, direct.upstreams);
}

// The tls member appears for tls, https, quic and h3, and the path for https and h3. The detour
// follows the vpn route. A server given by name also gets a domain_resolver, because its address
// has to be looked up before it can be dialled.
TEST(DnsSection, ServerObjectsCarryTlsResolverAndDetourWhereTheyApply) {
  struct Case {
    DnsUpstream upstream;
    std::string route;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"tcp", "1.1.1.1", "1.1.1.1", "", 53},
       "vpn",
       R"({"type":"tcp","tag":"t","server":"1.1.1.1","server_port":53,"detour":"caskline"})"},
      {{"udp", "192.168.1.1", "192.168.1.1", "", 53},
       "direct",
       R"({"type":"udp","tag":"t","server":"192.168.1.1","server_port":53})"},
      {{"tls", "1.1.1.1", "one.one.one.one", "", 853},
       "direct",
       R"({"type":"tls","tag":"t","server":"1.1.1.1","server_port":853,
           "tls":{"enabled":true,"server_name":"one.one.one.one"}})"},
      {{"https", "dns.example", "dns.example", "/dns-query", 443},
       "vpn",
       R"({"type":"https","tag":"t","server":"dns.example","server_port":443,"path":"/dns-query",
           "tls":{"enabled":true,"server_name":"dns.example"},
           "domain_resolver":{"server":"local"},"detour":"caskline"})"},
      {{"quic", "::1", "::1", "", 853},
       "direct",
       R"({"type":"quic","tag":"t","server":"::1","server_port":853,
           "tls":{"enabled":true,"server_name":"::1"}})"},
      {{"h3", "1.1.1.1", "1.1.1.1", "/q", 443},
       "direct",
       R"({"type":"h3","tag":"t","server":"1.1.1.1","server_port":443,"path":"/q",
           "tls":{"enabled":true,"server_name":"1.1.1.1"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The expected text is parsed and then written by the same function as the result, so line
    // breaks and indentation in the literals do not matter.
    EXPECT_EQ(compact(build_dns_server(c.upstream, "t", c.route)), compact(js(c.expected)));
  }
}

}  // namespace
}  // namespace tessaryn::runtime
