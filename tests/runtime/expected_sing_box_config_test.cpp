/*
 * Checks what build_expected_sing_box_config makes of three JSON inputs: a profile, a local policy
 * and a network context. Whole documents are compared with golden files for three typical
 * policies, a table of small changes to a valid input shows which shapes are refused, and the
 * later tests look at single parts of the result: the tun inbound's routes, the socks outbound and
 * the DNS servers. The helpers put the inputs together from JSON text, and build() unwraps a
 * result that must exist. No state passes between the tests, since contexts and profiles are made
 * afresh by functions.
 */
#include "runtime/expected_sing_box_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "acceptance_test_support.h"
#include "runtime/network_context.h"

namespace tessaryn::runtime {
namespace {

using testing::compact;
using testing::expect_golden;
using testing::js;

// Pastes both texts in unquoted, so each must be a complete JSON value. The result has exactly the
// three members dns, split and lan_bypass; the table below shows that a fourth one, or a missing
// lan_bypass, is refused.
json::JsonValue policy(std::string_view dns, std::string_view split, bool lan_bypass) {
  return js(std::string(R"({"dns": )") + std::string(dns) + R"(, "split": )" + std::string(split) +
            R"(, "lan_bypass": )" + (lan_bypass ? "true" : "false") + "}");
}

// Takes the resolvers from the context's system_dns and reaches them outside the tunnel, so their
// addresses turn up in route_exclude_address.
constexpr std::string_view kSystemDirect =
    R"({"source": "system", "route": "direct", "upstreams": []})";
// Adds no address to route_exclude_address, which lets a test see there what the server address
// alone contributes.
constexpr std::string_view kProfileVpn =
    R"({"source": "profile", "route": "vpn", "upstreams": []})";
// The mode has to be a valid one even though splitting is off; the two lists are not read in that
// state.
constexpr std::string_view kSplitOff =
    R"({"enabled": false, "mode": "allow", "domains": [], "applications": []})";

// For inputs that must be accepted. It uses EXPECT because gtest's ASSERT macros return without a
// value and so do not compile in a function that returns one. After a refusal the caller gets a
// default JsonValue and the test goes on, already marked as failed.
json::JsonValue build(const json::JsonValue& profile, const json::JsonValue& local_policy,
                      const json::JsonValue& context) {
  auto document = build_expected_sing_box_config(profile, local_policy, context);
  EXPECT_TRUE(document.has_value());
  return document ? std::move(*document) : json::JsonValue();
}

// Three policies, each pinned as a whole document.
TEST(ExpectedSingBoxConfig, PoliciesMatchTheirGoldenDocuments) {
  {
    SCOPED_TRACE("system resolvers, no split, LAN routed through the tun device");
    const json::JsonValue profile = js(R"({"host": "203.0.113.7", "port": 22,
        "tunnel_transport": {"mode": "direct"}})");
    // The last argument names the golden document, and the first is the whole built document, so a
    // change to any member of it shows up here.
    expect_golden(
        build(profile, policy(kSystemDirect, kSplitOff, false), testing::home_network_context()),
        "sing_box_system_dns_no_split");
  }
  {
    SCOPED_TRACE("custom resolvers through the tunnel, domains split in mode allow, LAN bypass");
    // The proxy is an IPv6 address in upper case with a shortened run of zeros, and the profile
    // has no port, which the builder accepts.
    const json::JsonValue profile = js(R"({"host": "ssh.example.net",
        "tunnel_transport": {"mode": "http_connect", "proxy_host": "2001:DB8::10"},
        "socks_auth": {"username": "u", "password": "p"}})");
    // The inputs are deliberately uneven: one address is listed under both udp and tcp, beside an
    // https resolver with a host name, and one domain has a wildcard, capitals and a trailing dot
    // while the other is plain. The golden document fixes how each of them is written out.
    const json::JsonValue local_policy = policy(
        R"({"source": "custom", "route": "vpn",
            "upstreams": ["https://dns.example", "udp://9.9.9.9", "tcp://9.9.9.9"]})",
        R"({"enabled": true, "mode": "allow", "domains": ["*.Intra.Example.", "example.com"],
            "applications": []})",
        true);
    expect_golden(build(profile, local_policy, testing::home_network_context()),
                  "sing_box_custom_vpn_dns_split_domains");
  }
  {
    SCOPED_TRACE("the profile's resolver, applications kept outside the tunnel");
    const json::JsonValue profile = js(R"({"host": "ssh.example.net",
        "tunnel_transport": {"mode": "websocket"}, "socks_auth": {"username": "", "password": "p"}})");
    // The two paths differ in drive letter case and in slash direction. The raw string keeps both
    // backslashes of each pair, and the JSON reader then turns a pair into one, so the builder
    // sees C:\Program Files (x86)\Bank\bank.exe.
    const json::JsonValue local_policy =
        policy(kProfileVpn,
               R"({"enabled": true, "mode": "disallow", "domains": [],
            "applications": ["c:/Games/Game.exe", "C:\\Program Files (x86)\\Bank\\bank.exe"]})",
               false);
    expect_golden(build(profile, local_policy, testing::bare_network_context()),
                  "sing_box_profile_dns_disallow_applications");
  }
}

