// The two account scope checks over journal documents: the states this
// service writes (by the journal's own commits, one device walked from
// genesis to a bound key) and the fixture's baseline, edited.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "credentials/account_scope.h"
#include "device_journal.h"
#include "journal/semantics/journal_semantics.h"
#include "journal_fixture.h"
#include "json_text.h"

namespace tessaryn::credentials {
namespace {

using json::JsonValue;
using testing::DeviceJournal;
using F = testing::JournalFixture;
using Stage = DeviceJournal::Stage;

constexpr std::string_view kHash = DeviceJournal::kAccountHash;
constexpr std::string_view kOtherHash = "OOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOO";
// Stands for the account's hash in another letter case. It must be refused like a stranger's, so
// the comparison may not fold case.
constexpr std::string_view kUpperHash = "Hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh";
// Not an error text: result() gives it for a check that passed, so that a row can hold success and
// refusal in one kind of field.
constexpr std::string_view kOk = "ok";
constexpr std::string_view kJournalConflict = "PROTECTED_JOURNAL_CONFLICT";
constexpr std::string_view kMismatch = "CREDENTIAL_ACCOUNT_BINDING_MISMATCH";
constexpr std::string_view kScopeUnavailable = "CREDENTIAL_ACCOUNT_SCOPE_UNAVAILABLE";

JsonValue& record(JsonValue& slot) { return F::record(slot); }

// Every rollout admission floor and anchor of the record.
void set_admission_member(JsonValue& slot, std::string_view name, JsonValue value) {
  // Both maps take the same value, so that a floor and its anchor still say the same thing after
  // the edit.
  for (const std::string_view map :
       {"rollout_admission_floors", "rollout_admission_completion_anchors"}) {
    for (json::JsonMember& entry : F::at(record(slot), {map}).as_object()) {
      entry.value.as_object().insert_or_assign(name, json::clone_json_value(value));
    }
  }
}
// Takes out both maps together. With the anchors alone gone, both checks report a journal conflict
// instead of an unavailable scope.
void erase_admission(JsonValue& slot) {
  F::erase(record(slot), {"rollout_admission_floors"});
  F::erase(record(slot), {"rollout_admission_completion_anchors"});
}

// One document put to both checks. The hash goes to both, the device only to the enrollment check,
// so rows that change just the device change just that answer.
struct ScopeRow {
  const char* what;
  testing::SlotSource document;
  std::string_view hash;
  std::string_view device;
  std::string_view general;
  std::string_view enrollment;
};

testing::SlotSource at(Stage stage, testing::SlotEdit edit = nullptr) {
  return testing::stage_slot(stage, std::move(edit));
}
testing::SlotSource baseline(testing::SlotEdit edit = nullptr) {
  return testing::baseline_slot(std::move(edit));
}

// A rotation waiting for its request beside the baseline's active key.
void add_rotation(JsonValue& slot) {
  // The rotation starts as a clone of the active key, so members not set here keep that key's
  // values. It has no key id of its own yet and names the active key as its previous one.
  JsonValue& keys = F::at(record(slot), {"key_records"});
  JsonValue rotation = json::clone_json_value(F::at(keys, {F::kKeyRecordKey}));
  F::erase(rotation, {"key_id"});
  F::set(rotation, {"purpose"}, JsonValue("rotate"));
  F::set(rotation, {"state"}, JsonValue("pending_rotation_request"));
  F::set(rotation, {"previous_key_id"}, JsonValue(F::kKeyId));
  F::set(rotation, {"pending_key_handle"}, JsonValue("pkh_BBBBBBBBBBBBBBBBBBBBBB"));
  F::set(rotation, {"provider_key_name"},
         JsonValue("Tessaryn.Phase9.Credential.SSSSSSSSSSSSSSSSSSSSSS"));
  // The map key ends in the same handle as pending_key_handle above; change the two together.
  F::set(keys,
         {"binding=" + std::string(F::kBinding) + "|device=device-1|installation=" +
          std::string(F::kInstallation) + "|pending=pkh_BBBBBBBBBBBBBBBBBBBBBB"},
         std::move(rotation));
}

// The baseline's prepare floor, alone, on the walk's unbound installation.
void add_prepare_floor(JsonValue& slot) {
  // The entry is borrowed from the baseline, so the walk's installation id is written into the
  // entry, its observation and the map key. An unbound installation passes both checks without
  // this floor; with it, and no enrollment floor beside it, both report the scope unavailable.
  JsonValue base = F::baseline();
  const std::string ins(record(slot).find("current_installation_id")->as_string());
  for (const std::string_view map :
       {"rollout_admission_floors", "rollout_admission_completion_anchors"}) {
    JsonValue entry = json::clone_json_value(F::at(record(base), {map, F::kPrepareStageKey}));
    F::set(entry, {"installation_id"}, JsonValue(ins));
    F::set(entry, {"installation_observation", "installation_id"}, JsonValue(ins));
    F::set(record(slot),
           {map, "account=" + std::string(kHash) + "|device=device-1|installation=" + ins +
                     "|stage=prepare"},
           std::move(entry));
  }
}

// The rows first follow the walk. At genesis and on an unbound installation even another account's
// hash or an empty one passes. From the enrollment floor on the account counts, and once a key is
// proved or bound the enrollment check reports the scope unavailable while the general one still
// passes for the right account.
const std::vector<ScopeRow>& scope_rows() {
  // The two checks differ most over the outcome. With "not_admitted" and a pending key, the
  // general check reports the scope unavailable and the enrollment check passes. With "maybe", the
  // general check answers as for "not_admitted", passing without a key and unavailable with one,
  // but the enrollment check reports a journal conflict either way. With two keys and another
  // account, the general check reports the mismatch and the enrollment check the unavailable
  // scope, so these rows also fix which refusal wins.
  static const std::vector<ScopeRow> table = {
      {"genesis, the account's hash", at(Stage::kFresh), kHash, "device-1", kOk, kOk},
      {"genesis, the empty hash", at(Stage::kFresh), "", "", kOk, kOk},
      {"genesis, any hash and device", at(Stage::kFresh), kOtherHash, "device-9", kOk, kOk},
      {"unbound installation, any account", at(Stage::kInstalled), kOtherHash, "device-1", kOk,
       kOk},
      {"unbound installation, the empty hash", at(Stage::kInstalled), "", "device-1", kOk, kOk},
      {"admitted enrollment, same account", at(Stage::kEnrollmentFloor), kHash, "device-1", kOk,
       kOk},
      {"admitted enrollment, another account", at(Stage::kEnrollmentFloor), kOtherHash, "device-1",
       kMismatch, kMismatch},
      {"admitted enrollment, the empty hash", at(Stage::kEnrollmentFloor), "", "device-1",
       kMismatch, kMismatch},
      {"admitted enrollment, the hash in another case", at(Stage::kEnrollmentFloor), kUpperHash,
       "device-1", kMismatch, kMismatch},
      {"admitted enrollment, another device", at(Stage::kEnrollmentFloor), kHash, "device-2", kOk,
       kMismatch},
      {"not admitted, no key",
       at(Stage::kEnrollmentFloor,
          [](JsonValue& s) { set_admission_member(s, "outcome", JsonValue("not_admitted")); }),
       kHash, "device-1", kOk, kOk},
      {"not admitted, another account",
       at(Stage::kEnrollmentFloor,
          [](JsonValue& s) { set_admission_member(s, "outcome", JsonValue("not_admitted")); }),
       kOtherHash, "device-1", kMismatch, kMismatch},
      {"not admitted, a pending key",
       at(Stage::kPendingKey,
          [](JsonValue& s) { set_admission_member(s, "outcome", JsonValue("not_admitted")); }),
       kHash, "device-1", kScopeUnavailable, kOk},
      {"admitted, a pending key", at(Stage::kPendingKey), kHash, "device-1", kOk, kOk},
      {"admitted, a pending key of another device's request", at(Stage::kPendingKey), kHash,
       "device-2", kOk, kMismatch},
      {"a pending key without a floor", at(Stage::kPendingKey, erase_admission), kHash, "device-1",
       kScopeUnavailable, kScopeUnavailable},
      {"a proved key", at(Stage::kPendingProof), kHash, "device-1", kOk, kScopeUnavailable},
      {"a bound key", at(Stage::kBound), kHash, "device-1", kOk, kScopeUnavailable},
      {"a bound key, another account", at(Stage::kBound), kOtherHash, "device-1", kMismatch,
       kMismatch},
      {"a bound installation without a floor", at(Stage::kBound, erase_admission), kHash,
       "device-1", kScopeUnavailable, kScopeUnavailable},
      {"a prepare floor alone", at(Stage::kInstalled, add_prepare_floor), kHash, "device-1",
       kScopeUnavailable, kScopeUnavailable},
      {"two keys, another account's floor", baseline(add_rotation), kOtherHash, "device-1",
       kMismatch, kScopeUnavailable},
      {"a floor with an outcome of another text",
       at(Stage::kEnrollmentFloor,
          [](JsonValue& s) { set_admission_member(s, "outcome", JsonValue("maybe")); }),
       kHash, "device-1", kOk, kJournalConflict},
      {"a floor with an outcome of another text, a key",
       at(Stage::kPendingKey,
          [](JsonValue& s) { set_admission_member(s, "outcome", JsonValue("maybe")); }),
       kHash, "device-1", kScopeUnavailable, kJournalConflict},
      {"a floor without its anchor",
       at(Stage::kEnrollmentFloor,
          [](JsonValue& s) { F::erase(record(s), {"rollout_admission_completion_anchors"}); }),
       kHash, "device-1", kJournalConflict, kJournalConflict},
      {"no key_records",
       at(Stage::kInstalled, [](JsonValue& s) { F::erase(record(s), {"key_records"}); }), kHash,
       "device-1", kJournalConflict, kJournalConflict},
      {"the baseline, its account", baseline(), F::kAccountHash, "device-1", kOk,
       kScopeUnavailable},
      {"the baseline, another account", baseline(), kOtherHash, "device-1", kMismatch, kMismatch},
      {"the baseline, the enrollment floor not admitted", baseline([](JsonValue& s) {
         // Only the enrollment stage is edited, in floor and anchor alike; set_admission_member
         // would change the outcome of the prepare stage too. The baseline's key is then left
         // without an admitted enrollment, and both checks refuse even the right account.
         for (const std::string_view map :
              {"rollout_admission_floors", "rollout_admission_completion_anchors"}) {
           F::set(record(s), {map, F::kEnrollmentStageKey, "outcome"}, JsonValue("not_admitted"));
         }
       }),
       F::kAccountHash, "device-1", kScopeUnavailable, kScopeUnavailable},
  };
  return table;
}

// The view may point into the error text that `checked` holds, so it must not outlive it. In the
// test below the temporary result lives until the comparison is done.
std::string_view result(const Result<void>& checked) {
  return checked ? kOk : std::string_view(checked.error());
}

TEST(AccountScope, BothFormsAnswerAsEachRowSays) {
  for (const ScopeRow& row : scope_rows()) {
    SCOPED_TRACE(row.what);
    const JsonValue slot = row.document();
    const auto semantics = journal::validate_journal_semantics(slot);
    // The verdict on the journal's semantics is only shown when a row fails, never asserted: a row
    // is about the scope checks' answers, whatever the validator says of its edited document.
    SCOPED_TRACE(semantics ? std::string("semantics pass") : semantics.error());
    EXPECT_EQ(result(check_account_scope(slot, row.hash)), row.general);
    EXPECT_EQ(result(check_enrollment_account_scope(slot, row.hash, row.device)), row.enrollment);
  }
}

TEST(EnrollmentFloor, IsTheFirstEnrollmentStageInKeyOrder) {
  // Entry b has a number where the kind's text belongs, and the search must step over it. Both c
  // and d match, so n = 1 shows that c, the first in key order, is chosen; with both erased,
  // neither a nor b may be taken instead.
  JsonValue floors = testing::parse(R"({
      "a": {"requested_kind": "prepare"},
      "b": {"requested_kind": 1},
      "c": {"requested_kind": "enrollment", "n": 1},
      "d": {"requested_kind": "enrollment", "n": 2}})");
  const JsonValue* floor = find_enrollment_admission_floor(floors.as_object());
  ASSERT_NE(floor, nullptr);
  EXPECT_EQ(*floor->find("n"), JsonValue::from_u64(1));
  F::erase(floors, {"c"});
  F::erase(floors, {"d"});
  EXPECT_EQ(find_enrollment_admission_floor(floors.as_object()), nullptr);
}

}  // namespace
}  // namespace tessaryn::credentials
