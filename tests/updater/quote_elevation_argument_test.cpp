/*
 * Checks that an argument quoted for the elevated updater's command line comes back unchanged from
 * the Windows parser. A table fixes the exact quoted text, then random arguments make the round
 * trip through the project's own parser.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/windows_command_line.h"
#include "updater/elevated.h"

namespace tessaryn::updater {
namespace {

TEST(QuoteElevationArgument, QuotesOnlyWhatTheWindowsParserWouldSplitOrEat) {
  struct Row {
    std::string argument;
    std::string quoted;
  };
  // Backslashes double only before a quote: two before an inner quote become five, four for
  // themselves and one for the quote. A trailing one doubles only when a closing quote follows.
  // The literal is split before "break" because b would extend the hex escape.
  const Row rows[] = {
      {"--elevated-install", "--elevated-install"},
      {R"(C:\Users\me\Downloads\Tessaryn.msi)", R"(C:\Users\me\Downloads\Tessaryn.msi)"},
      {"", R"("")"},
      {R"(C:\Program Files\dir\)", R"("C:\Program Files\dir\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {"no\xc2\xa0" "break", "\"no\xc2\xa0" "break\""},
      {"ideographic\xe3\x80\x80space", "\"ideographic\xe3\x80\x80space\""},
      {"tab\there", "\"tab\there\""},
      {R"(trailing\)", R"(trailing\)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(quote_elevation_argument(row.argument), row.quoted) << row.argument;
  }
}

TEST(QuoteElevationArgument, TheWindowsParserGivesRandomArgumentsBack) {
  // The fixed seed repeats the same arguments on every run.
  std::mt19937 random(20261214);
  const std::vector<std::string> pieces = {"a", "b", " ", "\\", "\"", "\t", "\xc2\xa0"};
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> arguments(1 + random() % 4);
    for (std::string& argument : arguments) {
      const std::size_t length = random() % 8;
      for (std::size_t i = 0; i < length; ++i) argument += pieces[random() % pieces.size()];
    }
    std::string line = "updater.exe";
    for (const std::string& argument : arguments) {
      line.push_back(' ');
      line.append(quote_elevation_argument(argument));
    }
    std::vector<std::string> parsed = platform::parse_windows_command_line(line);
    // Erasing from an empty vector is undefined, so this check comes first.
    ASSERT_FALSE(parsed.empty());
    parsed.erase(parsed.begin());
    ASSERT_EQ(parsed, arguments) << line;
  }
}

}  // namespace
}  // namespace tessaryn::updater
