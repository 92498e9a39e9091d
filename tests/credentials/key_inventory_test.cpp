// The credential key inventory over journal documents and the machine's key
// store: the states this service writes (by the journal's own commits) and
// those it only reads (the fixture's baseline, edited), the entry builders'
// record checks and the public key check against the key store.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "credentials/key_inventory.h"
#include "crypto/base64.h"
#include "device_journal.h"
#include "journal_fixture.h"
#include "json/writer.h"
#include "json_text.h"

namespace tessaryn::credentials {
namespace {

using enum journal::JournalCommitOutcome;
using json::JsonValue;
using testing::DeviceJournal;
using testing::parse;
using F = testing::JournalFixture;
using Stage = DeviceJournal::Stage;

// The key-store name of the suite's second key, used wherever a row needs a record beside the
// active one.
constexpr std::string_view kSecondKeyName = "Tessaryn.Phase9.Credential.QQQQQQQQQQQQQQQQQQQQQQ";
constexpr std::string_view kSecondKeyId = "key_BBBBBBBBBBBBBBBBBBBBBB";

// Used for exact comparison, for failure messages, and for searching a whole answer, nested
// entries included, for a member name.
std::string text(const JsonValue& value) { return json::to_compact_json(value); }

// One machine for the whole suite: RSA-3072 keys are slow to make.
class KeyInventory : public ::testing::Test {
 public:
  // Runs once before the suite's first test. The tests share this device and only read its key
  // store; whatever they edit is a slot document of their own. The digests are kept because the
  // records must carry the true ones to pass the key check.
  static void SetUpTestSuite() {
    device = new DeviceJournal();
    first_digest = device->create_key(F::kProviderKeyName);
    second_digest = device->create_key(kSecondKeyName);
  }
  static void TearDownTestSuite() {
    delete device;
    device = nullptr;
  }

  // Public and static, like the other helpers, because the lambdas in rows() call them from
  // outside the fixture.
  static std::string public_key(std::string_view name) {
    return crypto::encode_base64url(
        device->keys().export_credential_public_key(name).value().value());
  }

  // The baseline with its active key's digest made true for the key store.
  static JsonValue baseline() {
    JsonValue slot = F::baseline();
    // Without the true digest even the unedited baseline would be answered with kUnavailable, as
    // the row with the other key's digest shows.
    F::set(active_record(slot), {"public_key_sha256"}, JsonValue(first_digest));
    return slot;
  }
  // Returns a reference into the caller's slot, so what a row sets through it changes the document
  // that is then read.
  static JsonValue& key_records(JsonValue& slot) { return F::at(F::record(slot), {"key_records"}); }
  static JsonValue& active_record(JsonValue& slot) {
    return F::at(key_records(slot), {F::kKeyRecordKey});
  }
  // A second key record of the current installation on the second key.
  static JsonValue& add_key(JsonValue& slot, std::string_view map_key, std::string_view state) {
    // Starts as a clone of the active record, so installation, binding and lineage agree with it
    // and only the members of the key itself are replaced. The active record must still be in the
    // slot at this point, and edits made to it earlier are carried over.
    JsonValue record = json::clone_json_value(active_record(slot));
    F::set(record, {"provider_key_name"}, JsonValue(kSecondKeyName));
    F::set(record, {"public_key_sha256"}, JsonValue(second_digest));
    F::set(record, {"key_id"}, JsonValue(kSecondKeyId));
    F::set(record, {"state"}, JsonValue(state));
    F::set(key_records(slot), {map_key}, std::move(record));
    // Looked up again, because the local record has been moved into the slot.
    return F::at(key_records(slot), {map_key});
  }
  // The second key as a pending replacement of the active key.
  static JsonValue& add_pending(JsonValue& slot, std::string_view purpose, std::string_view state) {
    // Builds a pending record that fits the active key; a row then spoils one member through the
    // returned reference, so that the refusal has a single cause.
    JsonValue& pending = add_key(slot, "pending", state);
    F::set(pending, {"purpose"}, JsonValue(purpose));
    F::set(pending, {"pending_key_handle"}, JsonValue("pkh_AAAAAAAAAAAAAAAAAAAAAA"));
    // Points at the active key, which a rotation or a recovery must name as the one it replaces.
    F::set(pending, {"previous_key_id"}, JsonValue(F::kKeyId));
    // add_key has already set a key id, but a pending key has one only from the proof on. In the
    // earlier states it would be a conflict by itself.
    if (state != "pending_proof") F::erase(pending, {"key_id"});
    return pending;
  }

