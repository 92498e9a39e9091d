/*
 * Reads literals, strings and numbers from the cursor's text and turns byte offsets into line and
 * column. The reading methods share one position and move it forward as they accept bytes, so most
 * failures concern the byte where reading stopped. The caller looks at the next byte first and
 * picks the method that fits it.
 */
#include "json/detail/cursor.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace tessaryn::json::detail {

std::pair<std::size_t, std::size_t> Cursor::line_column(std::size_t offset) const noexcept {
  if (offset > text_.size()) offset = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = offset < text_.size() ? offset - line_start + 1 : offset - line_start;
  return {line, column};
}

// The position stops at the first byte that differs, so "trux" fails at offset 3. What follows the
// word is left to the caller: "truex" passes here with the cursor on the x.
ReadResult<void> Cursor::expect_literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    if (text_[pos_] != word[i]) return fail("expected ident");
    ++pos_;
  }
  return {};
}

// Each digit shifts the earlier ones up by four bits, so "00e9" gives 0xE9. On failure the cursor
// stays on the offending character.
ReadResult<std::uint32_t> Cursor::read_hex4() {
  std::uint32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    const char c = text_[pos_];
    std::uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return fail("invalid escape");
    unit = (unit << 4) | digit;
    ++pos_;
  }
  return unit;
}

ReadResult<std::string_view> Cursor::read_string_view(std::string& scratch) {
  // Fast path: no escape before the closing quotation mark.
  const std::size_t start = pos_ + 1;
  std::size_t i = start;
  // Bytes from 0x80 up also end the fast path, since only read_string checks UTF-8. The position
  // has not moved yet, so read_string can start again from the opening quotation mark.
  while (i < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  if (i < text_.size() && text_[i] == '"') {
    pos_ = i + 1;
    return text_.substr(start, i - start);
  }
  // read_string appends, so an earlier text has to go first. The returned view lasts only until
  // scratch changes.
  scratch.clear();
  TRY(read_string(scratch));
  return std::string_view(scratch);
}

ReadResult<JsonNumber> Cursor::read_number() {
  const std::size_t start = pos_;
  // Reads without a bounds check, so the caller must have seen a byte here.
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  auto digit_at = [&](std::size_t i) {
    return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
  };
  if (!digit_at(pos_)) {
    return pos_ >= text_.size() ? fail("EOF while parsing a value") : fail("invalid number");
  }
  const std::size_t int_start = pos_;
  // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit_at(pos_)) return fail("invalid number");
  } else {
    while (digit_at(pos_)) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digit_at(pos_))
      return pos_ >= text_.size() ? fail("EOF while parsing a value") : fail("invalid number");
    while (digit_at(pos_)) ++pos_;
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit_at(pos_))
      return pos_ >= text_.size() ? fail("EOF while parsing a value") : fail("invalid number");
    while (digit_at(pos_)) ++pos_;
    is_float = true;
  }
  if (!is_float) {
    std::uint64_t magnitude = 0;
    const auto [end, ec] =
        std::from_chars(text_.data() + int_start, text_.data() + int_end, magnitude);
    if (ec == std::errc()) {
      if (!negative) return JsonNumber::from_u64(magnitude);
      // An integer zero has no sign, so "-0" is held as a double to keep it.
      if (magnitude == 0) return JsonNumber::from_double(-0.0);
      // The bound admits the lowest 64-bit value. For -9223372036854775808 the magnitude is 2^63,
      // and the unsigned subtraction wraps to the bit pattern of INT64_MIN.
      if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        return JsonNumber::from_i64(static_cast<std::int64_t>(0 - magnitude));
      }
    }
    // Integers beyond both integer kinds are held as floats.
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    // Told apart here: overflow fails, underflow reads as (signed) zero or a
    // subnormal, as strtod gives it.
    std::string copy(first, last);
    // strtod needs a terminating zero, which the viewed text need not have. 1e400 becomes infinite
    // and fails the finite check below, while 1e-400 becomes zero and passes.
    value = std::strtod(copy.c_str(), nullptr);
    ec = std::errc();
  }
  // The cursor is already past the number, so these failures name its start instead.
  if (ec != std::errc() || end != last) return fail_at("invalid number", start);
  if (!std::isfinite(value)) return fail_at("number out of range", start);
  return JsonNumber::from_double(value);
}

}  // namespace tessaryn::json::detail
