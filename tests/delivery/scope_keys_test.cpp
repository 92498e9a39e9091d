// Scope keys, the scope test of journal records and the scoped reads of the
// journal's maps.

#include <gtest/gtest.h>

#include "delivery/scope_keys.h"
#include "json/canonical.h"
#include "json/reader.h"

namespace tessaryn::delivery {
namespace {

using json::JsonValue;

// Follows a scope from its text key to the journal records it selects. The key is parsed into a
// JSON object of three ids, that object serves as the filter for single records, and the filtered
// reads then pick entries out of the journal's maps. The remaining tests cover reads that take one
// entry, revision, time or digest from a document. Inputs are literal JSON, so no journal or store
// is needed.
JsonValue parse(std::string_view text) { return json::parse_strict_json(text).value(); }

TEST(ParseTargetScopeKey, ReadsThePartsInAnyOrder) {
  struct Row {
    std::string_view key;
    std::string_view expected;  // compact JSON, or "" for a refusal
  };
  // The parts may come in any order, and the first "=" ends the name: "device=a=b" gives the value
  // "a=b", and "binding=" gives an empty value. Refused are a missing part, a trailing "|", a name
  // given twice, an unknown name, a part without "=" and the empty key.
  const Row rows[] = {
      {"binding=adb_1|device=dev|installation=ins_1",
       R"({"account_device_binding_id":"adb_1","device_id":"dev","installation_id":"ins_1"})"},
      {"installation=ins_1|binding=adb_1|device=dev",
       R"({"account_device_binding_id":"adb_1","device_id":"dev","installation_id":"ins_1"})"},
      {"binding=|device=a=b|installation=x==",
       R"({"account_device_binding_id":"","device_id":"a=b","installation_id":"x=="})"},
      {"binding=adb_1|device=dev", ""},
      {"binding=adb_1|device=dev|installation=ins_1|", ""},
      {"binding=adb_1|binding=adb_2|installation=ins_1", ""},
      {"binding=adb_1|device=dev|member=ins_1", ""},
      {"binding=adb_1|device|installation=ins_1", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    const auto parsed = parse_target_scope_key(row.key);
    if (row.expected.empty()) {
      ASSERT_FALSE(parsed) << row.key;
      EXPECT_EQ(parsed.error(), "MANAGED_TARGET_AUTHORITY_MISMATCH");
    } else {
      ASSERT_TRUE(parsed) << row.key;
      // Parsed values are compared, not text.
      EXPECT_EQ(*parsed, parse(row.expected)) << row.key;
    }
  }
  // The writer has one fixed order of parts, whatever order the reader accepts.
  EXPECT_EQ(target_scope_key("adb_1", "dev", "ins_1"),
            "binding=adb_1|device=dev|installation=ins_1");
}

TEST(RecordMatchesTargetScope, ComparesOnlyTheFiltersMembers) {
  const JsonValue record =
      parse(R"({"account_device_binding_id":"adb_1","device_id":"dev","installation_id":"ins_1"})");
  EXPECT_TRUE(record_matches_target_scope(
      record, parse_target_scope_key("binding=adb_1|device=dev|installation=ins_1").value()));
  // The device matches, but the record has no lineage member: a filter member that the record
  // lacks counts as a mismatch.
  EXPECT_FALSE(record_matches_target_scope(
      record, parse(R"({"installation_lineage_id":"ilg_1","device_id":"dev"})")));
  EXPECT_FALSE(record_matches_target_scope(record, parse(R"({"device_id":"other"})")));
}

TEST(CollectScopedSectionRecords, OrdersByCanonicalTextThenKey) {
  // "c" drops out by its device. Of the rest, "b" and "d" have the same canonical text with x 1
  // and sort before "a" with x 2; their keys then put "b" before "d".
  const JsonValue record = parse(R"({"map": {
      "a": {"device_id": "dev", "x": 2},
      "b": {"device_id": "dev", "x": 1},
      "c": {"device_id": "other", "x": 0},
      "d": {"device_id": "dev", "x": 1}}})");
  const auto picked =
      collect_scoped_section_records(record, "map", parse(R"({"device_id":"dev"})"));
  ASSERT_TRUE(picked);
  ASSERT_EQ(picked->size(), 3u);
  // The results point into record, so b and d can be told apart although their contents are equal;
  // record must outlive them.
  EXPECT_EQ((*picked)[0], record.find("map")->find("b"));
  EXPECT_EQ((*picked)[1], record.find("map")->find("d"));
  EXPECT_EQ((*picked)[2], record.find("map")->find("a"));
  // A section that is absent is refused, even with an empty filter, and so is one that is an
  // array.
  EXPECT_FALSE(collect_scoped_section_records(record, "absent", parse("{}")));
  EXPECT_FALSE(collect_scoped_section_records(parse(R"({"map":[]})"), "map", parse("{}")));
}

TEST(CollectAnchoredMaterialDigests, TakesTheTextsTheAnchorsName) {
  // "s2" names nothing and "s3" names a number, so both are passed over; the two anchors that name
  // "m2" yield one entry.
  const JsonValue document = parse(R"({"journal_record": {"credential_target_delivery_anchors": {
      "s1": {"target_material_digest": "m2"}, "s2": {}, "s3": {"target_material_digest": 7},
      "s4": {"target_material_digest": "m1"}, "s5": {"target_material_digest": "m2"}}}})");
  EXPECT_EQ(collect_anchored_material_digests(document).value(), (MaterialDigests{"m1", "m2"}));
  // A missing map or a missing record means no digests and is no error; a map of the wrong type is
  // one.
  EXPECT_TRUE(collect_anchored_material_digests(parse(R"({"journal_record": {}})"))->empty());
  EXPECT_TRUE(collect_anchored_material_digests(parse("{}"))->empty());
  EXPECT_FALSE(collect_anchored_material_digests(
      parse(R"({"journal_record": {"credential_target_delivery_anchors": []}})")));
}

