/*
 * Checks base64 encoding and decoding in the standard and URL-safe alphabets, padded and unpadded,
 * with tables of texts and expected results. Decoding is strict: padding of the wrong length,
 * characters from outside the alphabet and non-zero unused bits are errors. The exact-length
 * decoder adds a second check, on the number of bytes decoded, with its own error text. The secret
 * variants must give the same results and leave no data in freed memory.
 */
#include "crypto/base64.h"

#include <gtest/gtest.h>

#include "wipe_observer.h"

#include <string>
#include <vector>

namespace tessaryn::crypto {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 4648 section 10, in all four forms.
struct EncodeCase {
  std::string_view plain, padded, unpadded;
};
constexpr EncodeCase kRfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648VectorsRoundTripInEveryForm) {
  for (const auto& c : kRfc4648) {
    SCOPED_TRACE(c.plain);
    const auto plain = bytes_of(c.plain);
    // None of these vectors contains + or / in its text, so both alphabets share the expected
    // results.
    for (auto alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
      EXPECT_EQ(encode_base64(plain, alphabet, Base64Padding::kPadded), c.padded);
      EXPECT_EQ(encode_base64(plain, alphabet, Base64Padding::kUnpadded), c.unpadded);
      EXPECT_EQ(decode_base64(c.padded, alphabet, Base64Padding::kPadded), plain);
      EXPECT_EQ(decode_base64(c.unpadded, alphabet, Base64Padding::kUnpadded), plain);
    }
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  // The 24 bits split into the values 62, 63, 62, 63, so every character is one on which the
  // alphabets differ.
  const std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(encode_base64(bytes), "+/+/");
  EXPECT_EQ(encode_base64url(bytes), "-_-_");
  EXPECT_EQ(decode_base64("+/+/"), bytes);
  EXPECT_EQ(decode_base64url("-_-_"), bytes);
  EXPECT_FALSE(decode_base64("-_-_"));
  EXPECT_FALSE(decode_base64url("+/+/"));
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // 37 leaves 1 modulo 3, so lengths 0, 37 and 74 end in tails of 0, 1 and 2 bytes, and the
  // pattern repeats up to 222.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::span<const std::uint8_t> head(all.data(), n);
    std::vector<std::uint8_t> want(head.begin(), head.end());
    EXPECT_EQ(decode_base64(encode_base64(head)), want);
    EXPECT_EQ(decode_base64url(encode_base64url(head)), want);
  }
}

struct RejectCase {
  std::string_view text;
  Base64Alphabet alphabet;
  Base64Padding padding;
};

TEST(Base64, DecodingRejectsEveryNonCanonicalText) {
  using enum Base64Alphabet;
  using enum Base64Padding;
  // The stray bits worked out: g is 32, binary 100000, and h is 33, binary 100001. A single byte
  // takes 6 bits from Z and 2 from the second character, whose low 4 bits must then be zero, so Zg
  // passes and Zh does not. The text with a zero byte in it is given an explicit length, since the
  // string_view would otherwise stop there.
  const RejectCase cases[] = {
      {"Zg", kStandard, kPadded},     // padding missing
      {"Zg=", kStandard, kPadded},    // padding short
      {"Zg===", kStandard, kPadded},  // too much padding
      {"Z===", kStandard, kPadded},   // a lone character before the pad
      {"====", kStandard, kPadded},
      {"Zg==Zg==", kStandard, kPadded},  // pad inside the text
      {"Zh==", kStandard, kPadded},      // stray bits under the pad
      {"Zm9=", kStandard, kPadded},
      {"Zm9v\n", kStandard, kPadded},  // white space
      {" Zm9v", kStandard, kPadded},
      {"Zm9v-_==", kStandard, kPadded},  // URL-safe characters
      {"Zg==", kUrlSafe, kUnpadded},     // padding where none belongs
      {"Zg=", kUrlSafe, kUnpadded},
      {"Z", kUrlSafe, kUnpadded},  // length 1 modulo 4
      {"Zm9vY", kUrlSafe, kUnpadded},
      {"Zh", kUrlSafe, kUnpadded},  // stray bits in the last character
      {"Zm9", kUrlSafe, kUnpadded},
      {"Zm9v+", kUrlSafe, kUnpadded},
      {std::string_view("Zm\0v", 4), kUrlSafe, kUnpadded},
      {"Zm9v\xC3\xA9", kUrlSafe, kUnpadded},
  };
  for (const auto& c : cases) {
    // The quotes make white space at either end visible in a failure.
    SCOPED_TRACE(::testing::Message() << '"' << c.text << '"');
    auto decoded = decode_base64(c.text, c.alphabet, c.padding);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(),
              c.alphabet == kUrlSafe ? "base64url value is invalid" : "base64 value is invalid");
  }
}