  // Set by SetUpTestSuite, so none of the three may be read before it has run. The table's lambdas
  // read them when a row is edited, not when the table is built.
  static inline DeviceJournal* device = nullptr;
  static inline std::string first_digest;
  static inline std::string second_digest;
};

TEST_F(KeyInventory, StatesWrittenByTheServiceAnswerAsTheirStage) {
  // A device of its own, since advance_to moves its journal forward and the suite's shared device
  // must stay as it is.
  DeviceJournal journal;
  // Compared as text, so the order of the members counts, and a device_id or a key entry in the
  // answer would fail.
  const std::string absent = R"({"installation_id":")" + journal.installation() +
                             R"(","inventory_state":"absent","kind":"credential_key_inventory"})";
  for (const Stage stage : {Stage::kFresh, Stage::kInstalled, Stage::kEnrollmentFloor}) {
    journal.advance_to(stage);
    EXPECT_EQ(text(read_credential_key_inventory(journal.document(), journal.keys()).value()),
              absent);
  }

  journal.advance_to(Stage::kPendingKey);
  // The public key is read before create_key is called below with the same name. The expected
  // entry holds both results, so it matches only if that call gives the digest of the key already
  // there and does not replace it.
  const std::string key = crypto::encode_base64url(
      journal.keys().export_credential_public_key(DeviceJournal::kProviderKeyName).value().value());
  const std::string digest = journal.create_key(DeviceJournal::kProviderKeyName);
  JsonValue capability = DeviceJournal::enrollment_capability(journal.installation());
  // The expected entry is built up alongside the stages: the fixed members here, the machine's own
  // values below, and the ids once the proof has brought them.
  JsonValue pending = parse(R"({"algorithm":"rsa-oaep-3072-sha256-mgf1-sha256+a256gcm",
      "device_id":"device-1","kind":"credential_key_pending",
      "pending_key_handle":"pkh_AAAAAAAAAAAAAAAAAAAAAA","public_key_format":"SPKI-DER",
      "purpose":"register","state":"pending_owner_approval"})");
  F::set(pending, {"installation_id"}, JsonValue(journal.installation()));
  F::set(pending, {"public_key"}, JsonValue(key));
  F::set(pending, {"public_key_sha256"}, JsonValue(digest));
  F::set(pending, {"enrollment_capability"}, json::clone_json_value(capability));
  // The answer around the entry. It is kept through the stages too, and only its key members and
  // inventory_state are exchanged.
  JsonValue expected = parse(R"({"device_id":"device-1","inventory_state":"pending_only",
      "kind":"credential_key_inventory"})");
  F::set(expected, {"installation_id"}, JsonValue(journal.installation()));
  F::set(expected, {"pending_key"}, json::clone_json_value(pending));
  EXPECT_EQ(read_credential_key_inventory(journal.document(), journal.keys()).value(), expected);

  journal.advance_to(Stage::kPendingProof);
  // The proof changes the state and adds binding, lineage and key id. The handle, the purpose and
  // the enrollment capability remain in the entry.
  F::set(pending, {"state"}, JsonValue("pending_proof"));
  F::set(pending, {"account_device_binding_id"}, JsonValue(DeviceJournal::kBinding));
  F::set(pending, {"installation_lineage_id"}, JsonValue(DeviceJournal::kLineage));
  F::set(pending, {"key_id"}, JsonValue(DeviceJournal::kKeyId));
  F::set(expected, {"pending_key"}, json::clone_json_value(pending));
  EXPECT_EQ(read_credential_key_inventory(journal.document(), journal.keys()).value(), expected);

  journal.advance_to(Stage::kBound);
  // Written anew instead of edited from the pending entry, because an active key's entry no longer
  // has the handle, the purpose or the enrollment capability. The comparison of the whole answer
  // would show any of them left over.
  JsonValue active = parse(R"({"algorithm":"rsa-oaep-3072-sha256-mgf1-sha256+a256gcm",
      "device_id":"device-1","kind":"credential_key","public_key_format":"SPKI-DER",
      "state":"active"})");
  F::set(active, {"account_device_binding_id"}, JsonValue(DeviceJournal::kBinding));
  F::set(active, {"installation_lineage_id"}, JsonValue(DeviceJournal::kLineage));
  F::set(active, {"installation_id"}, JsonValue(journal.installation()));
  F::set(active, {"key_id"}, JsonValue(DeviceJournal::kKeyId));
  F::set(active, {"public_key"}, JsonValue(key));
  F::set(active, {"public_key_sha256"}, JsonValue(digest));
  // pending_key has to go from the expected answer: under active_only the member is missing, not
  // null.
  F::erase(expected, {"pending_key"});
  F::set(expected, {"inventory_state"}, JsonValue("active_only"));
  F::set(expected, {"active_key"}, std::move(active));
  const JsonValue answer =
      read_credential_key_inventory(journal.document(), journal.keys()).value();
  EXPECT_EQ(answer, expected);
  // The key-store name is internal to the journal record and must not appear at any depth of the
  // answer, hence the search in the text.
  EXPECT_EQ(text(answer).find("provider_key_name"), std::string::npos);
}

