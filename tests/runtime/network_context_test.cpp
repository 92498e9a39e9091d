/*
 * Checks how a network context is built from a fake inventory whose route lookup result and
 * adapter list the tests set by hand. A test fills the fake, collects, and compares either the
 * fields of the context or the exact error text. The fixture's inventory keeps its adapters for
 * the whole test, so tests that collect for several setups clear the list in between or use a
 * fresh fake. Two tests also go through InventoryNetworkContext, which returns the same context as
 * JSON and turns the failures listed here into one render error.
 */
#include "runtime/network_context.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_network_inventory.h"
#include "json/writer.h"

namespace tessaryn::runtime {
namespace {

using platform::Adapter;
using platform::AdapterInventoryFailure;
using platform::AdapterPrefix;
using platform::OperStatus;
using platform::SocketAddress;
using testing::FakeNetworkInventory;

// A mistyped address is reported with its text but does not stop the test: ASSERT_EQ cannot be
// used in a function that returns a value.
SocketAddress v4(const char* text) {
  std::array<std::uint8_t, 4> bytes{};
  EXPECT_EQ(::inet_pton(AF_INET, text, bytes.data()), 1) << text;
  return SocketAddress::ipv4(bytes);
}
// The scope is a separate argument because inet_pton takes no zone suffix such as "%12".
SocketAddress v6(const char* text, std::uint32_t scope = 0) {
  std::array<std::uint8_t, 16> bytes{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return SocketAddress::ipv6(bytes, scope);
}

// An adapter that is up, has a valid name and carries the same index on both sides, without
// gateways, DNS servers or prefixes. Tests start from this and change just the property they are
// about.
Adapter adapter(std::uint32_t index) {
  Adapter a;
  a.if_index = index;
  a.ipv6_if_index = index;
  a.oper_status = OperStatus::kUp;
  a.friendly_name = u"Ethernet";
  return a;
}

class NetworkContextTest : public ::testing::Test {
 protected:
  // The route lookup answers 7, so adapter(7) is the one described unless a test changes one of
  // them.
  NetworkContextTest() { inventory.best = 7; }
  // The returned reference points into the adapter list, so finish with it before the next add or
  // clear.
  Adapter& add(Adapter a) {
    inventory.inventory->push_back(std::move(a));
    return inventory.inventory->back();
  }
  Result<NetworkContext> collect() { return collect_network_context(inventory); }
  FakeNetworkInventory inventory;
};

TEST_F(NetworkContextTest, DescribesTheDefaultRouteAdapter) {
  // A second adapter stands first in the list, so taking the first entry instead of the one with
  // index 7 would give "Other".
  add(adapter(3)).friendly_name = u"Other";
  auto& a = add(adapter(7));
  // The name holds a two-byte UTF-8 character and one that needs a surrogate pair in UTF-16. The
  // terminator is appended as a single character because a literal with a null inside would be cut
  // there when the string is built, and the junk would never reach the code under test.
  a.friendly_name =
      std::u16string(u"Wi-Fi \u00e9\U0001F600") + u'\0' + u"junk after the terminator";
  a.gateways = {v4("192.168.1.1")};
  a.dns_servers = {v4("192.168.1.1"), v6("2001:db8::53")};
  a.prefixes = {{v4("192.168.1.0"), 24}, {v6("fe80::"), 64}};

  auto context = collect();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->interface_index, 7u);
  EXPECT_EQ(context->interface_name, "Wi-Fi \xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(context->default_gateway, "192.168.1.1");
  // IPv6 servers are put in brackets inside the URL, while gateways and prefixes are written
  // without them.
  EXPECT_EQ(context->system_dns,
            (std::vector<std::string>{"udp://192.168.1.1", "udp://[2001:db8::53]"}));
  EXPECT_EQ(context->on_link_prefixes, (std::vector<std::string>{"192.168.1.0/24", "fe80::/64"}));
  EXPECT_TRUE(context->capture_ipv6);
  EXPECT_EQ(context->local_proxy_port, 31884);
  // The default interface is found with a single route lookup, for the address 1.1.1.1.
  ASSERT_EQ(inventory.asked.size(), 1u);
  EXPECT_EQ(inventory.asked[0], (std::array<std::uint8_t, 4>{1, 1, 1, 1}));

  // The provider hands the same as a JSON object, members in byte order.
  InventoryNetworkContext provider(std::make_unique<testing::InventoryHandle>(inventory));
  auto value = provider.collect();
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_compact_json(*value),
            "{\"capture_ipv6\":true,\"default_gateway\":\"192.168.1.1\",\"interface_index\":7,"
            "\"interface_name\":\"Wi-Fi \xc3\xa9\xf0\x9f\x98\x80\",\"local_proxy_port\":31884,"
            "\"on_link_prefixes\":[\"192.168.1.0/24\",\"fe80::/64\"],"
            "\"system_dns\":[\"udp://192.168.1.1\",\"udp://[2001:db8::53]\"]}");
  // Reading the JSON back must give an equal context, so no field is lost or changed on the way.
  EXPECT_EQ(json::read<NetworkContext>(*value), *context);
}

// The looked-up index 7 may match either side of an adapter: first 0 and 7, then 7 and 0. IPv6
// capture follows whether the IPv6 index is nonzero, not which side matched.
TEST_F(NetworkContextTest, MatchesTheAdapterByEitherIndexAndReportsIpv6Capture) {
  auto a = adapter(0);  // no IPv4 side: only the IPv6 index matches
  a.ipv6_if_index = 7;
  add(a);
  auto context = collect();
  ASSERT_TRUE(context) << context.error();
  EXPECT_TRUE(context->capture_ipv6);

  // Without this the first adapter would still match 7 through its IPv6 index.
  inventory.inventory->clear();
  auto b = adapter(7);
  b.ipv6_if_index = 0;
  add(b);
  context = collect();
  ASSERT_TRUE(context) << context.error();
  EXPECT_FALSE(context->capture_ipv6);
  // Missing gateways, servers and prefixes are no failure; the fields just come out empty.
  EXPECT_EQ(context->default_gateway, "");
  EXPECT_TRUE(context->system_dns.empty());
  EXPECT_TRUE(context->on_link_prefixes.empty());
}

// Rows with two faults pin the order of the checks: route lookup, then inventory, then adapter
// status, then name. The error must name the earlier one.
TEST_F(NetworkContextTest, FailuresInStepOrder) {
  struct Case {
    const char* name;
    std::function<void(FakeNetworkInventory&)> setup;
    const char* text;
  };
  // The return type is spelled out because a plain lambda would return a copy, and the rows would
  // change that instead of the adapter in the fake.
  auto first = [](FakeNetworkInventory& f) -> Adapter& { return f.inventory->front(); };
  // Index 0 counts as no route. A name that is absent is "unavailable", while one that is empty,
  // too long or not valid UTF-16 is "invalid".
  const Case cases[] = {
      {"route lookup fails", [](auto& f) { f.best = fail("no route"); },
       "default network interface is unavailable"},
      {"index 0", [](auto& f) { f.best = 0; }, "default network interface is unavailable"},
      {"index 0 before inventory failure",
       [](auto& f) { f.best = 0, f.inventory = fail(AdapterInventoryFailure::kSizing); },
       "default network interface is unavailable"},
      {"sizing", [](auto& f) { f.inventory = fail(AdapterInventoryFailure::kSizing); },
       "network adapter inventory sizing failed"},
      {"query", [](auto& f) { f.inventory = fail(AdapterInventoryFailure::kQuery); },
       "network adapter inventory failed"},
      {"no match", [](auto& f) { f.best = 9; }, "default network adapter is unavailable"},
      {"down", [&](auto& f) { first(f).oper_status = OperStatus::kDown; },
       "default network adapter is not active"},
      {"dormant", [&](auto& f) { first(f).oper_status = OperStatus::kDormant; },
       "default network adapter is not active"},
      {"down before bad name",
       [&](auto& f) { first(f).oper_status = OperStatus::kDown, first(f).friendly_name.reset(); },
       "default network adapter is not active"},
      {"no name", [&](auto& f) { first(f).friendly_name.reset(); },
       "network interface name is unavailable"},
      {"empty name", [&](auto& f) { first(f).friendly_name = u""; },
       "network interface name is invalid"},
      {"terminator first",
       [&](auto& f) { first(f).friendly_name = std::u16string(1, u'\0') + u"x"; },
       "network interface name is invalid"},
      {"256 units", [&](auto& f) { first(f).friendly_name = std::u16string(256, u'n'); },
       "network interface name is invalid"},
      {"lone high surrogate", [&](auto& f) { first(f).friendly_name = u"eth\xD800"; },
       "network interface name is invalid"},
      {"lone low surrogate",
       [&](auto& f) {
         // The literal is split because a hex escape takes in every hex digit after it, and the
         // "e" of "eth" is one.
         first(f).friendly_name =
             u"\xDC00"
             u"eth";
       },
       "network interface name is invalid"},
      {"reversed pair", [&](auto& f) { first(f).friendly_name = u"\xDC00\xD800"; },
       "network interface name is invalid"},
  };
  for (const auto& c : cases) {
    // Each row gets its own fake, since the setups overwrite the lookup result or the whole
    // inventory. The fixture's constructor does not touch it, so rows that leave the lookup alone
    // rely on the fake's own default matching adapter 7.
    FakeNetworkInventory fake;
    fake.inventory->push_back(adapter(7));
    c.setup(fake);
    auto context = collect_network_context(fake);
    ASSERT_FALSE(context) << c.name;
    EXPECT_EQ(context.error(), c.text) << c.name;

    InventoryNetworkContext provider(std::make_unique<testing::InventoryHandle>(fake));
    auto collected = provider.collect();
    ASSERT_FALSE(collected) << c.name;
    // Callers of the provider see one error value; the text that tells the causes apart is not
    // passed on.
    EXPECT_EQ(collected.error(), RenderFailure::kRenderFailed) << c.name;
  }
}

// 255 UTF-16 units is the longest name accepted; FailuresInStepOrder refuses 256. Only units
// before the terminator count, so a buffer of 556 units still passes.
TEST_F(NetworkContextTest, NameLengthBoundary) {
  auto& a = add(adapter(7));
  a.friendly_name = std::u16string(255, u'n');
  auto context = collect();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->interface_name, std::string(255, 'n'));
  // 255 units before a terminator, whatever follows it.
  a.friendly_name = std::u16string(255, u'n') + u'\0' + std::u16string(300, u'x');
  ASSERT_TRUE(collect());
}

TEST_F(NetworkContextTest, GatewayIsTheFirstUsableEntry) {
  // The short lengths are one byte less than a sockaddr_in (16) and a sockaddr_in6 (28). The bytes
  // still hold good addresses, so only the length or family check can reject these entries.
  SocketAddress short_v4 = v4("10.0.0.1");
  short_v4.length = 15;
  SocketAddress short_v6 = v6("fe80::9");
  short_v6.length = 27;
  SocketAddress zero_length = v4("10.0.0.2");
  zero_length.length = 0;
  SocketAddress other_family = v4("10.0.0.3");
  other_family.family = 17;
  SocketAddress long_v4 = v4("10.0.0.4");
  long_v4.length = 28;  // longer than needed is fine

  struct Case {
    const char* name;
    std::vector<platform::SocketAddressEntry> gateways;
    const char* expected;
  };
  // List order decides, not the address family, so an IPv6 gateway in front wins over a later IPv4
  // one. When no entry is usable the gateway is an empty string and collecting still succeeds.
  const Case cases[] = {
      {"none", {}, ""},
      {"ipv6 link-local first, zone dropped", {v6("fe80::1", 12), v4("192.168.1.1")}, "fe80::1"},
      {"unusable entries skipped",
       {std::nullopt, short_v4, short_v6, zero_length, other_family, v4("192.168.1.254")},
       "192.168.1.254"},
      {"only unusable", {std::nullopt, short_v4}, ""},
      {"longer structure", {long_v4}, "10.0.0.4"},
  };
  for (const auto& c : cases) {
    // Adapters from earlier rows would match index 7 as well, so they have to go first.
    inventory.inventory->clear();
    add(adapter(7)).gateways = c.gateways;
    auto context = collect();
    ASSERT_TRUE(context) << c.name;
    EXPECT_EQ(context->default_gateway, c.expected) << c.name;
  }
}

TEST_F(NetworkContextTest, DnsServersDistinctAndAtMostEight) {
  struct Case {
    const char* name;
    std::vector<platform::SocketAddressEntry> servers;
    std::vector<std::string> expected;
  };
  std::vector<platform::SocketAddressEntry> ten;
  std::vector<std::string> first_eight;
  for (int i = 1; i <= 10; ++i) {
    ten.push_back(SocketAddress::ipv4({10, 0, 0, static_cast<std::uint8_t>(i)}));
    if (i <= 8) first_eight.push_back(fmt::format("udp://10.0.0.{}", i));
  }
  std::vector<platform::SocketAddressEntry> repeats;
  for (int i = 0; i < 9; ++i) repeats.push_back(v4("10.0.0.1"));
  repeats.push_back(v4("10.0.0.2"));
  SocketAddress v4_noise = v4("10.0.0.1");
  v4_noise.bytes[8] = 0xAB;  // beyond the IPv4 address: not part of it

  // Servers are distinct by the text they produce: 2001:db8::1 with scope 4 loses its zone and
  // equals the one without, while the v4-mapped form reads differently and stays.
  const Case cases[] = {
      {"ten distinct", ten, first_eight},
      {"twice listed",
       {v4("10.0.0.1"), v6("2001:db8::1"), v4("10.0.0.1"), v6("2001:db8::1", 4)},
       {"udp://10.0.0.1", "udp://[2001:db8::1]"}},
      {"ipv6 form", {v6("fec0:0:0:ffff::1")}, {"udp://[fec0:0:0:ffff::1]"}},
      {"repeats do not use up the eight", repeats, {"udp://10.0.0.1", "udp://10.0.0.2"}},
      {"bytes beyond ipv4 ignored", {v4("10.0.0.1"), v4_noise}, {"udp://10.0.0.1"}},
      {"v4-mapped is not the v4 address",
       {v4("192.0.2.1"), v6("::ffff:192.0.2.1")},
       {"udp://192.0.2.1", "udp://[::ffff:192.0.2.1]"}},
      {"unusable skipped", {std::nullopt, v4("10.0.0.9")}, {"udp://10.0.0.9"}},
  };
  for (const auto& c : cases) {
    inventory.inventory->clear();
    add(adapter(7)).dns_servers = c.servers;
    auto context = collect();
    ASSERT_TRUE(context) << c.name;
    EXPECT_EQ(context->system_dns, c.expected) << c.name;
  }
}

TEST_F(NetworkContextTest, PrefixesSkippedAndKept) {
  struct Case {
    AdapterPrefix prefix;
    const char* kept;  // nullptr when skipped
  };
  const Case cases[] = {
      {{v4("0.0.0.0"), 0}, nullptr},
      {{v6("::"), 0}, nullptr},
      {{v4("224.0.0.0"), 4}, nullptr},
      {{v4("239.255.255.250"), 32}, nullptr},
      {{v6("ff00::"), 8}, nullptr},
      {{v6("ff02::1"), 128}, nullptr},
      {{v4("10.0.0.0"), 0}, nullptr},
      {{v4("10.0.0.0"), 33}, nullptr},
      {{v6("2001:db8::"), 0}, nullptr},
      {{v6("2001:db8::"), 129}, nullptr},
      {{v6("::"), 64}, nullptr},
      {{std::nullopt, 24}, nullptr},
      {{v4("255.255.255.255"), 32}, "255.255.255.255/32"},
      {{v6("fe80::"), 64}, "fe80::/64"},
      {{v4("192.168.1.77"), 24}, "192.168.1.77/24"},  // not masked
      {{v4("223.255.255.0"), 24}, "223.255.255.0/24"},
      {{v4("240.0.0.0"), 4}, "240.0.0.0/4"},
      {{v4("10.0.0.0"), 1}, "10.0.0.0/1"},
      {{v6("2001:db8::"), 128}, "2001:db8::/128"},
  };
  for (const auto& c : cases) {
    inventory.inventory->clear();
    add(adapter(7)).prefixes = {c.prefix};
    auto context = collect();
    ASSERT_TRUE(context);
    // The front() in the message is evaluated only when the check fails, which is when the list
    // has an entry.
    if (c.kept)
      EXPECT_EQ(context->on_link_prefixes, std::vector<std::string>{c.kept});
    else
      EXPECT_TRUE(context->on_link_prefixes.empty()) << context->on_link_prefixes.front();
  }
}

TEST_F(NetworkContextTest, PrefixesDistinctInOrderAndAtMost128) {
  auto& a = add(adapter(7));
  std::vector<std::string> expected;
  a.prefixes.push_back({v4("192.168.1.0"), 24});
  a.prefixes.push_back({v4("192.168.1.0"), 24});  // duplicate text
  a.prefixes.push_back({v4("192.168.1.0"), 25});  // same address, other length
  expected = {"192.168.1.0/24", "192.168.1.0/25"};
  for (int i = 0; expected.size() < 129; ++i) {
    a.prefixes.push_back({SocketAddress::ipv4({10, 1, static_cast<std::uint8_t>(i), 0}), 24});
    expected.push_back(fmt::format("10.1.{}.0/24", i));
  }
  auto context = collect();
  ASSERT_TRUE(context);
  ASSERT_EQ(context->on_link_prefixes.size(), 128u);
  expected.resize(128);
  EXPECT_EQ(context->on_link_prefixes, expected);
}

}  // namespace
}  // namespace tessaryn::runtime
