// The installation observation over journal documents: one device walked
// from genesis to a bound key by the journal's own commits, and the
// fixture's baseline (a bound reset installation with a prepared delivery),
// edited.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admission/installation_observation.h"
#include "device_journal.h"
#include "journal_fixture.h"
#include "json/writer.h"
#include "json_text.h"

namespace tessaryn::admission {
namespace {

using json::JsonValue;
using testing::DeviceJournal;
using F = testing::JournalFixture;
using Stage = DeviceJournal::Stage;
using enum AdmissionKind;

// These tests check derive_installation_observation and the lookups over the journal's key and
// delivery records. Each table row holds a callable that builds a journal slot, the admission
// kind, the asking device and the expected text. A single test builds the slot, derives the
// observation and compares either the error code or the whole JSON text. The small helpers return
// references into the slot, so a row's edit changes the very document that is then observed.
constexpr std::string_view kInvalid = "ROLLOUT_ADMISSION_RESPONSE_INVALID";
constexpr std::string_view kUnavailable = "PROTECTED_STATE_UNAVAILABLE";
constexpr std::string_view kConflict = "PROTECTED_JOURNAL_CONFLICT";

JsonValue& record(JsonValue& slot) { return F::record(slot); }
// Needs a slot that still has its installation pointer. The row that erases the pointer expects an
// error code, and the test moves on before it gets here.
std::string current(const JsonValue& slot) {
  return std::string(slot.find("journal_record")->find("current_installation_id")->as_string());
}
// Matches on the record's installation_id member and not on its map key, and takes the first match
// whatever its state. The reference stays valid only as long as the map isn't changed under it.
JsonValue& current_installation(JsonValue& slot) {
  for (json::JsonMember& entry : F::at(record(slot), {"installation_records"}).as_object()) {
    if (*entry.value.find("installation_id") == JsonValue(current(slot))) return entry.value;
  }
  throw std::logic_error("no current installation record");
}
// Takes the first entry without looking further, so it is only for stages whose key map is not
// empty.
JsonValue& only_key(JsonValue& slot) {
  return F::at(record(slot), {"key_records"}).as_object().begin()->value;
}

struct Row {
  const char* what;
  // Called once per run of the row, so an edit never touches the document of another row.
  testing::SlotSource document;
  AdmissionKind kind;
  std::string_view device;
  // An error code, or the observation's canonical JSON with "INS" for the
  // current installation id.
  std::string expected;
};

// With no edit the stage is used as the journal's commits left it.
testing::SlotSource at(Stage stage, testing::SlotEdit edit = nullptr) {
  return testing::stage_slot(stage, std::move(edit));
}
testing::SlotSource baseline(testing::SlotEdit edit = nullptr) {
  return testing::baseline_slot(std::move(edit));
}

// An unbound installation gives just these three members, with or without a key that waits for
// approval: there is no binding, lineage or recipient key to report yet.
const std::string kUnenrolled =
    R"({"installation_id":"INS","minimum_delivery_mode":"legacy_plaintext","observed_mode":"not_enrolled"})";
// The test compares text, so members stand here in name order and without spaces. The mode is
// legacy_plaintext because a bound installation at this stage has no delivery record.
const std::string kWalkEnrolled =
    R"({"account_device_binding_id":"adb_NewBinding000000000000","installation_id":"INS","installation_lineage_id":"ilg_NewLineage000000000000","minimum_delivery_mode":"legacy_plaintext","observed_mode":"legacy_plaintext","recipient_key_id":"key_NewKey0000000000000000"})";
// The same members as for the walked device, but the prepared delivery record turns observed_mode
// into envelope_prepared.
const std::string kBaselinePrepared =
    R"({"account_device_binding_id":"adb_AAAAAAAAAAAAAAAAAAAAAA","installation_id":"INS","installation_lineage_id":"ilg_AAAAAAAAAAAAAAAAAAAAAA","minimum_delivery_mode":"legacy_plaintext","observed_mode":"envelope_prepared","recipient_key_id":"key_AAAAAAAAAAAAAAAAAAAAAA"})";

// Together the rows show which state each kind accepts. The same kBound slot gives a conflict for
// enrollment, an observation for prepare and a conflict for enforce; the baseline with its
// prepared delivery turns the last two round. Enrollment wants an unbound installation, with at
// most a key waiting for approval from the same device. As a function-local static, the table is
// built on the first call.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"enrollment, unbound and no key", at(Stage::kInstalled), kEnrollment, "device-1",
       kUnenrolled},
      {"enrollment, a key waiting for approval", at(Stage::kPendingKey), kEnrollment, "device-1",
       kUnenrolled},
      {"enrollment, a proved key", at(Stage::kPendingProof), kEnrollment, "device-1",
       std::string(kConflict)},
      {"enrollment, an active key on an unbound installation",
       at(Stage::kPendingKey,
          [](JsonValue& s) { F::set(only_key(s), {"state"}, JsonValue("active")); }),
       kEnrollment, "device-1", std::string(kConflict)},
      {"enrollment, a waiting key of another device",
       at(Stage::kPendingKey,
          [](JsonValue& s) { F::set(only_key(s), {"device_id"}, JsonValue("device-2")); }),
       kEnrollment, "device-1", std::string(kConflict)},
      {"enrollment, no key_records",
       at(Stage::kInstalled, [](JsonValue& s) { F::erase(record(s), {"key_records"}); }),
       kEnrollment, "device-1", std::string(kUnavailable)},
      {"enrollment, bound", at(Stage::kBound), kEnrollment, "device-1", std::string(kConflict)},
      {"prepare, unbound", at(Stage::kPendingKey), kPrepare, "device-1", std::string(kConflict)},
      {"prepare, bound without a delivery record", at(Stage::kBound), kPrepare, "device-1",
       kWalkEnrolled},
      {"enforce, bound without a delivery record", at(Stage::kBound), kEnforce, "device-1",
       std::string(kConflict)},
      {"enforce, a prepared delivery", baseline(), kEnforce, "device-1", kBaselinePrepared},
      {"prepare, a prepared delivery", baseline(), kPrepare, "device-1", std::string(kConflict)},
      {"prepare, a delivery mode that is no text", baseline([](JsonValue& s) {
         // With the number 2 as its mode a delivery no longer counts as prepared: observed_mode
         // falls back to legacy_plaintext and prepare passes, where the unedited baseline gives a
         // conflict.
         for (json::JsonMember& e : F::at(record(s), {"delivery_records"}).as_object())
           F::set(e.value, {"delivery_mode"}, JsonValue::from_u64(2));
       }),
       kPrepare, "device-1",
       R"({"account_device_binding_id":"adb_AAAAAAAAAAAAAAAAAAAAAA","installation_id":"INS","installation_lineage_id":"ilg_AAAAAAAAAAAAAAAAAAAAAA","minimum_delivery_mode":"legacy_plaintext","observed_mode":"legacy_plaintext","recipient_key_id":"key_AAAAAAAAAAAAAAAAAAAAAA"})"},
      {"enrollment, another device", at(Stage::kInstalled), kEnrollment, "device-2",
       std::string(kConflict)},
      {"prepare, another device", at(Stage::kBound), kPrepare, "device-2", std::string(kConflict)},
      {"enforce, another device", baseline(), kEnforce, "device-2", std::string(kConflict)},
      {"prepare, bound without an active key",
       at(Stage::kBound,
          [](JsonValue& s) { F::set(only_key(s), {"state"}, JsonValue("retired")); }),
       kPrepare, "device-1", std::string(kUnavailable)},
      {"the current record retired, no other",
       at(Stage::kInstalled,
          [](JsonValue& s) { F::set(current_installation(s), {"state"}, JsonValue("retired")); }),
       kEnrollment, "device-1", std::string(kUnavailable)},
      {"a retired record of the current id is passed over for the current one",
       at(Stage::kInstalled,
          [](JsonValue& s) {
            // The copy keeps the current installation id, so two records now match the pointer and
            // only their state tells them apart.
            JsonValue retired = json::clone_json_value(current_installation(s));
            F::set(retired, {"state"}, JsonValue("retired"));
            // Makes a wrong choice visible. Were the retired record picked, device-1 would not
            // match it; with the same device in both records the result could look right by
            // accident.
            F::set(retired, {"device_id"}, JsonValue("device-2"));
            // The key is chosen to sort ahead of the real record, so a lookup that stopped at the
            // first matching id would meet the retired one first.
            F::set(record(s), {"installation_records", "a-first-in-key-order"}, std::move(retired));
          }),
       kEnrollment, "device-1", kUnenrolled},
      {"genesis: no installation record", at(Stage::kFresh), kEnrollment, "device-1",
       std::string(kUnavailable)},
      {"no installation pointer",
       at(Stage::kInstalled,
          [](JsonValue& s) { F::erase(record(s), {"current_installation_id"}); }),
       kEnrollment, "device-1", std::string(kInvalid)},
      {"no journal record", [] { return testing::parse("{}"); }, kPrepare, "device-1",
       std::string(kInvalid)},
      {"members copied whatever their type",
       at(Stage::kBound,
          [](JsonValue& s) {
            // The number 7 comes out as 7 in the observation, since the member is copied without a
            // check of its type.
            F::set(current_installation(s), {"minimum_delivery_mode"}, JsonValue::from_u64(7));
            // A missing member is reported as null; it is neither left out nor treated as an
            // error.
            F::erase(only_key(s), {"installation_lineage_id"});
          }),
       kPrepare, "device-1",
       R"({"account_device_binding_id":"adb_NewBinding000000000000","installation_id":"INS","installation_lineage_id":null,"minimum_delivery_mode":7,"observed_mode":"legacy_plaintext","recipient_key_id":"key_NewKey0000000000000000"})"},
  };
  return table;
}

