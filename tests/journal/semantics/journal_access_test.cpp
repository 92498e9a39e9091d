// The access rules shared by every journal check, on small values of their own.

#include <gtest/gtest.h>

#include "journal/semantics/journal_access.h"
#include "journal/semantics/semantic_checks.h"
#include "json/reader.h"
#include "semantics_test_support.h"

namespace tessaryn::testing {
namespace {

namespace sem = journal::semantics;
using F = JournalFixture;

// Feeds small JSON values straight to the access helpers and compares each returned value or exact
// error text. The first tests parse their input from literals through parse, while the last two
// edit the fixture's baseline record and call single checks on it. failure reduces a Result to its
// error text, so an expected "" asserts success. A literal that does not parse fails the test and
// yields a default JsonValue, so the expectations after it still run.
JsonValue parse(std::string_view text) {
  auto value = json::parse_strict_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : JsonValue();
}

template <class T>
std::string failure(const Result<T>& result) {
  return result ? "" : result.error();
}

// The kind of a number counts: 2 and 2.0 have one numeric value but compare as different, and only
// the integer form is read as a non-negative integer.
TEST(JournalAccess, NumberKindsAndAbsentMembers) {
  const JsonValue a = parse(R"({"n": 2, "f": 2.0, "z": null})");
  EXPECT_FALSE(sem::members_equal(a, "n", a, "f"));
  // members_equal treats null and absent as the same thing. journal_members_agree below does not,
  // so the two are not interchangeable.
  EXPECT_TRUE(sem::members_equal(a, "z", a, "missing"));
  EXPECT_TRUE(sem::members_equal(a, "missing", a, "other"));
  EXPECT_EQ(sem::non_negative_integer(a.find("n")), 2u);
  EXPECT_EQ(sem::non_negative_integer(a.find("f")), std::nullopt);
  // Presence counts when members must agree: null on one side, absent on the other.
  const JsonValue b = parse(R"({"n": 2})");
  const std::string_view z[] = {"z"};
  const std::string_view n[] = {"n"};
  const std::string_view none[] = {"absent"};
  EXPECT_FALSE(sem::journal_members_agree(a, b, z));
  EXPECT_TRUE(sem::journal_members_agree(a, b, n));
  EXPECT_TRUE(sem::journal_members_agree(a, b, none));
}

TEST(JournalAccess, TextsAndTimestamps) {
  const JsonValue entry =
      parse(R"({"t": "x", "n": 1, "day": "2026-01-01", "when": "2026-01-01T00:00:00Z"})");
  EXPECT_EQ(failure(sem::journal_text_member(entry, "n")), "journal n is invalid");
  EXPECT_EQ(failure(sem::journal_text_member(entry, "absent")), "journal absent is invalid");
  // "2026-01-01" is text, so it gets past the text rule and fails as a timestamp, with the
  // "credential target" prefix. The number under "n" fails the text rule first and so carries the
  // "journal" prefix.
  EXPECT_EQ(failure(sem::journal_timestamp_member(entry, "day")),
            "credential target day is invalid");
  EXPECT_EQ(failure(sem::journal_timestamp_member(entry, "n")), "journal n is invalid");
  EXPECT_EQ(failure(sem::journal_timestamp_member(entry, "when")), "");
  EXPECT_EQ(failure(sem::journal_object_member(entry, "t")), "journal t is invalid");
}

TEST(JournalAccess, JournalSequence) {
  EXPECT_EQ(sem::read_journal_sequence(parse(R"({"journal_record": {"sequence": 0}})")), 0u);
  for (const std::string_view text :
       {R"({"journal_record": {"sequence": -1}})", R"({"journal_record": {"sequence": 1.5}})",
        R"({"journal_record": {"sequence": "5"}})", R"({"journal_record": {}})", R"({})"}) {
    EXPECT_EQ(failure(sem::read_journal_sequence(parse(text))), "journal sequence is invalid")
        << text;
  }
}

// The map is carried from call to call, so the order matters: the first entry ties "d" to "a", the
// repeat agrees with it, and "b" then conflicts.
TEST(JournalAccess, DeviceBindings) {
  sem::DeviceBindingMap bindings;
  const JsonValue first = parse(R"({"device_id": "d", "account_device_binding_id": "a"})");
  const JsonValue same = parse(R"({"device_id": "d", "account_device_binding_id": "a"})");
  const JsonValue other = parse(R"({"device_id": "d", "account_device_binding_id": "b"})");
  EXPECT_EQ(failure(sem::record_device_binding(bindings, first)), "");
  EXPECT_EQ(failure(sem::record_device_binding(bindings, same)), "");
  EXPECT_EQ(failure(sem::record_device_binding(bindings, other)),
            "conflicting current account binding for device");
  // Device "d" is already in the map, but the missing member is still reported rather than passed
  // over.
  EXPECT_EQ(failure(sem::record_device_binding(bindings, parse(R"({"device_id": "d"})"))),
            "journal account_device_binding_id is invalid");
}

TEST(JournalAccess, TargetGenerations) {
  EXPECT_TRUE(sem::read_target_generations(parse(R"({"target_generations": []})"))->empty());
  EXPECT_EQ(failure(sem::read_target_generations(parse(R"({"target_generations": {}})"))),
            "credential target generations are invalid");
  EXPECT_EQ(failure(sem::read_target_generations(parse(R"({})"))),
            "credential target generations are invalid");
  EXPECT_EQ(failure(sem::read_target_generations(parse(
                R"({"target_generations": [{"target_id": "a", "generation_revision": 1.0}]})"))),
            "credential target generation revision is invalid");
  EXPECT_EQ(failure(sem::read_target_generations(
                parse(R"({"target_generations": [{"generation_revision": 1}]})"))),
            "journal target_id is invalid");
  // Reading neither rejects repeats nor keeps the input order. "ab" comes with 1 and then 3, and
  // the later value wins, so the result is a=2, ab=3. Duplicates and disorder are reported by the
  // full semantic validation instead.
  const JsonValue repeated = parse(
      R"({"target_generations": [{"target_id": "ab", "generation_revision": 1},
                                 {"target_id": "a", "generation_revision": 2},
                                 {"target_id": "ab", "generation_revision": 3}]})");
  const auto read = sem::read_target_generations(repeated);
  ASSERT_TRUE(read.has_value());
  const sem::TargetGenerations expected = {{"a", 2}, {"ab", 3}};
  EXPECT_EQ(*read, expected);
}

