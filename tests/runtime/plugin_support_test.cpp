/*
 * Tests the helpers that plugins use to vet a spec and to read a credential: the search for
 * credential names, the check of an object's member names, the host text check and the read of one
 * string from a secret. The first three run over tables of inputs and expected answers. The last
 * returns either the text or one fixed error code, and its tests cover both outcomes.
 */
#include "runtime/plugin_support.h"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "json_text.h"

namespace tessaryn::runtime {
namespace {

using ::tessaryn::testing::parse;

// Shared by two tests with different senses: true means that a credential name was found in the
// first, and that the object was accepted in the second.
struct JsonCase {
  const char* json;
  bool expected;
};

// The search passes through arrays and objects alike and looks at member names only, so
// {"uuid":null} counts as a hit. Names must match whole: "private_keys" is no hit although it
// begins with "private_key".
TEST(JsonHasCredentialField, FindsCredentialNamesAtAnyDepth) {
  const JsonCase cases[] = {
      {R"({"a":[{"b":{"c":{"private_key":"x"}}}]})", true},
      {R"({"Password":"x"})", false},  // names are case-sensitive
      {R"("password")", false},        // a text value is no member
      {R"(["password",{"k":"username"}])", false},
      {R"({"uuid":null})", true},
      {R"([1,{"x":{"passphrase":1}}])", true},
      {R"({"username":{}})", true},
      {R"({"password":1,"a":2})", true},
      {R"({"host":"h","port":443,"tunnel_transport":{"mode":"direct","payload":""}})", false},
      {R"({})", false},
      {R"(null)", false},
      {R"(true)", false},
      {R"(7)", false},
      {R"({"private_keys":1,"user":2,"pass":3})", false},
  };
  for (const JsonCase& c : cases) {
    EXPECT_EQ(json_has_credential_field(parse(c.json)), c.expected) << c.json;
  }
}

TEST(CheckObjectFieldSet, RequiredAndOptionalNames) {
  const JsonCase cases[] = {
      {R"({"host":"h"})", false},
      {R"({"host":"h","port":1,"extra":0})", false},
      {R"({"host":"h","port":1})", true},
      {R"({"host":[],"port":null})", true},  // values are not looked at
      {R"({"host":"h","port":1,"cdn_ip":""})", true},
      {R"(["host","port"])", false},
      {R"("host")", false},
  };
  for (const JsonCase& c : cases) {
    const json::JsonValue value = parse(c.json);
    const auto members = check_object_field_set(value, {"host", "port"}, {"cdn_ip"});
    // Stops the test on a mismatch, so that members is read below only when the object was
    // accepted as expected.
    ASSERT_EQ(members.has_value(), c.expected) << c.json;
    if (members) {
      // The returned members must equal the whole input object, including the optional one when it
      // is present.
      EXPECT_TRUE(json::JsonValue(*members) == value) << c.json;
    }
  }
  // Without the optional name the extra member refuses.
  EXPECT_FALSE(
      check_object_field_set(parse(R"({"host":"h","port":1,"cdn_ip":""})"), {"host", "port"}));
}

// The text is a std::string because one case holds a NUL byte, at which a plain C string would
// end.
struct HostCase {
  std::string text;
  bool plain;
};

TEST(IsPlainHostText, LengthBytesAndEdgeWhiteSpace) {
  std::string letters_and_dots;
  // Builds "aaa." over and over up to the longest accepted length. 252 bytes make 63 full groups
  // and the last byte is an 'a', so the text does not end in a dot. One more letter gives 254
  // bytes and must be refused.
  while (letters_and_dots.size() < 253)
    letters_and_dots += letters_and_dots.size() % 4 == 3 ? '.' : 'a';
  // An ASCII space is refused anywhere, while non-ASCII white space is refused only at either end.
  // The literal with \xbc is split before "cher.de" because a hex escape runs on over following
  // hex digits and would swallow the 'c'.
  const HostCase cases[] = {
      {"", false},
      {letters_and_dots, true},
      {letters_and_dots + "a", false},
      {"exa mple.com", false},
      {"example.com/", false},
      {"a\\b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"b\xc3\xbc"
       "cher.de",
       true},                       // non-ASCII letter in the middle
      {"host\xc2\xa0", false},      // trailing no-break space
      {"\xc2\xa0host", false},      // leading no-break space
      {"ho\xc2\xa0st", true},       // white space inside passes
      {"\xe3\x80\x80host", false},  // ideographic space
      {"host\xe2\x80\xa8", false},  // line separator
      {"host\xc2\x85", false},      // next line
      {"host\xe2\x80\x8b", true},   // zero width space is no white space
      {"host\xff", true},           // other high bytes pass
      {"127.0.0.1", true},
      {"[::1]", true},
  };
  for (const HostCase& c : cases) {
    EXPECT_EQ(is_plain_host_text(c.text), c.plain) << '"' << c.text << '"';
  }
}

TargetMaterial material(std::string_view secret) {
  return {"tgt_1", "naive_basic_auth", "naive-basic-auth-v2", crypto::SecretString(secret)};
}

TEST(ReadSecretStringField, ReadsOneStringMember) {
  const TargetMaterial m = material(R"({"password":"p\u00e4ss","username":"u"})");
  auto password = read_secret_string_field(m, "password");
  ASSERT_TRUE(password.has_value());
  EXPECT_EQ(password->view(), "p\xc3\xa4ss");
  auto username = read_secret_string_field(m, "username");
  ASSERT_TRUE(username.has_value());
  EXPECT_EQ(username->view(), "u");
  // An empty string is a value, not a missing member. The material is a temporary that is gone
  // after this line, so the result has to own its text.
  auto empty = read_secret_string_field(material(R"({"uuid":""})"), "uuid");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// A caller cannot tell the causes apart by the error. The duplicate and trailing-content cases
// show that the whole text has to be well formed, even when a usable "uuid" comes first.
TEST(ReadSecretStringField, EveryFailureIsEngineNotAvailable) {
  const char* const secrets[] = {
      R"({"uuid":7})",        // a number
      R"({"username":"u"})",  // member missing
      R"({"uuid":null})",
      R"(["uuid"])",                 // not an object
      R"({"uuid":"a","uuid":"b"})",  // duplicate member
      R"({"uuid":"a"} x)",           // trailing content
      "{\"uuid\":\"a\xff\"}",        // not UTF-8
      "",
  };
  for (const char* secret : secrets) {
    auto field = read_secret_string_field(material(secret), "uuid");
    ASSERT_FALSE(field.has_value()) << secret;
    EXPECT_EQ(field.error(), "MANAGED_ENGINE_NOT_AVAILABLE") << secret;
  }
}

}  // namespace
}  // namespace tessaryn::runtime