TEST(InstallationObservation, DerivesAsEachRowSays) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    const JsonValue slot = row.document();
    const auto observation = derive_installation_observation(slot, row.kind, row.device);
    // An expected observation begins with a brace and an error code never does, so the first
    // character decides which check applies. The text must not be empty.
    if (row.expected.front() != '{') {
      // The streamed text is evaluated only when the expectation fails, that is when there is an
      // observation to print.
      EXPECT_FALSE(observation.has_value()) << json::to_compact_json(*observation);
      // Asking a successful result for its error is not allowed, so the code is compared only once
      // the failure is certain.
      if (!observation) {
        EXPECT_EQ(observation.error(), row.expected);
      }
      continue;
    }
    if (!observation) {
      // Recorded without ending the test, so the remaining rows still run and report.
      ADD_FAILURE() << observation.error();
      continue;
    }
    std::string expected = row.expected;
    // Replaces the first "INS", which is the placeholder because the text before it has those
    // letters only in lower case. The real id is read from the slot and may differ from one
    // document to the next.
    expected.replace(expected.find("INS"), 3, current(slot));
    EXPECT_EQ(json::to_compact_json(*observation), expected);
  }
}

// The member n marks which of several matching records a lookup returned.
TEST(InstallationLookups, WalkInKeyOrderAndCompareTextsExactly) {
  // Records a and b match in full. Record c differs only in the case of its installation id and d
  // only in its purpose, so the count for "d" and "i" is 2. Records e and f are both active, which
  // tests the order of the walk.
  const JsonValue keys = testing::parse(R"({
      "a": {"device_id": "d", "installation_id": "i", "purpose": "register", "state": "pending_owner_approval"},
      "b": {"device_id": "d", "installation_id": "i", "purpose": "register", "state": "pending_owner_approval"},
      "c": {"device_id": "d", "installation_id": "I", "purpose": "register", "state": "pending_owner_approval"},
      "d": {"device_id": "d", "installation_id": "i", "purpose": "rotate", "state": "pending_owner_approval"},
      "e": {"installation_id": "i", "state": "active", "n": 1},
      "f": {"installation_id": "i", "state": "active", "n": 2}})");
  EXPECT_EQ(count_pending_owner_approval_keys(keys.as_object(), "d", "i"), 2u);
  // An upper-case "D" matches nothing, so device ids are compared with regard to case.
  EXPECT_EQ(count_pending_owner_approval_keys(keys.as_object(), "D", "i"), 0u);
  EXPECT_EQ(*find_active_installation_key(keys.as_object(), "i")->find("n"),
            JsonValue::from_u64(1));
  // No match is a null pointer, which callers must test before use.
  EXPECT_EQ(find_active_installation_key(keys.as_object(), "j"), nullptr);
  // Record x has a number where the id should be text. It is passed over in the search for "i",
  // and it does not match the text "5" either, so nothing is converted for the comparison.
  const JsonValue deliveries = testing::parse(R"({
      "x": {"installation_id": 5, "n": 0},
      "y": {"installation_id": "i", "n": 1},
      "z": {"installation_id": "i", "n": 2}})");
  EXPECT_EQ(*find_installation_delivery_record(deliveries.as_object(), "i")->find("n"),
            JsonValue::from_u64(1));
  EXPECT_EQ(find_installation_delivery_record(deliveries.as_object(), "5"), nullptr);
}

}  // namespace
}  // namespace tessaryn::admission
