/*
 * Checks the helpers that write JSON piece by piece or build small values. FieldWriter appends to
 * a string the caller owns, and the member writers share it so that commas fall between members;
 * the other helpers return values that are compared through their compact text.
 */
#include "json/builders.h"

#include <gtest/gtest.h>

namespace tessaryn::json {
namespace {

enum class Phase { start, run };
// Found by argument-dependent lookup through the Phase inside type_identity. The names are in
// enumerator order, so Phase::run, value 1, is written as "run"; a new enumerator needs its name
// at the same position.
constexpr std::array<std::string_view, 2> json_enum_names(std::type_identity<Phase>) {
  return {"start", "run"};
}

TEST(MemberWriters, WriteCommasNamesAndValues) {
  std::string out;
  FieldWriter fields(out);
  fields.open();
  write_json_field_u32(fields, "schema_version", 3);
  // The largest 64-bit value, 2^64 - 1, must come out digit for digit; a detour through double
  // would round it.
  write_json_field_u64(fields, "total_bytes", 18446744073709551615ull);
  write_json_field_bool(fields, "ok", true);
  write_json_field_text(fields, "message", "a\"b");
  write_json_field_optional_text(fields, "request_id", std::nullopt);
  write_json_field_optional_u32(fields, "ipc_schema_version", 3u);
  write_json_field_optional_i32(fields, "exit_code", -5);
  // An absent optional is written as null and its member name is kept, here as for request_id
  // above.
  write_json_field_optional_value(fields, "data", nullptr);
  write_json_field_enum(fields, "phase", Phase::run);
  write_json_map_entry(fields, "map", JsonValue(JsonObject()));
  fields.close();
  EXPECT_EQ(
      out,
      R"({"schema_version":3,"total_bytes":18446744073709551615,"ok":true,"message":"a\"b",)"
      R"("request_id":null,"ipc_schema_version":3,"exit_code":-5,"data":null,"phase":"run","map":{}})");
}

TEST(DocumentBuilders, MakeValuesInListOrder) {
  EXPECT_EQ(to_compact_json(json_string_from_str("x")), R"("x")");
  EXPECT_EQ(to_compact_json(json_array_from_string_vec({"b", "a"})), R"(["b","a"])");
  const JsonValue values[] = {JsonValue::from_u64(1), JsonValue(true)};
  EXPECT_EQ(to_compact_json(json_array_from_values(values)), "[1,true]");
}

TEST(BytesContainNul, FindsAnyZeroByte) {
  EXPECT_FALSE(bytes_contain_nul(std::string_view()));
  EXPECT_FALSE(bytes_contain_nul(std::string_view("abc")));
  // The length is given explicitly because a view built from the bare literal would end before the
  // zero byte.
  EXPECT_TRUE(bytes_contain_nul(std::string_view("abc\0", 4)));
  const std::uint8_t bytes[] = {1, 2, 0};
  EXPECT_TRUE(bytes_contain_nul(std::span<const std::uint8_t>(bytes)));
}

}  // namespace
}  // namespace tessaryn::json
