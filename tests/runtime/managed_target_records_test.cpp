/*
 * Checks the readers that turn JSON arrays and objects of managed target records into typed
 * values. Each test first reads a good input and compares the fields, then feeds inputs with one
 * thing wrong and expects the whole read to fail. Most readers report a fixed error code of their
 * own, while the journal reader has texts that tell which member was bad. The tests share nothing
 * but the small parse helper.
 */
#include "runtime/managed_target_records.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json_text.h"

namespace tessaryn::runtime {
namespace {

using ::tessaryn::testing::parse;

// The top level of the text must be an array, so the faults under test sit in its elements.
json::JsonArray parse_array(std::string_view text) { return parse(text).as_array(); }

TEST(ReadTargetGraphEdges, StringEndsInOrder) {
  auto edges = read_target_graph_edges(
      parse_array(R"([{"from":"a","to":"b"},{"to":"c","from":"b","note":1}])"));
  ASSERT_TRUE(edges.has_value());
  ASSERT_EQ(edges->size(), 2u);
  EXPECT_EQ((*edges)[0].from, "a");
  EXPECT_EQ((*edges)[0].to, "b");
  EXPECT_EQ((*edges)[1].from, "b");  // an extra member is not looked at
  EXPECT_EQ((*edges)[1].to, "c");

  // The fourth text has a good edge before the null: one bad element fails the whole read, and no
  // partial list comes back.
  for (const char* bad : {R"([{"from":"a","to":1}])", R"([{"from":"a"}])", R"([["a","b"]])",
                          R"([{"from":"a","to":"b"},null])", R"([{"from":null,"to":"b"}])"}) {
    auto failed = read_target_graph_edges(parse_array(bad));
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_EQ(failed.error(), "CREDENTIAL_TARGET_MATERIAL_INVALID") << bad;
  }
}

TEST(CollectPendingKeyOperations, PendingStatesOnly) {
  // r4 is no object and r5 has a number for its state, so neither counts as pending and both are
  // passed over without an error. That is also why the number in r5's provider_key_name does no
  // harm.
  const json::JsonValue records = parse(R"({
    "r1": {"state": "active"},
    "r2": {"state": "allocation_pending", "provider_key_name": "Tessaryn.Phase9.Credential.b",
           "purpose": 7, "delete_scope": "installation"},
    "r3": {"state": "delete_pending", "provider_key_name": "Tessaryn.Phase9.Credential.a",
           "purpose": "device_credential"},
    "r4": "not an object",
    "r5": {"state": 1, "provider_key_name": 5}
  })");
  auto operations = collect_pending_key_operations(records.as_object());
  ASSERT_TRUE(operations.has_value());
  ASSERT_EQ(operations->size(), 2u);
  // The result is ordered by key name and not by record id, so r3 with the name ending in a comes
  // before r2.
  auto it = operations->begin();
  EXPECT_EQ(it->first, "Tessaryn.Phase9.Credential.a");
  EXPECT_EQ(it->second.state, "delete_pending");
  EXPECT_EQ(it->second.purpose, "device_credential");
  EXPECT_EQ(it->second.delete_scope, std::nullopt);
  ++it;
  EXPECT_EQ(it->first, "Tessaryn.Phase9.Credential.b");
  EXPECT_EQ(it->second.provider_key_name, "Tessaryn.Phase9.Credential.b");
  EXPECT_EQ(it->second.state, "allocation_pending");
  EXPECT_EQ(it->second.purpose, std::nullopt);  // a number is no purpose
  EXPECT_EQ(it->second.delete_scope, "installation");

  // An active record without a key name yields nothing; a pending one ends the collection.
  EXPECT_TRUE(collect_pending_key_operations(parse(R"({"r":{"state":"active"}})").as_object()));
  // Once a record is pending its key name is required: a missing one, or below a number, fails the
  // collection instead of skipping the record.
  EXPECT_FALSE(
      collect_pending_key_operations(parse(R"({"r":{"state":"delete_pending"}})").as_object()));
  EXPECT_FALSE(collect_pending_key_operations(
      parse(R"({"r":{"state":"allocation_pending","provider_key_name":1}})").as_object()));
}

TEST(ReadTargetGenerations, AllFiveMembersTyped) {
  // The revision is the largest 64-bit unsigned value, 2^64 - 1. Reading it through a signed
  // integer or a double would lose it.
  auto generations = read_target_generations(parse_array(
      R"([{"target_id":"t1","target_kind":"vless_uuid","credential_contract_id":"vless-uuid-v2",
           "generation_id":"g1","generation_revision":18446744073709551615}])"));
  ASSERT_TRUE(generations.has_value());
  ASSERT_EQ(generations->size(), 1u);
  const TargetGeneration& g = generations->front();
  EXPECT_EQ(g.target_id, "t1");
  EXPECT_EQ(g.target_kind, "vless_uuid");
  EXPECT_EQ(g.credential_contract_id, "vless-uuid-v2");
  EXPECT_EQ(g.generation_id, "g1");
  EXPECT_EQ(g.generation_revision, 18446744073709551615u);

