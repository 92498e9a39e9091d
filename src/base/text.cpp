/*
 * Walks UTF-8 text one sequence at a time: next_utf8 classifies the front of the bytes, and the
 * checks, the lossy decoding and the white space scans advance by the length it returns. That
 * length is at least one even for ill-formed bytes, so their loops end. next_utf8 reads the first
 * byte without a size test, so callers rule out empty input first. The UTF-16 conversion stands
 * apart and pairs surrogates itself.
 */
#include "base/text.h"

#include <fmt/format.h>

namespace tessaryn::text {

Utf8Step next_utf8(std::string_view bytes) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true, false};
  std::size_t length = 0;
  char32_t value = 0;
  // The range of the second byte; the later ones are always 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;  // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;  // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // The bytes seen so far fit, so E2 82 at the end gives length 2 and cut.
    if (i >= bytes.size()) return {0, i, false, true};
    const unsigned char next = byte(i);
    // The offending byte is left out of the length, so a caller that goes on reads it again as a
    // lead: in E2 41 the A survives.
    if (next < low || next > high) return {0, i, false, false};
    low = 0x80;
    high = 0xBF;
    // Each later byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length, true, false};
}

std::size_t utf8_sequence_length(std::string_view bytes) noexcept {
  if (bytes.empty()) return 0;
  const Utf8Step step = next_utf8(bytes);
  return step.valid ? step.length : 0;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    if (static_cast<unsigned char>(bytes[0]) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    const Utf8Step step = next_utf8(bytes);
    if (!step.valid) return false;
    bytes.remove_prefix(step.length);
  }
  return true;
}

Result<void> check_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = next_utf8(bytes.substr(i));
    // A cut step is not valid either, so it must be tested first.
    if (step.cut) return fail(fmt::format("incomplete utf-8 byte sequence from index {}", i));
    if (!step.valid)
      return fail(fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.length, i));
    i += step.length;
  }
  return ok();
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Step step = next_utf8(bytes);
    if (step.valid)
      text.append(bytes.substr(0, step.length));
    else
      text.append(kReplacementCharacter);
    bytes.remove_prefix(step.length);
  }
  return text;
}

std::optional<std::string> utf8_from_utf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The end test comes first because it guards the reads of the next unit.
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
        return std::nullopt;
      // Takes the low unit as well: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, c);
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  // A begin of text.size() means no content found yet; end moves past each content sequence, so
  // inner white space stays.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = next_utf8(text.substr(i));
    if (!step.valid || !is_white_space(step.code_point)) {
      if (begin == text.size()) begin = i;
      end = i + step.length;
    }
    i += step.length;
  }
  return begin < end ? text.substr(begin, end - begin) : text.substr(0, 0);
}

bool is_blank(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = next_utf8(text.substr(i));
    if (!step.valid || !is_white_space(step.code_point)) return false;
    i += step.length;
  }
  return true;
}

bool contains_white_space(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = next_utf8(text.substr(i));
    if (step.valid && is_white_space(step.code_point)) return true;
    i += step.length;
  }
  return false;
}

}  // namespace tessaryn::text
