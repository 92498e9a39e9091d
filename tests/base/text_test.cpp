// The shared text rules: UTF-8 checking, the one lossy decoding, and the
// Unicode White_Space property.

#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaryn::text {
namespace {

TEST(Utf8, CheckNamesWhereTheBytesStopBeingUtf8) {
  struct Case {
    std::string bytes;
    Result<void> expected;
  } cases[] = {
      {"", ok()},
      {"plain ascii", ok()},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF", ok()},
      {"\xC0\x80", fail("invalid utf-8 sequence of 1 bytes from index 0")},
      {"a\xED\xA0\x80", fail("invalid utf-8 sequence of 1 bytes from index 1")},
      {"ab\xE2\x82", fail("incomplete utf-8 byte sequence from index 2")},
      {"\xE2\x82x", fail("invalid utf-8 sequence of 2 bytes from index 0")},
      {"\xF4\x90\x80\x80", fail("invalid utf-8 sequence of 1 bytes from index 0")},
      {"\x80", fail("invalid utf-8 sequence of 1 bytes from index 0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(check_utf8(c.bytes), c.expected);
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
}

TEST(Utf16, StrictToUtf8AndBack) {
  const struct {
    std::u16string units;
    std::optional<std::string> text;
  } cases[] = {
      {u"", ""},
      {u"Wi-Fi \u00e9\u20ac", "Wi-Fi \xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t{0xD83D}), std::nullopt},           // high surrogate at the end
      {std::u16string{char16_t{0xD83D}, u'x'}, std::nullopt},        // high surrogate, no low
      {std::u16string{u'x', char16_t{0xDE00}}, std::nullopt},        // lone low surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_from_utf16(c.units), c.text);
    if (!c.text) continue;
    std::u16string back;
    for (std::string_view rest = *c.text; !rest.empty();) {
      const Utf8Step step = next_utf8(rest);
      append_utf16(back, step.code_point);
      rest.remove_prefix(step.length);
    }
    EXPECT_TRUE(back == c.units);
  }
}

TEST(WhiteSpace, TrimsBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\x85"
       "a\xc2\xa0",
       "a"},  // U+0085, U+00A0
      {"\xe3\x80\x80"
       "a\xe2\x80\xaf",
       "a"},  // U+3000, U+202F
      {"\xe1\x9a\x80"
       "a\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9",
       "a"},  // U+1680 .. U+2029
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},                       // U+200B is no white space
      {"a\xc3\xa0", "a\xc3\xa0"},  // a letter ending in 0xA0
      {"\xa0"
       "a\x85",
       "\xa0"
       "a\x85"},  // stray bytes stay
  };
  for (const auto& [text, trimmed] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(trim_white_space(text), trimmed);
  }
}

TEST(WhiteSpace, BlankAndContains) {
  const struct {
    std::string text;
    bool blank;
    bool contains;
  } cases[] = {
      {"", true, false},
      {" \t\r\n\v\f", true, true},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", true, true},  // NBSP, ideographic, line sep
      {"\xC2\x85\xE1\x9A\x80\xE2\x81\x9F", true, true},  // U+0085, U+1680, U+205F
      {" x ", false, true},
      {"a\xE2\x80\x8A" "b", false, true},  // U+200A inside
      {"x", false, false},
      {"\xEF\xBF\xBD", false, false},
      {"\xE2\x80\x8B", false, false},  // zero-width space is not white space
      // Ill-formed bytes are never white space, not even an overlong space
      // or a sequence cut before its end.
      {"\xC0\xA0", false, false},
      {"\xE0\x80\xA0", false, false},
      {"\xE3\x80", false, false},
      {" \xFF ", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_blank(c.text), c.blank);
    EXPECT_EQ(contains_white_space(c.text), c.contains);
  }
}

}  // namespace
}  // namespace tessaryn::text
