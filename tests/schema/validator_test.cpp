// The validator's own rules: the traps a contract would fall into with a
// careless engine (a "$" that accepts a trailing line feed, integer bounds
// compared through double), registry failures, formats, and the detailed
// result.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "json/reader.h"
#include "json_text.h"
#include "schema/validator.h"

namespace tessaryn::schema {
namespace {

using ::tessaryn::testing::parse;

using json::JsonValue;

// Registers nothing, because the empty set is enough for schemas that refer only to themselves;
// finishing is still required, as an unfinished registry compiles nothing. The check is an EXPECT
// because an ASSERT leaves its function with a bare return, which a function returning a value
// cannot hold.
Registry finished_registry() {
  Registry registry;
  EXPECT_TRUE(registry.finish().has_value());
  return registry;
}

// The shared way to turn a JSON schema text into a validator. One empty, finished registry is
// built on the first call and serves every later one, which works because compiling is done on a
// const registry and adds no text to it.
Validator compile(std::string_view schema, CompileOptions options = {}) {
  static const Registry registry = finished_registry();
  auto validator = registry.compile(parse(schema), options);
  // An ASSERT cannot be used in a function that returns a value, so a schema that does not compile
  // ends the calling test by exception, with the compiler's message in the report.
  if (!validator) throw std::runtime_error(validator.error());
  return std::move(*validator);
}

struct Row {
  const char* schema;
  const char* instance;  // JSON text, so that number kinds stay as written
  bool valid;
};

// Asks both entry points, the plain verdict and the detailed result, so that the two cannot drift
// apart unnoticed. The checks are EXPECTs, so one wrong row does not hide those after it; the
// streamed texts tell which row it was.
void run_rows(const std::vector<Row>& rows, CompileOptions options = {}) {
  for (const auto& row : rows) {
    const Validator v = compile(row.schema, options);
    const JsonValue instance = parse(row.instance);
    EXPECT_EQ(v.is_valid(instance), row.valid) << row.schema << " against " << row.instance;
    EXPECT_EQ(v.validate(instance).valid, row.valid)
        << row.schema << " against " << row.instance << " (detailed)";
  }
}

TEST(Patterns, DollarMatchesOnlyAtTheVeryEnd) {
  // These are raw literals, so C++ leaves "\n" as two characters and the JSON reader turns it into
  // a line feed. By default PCRE2 lets "$" match before a final line feed, which would accept the
  // second row. Property names go through the same matching: "a\n" must miss "^a$" and so fall to
  // additionalProperties, which is false.
  run_rows({
      {R"({"pattern": "^con_[A-Za-z0-9_-]{22}$"})", R"("con_AAAAAAAAAAAAAAAAAAAAAA")", true},
      {R"({"pattern": "^con_[A-Za-z0-9_-]{22}$"})", R"("con_AAAAAAAAAAAAAAAAAAAAAA\n")", false},
      {R"({"pattern": "^con_[A-Za-z0-9_-]{22}$"})", R"("con_AAAAAAAAAAAAAAAAAAAAAA\r\n")", false},
      {R"({"patternProperties": {"^a$": true}, "additionalProperties": false})", R"({"a": 1})",
       true},
      {R"({"patternProperties": {"^a$": true}, "additionalProperties": false})", R"({"a\n": 1})",
       false},
      {R"({"propertyNames": {"pattern": "^[a-z]+$"}})", R"({"abc\n": 1})", false},
  });
}

TEST(Patterns, EcmaScriptDialect) {
  run_rows({
      // An unanchored search.
      {R"({"pattern": "b"})", R"("abc")", true},
      {R"({"pattern": "^b"})", R"("abc")", false},
      // \uHHHH escapes, and classes counting code points.
      {R"({"pattern": "^\\u00e9$"})", R"("\u00e9")", true},
      {R"({"pattern": "^\\u00e9$"})", R"("e")", false},
      {R"({"pattern": "^.$"})", R"("\ud83d\ude00")", true},
      {R"({"pattern": "^\\ud83d\\ude00$"})", R"("\ud83d\ude00")", true},
      {R"({"pattern": "^[\\ud83d\\ude00-\\ud83d\\ude4f]+$"})", R"("\ud83d\ude03\ud83d\ude00")",
       true},
      {R"({"pattern": "^[\\ud83d\\ude00-\\ud83d\\ude4f]+$"})", R"("a")", false},
      {R"({"pattern": "^[^a]{2}$"})", R"("\u00e9\u00e8")", true},
      // Unicode property names as ECMA-262 writes them.
      {R"({"pattern": "^\\p{Letter}+$"})", R"("\u00e9t\u00e9")", true},
      {R"({"pattern": "^\\p{Lu}$"})", R"("a")", false},
      // \d and \w are ASCII only, as in ECMA-262 without the unicode flag's extensions.
      {R"({"pattern": "^\\d$"})", R"("\u0663")", false},
      // \s is ECMA-262 white space and line terminators, Unicode ones included.
      {R"({"pattern": "^\\s$"})", R"(" ")", true},
      {R"({"pattern": "^\\s$"})", R"("\u00a0")", true},
      {R"({"pattern": "^\\s$"})", R"("\ufeff")", true},
      {R"({"pattern": "^\\s$"})", R"("\u2028")", true},
      {R"({"pattern": "^\\s$"})", R"("\u3000")", true},
      {R"({"pattern": "^\\s$"})", R"("a")", false},
      {R"({"pattern": "^\\s$"})", R"("\u000b")", true},
      {R"({"pattern": "^\\s$"})", R"("\u0085")", false},
      {R"({"pattern": "^\\s$"})", R"("\u180e")", false},
      {R"({"pattern": "^\\s$"})", R"("\u200b")", false},
      {R"({"pattern": "^\\S$"})", R"("\u00a0")", false},
      {R"({"pattern": "^\\S$"})", R"("\ufeff")", false},
      {R"({"pattern": "^\\S$"})", R"("a")", true},
      {R"({"pattern": "^[a\\s]+$"})", R"("a\u00a0a")", true},
      {R"({"pattern": "^[^\\s]$"})", R"("\u2029")", false},
      {R"({"pattern": "^[^\\s]$"})", R"("\\")", true},
      // \v is the vertical tab alone.
      {R"({"pattern": "^\\v$"})", R"("\u000b")", true},
      {R"({"pattern": "^\\v$"})", R"("\n")", false},
      {R"({"pattern": "^[\\v]$"})", R"("\u2028")", false},
      // "." stops at every line terminator, and only there; inside a class
      // it is a plain dot.
      {R"({"pattern": "^.$"})", R"("\r")", false},
      {R"({"pattern": "^.$"})", R"("\u2028")", false},
      {R"({"pattern": "^.$"})", R"("\u0085")", true},
      {R"({"pattern": "^[.]$"})", R"(".")", true},
      {R"({"pattern": "^[.]$"})", R"("a")", false},
      {R"({"pattern": "^\\.$"})", R"("a")", false},
      {R"({"pattern": "^\\\\.$"})", R"("\\\r")", false},
      {R"({"pattern": "^[^].$"})", R"("a\r")", false},
      // An empty class matches nothing, its negation any character.
      {R"({"pattern": "^[^]$"})", R"("\n")", true},
      {R"({"pattern": "a[]"})", R"("a]")", false},
      // Patterns are not applied to other kinds.
      {R"({"pattern": "^a$"})", "12", true},
  });
}

// What ECMA-262 (with the "u" flag) refuses is refused at registration, even
// where PCRE2 would give it a meaning; the "regex" format answers the same.
TEST(Patterns, OnlyEcmaScriptSyntaxIsAccepted) {
  // The source is the bare expression, without the doubled backslashes that a JSON text would
  // need.
  struct SyntaxRow {
    const char* source;
    bool accepted;
  };
  // Group numbers are checked against the whole expression: \1(a) is accepted although the group
  // comes later, while (a)\2 is refused because there is only one group. Lookbehind alternatives
  // may differ in length as long as each is fixed, as in (?<=ab|c), with two and one. Expressions
  // that ECMA-262 allows but PCRE2 cannot run do not belong here, since each row expects one
  // answer from both the keyword and the format.
  const std::vector<SyntaxRow> rows = {
      {R"(\a)", false},
      {R"((?P<name>a))", false},
      {R"((?<name>a)(?P=name))", false},
      {R"(a(?#comment)b)", false},
      {R"((?i)a)", false},
      {R"((?i:a))", false},
      {R"(a{)", false},
      {R"(a{2,1})", false},
      {R"(a{,3})", false},
      {R"(])", false},
      {R"(})", false},
      {R"(\-)", false},
      {R"(\_)", false},
      {R"([z-a])", false},
      {R"([\d-z])", false},
      {R"(\1)", false},
      {R"((a)\2)", false},
      {R"(\01)", false},
      {R"(\k<x>)", false},
      {R"(\ca)", true},
      {R"(\c1)", false},
      {R"(\x4)", false},
      {R"(\u{110000})", false},
      {R"(\p{)", false},
      {R"(a**)", false},
      {R"((?=a)*)", false},
      {R"((?<=a)?)", false},
      {R"((?<a>x)(?<a>y))", false},
      {R"((a)", false},
      {R"(a))", false},
      {R"([a)", false},
      {R"(^(?<year>\d{4})-\k<year>$)", true},
      {R"(\1(a))", true},
      {R"((?<=ab|c)d)", true},
      {R"((?<!a)b)", true},
      {R"((?=a)b(?!c))", true},
      {R"(\u{1F600}\u0041\x41\0\cJ\t\/)", true},
      {R"([\b\-\]a-z\u0041-\u005A^])", true},
      {R"(a{2}b{2,}c{2,3}?d*?)", true},
      {R"(\p{Letter}\P{Lu}\p{Script=Greek})", true},
      {R"([]|[^])", true},
      {R"(\^\$\\\.\*\+\?\(\)\[\]\{\}\|)", true},
  };
  for (const auto& row : rows) {
    json::JsonObject schema;
    // Built as a value and not as JSON text, so the expression needs no escaping on its way in.
    schema.insert_or_assign("pattern", JsonValue(row.source));
    // A new registry for each row, because the same URI is used every time and a second
    // registration under it would be refused.
    Registry registry;
    const auto added = registry.add("https://c.invalid/p.json", JsonValue(std::move(schema)));
    EXPECT_EQ(added.has_value(), row.accepted) << row.source;
    // The message exists only on failure. It must name the compilation, so that a refusal for some
    // other reason does not count as a pass.
    if (!added) {
      EXPECT_NE(added.error().find("does not compile"), std::string::npos) << added.error();
    }
    // Here the expression is the instance, not part of the schema. Formats have to be asserted,
    // since otherwise the keyword only annotates and every text would pass.
    const Validator v = compile(R"({"format": "regex"})", {.assert_formats = true});
    EXPECT_EQ(v.is_valid(JsonValue(row.source)), row.accepted) << "regex format: " << row.source;
  }
}

// The one place where the keyword and the "regex" format differ: the keyword has to run the
// expression and refuses what PCRE2 cannot, while the format only answers whether the text is an
// ECMA-262 expression.
TEST(Patterns, VariableLengthLookbehindIsRefusedByName) {
  for (const char* source : {R"((?<=a+)b)", R"((?<=a{1,3})b)", R"((?<!a*)b)"}) {
    json::JsonObject schema;
    schema.insert_or_assign("pattern", JsonValue(source));
    Registry registry;
    const auto added = registry.add("https://c.invalid/p.json", JsonValue(std::move(schema)));
    // Stops the test here, as the next check reads the error, which a successful registration does
    // not have.
    ASSERT_FALSE(added.has_value()) << source;
    EXPECT_NE(added.error().find(fmt::format("pattern \"{}\" does not compile: a lookbehind of "
                                             "variable length is ECMA-262 but beyond PCRE2",
                                             source)),
              std::string::npos)
        << added.error();
    const Validator v = compile(R"({"format": "regex"})", {.assert_formats = true});
    EXPECT_TRUE(v.is_valid(JsonValue(source))) << "an ECMA-262 expression: " << source;
  }
}

// Anchored runs of ASCII classes skip the engine; each verdict must equal
// the engine's, which the same pattern gets behind an empty group.
TEST(Patterns, AnchoredRunsAgreeWithTheEngine) {
  // Each pattern must begin with "^", since the loop below cuts off its first character. Some need
  // characters given back: on "aab", "^[a-z]+[a-z0-9]{2}$" matches only if the first run keeps one
  // letter and leaves two, and "^a?a$" matches "a" only if the optional part takes nothing.
  const std::vector<std::string> patterns = {
      "^con_[A-Za-z0-9_-]{22}$", "^[a-z][a-z0-9_.-]{0,63}$", "^[A-Za-z0-9._+-]{1,4}$",
      "^a{2,3}b$",               "^[0-9]{2}-\\d+$",           "^x*$",
      "^[a-z]+[a-z0-9]{2}$",     "^a?a$",                     "^[.][-]\\.\\/$",
      "^[a-c]{2,}z$",            "^$",                        "^a+$",
  };
  // The texts lie on both sides of the bounds: for "^a{2,3}b$", "aab" and "aaab" match while
  // "aaaab" and "ab1" do not, and the "con_" texts have 22 and 21 characters after the prefix.
  // These are ordinary C++ literals, so "a\n" holds a real line feed.
  const std::vector<std::string> texts = {
      "",      "a",          "aa",   "aab",   "aaab", "aaaab", "ab1", "abc12",
      "12-3",  "12-",        "xxx",  ".-./",  "acz",  "abcz",  "az",  "con_" + std::string(22, 'A'),
      "con_" + std::string(21, 'A'), "a\n",  "\u00e9", "a\u00e9", "-a", "a.b-c",
  };
  for (const auto& pattern : patterns) {
    // Puts the empty group right after the anchor: "^a+$" becomes "^(?:)a+$", which matches the
    // same texts but is no longer a plain run of classes.
    const std::string engine = "^(?:)" + pattern.substr(1);
    json::JsonObject fast_schema;
    fast_schema.insert_or_assign("pattern", JsonValue(std::string_view(pattern)));
    json::JsonObject engine_schema;
    engine_schema.insert_or_assign("pattern", JsonValue(std::string_view(engine)));
    static const Registry registry = finished_registry();
    const auto fast = registry.compile(JsonValue(std::move(fast_schema)));
    const auto slow = registry.compile(JsonValue(std::move(engine_schema)));
    // Both must compile before either is dereferenced below; an error is read only from the one
    // that failed.
    ASSERT_TRUE(fast && slow) << pattern << (fast ? "" : fast.error()) << (slow ? "" : slow.error());
    for (const auto& text : texts) {
      const JsonValue value{std::string_view(text)};
      // No expected verdict is listed; the engine's answer is the reference for every pair of
      // pattern and text.
      EXPECT_EQ(fast->is_valid(value), slow->is_valid(value)) << pattern << " on " << text;
    }
  }
}

TEST(Patterns, BacktrackingStopsAtTheLimitAndFails) {
  // Both branches match the same letter, so a run of n letters can be split up in 2^n ways. The
  // "!" after 5000 of them rules out a match, and a backtracking engine would try them all before
  // saying so.
  const Validator v = compile(R"({"pattern": "^(a|a)+$"})");
  const std::string text = "\"" + std::string(5000, 'a') + "!\"";
  EXPECT_FALSE(v.is_valid(parse(text)));
  const auto result = v.validate(parse(text));
  ASSERT_FALSE(result.valid);
  // Reaching the limit shows up as an ordinary failure of the keyword, at the usual location, and
  // not as an exception or a separate kind of result.
  EXPECT_EQ(result.errors.at(0).keyword_location, "/pattern");
}

TEST(Numbers, IntegerBoundsAreExact) {
  // The values sit where a double loses single units. 9007199254740993 is 2^53 + 1 and rounds to
  // 2^53, so a comparison through double would find 9007199254740992 equal to it and refuse it
  // under exclusiveMaximum. Likewise 18446744073709551614 and 18446744073709551615 both round to
  // 2^64, which would let the larger pass a maximum set to the smaller. The rows ending in ".0"
  // ask the same of numbers written as fractions.
  run_rows({
      {R"({"maximum": 9007199254740991})", "9007199254740991", true},
      {R"({"maximum": 9007199254740991})", "9007199254740992", false},
      {R"({"maximum": 9007199254740991})", "9007199254740991.0", true},
      {R"({"maximum": 9007199254740991})", "9007199254740992.0", false},
      {R"({"exclusiveMaximum": 9007199254740993})", "9007199254740992", true},
      {R"({"exclusiveMaximum": 9007199254740993})", "9007199254740993", false},
      {R"({"maximum": 18446744073709551614})", "18446744073709551615", false},
      {R"({"exclusiveMaximum": 18446744073709551616.0})", "18446744073709551615", true},
      {R"({"minimum": -9223372036854775807})", "-9223372036854775808", false},
      {R"({"exclusiveMinimum": -9223372036854775808})", "-9223372036854775807", true},
      {R"({"minimum": 0.5})", "0", false},
      {R"({"minimum": 0.5})", "1", true},
      {R"({"maximum": -0.5})", "-1", true},
      {R"({"maximum": -0.5})", "0", false},
      {R"({"maximum": 1e300})", "18446744073709551615", true},
      {R"({"multipleOf": 2})", "9007199254740993", false},
      {R"({"multipleOf": 2})", "9007199254740994", true},
      {R"({"multipleOf": 0.5})", "4.5", true},
      {R"({"multipleOf": 0.0001})", "0.0075", true},
      {R"({"multipleOf": 0.0001})", "0.00751", false},
      {R"({"const": 9007199254740993})", "9007199254740992", false},
      {R"({"const": 9007199254740993})", "9007199254740993", true},
  });
}

// Decided on the decimal values: a quotient beyond the double range, or
// binary rounding of the divisor, does not turn the answer.
TEST(Numbers, MultipleOfIsExact) {
  // 1e308 / 0.5 is 2e308, above the largest double of about 1.8e308, and 1e10 / 1e-300 is 1e310.
  // In binary, 0.3 / 0.1 comes out just below 3, though the decimal answer is exactly 3. For 0.3
  // and 18446744073709551615 both sides are scaled by ten: ten times the value is divisible by 3,
  // so it passes, while for 0.7 division by 7 leaves a remainder of 3, so it fails.
  run_rows({
      {R"({"multipleOf": 0.5})", "1e308", true},
      {R"({"multipleOf": 0.5})", "-1e308", true},
      {R"({"multipleOf": 1e-300})", "1e10", true},
      {R"({"multipleOf": 1e-300})", "1.5e-300", false},
      {R"({"multipleOf": 1e-300})", "3e-300", true},
      {R"({"multipleOf": 0.123456789})", "1e308", false},
      {R"({"multipleOf": 2})", "1e308", true},
      {R"({"multipleOf": 3})", "1e308", false},
      {R"({"multipleOf": 3})", "3e300", true},
      {R"({"multipleOf": 1e300})", "3e300", true},
      {R"({"multipleOf": 1e300})", "5", false},
      {R"({"multipleOf": 0.1})", "0.3", true},
      {R"({"multipleOf": 0.01})", "19.99", true},
      {R"({"multipleOf": 0.01})", "19.995", false},
      {R"({"multipleOf": 0.25})", "18446744073709551615", true},
      {R"({"multipleOf": 0.3})", "18446744073709551615", true},
      {R"({"multipleOf": 0.7})", "18446744073709551615", false},
      {R"({"multipleOf": 1.5})", "-4.5", true},
      {R"({"multipleOf": 1.5})", "0.0", true},
      {R"({"multipleOf": 1e-5})", "12345678901234567890", true},
  });
}

TEST(Numbers, ComparedByValueNotByKind) {
  // Equality crosses the integer and fraction spellings, also inside arrays and objects, but never
  // the JSON types: 0, false, null, "0", [0] and {"0": 0} are six different items. In the row of
  // twelve items the equal pair is 2.0 in second place and 2 in the last, so comparing neighbours
  // would not find it.
  run_rows({
      {R"({"type": "integer"})", "1.0", true},
      {R"({"type": "integer"})", "1.5", false},
      {R"({"type": "integer"})", "-0.0", true},
      {R"({"type": "number"})", "1", true},
      {R"({"const": 1})", "1.0", true},
      {R"({"const": 1.0})", "1", true},
      {R"({"const": {"a": [1]}})", R"({"a": [1.0]})", true},
      {R"({"const": 1})", "true", false},
      {R"({"enum": [0, "x"]})", "-0.0", true},
      {R"({"enum": [0, "x"]})", "false", false},
      {R"({"uniqueItems": true})", "[1, 1.0]", false},
      {R"({"uniqueItems": true})", R"([{"a": 1}, {"a": 1.0}])", false},
      {R"({"uniqueItems": true})", "[1, 2.0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 2]", false},
      {R"({"uniqueItems": true})", "[1, 2.5, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]", true},
      {R"({"uniqueItems": true})", R"([0, false, null, "0", [0], {"0": 0}])", true},
  });
}

// With 20000 items, comparing every pair would take about 200 million deep comparisons, so this
// also exercises the search for duplicates at a size where its method matters.
TEST(Numbers, UniqueItemsOnLargeArraysOfCompoundValues) {
  const Validator v = compile(R"({"uniqueItems": true})");
  // The closing bracket is left off, so that each check below can add its own ending to the same
  // items.
  std::string distinct = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) distinct.push_back(',');
    // Doubled braces are fmt's escape for a literal one. Item 17 becomes [17,{"k":3}], as 17 % 7
    // is 3.
    distinct.append(fmt::format(R"([{},{{"k":{}}}])", i, i % 7));
  }
  EXPECT_TRUE(v.is_valid(parse(distinct + "]")));
  // Equal to item 17 only if numbers inside compound items are compared by value, so whatever
  // finds duplicates must treat 17 and 17.0 alike.
  EXPECT_FALSE(v.is_valid(parse(distinct + R"(,[17.0,{"k":3.0}]])")))
      << "equal to item 17 by value";
  // Shares its first element with item 17 but has 4 in place of 3, so it must not be taken for a
  // duplicate.
  EXPECT_TRUE(v.is_valid(parse(distinct + R"(,[17,{"k":4}]])")));
}

