/*
 * Pins the exact text of the compact and the indented writer, the escapes in strings and the form
 * of floats. Values come mostly from the strict parser, so the tests also hold the writer and the
 * reader together: what is written must parse back to an equal value.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace tessaryn::json {
namespace {

TEST(WriteJsonString, EscapesOnlyWhatItMust) {
  std::string out;
  write_json_string(out, "a\tb\nc\x01/\xC3\xA9\x7F\"\\\b\f\r\x1F");
  EXPECT_EQ(out, "\"a\\tb\\nc\\u0001/\xC3\xA9\x7F\\\"\\\\\\b\\f\\r\\u001f\"");
}

TEST(CompactWriter, WritesNoWhiteSpace) {
  auto value = parse_strict_json(
      R"( { "b" : [ 1 , -2 , 1.5 , 1.0 , true , null , "x" ] , "a" : { } , "c" : [ ] } )");
  ASSERT_TRUE(value.has_value());
  // The members come out as a, b, c although the text gave b, a, c, since objects keep their names
  // in byte order.
  EXPECT_EQ(to_compact_json(*value), R"({"a":{},"b":[1,-2,1.5,1.0,true,null,"x"],"c":[]})");
}

TEST(CompactWriter, FloatsReadBackAsFloats) {
  // Equality tells integers from floats, so writing 443.0 as 443 would fail here. The list
  // includes the largest finite double and the smallest one above zero.
  for (const char* text : {"1.0", "-0.0", "443.0", "0.1", "1e300", "1.7976931348623157e308",
                           "5e-324", "123456789012.5"}) {
    auto value = parse_strict_json(text);
    ASSERT_TRUE(value.has_value()) << text;
    auto again = parse_strict_json(to_compact_json(*value));
    ASSERT_TRUE(again.has_value()) << to_compact_json(*value);
    EXPECT_EQ(*again, *value) << text;
  }
  EXPECT_EQ(format_json_float(443.0), "443.0");
  EXPECT_EQ(format_json_float(0.1), "0.1");
}

TEST(IndentedWriter, TwoSpacesPerLevel) {
  auto value = parse_strict_json(R"({"b":[1,{"x":null}],"a":{},"c":[]})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_indented_json(*value),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": []\n"
            "}");
  EXPECT_EQ(to_indented_json(JsonValue::from_u64(5)), "5");
}

}  // namespace
}  // namespace tessaryn::json
