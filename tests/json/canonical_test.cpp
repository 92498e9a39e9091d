/*
 * Pins down the canonical JSON text and what is built on it: single members, digests and the sort
 * orders. Inputs are parsed from text, then encoded or sorted, and compared with exact strings.
 * Canonical encoding can fail, and the expected error texts are part of the contract. The general
 * text ordering has to cope with values that have no canonical form, while the contract orderings
 * go by selected members.
 */
#include "json/canonical.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "json_text.h"

namespace tessaryn::json {
namespace {

using ::tessaryn::testing::parse;

struct CanonicalCase {
  const char* input;
  const char* expected;  // canonical text, or the error text
};

TEST(CanonicalJson, TextsAndErrors) {
  // Numbers pass only as integers from 0 to 2^53 - 1, so 9007199254740991 is accepted and the next
  // integer is not. 1.0 is refused for being written as a fraction, although its value is whole.
  // Members are sorted at each depth, but array elements keep their order.
  const CanonicalCase cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"( [ true , false , "x" , [] , {} ] )", R"([true,false,"x",[],{}])"},
      {"9007199254740991", "9007199254740991"},
      {"0", "0"},
      {"9007199254740992", "number is outside the Phase 9 cryptographic subset"},
      {"-1", "number is outside the Phase 9 cryptographic subset"},
      {"1.0", "number is outside the Phase 9 cryptographic subset"},
      {"-0.0", "number is outside the Phase 9 cryptographic subset"},
      {"null", "null is outside the Phase 9 cryptographic subset"},
      {R"({"a":[1,{"b":[true,null]}]})", "null is outside the Phase 9 cryptographic subset"},
      // The first failing member in canonical order decides.
      {R"({"b":null,"a":-1})", "number is outside the Phase 9 cryptographic subset"},
      {R"({"z":{"y":1,"x":[{"d":1,"c":2}]}})", R"({"z":{"x":[{"c":2,"d":1}],"y":1}})"},
      {R"({"abc":1,"ab":2})", R"({"ab":2,"abc":1})"},
      {"\"\\t\\u001f/\x7f\xc3\xa9\"", "\"\\t\\u001f/\x7f\xc3\xa9\""},
      // U+FF61 sorts after U+1F600 by UTF-16 code units, before it by bytes.
      {"{\"\xef\xbd\xa1\":1,\"\xf0\x9f\x98\x80\":2}",
       "{\"\xf0\x9f\x98\x80\":2,\"\xef\xbd\xa1\":1}"},
      // Private-use U+E000 against U+10000: the surrogate pair wins.
      {"{\"\xee\x80\x80\":1,\"\xf0\x90\x80\x80\":2,\"a\":3}",
       "{\"a\":3,\"\xf0\x90\x80\x80\":2,\"\xee\x80\x80\":1}"},
  };
  for (const auto& c : cases) {
    auto text = canonical_json(parse(c.input));
    EXPECT_EQ(text ? *text : text.error(), c.expected) << c.input;
  }
}

TEST(CanonicalJson, MemberEncoding) {
  // The name is escaped like any other JSON string and the value is canonicalised, so b and a
  // change places. A null value fails the whole member.
  EXPECT_EQ(encode_canonical_member("k\"", parse(R"({"b":[1],"a":"x"})")).value(),
            R"("k\"":{"a":"x","b":[1]})");
  EXPECT_FALSE(encode_canonical_member("k", JsonValue()).has_value());
}

