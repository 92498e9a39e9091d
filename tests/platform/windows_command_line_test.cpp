/*
 * Checks the splitting of Windows command lines and the quoting that builds them, first by tables
 * and then by a random round trip. The tables fix each direction by itself; the round trip shows
 * that both agree.
 */
#include "platform/windows_command_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tessaryn::platform {
namespace {

using Args = std::vector<std::string>;

// Backslashes are special only before a quote: three and a quote give one backslash and a literal
// quote, while four and a quote give two backslashes and open a quoted part.
TEST(WindowsCommandLine, SplitsAsCommandLineToArgvW) {
  struct Case {
    std::string line;
    Args expected;
  } cases[] = {
      {"", {""}},
      {"prog", {"prog"}},
      {"prog  \t ", {"prog"}},
      {R"("abc" d e)", {"abc", "d", "e"}},
      // The program name knows no escapes: it ends at the next quote or blank.
      {R"("C:\Program Files\a\" b)", {R"(C:\Program Files\a\)", "b"}},
      {R"("a"b c)", {"a", "b", "c"}},
      {R"(C:\a"b c)", {R"(C:\a"b)", "c"}},
      {R"(p a\\\b d"e f"g h)", {"p", R"(a\\\b)", "de fg", "h"}},
      {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
      {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
      {R"(p "" "")", {"p", "", ""}},
      {R"(p ")", {"p", ""}},
      {R"(p a\)", {"p", R"(a\)"}},
      {"p a\tb\nc", {"p", "a", "b\nc"}},
      // Runs of quotes: three give one literal quote; two inside a quoted
      // part give one and end it.
      {R"(p a"""b)", {"p", R"(a"b)"}},
      {R"(p "a""b c")", {"p", R"(a"b)", "c"}},
      {R"(p """")", {"p", R"(")"}},
      {"p \"caf\xC3\xA9 \xE2\x80\x83x\"", {"p", "caf\xC3\xA9 \xE2\x80\x83x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_windows_command_line(c.line), c.expected) << c.line;
  }
}

// A blank or an empty argument calls for quotes; a newline does not. In the fifth row two
// backslashes before a quote become four, plus one that escapes the quote.
TEST(WindowsCommandLine, QuotingFollowsTheUsualRule) {
  struct Case {
    std::string argument;
    std::string quoted;
  } cases[] = {
      {"", R"("")"},
      {R"(C:\a\b)", R"(C:\a\b)"},
      {R"(C:\a b\)", R"("C:\a b\\")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\\"b c)", R"("a\\\\\"b c")"},
      {"a\nb", "a\nb"},
  };
  for (const Case& c : cases) {
    std::string line;
    append_windows_argument(line, c.argument);
    EXPECT_EQ(line, c.quoted) << c.argument;
  }
}

// Whatever the arguments, parsing their quoted form gives them back.
TEST(WindowsCommandLine, ParsingTheQuotedFormGivesTheArgumentsBack) {
  // Strings rather than characters, as two entries are multi-byte UTF-8. The nine entries must
  // match the % 9 below.
  const std::string alphabet[] = {"a", " ", "\t", "\\", "\"", "\n", "\xC3\xA9", "\xE2\x80\x83", "="};
  // The fixed seed gives the same arguments on each run, so a failure can be repeated.
  std::mt19937 random(20261214);
  for (int round = 0; round < 20000; ++round) {
    Args arguments(random() % 6);
    for (std::string& argument : arguments) {
      for (std::size_t n = random() % 9; n > 0; --n) argument += alphabet[random() % 9];
    }
    Args expected = {R"(C:\Program Files\Tessaryn\tool.exe)"};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    std::string line = build_windows_command_line(expected[0], arguments);
    ASSERT_EQ(parse_windows_command_line(line), expected) << line;
  }
}

}  // namespace
}  // namespace tessaryn::platform
