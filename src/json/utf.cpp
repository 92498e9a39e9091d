#include "json/utf.h"

#include <cstdint>

#include "base/text.h"

namespace tessaryn::json::utf {

namespace {
// Decodes the sequence at the front of a valid UTF-8 text and advances it.
std::uint32_t take_code_point(std::string_view& text) noexcept {
  const text::Utf8Step step = text::next_utf8(text);
  text.remove_prefix(step.length);
  return step.code_point;
}
}  // namespace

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
