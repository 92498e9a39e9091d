#include "json/utf.h"

namespace tessaryn::json::utf {

namespace {
constexpr bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// Decodes the sequence at the front of a valid UTF-8 text and advances it.
std::uint32_t take_code_point(std::string_view& text) noexcept {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (length > text.size()) length = text.size();
  std::uint32_t cp = length == 1   ? b0
                     : length == 2 ? (b0 & 0x1F)
                     : length == 3 ? (b0 & 0x0F)
                                   : (b0 & 0x07);
  for (std::size_t i = 1; i < length; ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  text.remove_prefix(length);
  return cp;
}
}  // namespace

std::size_t utf8_sequence_length(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return 1;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return text.size() >= 2 && is_continuation(at(1)) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (text.size() < 3) return 0;
    const unsigned char b1 = at(1);
    // E0 needs A0..BF (no overlong forms), ED needs 80..9F (no surrogates).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && is_continuation(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (text.size() < 4) return 0;
    const unsigned char b1 = at(1);
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && is_continuation(at(2)) && is_continuation(at(3)) ? 4 : 0;
  }
  return 0;
}

bool is_valid_utf8(std::string_view text) noexcept {
  while (!text.empty()) {
    if (static_cast<unsigned char>(text[0]) < 0x80) {
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

int compare_utf16(std::string_view a, std::string_view b) noexcept {
  // Below U+10000 code-unit order equals code-point order; above it a
  // character becomes a surrogate pair that sorts before U+E000..U+FFFF.
  auto unit_key = [](std::uint32_t cp) -> std::uint32_t {
    return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp;
  };
  while (!a.empty() && !b.empty()) {
    const std::uint32_t ca = take_code_point(a);
    const std::uint32_t cb = take_code_point(b);
    if (ca == cb) continue;
    const std::uint32_t ka = unit_key(ca);
    const std::uint32_t kb = unit_key(cb);
    if (ka != kb) return ka < kb ? -1 : 1;
    // Same high surrogate: the low surrogates decide.
    const std::uint32_t la = 0xDC00 + ((ca - 0x10000) & 0x3FF);
    const std::uint32_t lb = 0xDC00 + ((cb - 0x10000) & 0x3FF);
    return la < lb ? -1 : 1;
  }
  if (a.empty() && b.empty()) return 0;
  return a.empty() ? -1 : 1;
}

}  // namespace tessaryn::json::utf
