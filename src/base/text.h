#pragma once

// The text rules every layer shares: UTF-8 well-formedness (no overlong
// forms, no encoded surrogates, nothing above U+10FFFF), the one lossy
// decoding, and the Unicode White_Space property over UTF-8 text. Bytes that
// are no well-formed sequence are never white space.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaryn::text {

// The Unicode White_Space property: TAB to CR, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// What stands at the front of some bytes: one well-formed sequence (`valid`,
// its code point and length), or else the maximal subpart of an ill-formed
// one (at least one byte), `cut` when that subpart runs into the end of the
// bytes, so more bytes could still complete it.
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
  bool cut = false;
};
Utf8Step next_utf8(std::string_view bytes) noexcept;  // `bytes` not empty

// Length of the well-formed sequence at the front, or 0 (also for no bytes).
std::size_t utf8_sequence_length(std::string_view bytes) noexcept;

bool is_valid_utf8(std::string_view bytes) noexcept;

// Where bytes stop being UTF-8: "invalid utf-8 sequence of {n} bytes from
// index {i}", or "incomplete utf-8 byte sequence from index {i}" when they end
// inside a sequence.
Result<void> check_utf8(std::string_view bytes);

// The one lossy decoding: each maximal ill-formed subpart (also one cut at
// either end) becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate).
template <class Out>
void append_utf8(Out& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Appends the UTF-16 form of a Unicode scalar value.
inline void append_utf16(std::u16string& out, char32_t code_point) {
  if (code_point >= 0x10000) {
    out += static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
  } else {
    out += static_cast<char16_t>(code_point);
  }
}

// Strict UTF-16 to UTF-8: an unpaired surrogate gives nothing.
std::optional<std::string> utf8_from_utf16(std::u16string_view units);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

// Empty once white space is trimmed.
bool is_blank(std::string_view text) noexcept;

bool contains_white_space(std::string_view text) noexcept;

}  // namespace tessaryn::text