// One edit of the baseline and what reading it gives. A refused row needs only the outcome.
struct Row {
  const char* what;
  std::function<void(JsonValue& slot)> edit;
  // The outcome, or committed with the answer's inventory_state.
  journal::JournalCommitOutcome outcome;
  // Must be set in each row that expects kCommitted, as the test builds a JsonValue from it. It
  // may stay null in the others, which are left before it is read.
  const char* inventory_state = nullptr;
  // Checked on the answer when given.
  std::function<void(const JsonValue& answer)> check = nullptr;
};

// Built at the first call and then shared. The lambdas touch the fixture's device and digests only
// when they run, by which time the suite is set up.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"the baseline's active key", [](JsonValue&) {}, kCommitted, "active_only",
       [](const JsonValue& answer) {
         EXPECT_EQ(*answer.find("active_key")->find("public_key"),
                   JsonValue(KeyInventory::public_key(F::kProviderKeyName)));
       }},
      {"only records of an older installation",
       [](JsonValue& slot) {
         // A record of another installation is passed over, neither reported nor treated as a
         // conflict, so the answer is the same as for a device without a key.
         F::set(KeyInventory::active_record(slot), {"installation_id"}, JsonValue(F::kPredecessor));
       },
       kCommitted, "absent",
       [](const JsonValue& answer) {
         // Three members are kind, inventory_state and installation_id; with no key to report
         // there is no device_id either.
         EXPECT_EQ(answer.as_object().size(), 3u);
         EXPECT_EQ(*answer.find("installation_id"), JsonValue(F::kInstallation));
       }},
      {"a record without installation_id is passed over",
       [](JsonValue& slot) { F::erase(KeyInventory::active_record(slot), {"installation_id"}); },
       kCommitted, "absent"},
      {"retired and revoked keys beside the active one",
       [](JsonValue& slot) {
         // The three added records share the second key's name, digest and id and differ only in
         // map key and state. That is no conflict, because keys in these states are left out of
         // the answer.
         KeyInventory::add_key(slot, "a-retired", "retired");
         KeyInventory::add_key(slot, "z-revoked", "revoked");
         KeyInventory::add_key(slot, "m-retiring", "retiring");
       },
       kCommitted, "active_only"},
      {"two active keys", [](JsonValue& slot) { KeyInventory::add_key(slot, "second", "active"); },
       kConflict},
      {"an active and a recovery_required key",
       [](JsonValue& slot) { KeyInventory::add_key(slot, "second", "recovery_required"); },
       kConflict},
      {"recovery_required is the active key with that state",
       [](JsonValue& slot) {
         // This state takes the active key's place, which is also why the row above with both an
         // active and a recovery_required key is a conflict. The entry keeps the state, so a
         // caller can tell the two apart.
         F::set(KeyInventory::active_record(slot), {"state"}, JsonValue("recovery_required"));
       },
       kCommitted, "active_only",
       [](const JsonValue& answer) {
         EXPECT_EQ(*answer.find("active_key")->find("state"), JsonValue("recovery_required"));
       }},
      {"an allocation left unfinished",
       [](JsonValue& slot) {
         // Unlike a retired key, an unfinished one is not passed over: the whole inventory is
         // refused.
         F::set(KeyInventory::active_record(slot), {"state"}, JsonValue("allocation_pending"));
       },
       kConflict},
      {"a deletion left unfinished",
       [](JsonValue& slot) {
         F::set(KeyInventory::active_record(slot), {"state"}, JsonValue("delete_pending"));
       },
       kConflict},
      {"an unknown state",
       [](JsonValue& slot) {
         // States are compared exactly, upper and lower case included, and an unknown one is
         // refused instead of skipped.
         F::set(KeyInventory::active_record(slot), {"state"}, JsonValue("Active"));
       },
       kConflict},
      {"a state that is no text",
       [](JsonValue& slot) {
         F::set(KeyInventory::active_record(slot), {"state"}, JsonValue::from_u64(1));
       },
       kConflict},
      {"a register key pending beside the active key",
       [](JsonValue& slot) {
         // previous_key_id is taken out because a register key that has one is refused for that
         // alone. What remains wrong is only the active key beside it.
         JsonValue& pending = KeyInventory::add_pending(slot, "register", "pending_owner_approval");
         F::erase(pending, {"previous_key_id"});
       },
       kConflict},
      {"a rotate key pending without an active key",
       [](JsonValue& slot) {
         // The order matters: add_pending clones the active record, so that record can be erased
         // only afterwards.
         KeyInventory::add_pending(slot, "rotate", "pending_rotation_request");
         F::erase(KeyInventory::key_records(slot), {F::kKeyRecordKey});
       },
       kConflict},
      {"a rotation whose previous_key_id is not the active key",
       [](JsonValue& slot) {
         F::set(KeyInventory::add_pending(slot, "rotate", "pending_rotation_request"),
                {"previous_key_id"}, JsonValue(F::kOldKeyId));
       },
       kConflict},
      {"a rotation of another binding",
       [](JsonValue& slot) {
         // A replacement has to belong to the same binding as the active key it replaces.
         F::set(KeyInventory::add_pending(slot, "rotate", "pending_rotation_request"),
                {"account_device_binding_id"}, JsonValue(F::kOldBinding));
       },
       kConflict},
      {"a rotation waiting for its request",
       [](JsonValue& slot) {
         KeyInventory::add_pending(slot, "rotate", "pending_rotation_request");
       },
       kCommitted, "active_and_pending",
       [](const JsonValue& answer) {
         const JsonValue& pending = *answer.find("pending_key");
         EXPECT_EQ(*pending.find("previous_key_id"), JsonValue(F::kKeyId));
         EXPECT_EQ(*pending.find("public_key"),
                   JsonValue(KeyInventory::public_key(kSecondKeyName)));
         // Before the proof a replacement has no key id, and the enrollment capability belongs to
         // register keys alone. Both members are missing, not null.
         EXPECT_EQ(pending.find("key_id"), nullptr);
         EXPECT_EQ(pending.find("enrollment_capability"), nullptr);
         EXPECT_EQ(*answer.find("active_key")->find("key_id"), JsonValue(F::kKeyId));
       }},
      {"a recovery proved",
       [](JsonValue& slot) { KeyInventory::add_pending(slot, "recover", "pending_proof"); },
       kCommitted, "active_and_pending",
       [](const JsonValue& answer) {
         EXPECT_EQ(*answer.find("pending_key")->find("key_id"), JsonValue(kSecondKeyId));
       }},
      {"a recovery waiting for approval that already names its key",
       [](JsonValue& slot) {
         // Puts back the key id that add_pending removed for this state; without it the record is
         // valid, as the row after the next one down the table shows.
         F::set(KeyInventory::add_pending(slot, "recover", "pending_owner_approval"), {"key_id"},
                JsonValue(kSecondKeyId));
       },
       kConflict},
      {"a recovery waiting for approval",
       [](JsonValue& slot) {
         KeyInventory::add_pending(slot, "recover", "pending_owner_approval");
       },
       kCommitted, "active_and_pending"},
      {"a rotation in a register key's state",
       [](JsonValue& slot) { KeyInventory::add_pending(slot, "rotate", "pending_owner_approval"); },
       kConflict},
      {"a pending key of an unknown purpose",
       [](JsonValue& slot) { KeyInventory::add_pending(slot, "renew", "pending_proof"); },
       kConflict},
      {"an active key that still carries a purpose",
       [](JsonValue& slot) {
         // An active key must not carry a purpose, even when all its other members are right.
         F::set(KeyInventory::active_record(slot), {"purpose"}, JsonValue("register"));
       },
       kConflict},
      {"an active key of another algorithm",
       [](JsonValue& slot) {
         F::set(KeyInventory::active_record(slot), {"algorithm"},
                JsonValue("rsa-oaep-2048-sha256-mgf1-sha256+a256gcm"));
       },
       kConflict},
      {"an active key without key_id",
       [](JsonValue& slot) { F::erase(KeyInventory::active_record(slot), {"key_id"}); }, kConflict},
      {"a key-store key that does not exist",
       [](JsonValue& slot) {
         // The name is proper text, so the record itself passes and the lookup in the key store
         // fails. That is kUnavailable, while faults in the record's own members give kConflict.
         F::set(KeyInventory::active_record(slot), {"provider_key_name"},
                JsonValue("Tessaryn.Phase9.Credential.ZZZZZZZZZZZZZZZZZZZZZZ"));
       },
       kUnavailable},
      {"a digest one character off",
       [](JsonValue& slot) {
         // Picks a last character that surely differs: a final A becomes B, and anything else
         // becomes A.
         std::string digest = KeyInventory::first_digest;
         digest.back() = digest.back() == 'A' ? 'B' : 'A';
         F::set(KeyInventory::active_record(slot), {"public_key_sha256"}, JsonValue(digest));
       },
       kUnavailable},
      {"the digest of the other key",
       [](JsonValue& slot) {
         // A true digest of a key that exists, yet not of the key this record names; the
         // comparison is made for the named key.
         F::set(KeyInventory::active_record(slot), {"public_key_sha256"},
                JsonValue(KeyInventory::second_digest));
       },
       kUnavailable},
      {"a provider key name that is no text",
       [](JsonValue& slot) {
         // Null instead of text is a fault of the record, so the outcome is kConflict and not the
         // kUnavailable of a key that is not found.
         F::set(KeyInventory::active_record(slot), {"provider_key_name"}, JsonValue());
       },
       kConflict},
      {"no current installation pointer",
       [](JsonValue& slot) { F::erase(F::record(slot), {"current_installation_id"}); },
       kUnavailable},
      {"key_records that are no object",
       [](JsonValue& slot) {
         // A wrong type here makes the document as a whole unreadable for the inventory, which is
         // kUnavailable, unlike a bad member inside one key record.
         F::set(F::record(slot), {"key_records"}, JsonValue(json::JsonArray()));
       },
       kUnavailable},
  };
  return table;
}

