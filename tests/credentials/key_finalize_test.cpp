// Finalization on a device journal of a private machine: a register receipt
// after an accepted proof activates the key and binds the installation; the
// same receipt again is answered from the installation record; every other
// receipt is refused and leaves the journal as it was.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_server.h"
#include "admission/profile_trust.h"
#include "credentials/key_finalize.h"
#include "credentials/key_inventory.h"
#include "credentials/key_proof.h"
#include "device_journal.h"
#include "journal/journal_records.h"
#include "journal_fixture.h"
#include "json_text.h"
#include "key_lifecycle_test_support.h"

namespace tessaryn::credentials {
namespace {

using json::JsonValue;
using testing::AccountServer;
using testing::DeviceJournal;
using F = testing::JournalFixture;
using Stage = DeviceJournal::Stage;

// A device whose key was proved at kT0 with the account server's challenge.
class KeyFinalize : public ::testing::Test {
 protected:
  // The proof runs in the constructor, so each test body starts with a key record that already
  // carries a key id and a proof time. The entry goes through approval, challenge and proof in
  // that order, since each step needs what the one before it made.
  KeyFinalize() {
    const testing::Registration registration = AccountServer::approve(pending_entry());
    challenge = AccountServer::challenge_payload(registration, kT0, kSecret);
    const OperationTime now = read_operation_time(clock).value();
    // Taken before the proof and handed over twice, as it stands and as a clone, so the proof sees
    // no change of floor.
    const JsonValue floor_before = floor();
    // EXPECT and not ASSERT: ASSERT returns from the function, which a constructor does not allow.
    // A failed proof is therefore reported here and the test body still runs on the unproved key.
    EXPECT_TRUE(prove_verified_challenge(device.lifecycle(), clock, now, signed_envelope(challenge),
                                         challenge, floor_before,
                                         json::clone_json_value(floor_before)));
  }

  JsonValue pending_entry() { return device_pending_entry(device); }
  const JsonValue& key_record() { return device_key_record(device); }
  // Looks the record up again at each call, so an assertion after a commit reads the document as
  // it is then.
  const JsonValue& installation() {
    return *journal::lookup_installation_record(device.document(), device.installation()).value();
  }
  // A clone, so that a test can raise the version in it without touching the journal's document.
  JsonValue floor() {
    return json::clone_json_value(*device.record().find("profile_keyset_floor"));
  }
  // Issued a number of seconds after the proof at kT0. The default of 60 gives 00:01:00Z, well
  // inside the five-minute window, and the expiry rows below are reckoned from it.
  JsonValue receipt(std::int64_t seconds_after_proof = 60) {
    return AccountServer::register_receipt_payload(
        challenge, add_seconds_to_datetime(kT0, seconds_after_proof).value());
  }
  // The envelope is built from the same payload that is passed beside it, so an edited payload
  // still agrees with its envelope and is refused for its content. Without floor_after the
  // record's present floor is used, which means no newer keyset.
  Result<JsonValue> finalize(const JsonValue& payload,
                             std::optional<JsonValue> floor_after = std::nullopt) {
    return finalize_verified_receipt(device.lifecycle(), clock, signed_envelope(payload), payload,
                                     floor_after ? std::move(*floor_after) : floor());
  }

  // Must stay declared before device: members are initialized in the order of declaration, and the
  // reference is bound to what this pointer owns.
  std::unique_ptr<DeviceJournal> owned = DeviceJournal::copy_at(Stage::kPendingKey);
  DeviceJournal& device = *owned;
  // Stays at kT0 throughout, even for a receipt issued five minutes later; the window check
  // compares the receipt with the recorded proof time and takes no clock.
  TestClock clock{kT0};
  JsonValue challenge;
};

TEST_F(KeyFinalize, ARegisterReceiptActivatesTheKeyAndBindsTheInstallation) {
  const JsonValue payload = receipt(300);  // exactly five minutes after the proof
  // Kept to count commits: finalization must add exactly one, and repeats none.
  const std::uint64_t sequence = device.journal().sequence();
  const JsonValue answer = finalize(payload).value();

  JsonValue expected = testing::parse(R"({"kind": "credential_key_operation",
      "operation": "finalize", "state": "active"})");
  // The ids are copied from the receipt, and the whole answer is compared, so a missing or
  // additional member fails as well.
  for (const std::string_view name : {"account_device_binding_id", "device_id", "installation_id",
                                      "installation_lineage_id", "key_id"}) {
    F::set(expected, {name}, json::clone_json_value(*payload.find(name)));
  }
  EXPECT_EQ(answer, expected);
  // The key record and the installation record change in one commit, so the journal holds no state
  // with only one of them updated.
  EXPECT_EQ(device.journal().sequence(), sequence + 1);
  EXPECT_EQ(key_record().find("state")->as_string(), "active");
  EXPECT_EQ(key_record().find("pending_key_handle"), nullptr);
  EXPECT_EQ(installation().find("state")->as_string(), "current_bound");
  // The digest covers the signed envelope, not the bare payload. It is what later tells the same
  // receipt from another one for the same key.
  EXPECT_EQ(installation().find("installation_lineage_digest")->as_string(),
            admission::digest_credential_receipt(signed_envelope(payload)).value());
  EXPECT_EQ(*installation().find("key_id"), *payload.find("key_id"));

