/*
 * Checks the text form of IPv4 and IPv6 addresses given as bytes.
 */
#include "runtime/address_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace tessaryn::runtime {
namespace {

// Parsing to bytes first drops the spelling of the input, such as upper case or leading zeros, so
// the expected text can come only from the formatter.
std::array<std::uint8_t, 16> v6(const char* text) {
  std::array<std::uint8_t, 16> bytes{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return bytes;
}

TEST(AddressText, Ipv4IsDottedDecimal) {
  EXPECT_EQ(ipv4_text({192, 168, 1, 1}), "192.168.1.1");
  EXPECT_EQ(ipv4_text({0, 0, 0, 0}), "0.0.0.0");
  EXPECT_EQ(ipv4_text({255, 255, 255, 255}), "255.255.255.255");
}

TEST(AddressText, Ipv6IsCanonicalCompressedForm) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Example: 2001:db8:0:1:0:0:0:1 has zero runs of one and three groups. The run of three becomes
  // "::" and the single zero is written out.
  const Case cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0db8:00aa:0000:0000:0000:0000:0000", "2001:db8:aa::"},
      {"fec0:0:0:ffff::1", "fec0:0:0:ffff::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},  // IPv4-mapped in mixed notation
      {"ff00::", "ff00::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv6_text(v6(c.input)), c.expected) << c.input;
}

}  // namespace
}  // namespace tessaryn::runtime
