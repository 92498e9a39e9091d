#pragma once

// Base64 in the standard (RFC 4648 section 4) and URL-safe (section 5)
// alphabets, with and without "=" padding. Decoding is strict: a text decodes
// only in its one canonical form (no white space, no foreign characters, pad
// characters only where the padded form requires them, and no set bits in the
// last character beyond the final byte).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/secret.h"

namespace tessaryn::crypto {

enum class Base64Alphabet { kStandard, kUrlSafe };
enum class Base64Padding { kPadded, kUnpadded };

std::string encode_base64(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding);

// Fails with "base64 value is invalid" (standard alphabet) or
// "base64url value is invalid" (URL-safe alphabet).
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding);

// The same for secrets: the text or the bytes live only in wiping buffers.
SecretString encode_base64_secret(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                                  Base64Padding padding);
Result<SecretBytes> decode_base64_secret(std::string_view text, Base64Alphabet alphabet,
                                         Base64Padding padding);

// The common forms, spelled out at call sites.
inline std::string encode_base64(std::span<const std::uint8_t> bytes) {
  return encode_base64(bytes, Base64Alphabet::kStandard, Base64Padding::kPadded);
}
inline std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  return encode_base64(bytes, Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded);
}
inline Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  return decode_base64(text, Base64Alphabet::kStandard, Base64Padding::kPadded);
}
inline Result<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
  return decode_base64(text, Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded);
}

// Decodes unpadded base64url that must encode exactly `expected_length`
// bytes. "base64url value is invalid" for a text that does not decode (a pad
// character, a character outside the alphabet, a length of 1 modulo 4, stray
// bits in the last character); "base64url value is non-canonical" for a
// decoded length other than the expected one.
Result<std::vector<std::uint8_t>> decode_base64url_exact(std::string_view text,
                                                         std::size_t expected_length);

inline constexpr std::string_view kBase64urlInvalid = "base64url value is invalid";
inline constexpr std::string_view kBase64urlNonCanonical = "base64url value is non-canonical";

}  // namespace tessaryn::crypto