TEST(Base64, SecretFormsMatchAndLeaveNothingInFreedMemory) {
  // The secrets live in the inner block so that they are freed before the counts are read.
  testing::WipeObserver observer;
  {
    // Four bytes give six characters: one full group of four and a two-character tail.
    const SecretBytes key(std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF, 0x01});
    const SecretString text =
        encode_base64_secret(key.span(), Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded);
    EXPECT_EQ(text.view(), encode_base64url(key.span()));
    auto decoded =
        decode_base64_secret(text.view(), Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, key);
    // The first quad decodes before the stray bits of the last are seen.
    auto bad =
        decode_base64_secret("c2VjcmV0Zh", Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "base64url value is invalid");
  }
  EXPECT_GE(observer.freed_blocks(), 4u);
  EXPECT_EQ(observer.dirty_blocks(), 0u);
}

TEST(Base64urlExact, DecodesOnlyTheCanonicalTextOfTheExpectedLength) {
  const std::string digest_text = encode_base64url(std::vector<std::uint8_t>(32, 0x5A));
  ASSERT_EQ(digest_text.size(), 43u);
  const std::string last_bits_set = [&] {
    std::string t = digest_text;
    t.back() = static_cast<char>(t.back() + 1);  // 'o' -> 'p': a low bit beyond byte 32
    return t;
  }();
  struct Case {
    std::string text;
    std::size_t expected_length;
    std::string_view error;  // empty: decodes
  };
  // Text that breaks the alphabet, padding or unused-bit rules is "invalid"; text that decodes,
  // but to another byte count, is "non-canonical". Empty text decodes to zero bytes, so it fits a
  // length of 0 and not of 1.
  const Case cases[] = {
      {digest_text, 32, ""},
      {digest_text + "=", 32, "base64url value is invalid"},
      {digest_text + "A", 32, "base64url value is non-canonical"},  // 44 characters: 33 bytes
      {last_bits_set, 32, "base64url value is invalid"},
      {digest_text.substr(0, 42) + "p", 32, "base64url value is invalid"},
      {digest_text, 31, "base64url value is non-canonical"},
      {digest_text, 33, "base64url value is non-canonical"},
      {digest_text.substr(0, 40) + "+/o", 32, "base64url value is invalid"},
      {"", 0, ""},
      {"", 1, "base64url value is non-canonical"},
      {"AAAAAAAAAAAAAAAA", 12, ""},  // a GCM nonce
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_base64url_exact(c.text, c.expected_length);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(decoded->size(), c.expected_length);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

TEST(Base64urlExact, EachOfTheTwoUnusedLowBitsIsRejected) {
  // 32 bytes leave 2 unused bits in the 43rd character; 64 bytes leave 4.
  for (std::size_t length : {32u, 64u}) {
    const std::string text = encode_base64url(std::vector<std::uint8_t>(length, 0));
    ASSERT_EQ(text.back(), 'A');
    const int unused = length == 32 ? 2 : 4;
    for (int bit = 0; bit < unused; ++bit) {
      std::string bad = text;
      bad.back() = static_cast<char>('A' + (1 << bit));
      auto decoded = decode_base64url_exact(bad, length);
      ASSERT_FALSE(decoded) << bad;
      EXPECT_EQ(decoded.error(), "base64url value is invalid");
    }
  }
}

}  // namespace
}  // namespace tessaryn::crypto
