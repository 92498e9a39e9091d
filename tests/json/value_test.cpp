/*
 * Covers JSON values as data: equality, object edits, deep copies and wiping. Most values are
 * parsed from text, then compared or changed through the accessors. The wiping tests put an
 * observer around the wipe alone and read its counts of freed blocks.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json_text.h"
#include "wipe_observer.h"

namespace tessaryn::json {
namespace {

using ::tessaryn::testing::parse;

// An integer and a float are different kinds, so 1 and 1.0 differ, while 1.0 and 1e0 are the same
// float. Member order does not count, element order does.
TEST(JsonEquality, FollowsKindsAndStructure) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {R"({"port":443})", R"({"port":443})", true},
      {R"({"port":443})", R"({"port":443.0})", false},
      {"1.0", "1e0", true},
      {"0.0", "-0.0", true},
      {"-1", "-1", true},
      {"-1", "-1.0", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2,3]", false},
      {"null", "null", true},
      {"null", "false", false},
      {"true", "true", true},
      {R"("A")", R"("a")", false},
      {R"("\u00e9")", "\"\xC3\xA9\"", true},
      {R"({"a":{}})", R"({"a":[]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_values_equal(parse(c.a), parse(c.b)), c.equal) << c.a << " vs " << c.b;
    // The operator has to agree with the named function on each row.
    EXPECT_EQ(parse(c.a) == parse(c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(JsonObjectEdits, KeepByteOrderAndUniqueNames) {
  JsonObject object;
  object.insert_or_assign("b", JsonValue::from_u64(1));
  object.insert_or_assign("a", JsonValue::from_u64(2));
  // Replaces the 1 stored under "b", so two members remain, and "a" comes first although it was
  // added second.
  object.insert_or_assign("b", JsonValue::from_u64(3));
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(std::string_view(object.begin()->name), "a");
  EXPECT_EQ(object.find("b")->as_number().as_u64(), 3u);
  EXPECT_TRUE(object.erase("a"));
  EXPECT_FALSE(object.erase("a"));
  EXPECT_EQ(object.find("a"), nullptr);
}

TEST(JsonClone, IsDeepAndEqual) {
  JsonValue original = parse(R"({"a":[1,{"b":"text"}],"c":-2})");
  JsonValue copy = clone_json_value(original);
  EXPECT_EQ(copy, original);
  // Changes a nested array of the copy; a shared array would change the original too and keep the
  // two equal.
  copy.as_object().find("a")->as_array()[0] = JsonValue::from_u64(9);
  EXPECT_NE(copy, original);
}

TEST(ZeroizeJsonValue, EmptiesObjectsAndKeepsScalars) {
  JsonValue value = parse(R"({"password":"hunter2-very-long-secret-text","list":["x",1,true]})");
  {
    // Created after the parse and gone before the later checks, so that it watches only the wipe.
    testing::WipeObserver observer;
    zeroize_json_value(value);
    EXPECT_EQ(observer.dirty_blocks(), 0u);
    // Without a freed block the zero above would prove nothing.
    EXPECT_GT(observer.freed_blocks(), 0u);
  }
  EXPECT_TRUE(value.is_object());
  EXPECT_TRUE(value.as_object().empty());

  JsonValue list = parse(R"(["short","a-much-longer-text-than-inline",7])");
  // An array keeps its three places: the texts become empty and the 7 stays. An object loses its
  // members altogether.
  zeroize_json_value(list);
  ASSERT_EQ(list.as_array().size(), 3u);
  EXPECT_EQ(list.as_array()[0].as_string(), "");
  EXPECT_EQ(list.as_array()[1].as_string(), "");
  EXPECT_EQ(list.as_array()[2].as_number().as_u64(), 7u);
}

TEST(ZeroizeJsonValue, ReleasesTheWholeBufferOfAText) {
  JsonString text("a-secret-that-does-not-fit-inline");
  // Makes the buffer much larger than the 33 bytes of text. This must happen before the observer
  // exists, because growing gives up the old buffer.
  text.reserve(200);
  testing::WipeObserver observer;
  zeroize_json_string(text);
  EXPECT_TRUE(text.empty());
  EXPECT_GE(observer.freed_bytes(), 200u);
  EXPECT_EQ(observer.dirty_blocks(), 0u);
}

}  // namespace
}  // namespace tessaryn::json