TEST(JournalReads, RefuseWhatIsNotThere) {
  const JsonValue document = parse(R"({"journal_record": {"m": {"k": {"bundle_revision": 4,
      "at": "2026-01-01T00:00:00+01:00", "neg": {"bundle_revision": -1}}}, "n": []}})");
  EXPECT_TRUE(find_journal_section_entry(document, "m", "k"));
  // The section exists but the key does not; on the next line the section is an array, which
  // cannot hold a key.
  EXPECT_FALSE(find_journal_section_entry(document, "m", "x"));
  EXPECT_FALSE(find_journal_section_entry(document, "n", "k"));
  // The entry points into document, which stays alive to the end of the test.
  const JsonValue& entry = *find_journal_section_entry(document, "m", "k").value();
  EXPECT_EQ(read_bundle_revision(entry).value(), 4u);
  // A revision must be a whole, non-negative number: -1, 1.5 and the text "4" are refused.
  EXPECT_FALSE(read_bundle_revision(*entry.find("neg")));
  EXPECT_FALSE(read_bundle_revision(parse(R"({"bundle_revision": 1.5})")));
  EXPECT_FALSE(read_bundle_revision(parse(R"({"bundle_revision": "4"})")));
  // Midnight at +01:00 is 23:00 UTC on the day before, so even the year changes.
  EXPECT_EQ(read_authority_timestamp(entry, "at").value(),
            parse_rfc3339("2025-12-31T23:00:00Z").value());
  EXPECT_FALSE(read_authority_timestamp(entry, "bundle_revision"));
  EXPECT_EQ(target_authority_digest(parse(R"({"a":1})")).value(),
            json::sha256_base64url(R"({"a":1})"));
  EXPECT_FALSE(target_authority_digest(parse(R"({"a":null})")));
  EXPECT_FALSE(target_authority_digest(parse(R"({"a":-1})")));
}

}  // namespace
}  // namespace tessaryn::delivery
