/*
 * Checks hmac_sha256 against known key, message and MAC triples, comparing the result as hex text.
 */
#include "crypto/hmac.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace tessaryn::crypto {
namespace {

using test::bytes_of;
using test::from_hex;
using test::to_hex;

TEST(HmacSha256, MatchesRfc4231) {
  struct Case {
    std::vector<std::uint8_t> key, data;
    std::string_view mac;
  };
  // SHA-256 works on 64-byte blocks. HMAC fills a shorter key up with zeros but first hashes a
  // longer one, such as the 131-byte keys here, to 32 bytes, so both paths are covered. The last
  // case is not one of the RFC's: an empty key counts as 64 zero bytes and must not be refused.
  const Case cases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::vector<std::uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::vector<std::uint8_t>(131, 0xaa),
       bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<std::uint8_t>(131, 0xaa),
       bytes_of(
           "This is a test using a larger than block-size key and a larger than block-size data. "
           "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {{}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},  // empty key
                                                                                     // and message
  };
  for (const auto& c : cases) {
    // The cases have no names, so the expected MAC tells which one failed.
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)), c.mac);
  }
}

}  // namespace
}  // namespace tessaryn::crypto
