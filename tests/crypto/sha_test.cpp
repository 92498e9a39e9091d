/*
 * Runs one table of messages with known digests through the one-shot functions and through the
 * streaming hashers, for SHA-256 and SHA-512 alike. Binary digests become lowercase hex before
 * they are compared, because the table holds them as text. A last test covers the base64url text
 * form of a SHA-256 digest.
 */
#include "crypto/sha.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaryn::crypto {
namespace {

// Writes two digits per byte, high nibble first, so 0xba gives "ba". N is deduced from the digest,
// which lets both digest lengths share the function.
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

struct Vector {
  std::string message;
  std::string_view sha256, sha512;
};

// FIPS 180-4 examples (NIST CSRC) and the million-a message.
const Vector kVectors[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
     "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(Sha, OneShotMatchesKnownVectors) {
  for (const auto& v : kVectors) {
    // The trace is cut to 16 characters, or a failure on the last vector would print a million of
    // them.
    SCOPED_TRACE(v.message.substr(0, 16));
    EXPECT_EQ(hex(compute_sha256(v.message)), v.sha256);
    EXPECT_EQ(hex(compute_sha512(v.message)), v.sha512);
  }
}

TEST(Sha, StreamingInUnevenChunksMatchesOneShotAndRestarts) {
  Sha256Hasher h256;
  Sha512Hasher h512;
  for (int round = 0; round < 2; ++round) {  // the second round proves finish() restarts
    for (const auto& v : kVectors) {
      std::string_view rest = v.message;
      // Chunks grow 1, 4, 13, 40, 121 and so on, so pieces meet the hash block boundaries at
      // shifting offsets. The empty message skips the loop and reaches finish() without an update.
      for (std::size_t chunk = 1; !rest.empty(); chunk = chunk * 3 + 1) {
        // substr() stops at the end of the text: for "abc" the second piece is 2 bytes though
        // chunk is 4. The prefix is therefore removed by piece.size().
        auto piece = rest.substr(0, chunk);
        h256.update(piece);
        h512.update(piece);
        rest.remove_prefix(piece.size());
      }
      EXPECT_EQ(hex(h256.finish()), v.sha256);
      EXPECT_EQ(hex(h512.finish()), v.sha512);
    }
  }
}

TEST(Sha, DigestTextIsUnpaddedBase64url) {
  EXPECT_EQ(sha256_base64url(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  // A digest of 32 bytes is 256 bits, which takes 43 characters of 6 bits; padding would make it
  // 44.
  EXPECT_EQ(sha256_base64url("abc").size(), 43u);
}

}  // namespace
}  // namespace tessaryn::crypto