TEST(Digests, AreFortyThreeCharactersWithoutPadding) {
  for (std::string_view input : {"", "a", R"({"a":1})"}) {
    const std::string digest = sha256_base64url(input);
    EXPECT_EQ(digest.size(), 43u);
    EXPECT_EQ(digest.find('='), std::string::npos);
  }
  // The well-known SHA-256 of empty input, so the hash and the alphabet are checked against a
  // fixed value and not just by shape.
  EXPECT_EQ(sha256_base64url(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  const std::string digest = sha256_base64url("x");
  EXPECT_TRUE(decode_base64url_exact(digest, 32).has_value());
  EXPECT_EQ(decode_base64url_exact(digest + "=", 32).error(), "base64url value is invalid");
  // The two errors differ in cause. "=" is not in the unpadded alphabet, so the text is invalid.
  // An added "A" is a legal character, but 44 characters decode to 33 bytes and not the 32 asked
  // for.
  EXPECT_EQ(decode_base64url_exact(digest + "A", 32).error(), "base64url value is non-canonical");
}

TEST(Orderings, CanonicalTextOrderIsStable) {
  std::vector<JsonValue> values = {parse(R"({"b":1})"), parse("[2]"), parse("null"),
                                   parse(R"({"a":1})"), parse("1.5")};
  sort_values_by_canonical_json(values);
  std::vector<std::string> texts;
  for (const auto& v : values) texts.push_back(to_compact_json(v));
  // null and 1.5 fail and count as the empty text, keeping their order.
  EXPECT_EQ(texts, (std::vector<std::string>{"null", "1.5", "[2]", R"({"a":1})", R"({"b":1})"}));
  // "1" is a prefix of "12" and so comes first. In the next line the texts part at the third
  // character, where the comma (0x2C) sorts before the closing bracket (0x5D), so the longer array
  // is the smaller one.
  EXPECT_TRUE(canonical_json_less(parse("1"), parse("12")));
  EXPECT_TRUE(canonical_json_less(parse("[1,2]"), parse("[1]")));
  // Equal values are not less than each other, which std::sort and its relatives require of a
  // comparison.
  EXPECT_FALSE(canonical_json_less(parse("[1]"), parse("[1]")));
}

TEST(Orderings, GraphContracts) {
  std::vector<JsonValue> contracts = {
      parse(R"({"graph_id":"b","graph_version":1,"n":0})"),
      parse(R"({"graph_id":"a","graph_version":2,"execution_variant_id":"y","n":1})"),
      parse(R"({"graph_id":"a","graph_version":2,"execution_variant_id":"x","n":2})"),
      parse(R"({"graph_id":"a","graph_version":-1,"n":3})"),
      parse(R"({"graph_id":7,"n":4})"),
      parse(R"({"n":5})"),
      parse(R"({"graph_id":"a","graph_version":1.0,"n":6})"),
  };
  sort_graph_contracts(contracts);
  std::vector<std::uint64_t> order;
  // n is the input position, so the expected list shows directly where each contract came from.
  // Versions -1 and 1.0 tie and stay in input order, 3 then 6; variant x (2) then precedes y (1),
  // and id "b" (0) comes last.
  for (const auto& c : contracts) order.push_back(c.find("n")->as_number().as_u64());
  // Absent or non-text ids first (in input order), then "a" with the
  // non-integer versions first, then by variant id.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{4, 5, 3, 6, 2, 1, 0}));
  // Neither of the two contracts without a usable id is less than the other. They count as equal,
  // which is why the sort leaves them in input order.
  EXPECT_FALSE(compare_graph_contracts(contracts[0], contracts[1]));
  EXPECT_FALSE(compare_graph_contracts(contracts[1], contracts[0]));
}

TEST(Orderings, DescriptorContracts) {
  std::vector<JsonValue> descriptors = {
      parse(R"({"transport_id":"vless","contract_version":1})"),
      parse(R"({"transport_id":"naive","contract_version":3})"),
      parse(R"({"transport_id":"naive","contract_version":2})"),
      parse(R"({"contract_version":9})"),
  };
  // The transport id decides first and the version only among equal ids, so naive 3 still precedes
  // vless 1. The descriptor without an id leads despite its version 9.
  sort_descriptor_contracts(descriptors);
  std::vector<std::string> texts;
  // Canonical text also sorts the members, so contract_version comes first here although the
  // inputs start with transport_id.
  for (const auto& d : descriptors) texts.push_back(canonical_json(d).value());
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"contract_version":9})",
                                             R"({"contract_version":2,"transport_id":"naive"})",
                                             R"({"contract_version":3,"transport_id":"naive"})",
                                             R"({"contract_version":1,"transport_id":"vless"})"}));
}

}  // namespace
}  // namespace tessaryn::json