TEST_F(KeyInventory, EachJournalRowAnswersAsItSays) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    // Each row starts from a fresh baseline, so the order of the table does not matter.
    JsonValue slot = baseline();
    row.edit(slot);
    const auto answer = read_credential_key_inventory(slot, device->keys());
    if (row.outcome != kCommitted) {
      // The message is evaluated only when the expectation fails, and then there is an answer to
      // print; a refused row does not dereference an empty result.
      EXPECT_FALSE(answer.has_value()) << text(*answer);
      // Asked again because EXPECT does not stop the test, and error() may be read only when there
      // is no value.
      if (!answer) {
        EXPECT_EQ(answer.error(), row.outcome);
      }
      continue;
    }
    if (!answer) {
      // Reports the outcome as a number and goes on, so one bad row does not hide those after it.
      ADD_FAILURE() << static_cast<int>(answer.error());
      continue;
    }
    EXPECT_EQ(*answer->find("inventory_state"), JsonValue(row.inventory_state));
    EXPECT_EQ(text(*answer).find("provider_key_name"), std::string::npos);
    if (row.check) row.check(*answer);
  }
}

// The pending key entry of each purpose and state, the record on its own.
struct EntryRow {
  const char* purpose;
  const char* state;
  // Members added to a bare record that has the purpose and state above, each with a made-up text
  // value.
  std::vector<const char*> add;
  journal::JournalCommitOutcome outcome;
  // Members that must be in the entry. Rows that expect a refusal leave this empty.
  std::vector<const char*> expect_members = {};
};

