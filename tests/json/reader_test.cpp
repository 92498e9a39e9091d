/*
 * Runs JSON texts through the strict, document and secret readers and compares the values or exact
 * error texts with expected ones. One table drives the strict plain reader and the strict secret
 * reader side by side, so both must accept and reject the same inputs and differ only in wording.
 * Separate tests pin down number kinds, unescaping and member order, partly by writing the parsed
 * value back as compact JSON. Unlike the strict reader, the document reader keeps the last of
 * repeated names and reports line and column.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/writer.h"

namespace tessaryn::json {
namespace {

// Puts depth copies of open before inner and as many of close after it: nested(2, "[", "]") gives
// [[]]. A depth of zero leaves inner alone.
std::string nested(int depth, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

struct Case {
  const char* name;
  std::string text;
  const char* error;  // nullptr: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StrictReader : public ::testing::TestWithParam<Case> {};

TEST_P(StrictReader, AcceptsOrRejects) {
  const Case& c = GetParam();
  auto value = parse_strict_json(c.text);
  auto secret = parse_strict_secret_json(c.text);
  if (c.error == nullptr) {
    EXPECT_TRUE(value.has_value()) << c.text;
    EXPECT_TRUE(secret.has_value()) << c.text;
    return;
  }
  // Fatal, because error() may only be asked of a result without a value.
  ASSERT_FALSE(value.has_value()) << c.text;
  EXPECT_EQ(value.error(), c.error);
  ASSERT_FALSE(secret.has_value());
  // The table holds only the plain reader's error; the secret reader's is derived from it. The
  // std::string makes == compare characters, not pointers. The literal repeats kInvalid, so both
  // must change together, or invalid cases would be expected to report trailing content.
  EXPECT_EQ(secret.error(), std::string(c.error) == "JSON request is invalid"
                                ? "secret JSON is invalid"
                                : "secret JSON has trailing content");
}

constexpr const char* kInvalid = "JSON request is invalid";
constexpr const char* kTrailing = "JSON request has trailing content";

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictReader,
    ::testing::Values(
        Case{"depth_127_arrays", nested(127, "[", "]"), nullptr},
        Case{"depth_128_arrays", nested(128, "[", "]"), kInvalid},
        Case{"depth_127_mixed", nested(63, "{\"a\":", "}", nested(64, "[", "]")), nullptr},
        Case{"depth_128_mixed", nested(64, "{\"a\":", "}", nested(64, "[", "]")), kInvalid},
        Case{"duplicate_name", R"({"a":1,"a":1})", kInvalid},
        Case{"duplicate_escaped_twin", R"({"a":1,"\u0061":2})", kInvalid},
        Case{"duplicate_unsorted", R"({"b":1,"a":2,"b":3})", kInvalid},
        Case{"same_name_nested", R"({"a":{"a":1}})", nullptr},
        Case{"sibling_objects", R"([{"b":1},{"b":2}])", nullptr},
        Case{"whitespace_around", " \t\r\n{} \t\r\n", nullptr},
        Case{"trailing_letter", "{}x", kTrailing}, Case{"trailing_object", "{}{}", kTrailing},
        Case{"trailing_comma_after_value", "\"a\",", kTrailing},
        Case{"trailing_no_break_space", "{}\xC2\xA0", kTrailing},
        Case{"byte_order_mark", "\xEF\xBB\xBF{}", kInvalid}, Case{"empty", "", kInvalid},
        Case{"white_space_only", " \n", kInvalid},
        Case{"form_feed_is_no_white_space", "\f{}", kInvalid},
        Case{"huge_float", "1e400", kInvalid}, Case{"negative_huge_float", "-1e400", kInvalid},
        Case{"tiny_float_underflows", "1e-400", nullptr}, Case{"leading_zero", "01", kInvalid},
        Case{"plus_sign", "+1", kInvalid}, Case{"dot_without_digits", "1.", kInvalid},
        Case{"leading_dot", ".5", kInvalid}, Case{"exponent_without_digits", "1e", kInvalid},
        Case{"lone_high_surrogate", R"("\ud800")", kInvalid},
        Case{"lone_low_surrogate", R"("\udc00")", kInvalid},
        Case{"high_then_high", R"("\ud800\ud800")", kInvalid},
        Case{"surrogate_pair", R"("\ud83d\ude00")", nullptr},
        Case{"invalid_utf8", "\"\xC3\x28\"", kInvalid},
        Case{"overlong_utf8", "\"\xC0\xAF\"", kInvalid},
        Case{"encoded_surrogate_utf8", "\"\xED\xA0\x80\"", kInvalid},
        Case{"above_max_code_point", "\"\xF4\x90\x80\x80\"", kInvalid},
        Case{"raw_control_character", "\"a\tb\"", kInvalid},
        Case{"unknown_escape", R"("\x")", kInvalid}, Case{"trailing_comma_array", "[1,]", kInvalid},
        Case{"trailing_comma_object", R"({"a":1,})", kInvalid},
        Case{"missing_colon", R"({"a" 1})", kInvalid}, Case{"unquoted_name", "{a:1}", kInvalid},
        Case{"truncated_literal", "tru", kInvalid}, Case{"misspelled_literal", "nul1", kInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

// Integers stay integers while they fit: 18446744073709551615 is the largest u64, and one more
// becomes a double; likewise one below INT64_MIN. A fraction or exponent makes a double even for
// whole values such as 1e2.
TEST(StrictReaderNumbers, KeepTheirKind) {
  struct NumberCase {
    const char* text;
    JsonNumber expected;
  };
  const NumberCase cases[] = {
      {"0", JsonNumber::from_u64(0)},
      {"18446744073709551615", JsonNumber::from_u64(18446744073709551615ull)},
      {"18446744073709551616", JsonNumber::from_double(18446744073709551616.0)},
      {"-1", JsonNumber::from_i64(-1)},
      {"-9223372036854775808", JsonNumber::from_i64(INT64_MIN)},
      {"-9223372036854775809", JsonNumber::from_double(-9223372036854775809.0)},
      {"1.0", JsonNumber::from_double(1.0)},
      {"1e2", JsonNumber::from_double(100.0)},
      {"1.5", JsonNumber::from_double(1.5)},
      {"-0", JsonNumber::from_double(-0.0)},
      {"-0.0", JsonNumber::from_double(-0.0)},
      {"2.5E-3", JsonNumber::from_double(0.0025)},
  };
  for (const auto& c : cases) {
    auto value = parse_strict_json(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    ASSERT_TRUE(value->is_number());
    EXPECT_EQ(value->as_number().kind(), c.expected.kind()) << c.text;
    EXPECT_EQ(value->as_number(), c.expected) << c.text;
  }
  // Zero and negative zero compare equal as doubles, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(parse_strict_json("-0")->as_number().as_double()));
}

TEST(StrictReaderTexts, UnescapesIntoUtf8) {
  auto value = parse_strict_json(R"("\ud83d\ude00\u00e9\/\"\\\b\f\n\r\t\u0041")");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->as_string(), "\xF0\x9F\x98\x80\xC3\xA9/\"\\\b\f\n\r\tA");
}

// Members come out sorted by unsigned bytes, not in text order: B is 0x42, a is 0x61, b is 0x62,
// and the accented letter starts with 0xC3.
TEST(StrictReaderObjects, IterateInByteOrder) {
  auto value = parse_strict_json(R"({"b":1,"a":2,"\u00e9":3,"B":4})");
  ASSERT_TRUE(value.has_value());
  std::string order;
  for (const auto& member : value->as_object()) order += std::string(member.name) + ",";
  EXPECT_EQ(order, "B,a,b,\xC3\xA9,");
  EXPECT_EQ(to_compact_json(*value), "{\"B\":4,\"a\":2,\"b\":1,\"\xC3\xA9\":3}");
}

TEST(DocumentReader, RepeatedNameKeepsTheLastValue) {
  auto value = parse_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_compact_json(*value), R"({"a":3,"b":2})");
}

TEST(DocumentReader, ErrorsCarryTheirPosition) {
  EXPECT_EQ(parse_json("").error(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(parse_json("[1,\n2,]").error(), "trailing comma at line 2 column 3");
  EXPECT_EQ(parse_json("{} x").error(), "trailing characters at line 1 column 4");
  EXPECT_EQ(parse_json(nested(128, "[", "]")).error(),
            "recursion limit exceeded at line 1 column 128");
}

// White space after the value is accepted, but a stray comma there is not.
TEST(SecretReader, RejectsWithOneOutcome) {
  EXPECT_TRUE(parse_secret_json(R"({"password":"x"})").has_value());
  EXPECT_FALSE(parse_secret_json(R"({"password":"x"} ,)").has_value());
  EXPECT_TRUE(parse_secret_json("\"a\"\n  ").has_value());
}

}  // namespace
}  // namespace tessaryn::json