TEST(JournalAccess, CurrentInstallationRecord) {
  // Both records carry installation "i". The retired one is passed over, and finding "mark" proves
  // that the bound record was returned.
  const JsonValue bound_and_retired =
      parse(R"({"current_installation_id": "i", "installation_records": {
      "a": {"installation_id": "i", "state": "retired"},
      "b": {"installation_id": "i", "state": "current_bound", "mark": 1}}})");
  const auto found = sem::current_installation_record(bound_and_retired);
  ASSERT_TRUE(found.has_value());
  EXPECT_NE((*found)->find("mark"), nullptr);
  const JsonValue two_current = parse(R"({"current_installation_id": "i", "installation_records": {
      "a": {"installation_id": "i", "state": "current_unbound"},
      "b": {"installation_id": "i", "state": "current_bound"}}})");
  EXPECT_EQ(failure(sem::current_installation_record(two_current)),
            "current installation record is ambiguous");
  EXPECT_EQ(failure(sem::current_installation_record(parse(R"({"installation_records": {}})"))),
            "journal current_installation_id is invalid");
}

TEST(JournalAccess, KeyRecordOfANullBindingIsKeyedWithoutItsPrefix) {
  const JsonValue keys = parse(R"({
      "device=d|installation=i|key=k": {"account_device_binding_id": null, "device_id": "d",
                                         "installation_id": "i", "state": "active", "key_id": "k"}})");
  EXPECT_EQ(failure(sem::validate_key_record_keys(keys.as_object())), "");
  // The map key is the same as above, but the binding is now "b", so a key without the binding=
  // prefix no longer matches its record.
  const JsonValue bound = parse(R"({
      "device=d|installation=i|key=k": {"account_device_binding_id": "b", "device_id": "d",
                                         "installation_id": "i", "state": "active", "key_id": "k"}})");
  EXPECT_EQ(failure(sem::validate_key_record_keys(bound.as_object())),
            "duplicate or mismatched journal semantic key");
}

TEST(JournalAccess, BindingAndLineageChecksSkipAbsentOptionalMapsOnly) {
  JsonValue slot = F::baseline();
  JsonValue& record = F::record(slot);
  drop(record, {"credential_target_delivery_anchors"});
  EXPECT_EQ(failure(sem::validate_device_account_bindings(record)), "");
  EXPECT_EQ(failure(sem::validate_device_installation_lineages(record)), "");
  // The member was dropped above, so this puts it back as an array. A present map of the wrong
  // type is an error in both checks, where an absent one was skipped.
  put(record, {"credential_target_delivery_anchors"}, JsonValue(json::JsonArray{}));
  EXPECT_EQ(failure(sem::validate_device_account_bindings(record)),
            "journal credential_target_delivery_anchors is invalid");
  EXPECT_EQ(failure(sem::validate_device_installation_lineages(record)),
            "journal credential_target_delivery_anchors is invalid");
}

TEST(JournalAccess, AdmissionLeftBehindByARetiredInstallationKeepsItsTombstoneIncomplete) {
  JsonValue slot = F::baseline();
  JsonValue& record = F::record(slot);
  EXPECT_EQ(failure(sem::validate_installation_records(record)), "");
  // Only the floor's installation_id moves to the predecessor; its map key stays. Calling
  // validate_installation_records alone keeps the admission checks, which compare map keys with
  // values, from answering first. What remains is an entry still held by a retired installation.
  put(record, {"rollout_admission_floors", F::kEnrollmentStageKey, "installation_id"},
      text(F::kPredecessor));
  EXPECT_EQ(failure(sem::validate_installation_records(record)),
            "incomplete installation reset tombstone");
}

}  // namespace
}  // namespace tessaryn::testing