  // The same receipt again, also with a newer keyset: the same answer, no commit.
  JsonValue newer = floor();
  // A higher version on a repeat must not be written either: the sequence checked below stays
  // where the first call left it.
  F::set(newer, {"keyset_version"}, JsonValue::from_u64(4));
  EXPECT_EQ(finalize(payload).value(), answer);
  EXPECT_EQ(finalize(payload, std::move(newer)).value(), answer);
  EXPECT_EQ(device.journal().sequence(), sequence + 1);

  // Another validly signed register receipt: its digest is not the one kept.
  EXPECT_EQ(outcome(finalize(receipt(61))), kReceiptInvalid);
  EXPECT_EQ(device.journal().sequence(), sequence + 1);
}

TEST_F(KeyFinalize, RefusedReceiptsLeaveTheJournalAsItWas) {
  struct Row {
    const char* what;
    std::function<void(JsonValue&)> edit;
    std::string_view code;
  };
  // Makes an edit that replaces one member. The value sits behind a shared_ptr because
  // std::function needs a copyable callable, and it is cloned at each use so the stored one is not
  // used up.
  auto set = [](std::string_view name, JsonValue value) {
    return [name = std::string(name), value = std::make_shared<JsonValue>(std::move(value))](
               JsonValue& payload) { F::set(payload, {name}, json::clone_json_value(*value)); };
  };
  // Most rows change one member of a receipt that would be accepted. The base is issued at
  // 00:01:00Z and so expires at 00:06:00Z; one second either way is refused. A null delete scope
  // is refused too: the member's presence counts, not its value.
  const std::vector<Row> rows = {
      {"operation rotate", set("operation", JsonValue("rotate")), kReceiptInvalid},
      {"operation recover", set("operation", JsonValue("recover")), kReceiptInvalid},
      {"operation revoke", set("operation", JsonValue("revoke")), kReceiptInvalid},
      {"operation authorize_delete", set("operation", JsonValue("authorize_delete")),
       kReceiptInvalid},
      {"state retiring", set("state", JsonValue("retiring")), kReceiptInvalid},
      {"another algorithm", set("algorithm", JsonValue("rsa")), kReceiptInvalid},
      {"a delete scope", set("delete_scope", JsonValue("key_only")), kReceiptInvalid},
      {"a null delete scope", set("delete_scope", JsonValue()), kReceiptInvalid},
      {"a previous key", set("previous_key_id", JsonValue("key_BBBBBBBBBBBBBBBBBBBBBB")),
       kReceiptInvalid},
      {"a replacement key", set("replacement_key_id", JsonValue("key_BBBBBBBBBBBBBBBBBBBBBB")),
       kReceiptInvalid},
      {"a previous key state", set("previous_key_state", JsonValue("retired")), kReceiptInvalid},
      {"expiry 299 s after issue", set("expires_at", JsonValue("2026-12-15T00:05:59Z")),
       kReceiptInvalid},
      {"expiry 301 s after issue", set("expires_at", JsonValue("2026-12-15T00:06:01Z")),
       kReceiptInvalid},
      {"no expiry", [](JsonValue& p) { F::erase(p, {"expires_at"}); }, kReceiptInvalid},
      {"an unknown key", set("key_id", JsonValue("key_BBBBBBBBBBBBBBBBBBBBBB")), kReceiptInvalid},
      {"no key id", [](JsonValue& p) { F::erase(p, {"key_id"}); }, kReceiptInvalid},
      {"another challenge", set("challenge_id", JsonValue("chl_BBBBBBBBBBBBBBBBBBBBBB")),
       kReceiptInvalid},
      {"another owner approval", set("owner_approval_id", JsonValue("apr_BBBBBBBBBBBBBBBBBBBBBB")),
       kReceiptInvalid},
      {"another pending key handle",
       set("pending_key_handle", JsonValue("pkh_BBBBBBBBBBBBBBBBBBBBBB")), kReceiptInvalid},
      {"another public key", set("public_key_sha256", JsonValue(std::string(43, 'd'))),
       kReceiptInvalid},
      {"another binding", set("account_device_binding_id", JsonValue("adb_B")), kReceiptInvalid},
      {"issued 301 s after the proof",
       [](JsonValue& p) {
         // Both times move together, keeping the lifetime at 300 s, so only the proof window is
         // broken and the code is kReceiptExpired instead of kReceiptInvalid.
         F::set(p, {"issued_at"}, JsonValue("2026-12-15T00:05:01Z"));
         F::set(p, {"expires_at"}, JsonValue("2026-12-15T00:10:01Z"));
       },
       kReceiptExpired},
      {"issued 301 s before the proof",
       [](JsonValue& p) {
         // The same on the other side: 23:54:59 is 301 s before midnight, and the expiry follows
         // 300 s later.
         F::set(p, {"issued_at"}, JsonValue("2026-12-14T23:54:59Z"));
         F::set(p, {"expires_at"}, JsonValue("2026-12-14T23:59:59Z"));
       },
       kReceiptExpired},
  };
  const JsonValue base = receipt();
  const std::string slots =
      DeviceJournal::read_slot("slot-a.json") + DeviceJournal::read_slot("slot-b.json");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh clone for each row, so that edits do not add up.
    JsonValue payload = json::clone_json_value(base);
    row.edit(payload);
    EXPECT_EQ(outcome(finalize(payload)), row.code);
  }
  // Compared once after the whole table; a difference here does not say which row wrote.
  EXPECT_EQ(DeviceJournal::read_slot("slot-a.json") + DeviceJournal::read_slot("slot-b.json"),
            slots);
}

