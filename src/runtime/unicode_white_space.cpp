/*
 * Trims white space from both ends of a UTF-8 text by narrowing a view, so nothing is copied. The
 * forward scan decodes one character at a time and stops at the first that is not white space. The
 * backward scan tries one to three bytes before the end and accepts a length only when the forward
 * decoder reports that same length, so both directions share one definition of white space.
 */
#include "runtime/unicode_white_space.h"

#include <cstddef>
#include <cstdint>

namespace tessaryn::runtime {

namespace {

bool is_white_space(std::uint32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::uint8_t byte_at(std::string_view text, std::size_t i) noexcept {
  return static_cast<std::uint8_t>(text[i]);
}

// Length of the white-space character starting at `i`, or 0. Every white
// space character is at most three bytes long.
std::size_t white_space_at(std::string_view text, std::size_t i) noexcept {
  const std::uint8_t b0 = byte_at(text, i);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  if (b0 == 0xC2 && i + 1 < text.size()) {
    const std::uint8_t b1 = byte_at(text, i + 1);
    // After 0xC2 the code point equals the second byte, so 0xC2 0xA0 is U+00A0 and no decoding is
    // needed.
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && i + 2 < text.size()) {
    const std::uint8_t b1 = byte_at(text, i + 1);
    const std::uint8_t b2 = byte_at(text, i + 2);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    // The bytes E2 80 89 give 0x2000 | 0 | 9 = 0x2009, which is white space of length 3.
    const std::uint32_t c = (std::uint32_t{b0} & 0x0F) << 12 | (std::uint32_t{b1} & 0x3F) << 6 |
                            (std::uint32_t{b2} & 0x3F);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) noexcept {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (white_space_at(text, end - length) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = white_space_before(text, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tessaryn::runtime