TEST(Lengths, CountCodePoints) {
  run_rows({
      {R"({"maxLength": 1})", R"("\u00e9")", true},
      {R"({"maxLength": 1})", R"("\ud83d\ude00")", true},
      {R"({"maxLength": 1})", R"("ab")", false},
      {R"({"minLength": 2})", R"("\u00e9")", false},
      {R"({"minLength": 2, "maxLength": 2})", R"("\u00e9\ud83d\ude00")", true},
      {R"({"maxLength": 2.0})", R"("abc")", false},
  });
}

std::string u8s(int times, const std::string& text) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(Formats, AssertedWhenTheCompileAsksOtherwiseAnnotated) {
  struct FormatRow {
    const char* format;
    // Owned and not a pointer, because some rows compute their text.
    std::string text;
    bool valid;
  };
  const std::vector<FormatRow> rows = {
      {"date-time", "2024-02-29T12:00:00Z", true},
      {"date-time", "2026-02-30T00:00:00Z", false},
      {"date-time", "2026-01-01T00:00:00.123+01:00", true},
      {"date-time", "2026-01-01 00:00:00Z", false},
      {"date-time", "2016-12-31T23:59:60Z", true},
      {"date-time", "2016-12-31T22:59:60Z", false},
      {"date", "2024-02-29", true},
      {"date", "2023-02-29", false},
      {"date", "2024-2-29", false},
      {"time", "23:59:59Z", true},
      {"time", "24:00:00Z", false},
      {"time", "12:00:00", false},
      {"duration", "P1Y2M3DT4H5M6S", true},
      {"duration", "P4W", true},
      {"duration", "PT", false},
      {"duration", "P1D2M", false},
      {"uuid", "2eb8aa08-aa98-11ea-b4aa-73b441d16380", true},
      {"uuid", "2eb8aa08-aa98-11ea-b4aa-73b441d1638", false},
      {"uuid", "2eb8aa08aa9811eab4aa73b441d16380", false},
      {"email", "joe.bloggs@example.com", true},
      {"email", ".joe@example.com", false},
      {"email", "joe..bloggs@example.com", false},
      {"email", "joe@[127.0.0.1]", true},
      {"email", "joe", false},
      {"hostname", "www.example.com", true},
      {"hostname", "-a.example.com", false},
      {"hostname", std::string(64, 'a') + ".com", false},
      {"ipv4", "192.168.0.1", true},
      {"ipv4", "192.168.0.01", false},
      {"ipv4", "256.0.0.1", false},
      {"ipv4", "1.2.3", false},
      {"ipv6", "::1", true},
      {"ipv6", "2001:db8::ff00:42:8329", true},
      {"ipv6", "::ffff:192.168.0.1", true},
      {"ipv6", "12345::", false},
      {"ipv6", "fe80::1%eth0", false},
      {"uri", "https://example.com/a/b?c=d#e", true},
      {"uri", "urn:example:x", true},
      {"uri", "/relative/path", false},
      {"uri", "https://exa mple.com/", false},
      {"uri", "https://example.com/%zz", false},
      // One "@" ends the user information; a second one is in no part's alphabet.
      {"uri", "http://user@example.com/", true},
      {"uri", "http://user:pw@example.com:8080/", true},
      {"uri", "http://a@b@example.com/", false},
      {"uri", "http://a@b@/", false},
      {"uri", "http://example.com/a@b?c@d#e@f", true},
      {"uri", "http://ex:ample.com:80/", false},
      {"iri", "http://\u00fc@b@example.com/", false},
      {"iri", "http://\u00fcser@example.com/", true},
      {"uri-reference", "//a@b@example.com/", false},
      {"iri-reference", "//a@b@example.com/", false},
      {"uri-reference", "/relative/path#frag", true},
      {"uri-reference", "a:b:c", true},
      {"uri-reference", "\\\\server\\share", false},
      {"json-pointer", "/a~0b/c~1d/0", true},
      {"json-pointer", "/a~2", false},
      {"json-pointer", "a", false},
      {"relative-json-pointer", "1/a", true},
      {"relative-json-pointer", "0#", true},
      {"relative-json-pointer", "01/a", false},
      {"regex", "^[a-z]+$", true},
      {"regex", "^[a-z+$", false},
      {"uri-template", "https://example.com/{id}", true},
      {"uri-template", "https://example.com/{id", false},
      {"uri-template", "", true},
      {"uri-template", "{+path}/x{?q,lang:2}{#frag*}{.a.b}{;x,y}{&z}{/seg}", true},
      {"uri-template", "{var:9999}{%41b}{a_1.b2}", true},
      {"uri-template", "{=reserved}", true},
      {"uri-template", "caf\u00e9/{x}", true},
      {"uri-template", "a%20b", true},
      {"uri-template", "/o'clock/{x}", true},
      {"uri-template", "{a'b}", false},
      {"uri-template", "a\"b", false},
      {"uri-template", "{}", false},
      {"uri-template", "{+}", false},
      {"uri-template", "{a,}", false},
      {"uri-template", "{a,,b}", false},
      {"uri-template", "{a:0}", false},
      {"uri-template", "{a:10000}", false},
      {"uri-template", "{a:01}", false},
      {"uri-template", "{a:}", false},
      {"uri-template", "{a..b}", false},
      {"uri-template", "{.a.}", false},
      {"uri-template", "{a=b}", false},
      {"uri-template", "{a b}", false},
      {"uri-template", "{a*:3}", false},
      {"uri-template", "a b", false},
      {"uri-template", "a\x7f", false},
      {"uri-template", "a%2", false},
      {"uri-template", "a}", false},
      {"uri-template", "{{a}}", false},
      {"uri-template", "<a>", false},
      // Labels are measured as DNS carries them: the A-label of a
      // non-ASCII one ("xn--" and its Punycode).
      {"idn-hostname", "b\u00fccher.example", true},
      {"idn-hostname", u8s(57, "\u00fc") + ".example", true},
      {"idn-hostname", u8s(58, "\u00fc") + ".example", false},
      {"idn-hostname", std::string(31, 'a') + u8s(25, "\u00fc"), true},
      {"idn-hostname", std::string(32, 'a') + u8s(25, "\u00fc"), false},
      {"idn-hostname", std::string(64, 'a'), false},
      {"idn-hostname", u8s(3, u8s(57, "\u00fc") + ".") + std::string(61, 'a'), true},
      {"idn-hostname", u8s(3, u8s(57, "\u00fc") + ".") + std::string(62, 'a'), false},
      {"no-such-format", "anything", true},
  };
  for (const auto& row : rows) {
    json::JsonObject schema;
    schema.insert_or_assign("format", JsonValue(row.format));
    static const Registry registry = finished_registry();
    const JsonValue schema_value(std::move(schema));
    // The same schema is compiled twice with only the option changed, so a difference in verdict
    // can come from nothing else.
    const auto asserting = registry.compile(schema_value, {.assert_formats = true});
    const auto annotating = registry.compile(schema_value, {.assert_formats = false});
    ASSERT_TRUE(asserting && annotating);
    const JsonValue text(std::string_view(row.text));
    EXPECT_EQ(asserting->is_valid(text), row.valid) << row.format << " " << row.text;
    // Without assertion the text passes whatever its row expects, malformed ones included.
    EXPECT_TRUE(annotating->is_valid(text)) << row.format << " " << row.text;
    // A format speaks only about texts; a number passes even the strictest of them.
    EXPECT_TRUE(asserting->is_valid(JsonValue::from_u64(7))) << "non-texts pass " << row.format;
  }
}