TEST(KeyFinalizeStates, AKeyWithoutProofTakesNoReceipt) {
  std::unique_ptr<DeviceJournal> owned = DeviceJournal::copy_at(Stage::kPendingKey);
  DeviceJournal& device = *owned;
  TestClock clock{kT0};
  // Found by its key-store name, as the record has no key id before the proof.
  const JsonValue* record = journal::lookup_key_record_by_provider_name(
                                device.document(), DeviceJournal::kProviderKeyName)
                                .value();
  testing::Registration registration =
      AccountServer::approve(build_pending_key_entry(device.keys(), *record).value());
  // The proof would have given the record the key id; without it the receipt
  // names no key record.
  const JsonValue payload = AccountServer::register_receipt_payload(
      AccountServer::challenge_payload(registration, kT0, kSecret), kT0);
  const JsonValue floor = json::clone_json_value(*device.record().find("profile_keyset_floor"));
  EXPECT_EQ(finalize_verified_receipt(device.lifecycle(), clock, signed_envelope(payload), payload,
                                      json::clone_json_value(floor))
                .error(),
            kReceiptInvalid);
}

TEST(KeyFinalizeChecks, TheProofWindowIsFiveMinutesEitherWayInclusive) {
  struct Row {
    const char* proved_at;
    const char* issued_at;
    std::string_view code;
  };
  // The difference counts in both directions and below the second: 300 s passes, 300.001 s does
  // not. 01:00:00+01:00 is midnight UTC, so its row is again exactly 300 s. A time that cannot be
  // read gives kReceiptInvalid, not kReceiptExpired.
  const std::vector<Row> rows = {
      {"2026-12-15T00:00:00Z", "2026-12-15T00:05:00Z", "ok"},
      {"2026-12-15T00:00:00Z", "2026-12-14T23:55:00Z", "ok"},
      {"2026-12-15T00:00:00Z", "2026-12-15T00:05:01Z", kReceiptExpired},
      {"2026-12-15T00:00:00Z", "2026-12-14T23:54:59Z", kReceiptExpired},
      {"2026-12-15T00:00:00Z", "2026-12-15T00:05:00.001Z", kReceiptExpired},
      {"2026-12-15T01:00:00+01:00", "2026-12-15T00:05:00Z", "ok"},
      {"soon", "2026-12-15T00:05:00Z", kReceiptInvalid},
      {"2026-12-15T00:00:00Z", "", kReceiptInvalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.proved_at) + " / " + row.issued_at);
    // One member in each document is enough, since the check is called directly, without a journal
    // or a signature.
    JsonValue record = testing::parse("{}");
    JsonValue payload = testing::parse("{}");
    F::set(record, {"proof_generated_at"}, JsonValue(row.proved_at));
    F::set(payload, {"issued_at"}, JsonValue(row.issued_at));
    const auto checked = check_receipt_proof_window(record, payload);
    EXPECT_EQ(checked ? std::string("ok") : checked.error(), row.code);
  }
}

}  // namespace
}  // namespace tessaryn::credentials
