#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace tessaryn::crypto {
namespace {

using test::bytes_of;
using test::from_hex;

// RFC 8032 section 7.1, tests 1 and 2.
const auto kKey1 = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const auto kSig1 = from_hex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b");
const auto kKey2 = from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const auto kMsg2 = from_hex("72");
const auto kSig2 = from_hex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
    "8c387b2eaeb4302aeeb00d291612bb0c00");

// The group order L, little-endian.
const auto kOrder = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// Adds L to the S half of a signature: the same point equation still holds,
// so only the S < L rule can reject it.
std::vector<std::uint8_t> add_order_to_s(std::vector<std::uint8_t> signature) {
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + kOrder[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return signature;
}

std::vector<std::uint8_t> flip(std::vector<std::uint8_t> bytes, std::size_t index) {
  bytes[index] ^= 0x01;
  return bytes;
}

std::vector<std::uint8_t> identity_point() {
  return from_hex("0100000000000000000000000000000000000000000000000000000000000000");
}

TEST(Ed25519, StrictVerification) {
  const std::vector<std::uint8_t> empty;
  // Small-order forgery: with A and R the identity and S = 0, [S]B = R + [k]A
  // holds for every message; only the small-order rules stop it.
  std::vector<std::uint8_t> forgery = identity_point();
  forgery.resize(64, 0);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> key, message, signature;
    bool valid;
  };
  const Case cases[] = {
      {"rfc8032 test 1", kKey1, empty, kSig1, true},
      {"rfc8032 test 2", kKey2, kMsg2, kSig2, true},
      {"small-order forgery", identity_point(), bytes_of("any message"), forgery, false},
      {"small-order forgery, empty message", identity_point(), empty, forgery, false},
      {"S plus group order", kKey1, empty, add_order_to_s(kSig1), false},
      {"S plus group order, test 2", kKey2, kMsg2, add_order_to_s(kSig2), false},
      {"other message", kKey1, bytes_of("x"), kSig1, false},
      {"other key", kKey2, empty, kSig1, false},
      {"R altered", kKey1, empty, flip(kSig1, 0), false},
      {"S altered", kKey1, empty, flip(kSig1, 40), false},
      {"key altered", flip(kKey1, 5), empty, kSig1, false},
      {"short signature", kKey1, empty, std::vector<std::uint8_t>(kSig1.begin(), kSig1.end() - 1),
       false},
      {"short key", std::vector<std::uint8_t>(kKey1.begin(), kKey1.end() - 1), empty, kSig1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_ed25519_signature(c.key, c.message, c.signature), c.valid) << c.name;
  }
}

TEST(Ed25519, SmallOrderRIsRejectedWhateverTheKey) {
  // R = identity, S = 0 against a real key: rejected for R alone.
  std::vector<std::uint8_t> signature = identity_point();
  signature.resize(64, 0);
  EXPECT_FALSE(verify_ed25519_signature(kKey1, {}, signature));
}

TEST(Ed25519, PublicKeyValidity) {
  EXPECT_TRUE(is_valid_ed25519_public_key(kKey1));
  EXPECT_TRUE(is_valid_ed25519_public_key(kKey2));
  const char* const small_order[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
  };
  for (const char* hex : small_order)
    EXPECT_FALSE(is_valid_ed25519_public_key(from_hex(hex))) << hex;
  EXPECT_FALSE(is_valid_ed25519_public_key(std::vector<std::uint8_t>(31, 1)));
}

// Decoding alone: small-order points decode, bytes that are no point do not.
TEST(Ed25519, PointDecoding) {
  struct Case {
    const char* hex;
    bool decodes;
  } cases[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // identity
      {"0000000000000000000000000000000000000000000000000000000000000000", true},   // order 4
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // order 2
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true},   // order 8
      {"0300000000000000000000000000000000000000000000000000000000000000", true},   // y = 3
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // no x
      {"0700000000000000000000000000000000000000000000000000000000000000", false},  // no x
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // -0
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // -0
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p + 1
  };
  for (const Case& c : cases)
    EXPECT_EQ(decodes_as_ed25519_point(from_hex(c.hex)), c.decodes) << c.hex;
  EXPECT_TRUE(decodes_as_ed25519_point(kKey1));
  EXPECT_FALSE(decodes_as_ed25519_point(std::vector<std::uint8_t>(31, 1)));
}

}  // namespace
}  // namespace tessaryn::crypto
