/*
 * Pins down how command lines, paths and environment blocks for Windows are built from UTF-8 text.
 * Quoting is checked against a fixed table and then by sending random arguments through the
 * command line parser and back. Sizes are counted in UTF-16 units, and each limit is tried on both
 * sides of its edge. The environment tests share one set of overrides and removals and split the
 * finished block into entries again to compare them. Several failures are compared by their full
 * message, so rewording an error breaks these tests.
 */
#include "launcher/windows_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/windows_command_line.h"

namespace tessaryn::launcher {
namespace {

using namespace std::string_literals;

// Puts the error into the same string as the result, so that a row of the table can expect a
// failure as plain text.
std::string written_as(std::string_view argument) {
  std::string line;
  auto appended = append_command_argument(line, argument);
  return appended ? line : "error: " + appended.error();
}

TEST(CommandArgument, QuotingTable) {
  struct Case {
    std::string argument;
    std::string written;
  } cases[] = {
      {"", R"("")"},
      {R"(D:\work\app)", R"(D:\work\app)"},
      {R"(D:\Program Files\x)", R"("D:\Program Files\x")"},
      {" \\", R"(" \\")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {"a\vb", "\"a\vb\""},
      {"a\rb", "\"a\rb\""},
      {R"(a\\b)", R"(a\\b)"},
      {"a\\\\ b\\", R"("a\\ b\\")"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\0b"s, "error: Windows command argument contains NUL"},
  };
  for (const Case& c : cases) EXPECT_EQ(written_as(c.argument), c.written) << c.argument;
}

TEST(CommandLine, LimitInUtf16Units) {
  // "p" and a space, then one argument: 32766 units in all is the most.
  std::vector<std::string> arguments{std::string(32764, 'a')};
  auto line = build_desktop_command_line("p", arguments);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->size(), 32766u);
  // One unit more makes 32767, which leaves no room for the final NUL within the 32767 units that
  // Windows allows.
  arguments[0] += 'a';
  EXPECT_EQ(build_desktop_command_line("p", arguments), fail("Windows command line is too long"));
  // A character outside the BMP is two units, é one.
  std::string wide;
  // These are 65528 bytes, so a limit counted in bytes would refuse a line that fits.
  for (int i = 0; i < 16382; ++i) wide += "\xF0\x9F\x98\x80";  // 32764 units
  EXPECT_TRUE(build_desktop_command_line("p", std::vector{wide}).has_value());
  EXPECT_FALSE(build_desktop_command_line("p", std::vector{wide + "\xC3\xA9"}).has_value());
  EXPECT_EQ(build_desktop_command_line("p\0q"s, std::vector<std::string>{}),
            fail("Windows command argument contains NUL"));
}

TEST(CommandLine, TheParserGivesTheArgumentsBack) {
  // Mostly characters that affect quoting, so that runs of backslashes before quotes, spaces and
  // the end come up often.
  const std::string alphabet[] = {"a", " ", "\t", "\"", "\\", "\xC3\xA9", "\n", "b"};
  // The seed is fixed and the standard defines this generator's output, so a failing round can be
  // repeated.
  std::mt19937 random(42);
  for (int round = 0; round < 2000; ++round) {
    // Zero to four arguments of zero to seven pieces, which covers an empty list and empty
    // arguments too.
    std::vector<std::string> arguments(random() % 5);
    for (std::string& argument : arguments) {
      for (unsigned n = random() % 8; n > 0; --n) argument += alphabet[random() % 8];
    }
    const std::string program = round % 2 ? "C:\\Program Files\\java.exe" : "/opt/java";
    auto line = build_desktop_command_line(program, arguments);
    ASSERT_TRUE(line.has_value());
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(platform::parse_windows_command_line(*line), expected) << *line;
  }
}

TEST(WindowsPath, NulAndLength) {
  // The longest path is 32766 units. One more gives the same message as a NUL does.
  EXPECT_TRUE(encode_windows_path(std::string(32766, 'a')).has_value());
  EXPECT_EQ(encode_windows_path(std::string(32767, 'a')),
            fail("Windows path contains an invalid character"));
  EXPECT_EQ(encode_windows_path("a\0b"s), fail("Windows path contains an invalid character"));
}

class EnvironmentBlock : public ::testing::Test {
 protected:
  const std::vector<EnvironmentEntry> overrides{{"SKIKO_RENDER_API", "SOFTWARE"},
                                                {"TESSARYN_VPN_RELAY", "stdio-v1"}};
  const std::vector<std::string_view> removals{"CLASSPATH", "JAVA_TOOL_OPTIONS",
                                               "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS"};
  // Checks the two closing NULs before splitting, so tests that use this need not look at the end
  // of the block.
  Result<std::vector<std::string>> entries(const std::vector<std::string>& system) {
    auto block = build_desktop_environment_block(system, overrides, removals);
    if (!block) return fail(block.error());
    EXPECT_TRUE(block->ends_with("\0\0"s));
    return environment_block_entries(*block);
  }
};

TEST_F(EnvironmentBlock, RemovalsOverridesAndOrder) {
  std::vector<std::string> system = {
      "a_b=1",          "classpath=/x",   "Java_Tool_Options=-X", "AB=2",
      "tessaryn_vpn_relay=old", "=C:=C:\\x", "9LIVES=3",      "Path=/bin",
      "no-equals",      "_JAVA_OPTIONS=y", "==odd",           "Z=4",
  };
  auto got = entries(system);
  ASSERT_TRUE(got.has_value()) << got.error();
  // Removals and overrides match names in any case, and the override's spelling is kept. An entry
  // without an equals sign is dropped, while a leading one belongs to the name, so =C: is a name
  // here.
  std::vector<std::string> expected = {
      "9LIVES=3",  "==odd", "=C:=C:\\x", "AB=2", "a_b=1",
      "Path=/bin", "SKIKO_RENDER_API=SOFTWARE", "TESSARYN_VPN_RELAY=stdio-v1", "Z=4",
  };
  EXPECT_EQ(*got, expected);
}

TEST_F(EnvironmentBlock, EqualNamesKeepTheirOrderAndCaseIsIgnored) {
  EXPECT_TRUE(environment_names_equal("Path", "PATH"));
  EXPECT_FALSE(environment_names_equal("PATH_", "PATH"));
  EXPECT_FALSE(environment_names_equal("\xC3\xA9", "\xC3\x89"));  // only ASCII folds
  // Letters compare as capitals: B comes before the underscore, but b would come after it.
  EXPECT_LT(compare_environment_names("AB", "a_b"), 0);
  EXPECT_LT(compare_environment_names("A", "AB"), 0);
  EXPECT_GT(compare_environment_names("=C:", "9"), 0);
  EXPECT_LT(compare_environment_names("=C:", "A"), 0);
  auto got = entries({"Path=1", "PATH=2", "path=3"});
  ASSERT_TRUE(got.has_value());
  // The overrides sort after Path, so the first three entries are the system's own. Equal names
  // are neither merged nor reordered.
  EXPECT_EQ((std::vector<std::string>(got->begin(), got->begin() + 3)),
            (std::vector<std::string>{"Path=1", "PATH=2", "path=3"}));
}

TEST_F(EnvironmentBlock, SizeLimitAndInvalidValues) {
  // The overrides take 26 + 28 units with their NULs, the final NUL one more.
  const std::size_t fixed = 26 + 28 + 1;
  // That is 32709 letters: with X= and a NUL 32712 units, and with the fixed 55 exactly 32767.
  std::string filler = "X=" + std::string(32767 - fixed - 3, 'v');  // "X=" + value + NUL
  auto block = build_desktop_environment_block(std::vector{filler}, overrides, removals);
  ASSERT_TRUE(block.has_value()) << block.error();
  EXPECT_EQ(block->size(), 32767u);
  filler += 'v';
  EXPECT_EQ(build_desktop_environment_block(std::vector{filler}, overrides, removals),
            fail("Windows environment block is too large"));

  // Even an empty block has two NULs, not one.
  EXPECT_EQ(build_desktop_environment_block({}, {}, {}), "\0\0"s);
  // An empty name, or a NUL in the value or the name, fails the whole block rather than dropping
  // the entry.
  const std::vector<EnvironmentEntry> bad_overrides[] = {{{"", "x"}}, {{"A", "x\0y"s}},
                                                         {{"A\0B"s, "x"}}};
  for (const auto& bad : bad_overrides) {
    EXPECT_EQ(build_desktop_environment_block({}, bad, {}),
              fail("Windows environment contains an invalid value"));
  }
}

TEST(Utf16Units, InvalidBytesCountAsReplacementCharacters) {
  EXPECT_EQ(utf16_units("ab"), 2u);
  EXPECT_EQ(utf16_units("\xC3\xA9"), 1u);
  EXPECT_EQ(utf16_units("\xF0\x9F\x98\x80"), 2u);
  // A byte that is never valid and a sequence cut short give one replacement character each.
  EXPECT_EQ(utf16_units("\xFF\xC3"), 2u);
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(as_text("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(as_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a lone surrogate
}

}  // namespace
}  // namespace tessaryn::launcher
