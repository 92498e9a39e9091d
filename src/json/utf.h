#pragma once

// UTF-8 and UTF-16 helpers the JSON reader and the canonical form share.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessaryn::json::utf {

// Length of the well-formed UTF-8 sequence starting at `text[0]`, or 0 when the
// bytes there are no well-formed sequence (overlong forms, encoded surrogates
// and code points above U+10FFFF are not).
std::size_t utf8_sequence_length(std::string_view text) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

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

// Orders two valid UTF-8 texts by their UTF-16 code units, as unsigned 16-bit
// numbers, the shorter first at a common prefix. Negative, zero or positive.
int compare_utf16(std::string_view a, std::string_view b) noexcept;

}  // namespace tessaryn::json::utf