TEST_F(KeyInventory, PendingEntryFollowsThePurposeAndStateTable) {
  // A register key has no ids before its proof, needs binding, lineage and key id with it, and may
  // not name a previous key. Rotate and recover need binding, lineage and previous key in both
  // states and the key id only with the proof. Their first states differ: pending_rotation_request
  // for rotate, pending_owner_approval for recover.
  const std::vector<EntryRow> table = {
      {"register", "pending_owner_approval", {}, kCommitted, {"enrollment_capability"}},
      {"register", "pending_owner_approval", {"key_id"}, kConflict},
      {"register", "pending_owner_approval", {"account_device_binding_id"}, kConflict},
      {"register",
       "pending_proof",
       {"account_device_binding_id", "installation_lineage_id", "key_id"},
       kCommitted,
       {"enrollment_capability", "account_device_binding_id", "key_id"}},
      {"register",
       "pending_proof",
       {"account_device_binding_id", "installation_lineage_id"},
       kConflict},
      {"register",
       "pending_proof",
       {"account_device_binding_id", "installation_lineage_id", "key_id", "previous_key_id"},
       kConflict},
      {"register", "pending_rotation_request", {}, kConflict},
      {"rotate",
       "pending_rotation_request",
       {"account_device_binding_id", "installation_lineage_id", "previous_key_id"},
       kCommitted,
       {"previous_key_id", "installation_lineage_id"}},
      {"rotate",
       "pending_rotation_request",
       {"account_device_binding_id", "installation_lineage_id", "previous_key_id", "key_id"},
       kConflict},
      {"rotate",
       "pending_proof",
       {"account_device_binding_id", "installation_lineage_id", "previous_key_id"},
       kConflict},
      {"rotate",
       "pending_proof",
       {"account_device_binding_id", "installation_lineage_id", "previous_key_id", "key_id"},
       kCommitted,
       {"previous_key_id", "key_id"}},
      {"recover",
       "pending_owner_approval",
       {"account_device_binding_id", "installation_lineage_id", "previous_key_id"},
       kCommitted,
       {"previous_key_id"}},
      {"recover",
       "pending_owner_approval",
       {"account_device_binding_id", "installation_lineage_id"},
       kConflict},
      {"recover",
       "pending_proof",
       {"account_device_binding_id", "installation_lineage_id", "previous_key_id", "key_id"},
       kCommitted,
       {"key_id"}},
  };
  for (const EntryRow& row : table) {
    // The number of added members helps tell rows of the same purpose and state apart: the three
    // for register and pending_proof end in +3, +2 and +4.
    SCOPED_TRACE(std::string(row.purpose) + " " + row.state + " +" +
                 std::to_string(row.add.size()));
    // What is common to the rows. No journal stands around the record, so rules between keys, such
    // as the match with an active key, play no part here.
    JsonValue record = parse(R"({"device_id":"device-1","installation_id":"ins_X",
        "pending_key_handle":"pkh_AAAAAAAAAAAAAAAAAAAAAA",
        "algorithm":"rsa-oaep-3072-sha256-mgf1-sha256+a256gcm"})");
    F::set(record, {"purpose"}, JsonValue(row.purpose));
    F::set(record, {"state"}, JsonValue(row.state));
    F::set(record, {"provider_key_name"}, JsonValue(kSecondKeyName));
    // The key check runs here as well, so name and digest must be those of a key that is really in
    // the shared key store.
    F::set(record, {"public_key_sha256"}, JsonValue(second_digest));
    // For example key_id becomes "v-key_id". The accepted rows show that the builder asks for the
    // member and not for the form of an id.
    for (const char* name : row.add) F::set(record, {name}, JsonValue(std::string("v-") + name));
    const auto entry = build_pending_key_entry(device->keys(), record);
    if (row.outcome != kCommitted) {
      // ASSERT ends the whole test at the first wrong row, unlike the table test above, which
      // carries on. It also guards the call to error() below.
      ASSERT_FALSE(entry.has_value());
      EXPECT_EQ(entry.error(), row.outcome);
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << static_cast<int>(entry.error());
    EXPECT_EQ(*entry->find("kind"), JsonValue("credential_key_pending"));
    EXPECT_EQ(*entry->find("public_key_sha256"), JsonValue(second_digest));
    for (const char* name : row.expect_members) EXPECT_NE(entry->find(name), nullptr) << name;
    EXPECT_EQ(entry->find("provider_key_name"), nullptr);
    if (std::string_view(row.purpose) == "register") {
      // Copied as it stands: the record has none, the entry says null.
      EXPECT_EQ(*entry->find("enrollment_capability"), JsonValue());
    } else {
      // For rotate and recover the member must be missing altogether; a null, right for register,
      // would be wrong here.
      EXPECT_EQ(entry->find("enrollment_capability"), nullptr);
    }
  }
}

}  // namespace
}  // namespace tessaryn::credentials
