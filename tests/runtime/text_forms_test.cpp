// IP address literals, the text form every part of the expected
// configurations relies on.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/ip_address.h"

namespace tessaryn::runtime {
namespace {

TEST(IpAddressText, ParsesLiteralsIntoCanonicalText) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.168.1.7", "192.168.1.7"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:1:1", "2001:db8:0:1::1:1"},
      {"2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},
      {"fe80::1:2:3:4:5:6", "fe80:0:1:2:3:4:5:6"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"01.1.1.1", std::nullopt},
      {"1.1.1.1 ", std::nullopt},
      {"+1.1.1.1", std::nullopt},
      {"1.1.1.0x1", std::nullopt},
      {":::", std::nullopt},
      {":1", std::nullopt},
      {"1:", std::nullopt},
      {"1::2::3", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7::8", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"12345::", std::nullopt},
      {"g::", std::nullopt},
      {"1.2.3.4::", std::nullopt},
      {"::1.2.3", std::nullopt},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
  };
  for (const auto& [text, canonical] : cases) {
    SCOPED_TRACE(text);
    const auto address = parse_ip_address(text);
    // Both sides must agree on whether there is an address before either is dereferenced. A
    // mismatch ends the whole test, so later rows do not run.
    ASSERT_EQ(address.has_value(), canonical.has_value());
    if (address) {
      EXPECT_EQ(ip_address_text(*address), *canonical);
    }
  }
  // A host route covers exactly one address: 32 bits of prefix for IPv4, 128 for IPv6, after the
  // canonical text.
  EXPECT_EQ(host_route_text(*parse_ip_address("10.0.0.1")), "10.0.0.1/32");
  EXPECT_EQ(host_route_text(*parse_ip_address("FE80::0001")), "fe80::1/128");
  EXPECT_TRUE(parse_ip_address("0.0.0.0")->is_unspecified());
  EXPECT_TRUE(parse_ip_address("0:0::0")->is_unspecified());
  EXPECT_FALSE(parse_ip_address("::1")->is_unspecified());
}

}  // namespace
}  // namespace tessaryn::runtime
