/*
 * Exercises the typed readers on short literal texts: strings, unsigned 32-bit integers, enum
 * variants and the null of a unit variant. Good input is compared by value, bad input by its exact
 * message, so a change of wording fails here. The string and integer failures go through one
 * helper that adds the reader's position.
 */
#include "json/text_reader.h"

#include <gtest/gtest.h>

namespace tessaryn::json {
namespace {

enum class Command { version, status, prepare, install, cancel };
// Keep the names in the order of the enumerators: "install" has to come out as Command::install,
// and the unknown variant message lists the names in this order.
constexpr std::array<std::string_view, 5> json_enum_names(std::type_identity<Command>) {
  return {"version", "status", "prepare", "install", "cancel"};
}

template <class T>
std::string outcome(std::string_view text, ReadResult<T> (*reader)(ByteReader&)) {
  ByteReader r(text);
  auto result = reader(r);
  return result ? "ok" : with_position(r, result.error());
}

TEST(ByteReaderPieces, StringsAndIntegers) {
  ByteReader r(R"( "a\u00e9" )");
  EXPECT_EQ(read_json_string(r).value(), "a\xC3\xA9");
  EXPECT_EQ(outcome<std::string>("5", read_json_string),
            "invalid type: integer `5`, expected a string at line 1 column 1");
  // The two input bytes are the quote and the letter, so column 2 is the last byte before the end.
  EXPECT_EQ(outcome<std::string>(R"("a)", read_json_string),
            "EOF while parsing a string at line 1 column 2");
  ByteReader n("4294967295");
  EXPECT_EQ(read_json_u32(n).value(), 4294967295u);
  // One above the largest u32 is refused rather than wrapped to 0.
  EXPECT_EQ(outcome<std::uint32_t>("4294967296", read_json_u32),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 1");
  EXPECT_EQ(outcome<std::uint32_t>("-1", read_json_u32),
            "invalid value: integer `-1`, expected u32 at line 1 column 1");
  // The exponent alone makes this a floating point number, although its value is 1.
  EXPECT_EQ(outcome<std::uint32_t>("1e0", read_json_u32),
            "invalid type: floating point `1.0`, expected u32 at line 1 column 1");
}

TEST(ByteReaderPieces, VariantsByStringOrKey) {
  ByteReader s(R"("install")");
  EXPECT_EQ(identify_variant_string<Command>(s).value(), Command::install);
  ByteReader k(R"({"cancel":null})");
  // Steps over the opening brace, since the key reader starts at the key. The same reader then
  // goes on to the null.
  k.advance();
  EXPECT_EQ(identify_variant_key<Command>(k).value(), Command::cancel);
  EXPECT_TRUE(read_null_unit_variant(k).has_value());
  ByteReader bad(R"("Install")");
  auto result = identify_variant_string<Command>(bad);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "unknown variant `Install`, expected one of `version`, `status`, `prepare`, `install`, "
            "`cancel`");
  ByteReader not_null(R"(1)");
  EXPECT_EQ(read_null_unit_variant(not_null).error().message,
            "invalid type: integer `1`, expected unit");
}

}  // namespace
}  // namespace tessaryn::json