// References are resolved against the $id of the text that holds them: "common.json" in
// .../contracts/use.json means .../contracts/common.json. The fragment a~0b~1c%25d is
// percent-decoded to a~0b~1c%d and then read as a JSON Pointer, where ~1 is "/" and ~0 is "~",
// which gives the key "a~b/c%d".
TEST(Registry, ResolvesRelativeReferencesAmongRegisteredTexts) {
  Registry registry;
  ASSERT_TRUE(registry.add(parse(R"({"$id": "https://c.invalid/contracts/common.json",
      "$defs": {"id": {"type": "string", "pattern": "^con_[a-z]{3}$"},
                "a~b/c%d": {"const": 5},
                "named": {"$anchor": "named", "type": "boolean"}}})")));
  ASSERT_TRUE(registry.add(parse(R"({"$id": "https://c.invalid/contracts/use.json",
      "type": "object",
      "properties": {"id": {"$ref": "common.json#/$defs/id"},
                     "odd": {"$ref": "common.json#/$defs/a~0b~1c%25d"},
                     "flag": {"$ref": "./common.json#named"}},
      "additionalProperties": false})")));
  // Has to follow both registrations, since finishing closes the registry to further texts, and
  // come before compile_reference, which needs a finished one.
  ASSERT_TRUE(registry.finish());
  const auto v = registry.compile_reference("https://c.invalid/contracts/use.json");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_TRUE(v->is_valid(parse(R"({"id": "con_abc", "odd": 5, "flag": true})")));
  EXPECT_FALSE(v->is_valid(parse(R"({"id": "con_abcd"})")));
  EXPECT_FALSE(v->is_valid(parse(R"({"odd": 5.5})")));
  EXPECT_FALSE(v->is_valid(parse(R"({"flag": 1})")));
  EXPECT_FALSE(v->is_valid(parse(R"({"other": 1})")));

  // A reference with a fragment yields a validator for that one definition, which can be used
  // apart from the text around it.
  const auto definition =
      registry.compile_reference("https://c.invalid/contracts/common.json#/$defs/id");
  ASSERT_TRUE(definition.has_value());
  EXPECT_TRUE(definition->is_valid(JsonValue("con_xyz")));
  // An ordinary literal this time, so the value holds a real line feed without passing through the
  // JSON reader.
  EXPECT_FALSE(definition->is_valid(JsonValue("con_xyz\n")));
}

TEST(Registry, FailsToFinishOnAReferenceToAnUnregisteredText) {
  Registry registry;
  // Registration succeeds although the target is unknown, which lets texts be added in any order;
  // the gap is reported only by finish.
  ASSERT_TRUE(registry.add(parse(R"({"$id": "https://c.invalid/contracts/profiles.json",
      "$defs": {"approval": {"$ref": "owner-approval-v1.schema.json#/$defs/ownerApprovalId"}}})")));
  const auto finished = registry.finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_NE(finished.error().find(
                "https://c.invalid/contracts/owner-approval-v1.schema.json is not registered"),
            std::string::npos)
      << finished.error();
  // A failed finish leaves the registry unfinished, and then even the schema "true", which refers
  // to nothing, is refused.
  EXPECT_FALSE(registry.finished());
  EXPECT_FALSE(registry.compile(parse("true")).has_value())
      << "an unfinished registry compiles nothing";
}

TEST(Registry, RefusesMalformedTexts) {
  struct Bad {
    const char* uri;  // empty: registered under its own $id
    const char* text;
    const char* error;  // a part of the message
  };
  // Everything here is refused by add itself, before finish: identifiers, anchors, patterns and
  // the kind of each subschema can be judged from one text alone.
  const std::vector<Bad> rows = {
      {"", R"({"type": "string"})", "without a text $id"},
      {"", R"({"$id": 7})", "without a text $id"},
      {"", R"({"$id": "relative.json"})", "not an absolute URI"},
      {"https://c.invalid/a.json#x", R"({})", "not an absolute URI without fragment"},
      {"https://c.invalid/a.json", R"({"pattern": "(unclosed"})", "does not compile"},
      {"https://c.invalid/a.json", R"({"patternProperties": {"[z-a]": true}})", "does not compile"},
      {"https://c.invalid/a.json", R"({"properties": {"x": 5}})", "must be an object or a boolean"},
      {"https://c.invalid/a.json", R"({"$defs": {"a": {"$anchor": "1bad"}}})", "plain name"},
      {"https://c.invalid/a.json", R"({"$defs": {"a": {"$id": "b.json#frag"}}})",
       "holds a fragment"},
  };
  for (const auto& row : rows) {
    Registry registry;
    // An empty uri selects the overload that takes the identifier from the text's own $id; the
    // other names the text explicitly.
    const auto added =
        row.uri[0] == '\0' ? registry.add(parse(row.text)) : registry.add(row.uri, parse(row.text));
    ASSERT_FALSE(added.has_value()) << row.text;
    EXPECT_NE(added.error().find(row.error), std::string::npos) << added.error();
  }

  // A second text under a known URI is refused and does not replace the first. The refusal does no
  // lasting harm, as the registry can still be finished; after that, even a new URI is turned
  // away.
  Registry twice;
  ASSERT_TRUE(twice.add(parse(R"({"$id": "https://c.invalid/a.json"})")));
  EXPECT_FALSE(twice.add(parse(R"({"$id": "https://c.invalid/a.json"})")).has_value());
  ASSERT_TRUE(twice.finish());
  EXPECT_FALSE(twice.add(parse(R"({"$id": "https://c.invalid/b.json"})")).has_value())
      << "finished";
}

TEST(Registry, FinishChecksKeywordsAndDialects) {
  // These texts are all accepted by add, and the error appears only at finish: references and
  // anchors that lead nowhere, keyword values of the wrong kind, and a $schema of another draft.
  const std::vector<std::pair<const char*, const char*>> rows = {
      {R"({"$id": "https://c.invalid/a.json", "$defs": {"x": {"$ref": "#/$defs/missing"}}})",
       "has no"},
      {R"({"$id": "https://c.invalid/a.json", "$defs": {"x": {"$ref": "#nowhere"}}})", "no anchor"},
      {R"({"$id": "https://c.invalid/a.json", "minLength": -1})", "non-negative integer"},
      {R"({"$id": "https://c.invalid/a.json", "type": "text"})", "unknown type"},
      {R"({"$id": "https://c.invalid/a.json", "required": [1]})", "array of texts"},
      {R"({"$id": "https://c.invalid/a.json", "$schema": "http://json-schema.org/draft-07/schema#"})",
       "names no dialect"},
      {R"({"$id": "https://c.invalid/a.json", "$schema": "https://json-schema.org/draft/2019-09/schema"})",
       "names no dialect"},
  };
  for (const auto& [text, error] : rows) {
    Registry registry;
    ASSERT_TRUE(registry.add(parse(text)));
    const auto finished = registry.finish();
    ASSERT_FALSE(finished.has_value()) << text;
    EXPECT_NE(finished.error().find(error), std::string::npos) << finished.error();
  }
}

// The schema handed to compile wins over the registered one with the same $id, for that
// compilation. The two types are chosen so that each value is accepted by one and refused by the
// other, which shows which text was used.
TEST(Registry, CompiledSchemaShadowsARegisteredTextOfTheSameId) {
  Registry registry;
  ASSERT_TRUE(registry.add(parse(R"({"$id": "https://c.invalid/a.json", "type": "string"})")));
  ASSERT_TRUE(registry.finish());
  const auto v =
      registry.compile(parse(R"({"$id": "https://c.invalid/a.json", "type": "integer"})"));
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_valid(JsonValue::from_u64(1)));
  EXPECT_FALSE(v->is_valid(JsonValue("x")));
}

TEST(Validator, OutlivesItsRegistryAndAnswersTheSameOnEveryThread) {
  // Declared outside the block and filled inside it, so that the registry is destroyed before the
  // validator is first used. The validator therefore has to keep alive whatever it needs.
  std::optional<Validator> v;
  {
    Registry registry;
    ASSERT_TRUE(registry.add(parse(R"({"$id": "https://c.invalid/a.json",
        "type": "array", "items": {"pattern": "^[a-z]+$"}, "uniqueItems": true})")));
    ASSERT_TRUE(registry.finish());
    auto compiled = registry.compile_reference("https://c.invalid/a.json");
    ASSERT_TRUE(compiled.has_value());
    v = std::move(*compiled);
  }
  const JsonValue good = parse(R"(["a", "b", "c"])");
  const JsonValue bad = parse(R"(["a", "B"])");
  std::vector<std::thread> threads;
  // Atomic because four threads may count at once; the result is checked on the main thread after
  // they have all been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // Capturing by reference is sound only because the threads are joined before the validator,
    // the two values and the counter go out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!v->is_valid(good) || v->is_valid(bad)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Validator, ReferenceLoopsWithoutProgressFailInsteadOfRecursingForever) {
  // "a" leads to "b" and "b" back to "a" without moving to another part of the instance, so no
  // number of steps would reach a verdict. Both entry points must stop and answer invalid.
  const Validator v = compile(
      R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})");
  EXPECT_FALSE(v.is_valid(JsonValue::from_u64(1)));
  EXPECT_FALSE(v.validate(JsonValue::from_u64(1)).valid);
}

TEST(Validator, DeepValuesAreEvaluatedOrStoppedWithoutExhaustingTheStack) {
  // This schema also refers to itself, but each round goes one array level down, so it ends with
  // the value and must not be mistaken for a loop without progress.
  const Validator v =
      compile(R"({"$defs": {"list": {"type": "array", "items": {"$ref": "#/$defs/list"}}},
      "anyOf": [{"$ref": "#/$defs/list"}]})");
  // As deep as the strict reader admits.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(v.is_valid(parse(deep)));
  EXPECT_TRUE(v.validate(parse(deep)).valid);
  // Deeper than the reader admits, built in memory: refused, not crashed.
  JsonValue value{json::JsonArray{}};
  // Wraps the empty array 3000 times, working from the inside out, and moves the value each time
  // so that the growing nest is not copied.
  for (int i = 0; i < 3000; ++i) {
    json::JsonArray outer;
    outer.push_back(std::move(value));
    value = JsonValue(std::move(outer));
  }
  // By the schema alone this value would be valid, as it is arrays all the way down. The refusal
  // comes from the limit on depth, and anyOf must not turn it into a success.
  EXPECT_FALSE(v.is_valid(value));
  EXPECT_FALSE(v.validate(value).valid);
}

TEST(Validator, DetailedResultNamesKeywordAndInstanceLocations) {
  const Validator v =
      compile(R"({"properties": {"a~b": {"$ref": "#/$defs/t"}, "list": {"items": {"minimum": 3}}},
      "required": ["z"], "$defs": {"t": {"type": "string"}}})");
  // Breaks two rules at different depths: "a~b" is not a string, and the second list item is below
  // 3. The required "z" is present, so it adds no third error.
  const auto result = v.validate(parse(R"({"a~b": 1, "list": [5, 1], "z": 0})"));
  ASSERT_FALSE(result.valid);
  ASSERT_EQ(result.errors.size(), 2u);
  // The keyword location follows the path of evaluation, through $ref, while the absolute one
  // names where the keyword stands in the schema. The latter starts with a fixed URN here because
  // the schema has no $id of its own. In both pointers and in the instance location, "~" in a name
  // is written "~0".
  EXPECT_EQ(result.errors[0].keyword_location, "/properties/a~0b/$ref/type");
  EXPECT_EQ(result.errors[0].absolute_keyword_location,
            "urn:tessaryn:schema:compiled#/$defs/t/type");
  EXPECT_EQ(result.errors[0].instance_location, "/a~0b");
  EXPECT_EQ(result.errors[1].keyword_location, "/properties/list/items/minimum");
  EXPECT_EQ(result.errors[1].instance_location, "/list/1");

  const auto missing = v.validate(parse(R"({})"));
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(missing.errors[0].keyword_location, "/required");
  // The empty pointer means the whole instance: a missing property has no location of its own, so
  // the error is placed on the object that lacks it.
  EXPECT_EQ(missing.errors[0].instance_location, "");
  EXPECT_TRUE(v.validate(parse(R"({"z": 1})")).errors.empty());
}

TEST(Validator, UnevaluatedPropertiesSeeThroughReferencesAndConditionals) {
  // A property counts as evaluated only through subschemas that succeeded. With kind "y" the "if"
  // fails, so "kind" loses its mark and "then" never covers "x". In the anyOf row, "b" is seen
  // only by the second branch, so evaluation may not stop at the first success, not even for the
  // plain verdict. Whatever lies under "not" leaves no marks, so "a" stays unevaluated. For
  // arrays, prefixItems covers index 0 and contains covers each text it matches, which leaves the
  // 2 in the last row uncovered.
  run_rows({
      {R"({"$defs": {"base": {"properties": {"a": true}}}, "$ref": "#/$defs/base",
           "if": {"required": ["kind"], "properties": {"kind": {"const": "x"}}},
           "then": {"properties": {"x": true}},
           "unevaluatedProperties": false})",
       R"({"a": 1, "kind": "x", "x": 2})", true},
      {R"({"$defs": {"base": {"properties": {"a": true}}}, "$ref": "#/$defs/base",
           "if": {"required": ["kind"], "properties": {"kind": {"const": "x"}}},
           "then": {"properties": {"x": true}},
           "unevaluatedProperties": false})",
       R"({"a": 1, "kind": "y", "x": 2})", false},
      {R"({"anyOf": [{"properties": {"a": true}}, {"properties": {"b": true}}], "unevaluatedProperties": false})",
       R"({"a": 1, "b": 2})", true},
      {R"({"not": {"not": {"properties": {"a": true}}}, "unevaluatedProperties": false})",
       R"({"a": 1})", false},
      {R"({"prefixItems": [true], "contains": {"type": "string"}, "unevaluatedItems": false})",
       R"([1, "x", "y"])", true},
      {R"({"prefixItems": [true], "contains": {"type": "string"}, "unevaluatedItems": false})",
       R"([1, "x", 2])", false},
  });
}

}  // namespace
}  // namespace tessaryn::schema
