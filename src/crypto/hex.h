#pragma once

// Lower-case hexadecimal, the form SHA-256 digests take in manifests and
// signed release metadata.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessaryn::crypto {

inline std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

// Exactly 64 characters of 0-9 and a-f: upper-case letters are refused.
inline bool is_lower_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace tessaryn::crypto