// Replaces one member of a JSON object (or removes it when `value` is empty).
json::JsonValue with(json::JsonValue object, std::string_view name, std::string_view value) {
  // Empty text is not a JSON value, so it is free to mean removal. The object came in by value:
  // the caller's own is untouched until the result is assigned back, as in p = with(p, ...).
  if (value.empty()) {
    object.as_object().erase(name);
  } else {
    // Also adds a member that was not there, which the cases with an extra member depend on.
    object.as_object().insert_or_assign(name, js(value));
  }
  return object;
}

// One change to an otherwise valid set of inputs, and whether the builder must still accept them.
// The change works through references, so it may edit a member or replace a whole input.
struct InputCase {
  std::string name;
  std::function<void(json::JsonValue& profile, json::JsonValue& policy, json::JsonValue& context)>
      change;
  bool accepted;
};

// The first case changes nothing and must pass. That makes the others meaningful: when one is
// refused, its own change is the reason and not the starting inputs.
TEST(ExpectedSingBoxConfig, InputShapesAreChecked) {
  using V = json::JsonValue;
  const std::vector<InputCase> cases = {
      {"as given", [](V&, V&, V&) {}, true},
      {"policy with a fourth member", [](V&, V& p, V&) { p = with(p, "extra", "1"); }, false},
      {"policy without lan_bypass", [](V&, V& p, V&) { p.as_object().erase("lan_bypass"); }, false},
      {"policy not an object", [](V&, V& p, V&) { p = js("[]"); }, false},
      {"dns with an extra member",
       [](V&, V& p, V&) {
         p = with(p, "dns", R"({"source":"system","route":"direct","upstreams":[],"x":1})");
       },
       false},
      {"split with an extra member",
       [](V&, V& p, V&) {
         p = with(p, "split",
                  R"({"enabled":false,"mode":"allow","domains":[],"applications":[],"x":1})");
       },
       false},
      {"split mode Allow while disabled",
       [](V&, V& p, V&) {
         // Mode names are case-sensitive, and the mode is checked before it matters whether
         // splitting is enabled.
         p = with(p, "split", R"({"enabled":false,"mode":"Allow","domains":[],"applications":[]})");
       },
       false},
      {"split disabled: lists not read",
       [](V&, V& p, V&) {
         // A number and null stand where lists belong, and the policy still passes: with enabled
         // false only the mode is checked, here the valid disallow.
         p = with(p, "split",
                  R"({"enabled":false,"mode":"disallow","domains":7,"applications":null})");
       },
       true},
      {"split enabled as a string",
       [](V&, V& p, V&) {
         p = with(p, "split",
                  R"({"enabled":"true","mode":"allow","domains":[],"applications":[]})");
       },
       false},
      {"split enabled, nothing to split, allow",
       [](V&, V& p, V&) {
         // Enabled with both lists empty is refused in mode allow, and the next case shows the
         // same for disallow as long as LAN bypass is off.
         p = with(p, "split", R"({"enabled":true,"mode":"allow","domains":[],"applications":[]})");
       },
       false},
      {"split enabled, nothing to split, disallow without LAN bypass",
       [](V&, V& p, V&) {
         p = with(p, "split",
                  R"({"enabled":true,"mode":"disallow","domains":[],"applications":[]})");
       },
       false},
      {"split enabled, nothing to split, disallow with LAN bypass",
       [](V&, V& p, V& c) {
         p = with(p, "split",
                  R"({"enabled":true,"mode":"disallow","domains":[],"applications":[]})");
         p = with(p, "lan_bypass", "true");
         // Here LAN bypass gives the split something to do, but only together with a prefix to
         // bypass. The bare context brings none, as the next case shows: the same policy without
         // this line is refused.
         c = with(c, "on_link_prefixes", R"(["10.0.0.0/8"])");
       },
       true},
      {"LAN bypass still needs an on-link prefix",
       [](V&, V& p, V&) {
         p = with(p, "split",
                  R"({"enabled":true,"mode":"disallow","domains":[],"applications":[]})");
         p = with(p, "lan_bypass", "true");
       },
       false},
      {"split domains not strings",
       [](V&, V& p, V&) {
         p = with(p, "split", R"({"enabled":true,"mode":"allow","domains":[1],"applications":[]})");
       },
       false},
      {"lan_bypass as a number", [](V&, V& p, V&) { p = with(p, "lan_bypass", "0"); }, false},
      {"context with six members", [](V&, V&, V& c) { c.as_object().erase("capture_ipv6"); },
       false},
      {"context with eight members", [](V&, V&, V& c) { c = with(c, "mtu", "1500"); }, false},
      {"interface_index -1", [](V&, V&, V& c) { c = with(c, "interface_index", "-1"); }, false},
      {"interface_index 2.0", [](V&, V&, V& c) { c = with(c, "interface_index", "2.0"); }, false},
      {"interface_name a number", [](V&, V&, V& c) { c = with(c, "interface_name", "5"); }, false},
      {"capture_ipv6 a string", [](V&, V&, V& c) { c = with(c, "capture_ipv6", R"("no")"); },
       false},
      {"local_proxy_port 0", [](V&, V&, V& c) { c = with(c, "local_proxy_port", "0"); }, false},
      {"local_proxy_port 65536", [](V&, V&, V& c) { c = with(c, "local_proxy_port", "65536"); },
       false},
      {"local_proxy_port -1", [](V&, V&, V& c) { c = with(c, "local_proxy_port", "-1"); }, false},
      {"local_proxy_port 80.5", [](V&, V&, V& c) { c = with(c, "local_proxy_port", "80.5"); },
       false},
      {"local_proxy_port 1", [](V&, V&, V& c) { c = with(c, "local_proxy_port", "1"); }, true},
      {"local_proxy_port 65535", [](V&, V&, V& c) { c = with(c, "local_proxy_port", "65535"); },
       true},
      {"system_dns entry that does not parse",
       [](V&, V& p, V& c) {
         // The policy is switched to the profile's resolvers, so system_dns is not the source of
         // any resolver here. Its entries are checked all the same, and one bad entry after a good
         // one is enough for a refusal.
         p = with(p, "dns", kProfileVpn);
         c = with(c, "system_dns", R"(["udp://9.9.9.9", "sdns://x"])");
       },
       false},
      {"system_dns not an array",
       [](V&, V&, V& c) { c = with(c, "system_dns", R"("udp://1.1.1.1")"); }, false},
      {"default_gateway unread without prefixes",
       [](V&, V&, V& c) { c = with(c, "default_gateway", "[]"); }, true},
      {"profile not an object", [](V& f, V&, V&) { f = js("null"); }, false},
      {"profile host a number", [](V& f, V&, V&) { f = with(f, "host", "1"); }, false},
      {"profile without tunnel_transport",
       [](V& f, V&, V&) { f.as_object().erase("tunnel_transport"); }, false},
      {"transport mode a number",
       [](V& f, V&, V&) { f = with(f, "tunnel_transport", R"({"mode": 1})"); }, false},
      {"http_connect without proxy_host",
       [](V& f, V&, V&) { f = with(f, "tunnel_transport", R"({"mode": "http_connect"})"); }, false},
      {"unknown transport mode is not this builder's business",
       [](V& f, V&, V&) { f = with(f, "tunnel_transport", R"({"mode": "carrier-pigeon"})"); },
       true},
      {"socks_auth null", [](V& f, V&, V&) { f = with(f, "socks_auth", "null"); }, false},
      {"socks_auth a string", [](V& f, V&, V&) { f = with(f, "socks_auth", R"("u:p")"); }, false},
      {"socks_auth numeric password",
       [](V& f, V&, V&) { f = with(f, "socks_auth", R"({"password": 5})"); }, false},
      {"socks_auth empty", [](V& f, V&, V&) { f = with(f, "socks_auth", "{}"); }, true},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All three inputs are built anew for each case, so a change made by one case cannot reach the
    // next.
    json::JsonValue profile =
        js(R"({"host": "ssh.example.net", "tunnel_transport": {"mode": "direct"}})");
    json::JsonValue local_policy = policy(kSystemDirect, kSplitOff, false);
    json::JsonValue context = testing::bare_network_context();
    c.change(profile, local_policy, context);
    // Only acceptance is compared here; what an accepted document contains is left to the other
    // tests.
    EXPECT_EQ(build_expected_sing_box_config(profile, local_policy, context).has_value(),
              c.accepted);
  }
}

// Reads from the first inbound, so the document must be one that was really built, with an
// inbounds array that is not empty. A missing member gives the bare word absent, which cannot be
// mistaken for JSON: a string of that text would carry quotes.
std::string tun_member(const json::JsonValue& document, std::string_view name) {
  const json::JsonValue* value = document.find("inbounds")->as_array()[0].find(name);
  return value ? compact(*value) : "absent";
}

// The list gathers the address the transport connects to and the resolvers reached directly, each
// as a single-host route: /32 for IPv4, /128 for IPv6. Host names add nothing, and without any
// address the member is left out instead of being an empty list.
TEST(ExpectedSingBoxConfig, ExclusionListCollectsEachRouteOnce) {
  struct Case {
    std::string name;
    std::string host;
    std::string transport;
    std::string dns;
    std::string exclusions;
  };
  const std::vector<Case> cases = {
      {"upper-case IPv6 host", "2001:DB8:0::1", R"({"mode":"direct"})", std::string(kProfileVpn),
       R"(["2001:db8::1/128"])"},
      {"IPv4 host with a leading space is no address", " 203.0.113.7", R"({"mode":"direct"})",
       std::string(kProfileVpn), "absent"},
      {"host name, DNS through the tunnel: nothing", "ssh.example.net", R"({"mode":"websocket"})",
       std::string(kProfileVpn), "absent"},
      {"http_connect takes proxy_host, host not parsed", "not an address",
       R"({"mode":"http_connect","proxy_host":"198.51.100.4"})", std::string(kProfileVpn),
       R"(["198.51.100.4/32"])"},
      {"server equal to a direct DNS server is listed once", "9.9.9.9", R"({"mode":"direct"})",
       std::string(kSystemDirect), R"(["9.9.9.9/32"])"},
      {"custom direct resolvers, host names skipped", "ssh.example.net", R"({"mode":"direct"})",
       R"({"source":"custom","route":"direct","upstreams":["dns.example","[2001:db8::53]:53","8.8.8.8"]})",
       R"(["2001:db8::53/128","8.8.8.8/32"])"},
      {"custom resolvers through the tunnel are not excluded", "ssh.example.net",
       R"({"mode":"direct"})", R"({"source":"custom","route":"vpn","upstreams":["8.8.8.8"]})",
       "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::JsonValue profile = js(R"({"tunnel_transport": )" + c.transport + "}");
    // Set as a value and not pasted into the JSON text, so the host reaches the builder exactly as
    // the case gives it, leading space included.
    profile.as_object().insert_or_assign("host", json::JsonValue(c.host));
    const json::JsonValue document =
        build(profile, policy(c.dns, kSplitOff, false), testing::bare_network_context());
    // The word absent is not JSON and must skip the parser. Real lists go through js and compact,
    // as the actual value goes through compact, so both sides are written the same way.
    const std::string expected =
        c.exclusions == "absent" ? c.exclusions : compact(js(c.exclusions));
    EXPECT_EQ(tun_member(document, "route_exclude_address"), expected);
  }
}

// Joins the two ends: the context is filled in as a struct and converted by
// network_context_to_json_value. Since the builder refuses a context with six or eight members,
// this fails if the converter and the builder stop agreeing on the set of members.
TEST(ExpectedSingBoxConfig, ReadsTheContextThatCollectMakes) {
  NetworkContext collected;
  collected.capture_ipv6 = true;
  collected.default_gateway = "fe80::1";
  collected.interface_index = 7;
  collected.interface_name = "Wi-Fi";
  collected.on_link_prefixes = {"192.168.0.0/24", "fe80::/64"};
  collected.system_dns = {"udp://192.168.0.1", "udp://[fe80::1]"};
  const json::JsonValue document =
      build(testing::caskline_profile(), policy(kSystemDirect, kSplitOff, false),
            network_context_to_json_value(collected));
  // fe80::1 is both the default gateway and the second resolver, yet it is listed once. The
  // schemes and brackets of the resolver entries are gone, and the on-link prefixes do not appear
  // in this list.
  EXPECT_EQ(tun_member(document, "route_exclude_address"), R"(["fe80::1/128","192.168.0.1/32"])");
}

TEST(ExpectedSingBoxConfig, CaptureIpv6DoesNotChangeTheDocument) {
  const json::JsonValue profile = testing::caskline_profile();
  const json::JsonValue local_policy = policy(kSystemDirect, kSplitOff, false);
  json::JsonValue with_ipv6 = testing::home_network_context();
  // Everything but capture_ipv6 is the same in both contexts, so a difference between the
  // documents could come from nowhere else.
  json::JsonValue without_ipv6 = with(testing::home_network_context(), "capture_ipv6", "false");
  const json::JsonValue a = build(profile, local_policy, with_ipv6);
  const json::JsonValue b = build(profile, local_policy, without_ipv6);
  EXPECT_TRUE(json::json_values_equal(a, b));
  EXPECT_EQ(tun_member(a, "route_address"), R"(["0.0.0.0/0","::/0","192.168.1.0/24","fe80::/64"])");
}

TEST(ExpectedSingBoxConfig, SocksOutboundCarriesOnlyNonEmptyCredentials) {
  const json::JsonValue local_policy = policy(kSystemDirect, kSplitOff, false);
  // The first text is pasted into the profile behind tunnel_transport, hence its leading comma;
  // the second is the outbound expected from it. No socks_auth and an empty one give the same
  // outbound, and an empty username is dropped while the password beside it stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"",
       R"({"type":"socks","tag":"caskline","server":"127.0.0.1","server_port":31884,"version":"5"})"},
      {R"(,"socks_auth":{})",
       R"({"type":"socks","tag":"caskline","server":"127.0.0.1","server_port":31884,"version":"5"})"},
      {R"(,"socks_auth":{"username":"","password":"pw"})",
       R"({"type":"socks","tag":"caskline","server":"127.0.0.1","server_port":31884,"version":"5","password":"pw"})"},
      {R"(,"socks_auth":{"username":"me","password":"pw"})",
       R"({"type":"socks","tag":"caskline","server":"127.0.0.1","server_port":31884,"version":"5","username":"me","password":"pw"})"},
  };
  for (const auto& [socks_auth, outbound] : cases) {
    SCOPED_TRACE(socks_auth);
    const json::JsonValue profile =
        js(R"({"host":"h.example","tunnel_transport":{"mode":"direct"})" + socks_auth + "}");
    const json::JsonValue document = build(profile, local_policy, testing::bare_network_context());
    EXPECT_EQ(compact(document.find("outbounds")->as_array()[0]), compact(js(outbound)));
  }
}

// Even when the chosen resolvers sit behind the tunnel, this split also needs a resolver reached
// directly, and that one comes from the context's system_dns.
TEST(ExpectedSingBoxConfig, SplitDomainsWithResolversThroughTheTunnelNeedSystemResolvers) {
  const json::JsonValue profile = testing::caskline_profile();
  const json::JsonValue local_policy = policy(
      R"({"source":"custom","route":"vpn","upstreams":["1.1.1.1"]})",
      R"({"enabled":true,"mode":"allow","domains":["example.com"],"applications":[]})", false);
  // The list is emptied, not removed: a context short of a member would be refused for its shape,
  // and the test would then prove nothing about resolvers.
  EXPECT_FALSE(build_expected_sing_box_config(
                   profile, local_policy, with(testing::bare_network_context(), "system_dns", "[]"))
                   .has_value());
  // Same profile and policy as above with system_dns left in place, so the list is what decides
  // between refusal and acceptance.
  const json::JsonValue document = build(profile, local_policy, testing::bare_network_context());
  // The direct resolver is the second server. Its tag ends in 0 because it counts the direct
  // resolvers, not the place in this array.
  EXPECT_EQ(compact(document.find("dns")->find("servers")->as_array()[1]),
            R"({"server":"9.9.9.9","server_port":53,"tag":"direct-dns-0","type":"udp"})");
}

}  // namespace
}  // namespace tessaryn::runtime