  const char* base =
      R"("target_id":"t","target_kind":"k","credential_contract_id":"c","generation_id":"g")";
  // Pasted in unquoted, so these arrive as a negative number, a fraction, a string and null; none
  // is an unsigned integer. The other four members are valid, which leaves the revision as the
  // only cause.
  for (const char* revision : {"-1", "1.5", "\"1\"", "null"}) {
    const std::string text =
        std::string("[{") + base + ",\"generation_revision\":" + revision + "}]";
    auto failed = read_target_generations(parse_array(text));
    ASSERT_FALSE(failed.has_value()) << text;
    EXPECT_EQ(failed.error(), "CREDENTIAL_TARGET_ENVELOPE_INVALID");
  }
  EXPECT_FALSE(read_target_generations(parse_array(std::string("[{") + base + "}]")));
  EXPECT_FALSE(read_target_generations(parse_array("[1]")));
}

TEST(ReadTargetProfileEntries, UniqueNonEmptyIdsAndLabels) {
  auto entries = read_target_profile_entries(parse_array(
      R"([{"profile_id":"p1","profile_label":"Home"},{"profile_id":"p2","profile_label":"Work"}])"));
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].profile_id, "p2");
  EXPECT_EQ((*entries)[1].profile_label, "Work");

  // Builds p0 to p128 with labels L0 to L128. Ids and labels are all different and not empty, so
  // the count of 129 is the only thing that can be refused.
  std::string too_many = "[";
  for (int i = 0; i < 129; ++i) {
    too_many += (i ? "," : "") + std::string(R"({"profile_id":"p)") + std::to_string(i) +
                R"(","profile_label":"L)" + std::to_string(i) + "\"}";
  }
  too_many += "]";
  // Ids and labels must each be unique on their own: the first text repeats a label under two ids,
  // the second an id under two labels. An empty array is refused too.
  for (
      const std::string& bad : {
          std::string(
              R"([{"profile_id":"p1","profile_label":"Same"},{"profile_id":"p2","profile_label":"Same"}])"),
          std::string(
              R"([{"profile_id":"p1","profile_label":"A"},{"profile_id":"p1","profile_label":"B"}])"),
          std::string(R"([{"profile_id":"p1","profile_label":""}])"),
          std::string(R"([{"profile_id":"","profile_label":"A"}])"),
          std::string(R"([{"profile_id":1,"profile_label":"A"}])"),
          std::string(R"([{"profile_id":"p1"}])"),
          std::string(R"(["p1"])"),
          std::string("[]"),
          too_many,
      }) {
    auto failed = read_target_profile_entries(parse_array(bad));
    ASSERT_FALSE(failed.has_value()) << bad.substr(0, 80);
    EXPECT_EQ(failed.error(), "MANAGED_TARGET_AUTHORITY_MISMATCH");
  }
  // Cuts from the last comma that stands before a brace, which removes p128 and the closing
  // bracket; commas inside an entry are followed by a quote and do not match. With the bracket put
  // back, p0 to p127 remain, exactly the limit.
  too_many.erase(too_many.rfind(",{"));
  too_many += "]";
  EXPECT_TRUE(read_target_profile_entries(parse_array(too_many)));  // 128 entries
}

TEST(ReadJournalTargetGenerations, ItsOwnTexts) {
  auto revisions = read_journal_target_generations(parse_array(
      R"([{"target_id":"b","generation_revision":2},{"target_id":"a","generation_revision":0}])"));
  ASSERT_TRUE(revisions.has_value());
  // Comes back as a map from target id to revision, so the input order b, a is not kept. Revision
  // 0 is valid.
  EXPECT_EQ(*revisions, (std::map<std::string, std::uint64_t>{{"a", 0}, {"b", 2}}));

  struct Case {
    const char* json;
    const char* error;
  };
  // A missing revision gets the same text as a bad one. The bare 7 has neither member and is
  // reported for its target_id, so that one is checked first.
  for (const Case& c : {
           Case{R"([{"target_id":"a","generation_revision":-1}])",
                "credential target generation revision is invalid"},
           Case{R"([{"target_id":"a","generation_revision":1.5}])",
                "credential target generation revision is invalid"},
           Case{R"([{"target_id":"a"}])", "credential target generation revision is invalid"},
           Case{R"([{"target_id":3,"generation_revision":1}])", "journal target_id is invalid"},
           Case{R"([7])", "journal target_id is invalid"},
       }) {
    auto failed = read_journal_target_generations(parse_array(c.json));
    ASSERT_FALSE(failed.has_value()) << c.json;
    EXPECT_EQ(failed.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace tessaryn::runtime
