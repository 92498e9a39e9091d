// The installation reset readiness and the installation reset on a bound
// device journal of a private machine: receipts signed by the test provider
// under a keyset of the test profile root that the journal's floor holds,
// the key store behind the fake that fails a deletion on request.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admission/profile_trust.h"
#include "admission_responses.h"
#include "credentials/account_scope.h"
#include "credentials/backend.h"
#include "credentials/installation_reset.h"
#include "credentials/key_finalize.h"
#include "credentials/key_inventory.h"
#include "credentials/reset_readiness.h"
#include "crypto/base64.h"
#include "device_journal.h"
#include "journal/journal_records.h"
#include "journal_fixture.h"
#include "json/canonical.h"
#include "json/writer.h"
#include "json_text.h"
#include "key_lifecycle_test_support.h"
#include "platform/clock.h"
#include "profile_provider.h"
#include "reset_receipts.h"

namespace tessaryn::credentials {
namespace {

using json::JsonValue;
using testing::DeviceJournal;
using testing::FakeKeyStorageProvider;
using F = testing::JournalFixture;
using Stage = DeviceJournal::Stage;

// Receipt issue times are given as seconds before or after this instant, and the test clock starts
// at it.
const DateTime kNow = at("2026-12-15T00:00:00Z");
constexpr std::string_view kNotReady = kResetNotReady;
constexpr std::string_view kConflict = "PROTECTED_JOURNAL_CONFLICT";

// A bound device whose profile keyset floor holds the test provider's keyset.
class InstallationReset : public ::testing::Test {
 protected:
  void SetUp() override {
    // The verifier is built from the root in the build, so receipts under the test root verify
    // only when that root is the test one. The skip comes before anything that depends on it.
    if (admission::built_in_profile_root().key_id != testing::kTestProfileRootKeyId) {
      GTEST_SKIP() << "the build does not carry the test profile root";
    }
    // The keyset must exist before the device is planted, because planting writes the keyset and
    // its digest into the floor.
    keyset = provider.sign_keyset(provider.keyset_payload(4, kNow));
    verifier = std::make_unique<admission::ProfileTrustVerifier>(
        admission::build_profile_trust_verifier().value());
    plant();
  }

  // The device's own bound document (its key is in the store) under the
  // provider's keyset floor, then the edit.
  void plant(const std::function<void(JsonValue& record)>& edit = nullptr) {
    // Taken once, on the first call, from the device's untouched document. Later calls start from
    // this copy again, so the edits of two calls never add up: calling without an edit undoes the
    // previous one.
    if (bound.is_null()) bound = json::clone_json_value(device().document());
    JsonValue slot = json::clone_json_value(bound);
    JsonValue& record = F::record(slot);
    // The version matches the one given to the keyset payload in the setup, and the digest below
    // is taken over the canonical form of that same keyset. The floor is therefore consistent in
    // itself.
    JsonValue floor = testing::parse(R"({"state": "present", "keyset_version": 4})");
    F::set(floor, {"profile_keyset_digest"},
           JsonValue(json::sha256_base64url(json::canonical_json(keyset).value())));
    F::set(floor, {"profile_keyset"}, json::clone_json_value(keyset));
    F::set(record, {"profile_keyset_floor"}, std::move(floor));
    // Runs after the floor is written, so an edit can also replace the floor, as the tests with an
    // absent one do.
    if (edit) edit(record);
    device().plant(slot);
  }

  const JsonValue& record() { return device().record(); }
  // Takes the first key record without looking at its name. It needs a record that has one: on an
  // empty map there is nothing to point at.
  JsonValue& key_of(JsonValue& record) {
    return F::at(record, {"key_records"}).as_object().begin()->value;
  }
  const JsonValue& installation() {
    return *journal::lookup_installation_record(device().document(), device().installation())
                .value();
  }
  std::uint64_t sequence() { return device().journal().sequence(); }

  // What the provider knows of the device's installation.
  testing::ResetInstallation known() {
    // Reads the journal as it is at the time of the call, so a receipt built from it fits the
    // planted state. Once a reset has removed the key record this no longer works, and a test that
    // needs the old values must take them beforehand.
    return testing::reset_installation_of_records(device_key_record(device()), installation());
  }
  // By default the receipt was issued ten seconds ago, which is within its validity. Tests shift
  // the issue time to reach the limits.
  JsonValue payload(int schema_version = 1, std::int64_t issued_seconds = -10) {
    return testing::reset_receipt_payload(known(), testing::shifted(kNow, issued_seconds),
                                          schema_version);
  }
  JsonValue sign(const JsonValue& payload) { return provider.sign_object(payload, 0); }
  Result<JsonValue> reset(const JsonValue& receipt) {
    return perform_installation_reset(device().lifecycle(), *verifier, receipt, random, clock);
  }

  // One test exchanges this object between rows. For that reason the device is reached through a
  // function that looks it up at each call, not through a reference bound once.
  std::unique_ptr<DeviceJournal> owned = DeviceJournal::copy_at(Stage::kBound);
  DeviceJournal& device() { return *owned; }
  testing::TestProfileProvider provider;
  std::unique_ptr<admission::ProfileTrustVerifier> verifier;
  JsonValue keyset;
  // The device's bound document, as every copy of it starts.
  JsonValue bound;
  TestClock clock{kNow};
  TestRandom random;
};

// Works on copies of the record alone: nothing is planted and nothing is signed. The rows fall
// into three groups: ready, not ready because of what the record holds, and a conflict when the
// record lacks the parts that the check has to read.
TEST_F(InstallationReset, ReadinessRules) {
  struct Row {
    const char* what;
    std::function<void(JsonValue& record)> edit;
    std::string_view code;
  };
  // Replaces the named map by one with a single entry. The name is copied into the closure, which
  // therefore does not depend on the text passed in.
  auto entry = [](std::string_view map) {
    return [map = std::string(map)](JsonValue& record) {
      F::set(record, {map}, testing::parse(R"({"k": {"device_id": "device-1"}})"));
    };
  };
  // Finds the installation by the id inside each entry, not by the map's key, and returns a
  // reference into the record so that the caller's edit takes effect there.
  auto current = [](JsonValue& record) -> JsonValue& {
    const std::string id(record.find("current_installation_id")->as_string());
    for (json::JsonMember& entry : F::at(record, {"installation_records"}).as_object()) {
      if (entry.value.find("installation_id")->as_string() == id) return entry.value;
    }
    throw std::logic_error("no current installation");
  };
  // The shape of a map matters as much as its content. Delivery records may be absent or empty,
  // but a null in their place is not ready. An empty key map is not ready either, while a map of
  // keys that is not there at all is a conflict.
  const std::vector<Row> rows = {
      {"bound, admission maps present", nullptr, "ok"},
      {"recovery_required key",
       [&](JsonValue& r) { F::set(key_of(r), {"state"}, JsonValue("recovery_required")); }, "ok"},
      {"no key record",
       [](JsonValue& r) { F::set(r, {"key_records"}, JsonValue(json::JsonObject{})); }, kNotReady},
      {"a second key record",
       [&](JsonValue& r) {
         // The second record is an exact copy of the active key, so it is the number of keys that
         // makes the device not ready and not the state of either.
         F::set(r, {"key_records", "second"}, json::clone_json_value(key_of(r)));
       },
       kNotReady},
      {"key pending_proof",
       [&](JsonValue& r) { F::set(key_of(r), {"state"}, JsonValue("pending_proof")); }, kNotReady},
      {"key delete_pending",
       [&](JsonValue& r) { F::set(key_of(r), {"state"}, JsonValue("delete_pending")); }, kNotReady},
      {"current_unbound",
       [&](JsonValue& r) { F::set(current(r), {"state"}, JsonValue("current_unbound")); },
       kNotReady},
      {"envelope_enforced",
       [&](JsonValue& r) {
         F::set(current(r), {"minimum_delivery_mode"}, JsonValue("envelope_enforced"));
       },
       kNotReady},
      {"delivery_records absent", [](JsonValue& r) { r.as_object().erase("delivery_records"); },
       "ok"},
      {"delivery_records empty",
       [](JsonValue& r) { F::set(r, {"delivery_records"}, JsonValue(json::JsonObject{})); }, "ok"},
      {"delivery_records one entry", entry("delivery_records"), kNotReady},
      {"delivery_records no object",
       [](JsonValue& r) { F::set(r, {"delivery_records"}, JsonValue()); }, kNotReady},
      {"credential_floors one entry", entry("credential_floors"), kNotReady},
      {"routing_inventory one entry", entry("routing_inventory"), kNotReady},
      {"credential_target_delivery_anchors one entry", entry("credential_target_delivery_anchors"),
       kNotReady},
      {"rollout_admission maps with entries ignored",
       [](JsonValue& r) {
         // These entries have no meaningful content and still do not matter: the check leaves the
         // admission maps out of account.
         F::set(r, {"rollout_admission_floors", "another"}, testing::parse(R"({"x": 1})"));
         F::set(r, {"rollout_admission_completion_anchors", "another"},
                testing::parse(R"({"x": 1})"));
       },
       "ok"},
      {"floor absent does not matter here",
       [](JsonValue& r) {
         // The rules alone do not ask for a keyset. The readiness report does, as the test after
         // this one shows.
         F::set(r, {"profile_keyset_floor"}, testing::parse(R"({"state": "absent"})"));
       },
       "ok"},
      {"key_records missing", [](JsonValue& r) { r.as_object().erase("key_records"); }, kConflict},
      {"installation_records no object",
       [](JsonValue& r) { F::set(r, {"installation_records"}, JsonValue(json::JsonArray{})); },
       kConflict},
      {"no current installation record",
       [](JsonValue& r) {
         // The id names no entry of the installation records, so there is no installation whose
         // state could be judged.
         F::set(r, {"current_installation_id"}, JsonValue("ins_Elsewhere00000000000000"));
       },
       kConflict},
  };
  for (const Row& row : rows) {
    // Each row edits its own copy, so no edit reaches the next row or the device.
    JsonValue record = json::clone_json_value(device().record());
    if (row.edit) row.edit(record);
    EXPECT_EQ(outcome(check_installation_reset_readiness(record)), row.code) << row.what;
  }
}

// The expected answer is put together from the journal field by field and compared as a whole, so
// an additional field in the report would fail the test too.
TEST_F(InstallationReset, ReadinessReport) {
  const std::uint64_t before = sequence();
  const JsonValue answer = report_installation_reset_readiness(device().lifecycle()).value();
  const JsonValue& key = device_key_record(device());
  JsonValue expected = testing::parse(R"({"kind": "credential_installation_reset_readiness",
      "key_state": "active"})");
  for (const std::string_view name : {"account_device_binding_id", "device_id", "installation_id",
                                      "installation_lineage_id", "key_id", "public_key_sha256"}) {
    // Identity fields come from the key record, not from constants, because they must be those of
    // the key that a reset would delete.
    F::set(expected, {name}, json::clone_json_value(*key.find(name)));
  }
  F::set(expected, {"journal_sequence"}, JsonValue::from_u64(before));
  F::set(expected, {"profile_keyset_digest"},
         json::clone_json_value(
             *record().find("profile_keyset_floor")->find("profile_keyset_digest")));
  // Taken over the canonical form of the whole record, so a change anywhere in the record gives
  // another digest.
  F::set(expected, {"source_digest"},
         JsonValue(json::sha256_base64url(json::canonical_json(record()).value())));
  EXPECT_EQ(answer, expected);
  const std::string text = json::to_compact_json(answer);
  // The order of members is checked on the written text. The three names follow each other
  // alphabetically: key_state, kind, profile_keyset_digest.
  EXPECT_LT(text.find("\"key_state\""), text.find("\"kind\""));
  EXPECT_LT(text.find("\"kind\""), text.find("\"profile_keyset_digest\""));
  // Read only, and the same answer while nothing commits.
  EXPECT_EQ(
      json::to_compact_json(report_installation_reset_readiness(device().lifecycle()).value()),
      text);
  EXPECT_EQ(sequence(), before);

  // A recovery_required key is ready and says so; a floor without a keyset is not.
  plant([&](JsonValue& r) { F::set(key_of(r), {"state"}, JsonValue("recovery_required")); });
  const auto recovery = report_installation_reset_readiness(device().lifecycle());
  ASSERT_TRUE(recovery) << recovery.error();
  EXPECT_EQ(recovery->find("key_state")->as_string(), "recovery_required");
  // Only the key's state was changed, and the source digest has moved with it. A report made
  // earlier can thus be told from one made after the change.
  EXPECT_NE(*recovery->find("source_digest"), *answer.find("source_digest"));
  // Planting starts from the original document again, so the key is active here and the absent
  // floor is the only reason for the refusal.
  plant([](JsonValue& r) {
    F::set(r, {"profile_keyset_floor"}, testing::parse(R"({"state": "absent"})"));
  });
  EXPECT_EQ(outcome(report_installation_reset_readiness(device().lifecycle())), kNotReady);
}

// Follows one receipt through the whole reset: the answer, the two commits, the deleted key, the
// new installation and the retired one. It then presents the receipt again, and after that a
// different receipt.
TEST_F(InstallationReset, AReceiptResetsOnceAndIsAnsweredFromTheJournal) {
  // Taken before the reset, since the key record it reads is gone afterwards. The lineage check
  // and the late receipt below both need these values.
  const testing::ResetInstallation previous = known();
  const JsonValue receipt_payload = payload();
  const JsonValue receipt = sign(receipt_payload);
  const std::string digest = admission::digest_credential_receipt(receipt).value();
  const std::uint64_t before = sequence();
  const std::size_t files = key_files();

  const auto reset_answer = reset(receipt);
  ASSERT_TRUE(reset_answer) << reset_answer.error();
  const JsonValue& answer = *reset_answer;
  // The new id is random, so it is read from the answer. Its form is checked on its own, and the
  // journal must then name the same id.
  const std::string replacement(answer.find("replacement_installation_id")->as_string());
  JsonValue expected = testing::parse(R"({"kind": "credential_key_operation",
      "operation": "reset_installation", "state": "deleted"})");
  for (const std::string_view name : {"account_device_binding_id", "device_id", "installation_id",
                                      "installation_lineage_id", "key_id"}) {
    F::set(expected, {name}, json::clone_json_value(*receipt_payload.find(name)));
  }
  F::set(expected, {"replacement_installation_id"}, JsonValue(replacement));
  EXPECT_EQ(answer, expected);
  // Four characters of prefix and 22 of base64url, the length of sixteen bytes without padding,
  // make 26.
  EXPECT_TRUE(replacement.starts_with("ins_") && replacement.size() == 26) << replacement;
  // The search starts behind the prefix. The prefix inside the allowed set looks accidental but
  // supplies the underscore, which belongs to the base64url alphabet and is not listed elsewhere
  // in the set.
  EXPECT_EQ(replacement.find_first_not_of(
                "ins_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-", 4),
            std::string::npos);
  EXPECT_NE(replacement, previous.installation_id);
  // One commit marks the key for deletion before the key store is touched, and one installs the
  // replacement after the key is gone. The test of an interrupted deletion stops between them.
  EXPECT_EQ(sequence(), before + 2);
  EXPECT_EQ(key_files(), files - 1);
  EXPECT_TRUE(record().find("key_records")->as_object().empty());
  EXPECT_EQ(device().installation(), replacement);

  // The replacement continues the lineage with the digest the provider computes.
  const JsonValue& successor = installation();
  EXPECT_EQ(successor.find("state")->as_string(), "current_unbound");
  EXPECT_EQ(successor.find("origin")->as_string(), "reset");
  // The bound installation has epoch 1, and a reset raises it by one.
  EXPECT_EQ(*successor.find("installation_epoch"), JsonValue::from_u64(2));
  EXPECT_EQ(successor.find("installation_lineage_id")->as_string(),
            previous.installation_lineage_id);
  EXPECT_EQ(successor.find("lineage_reset_receipt_digest")->as_string(), digest);
  // The expected digest is computed by the test's provider side from the old installation, the new
  // id and the receipt. Both sides must arrive at the same value, or the provider would not
  // recognize the lineage.
  EXPECT_EQ(successor.find("installation_lineage_digest")->as_string(),
            testing::reset_lineage_digest(previous, replacement, receipt_payload, digest));
  // The old installation is not erased. Its record stays, retired, and carries the receipt's
  // digest and the id of its replacement, which link the two installations.
  const JsonValue& retired =
      *journal::lookup_installation_record(device().document(), previous.installation_id).value();
  EXPECT_EQ(retired.find("state")->as_string(), "retired");
  EXPECT_EQ(retired.find("retirement_receipt_digest")->as_string(), digest);
  EXPECT_EQ(retired.find("replacement_installation_id")->as_string(), replacement);

  // With no key left the inventory consists of the new installation's id and the absent state. The
  // comparison is with the whole value, so no trace of the old key may show.
  const JsonValue status =
      read_credential_key_inventory(device().document(), device().keys()).value();
  EXPECT_EQ(status, testing::parse(fmt::format(
                        R"({{"kind": "credential_key_inventory", "installation_id": "{}",
                        "inventory_state": "absent"}})",
                        replacement)));

  // The same receipt: the same answer, nothing committed, even once its
  // keyset and expiry have passed.
  clock.advance(40 * 86400);
  EXPECT_EQ(reset(receipt).value(), answer);
  EXPECT_EQ(sequence(), before + 2);
  // Another receipt for the installation that is gone: no key to reset.
  clock.set(kNow);
  EXPECT_EQ(
      outcome(reset(sign(testing::reset_receipt_payload(previous, testing::shifted(kNow, -5))))),
      kNotReady);
  EXPECT_EQ(sequence(), before + 2);
}

// Each row may change the journal, the receipt, or the time of issue. Receipts are signed after
// the edit, so their signatures are good and the refusal comes from what they say.
TEST_F(InstallationReset, RefusedReceiptsChangeNothing) {
  struct Row {
    const char* what;
    std::function<void(JsonValue& record)> plant;
    std::function<void(JsonValue& payload)> edit;
    std::string_view code;
    int schema_version = 1;
    // Seconds from the fixed time. Schema 1 receipts last 300 seconds, with the end excluded:
    // issued at -300 one expires now and is refused, at -301 it is one second late, and at 0 it is
    // accepted. A schema 2 receipt issued 3000 seconds ago still passes, as it has no expiry. One
    // second ahead is refused under both schemas.
    std::int64_t issued = -10;
  };
  // Builds an edit that sets one field of the payload. The value sits behind a shared pointer
  // because std::function needs a closure that can be copied, and it is cloned at each use so that
  // the closure keeps its own.
  auto set = [](std::string_view name, JsonValue value) {
    return [name = std::string(name), value = std::make_shared<JsonValue>(std::move(value))](
               JsonValue& payload) { F::set(payload, {name}, json::clone_json_value(*value)); };
  };
  // The rows on epochs rest on the device being at epoch 1: a fitting receipt names 1 as the
  // previous epoch and 2 as the replacement. Apart from the time rows, each row gets one thing
  // wrong in a receipt that would otherwise fit.
  const std::vector<Row> rows = {
      {"replacement epoch equal to the current one", nullptr,
       set("replacement_installation_epoch", JsonValue::from_u64(1)), kReceiptInvalid},
      {"previous epoch another one", nullptr,
       set("previous_installation_epoch", JsonValue::from_u64(2)), kReceiptInvalid},
      {"previous_key_state active for a recovery_required key",
       [&](JsonValue& r) { F::set(key_of(r), {"state"}, JsonValue("recovery_required")); },
       set("previous_key_state", JsonValue("active")), kReceiptInvalid},
      {"delivery_mode envelope_enforced", nullptr,
       set("delivery_mode", JsonValue("envelope_enforced")), kReceiptInvalid},
      {"delete scope key_only", nullptr, set("delete_scope", JsonValue("key_only")),
       kReceiptInvalid},
      {"operation revoke", nullptr, set("operation", JsonValue("revoke")), kReceiptInvalid},
      {"state active", nullptr, set("state", JsonValue("active")), kReceiptInvalid},
      {"another lineage digest", nullptr,
       set("previous_installation_lineage_digest", JsonValue(std::string(43, 'L'))),
       kReceiptInvalid},
      {"another public key", nullptr, set("public_key_sha256", JsonValue(std::string(43, 'P'))),
       kReceiptInvalid},
      {"another binding", nullptr,
       set("account_device_binding_id", JsonValue("adb_Another000000000000000")), kReceiptInvalid},
      {"no keyset in the floor",
       [](JsonValue& r) {
         // Without a keyset in the floor there is nothing to verify the signature against, so a
         // receipt that is otherwise in order is refused as invalid.
         F::set(r, {"profile_keyset_floor"}, testing::parse(R"({"state": "absent"})"));
       },
       nullptr, kReceiptInvalid},
      {"issued one second ahead", nullptr, nullptr, kReceiptExpired, 1, 1},
      {"schema 2 issued one second ahead", nullptr, nullptr, kReceiptExpired, 2, 1},
      {"expired one second ago", nullptr, nullptr, kReceiptExpired, 1, -301},
      {"expiring now", nullptr, nullptr, kReceiptExpired, 1, -300},
      {"schema 2 without expiry, issued 50 minutes ago", nullptr, nullptr, "ok", 2, -3000},
      {"schema 1 issued now", nullptr, nullptr, "ok", 1, 0},
  };
  // A forged signature is the verifier's refusal.
  JsonValue forged = sign(payload());
  std::string signature(forged.find("signature")->as_string());
  // The first character holds six whole bits of the signature, so exchanging it always gives
  // different bytes.
  signature[0] = signature[0] == 'A' ? 'B' : 'A';
  F::set(forged, {"signature"}, JsonValue(signature));
  EXPECT_EQ(outcome(reset(forged)), kReceiptInvalid);

  // A refusal leaves the device as it was: the next row plants on it what
  // it needs; after a reset, a new copy of the bound device.
  bool planted = false;
  // Kept apart from the planted flag because a reset cannot be undone by planting: the document
  // could be put back, but the key is gone from the store.
  bool reset_done = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The old device has to be let go in a statement of its own. A plain assignment would make the
    // new copy while the old one still existed.
    if (reset_done) {
      owned.reset();  // one machine root at a time
      owned = DeviceJournal::copy_at(Stage::kBound);
    }
    // Planting is needed in three cases: a new copy does not yet hold the provider's keyset, the
    // row before left its edit behind, or this row brings an edit. In the first two the row's own
    // edit may be null, which gives the plain bound device.
    if (reset_done || planted || row.plant) plant(row.plant);
    planted = row.plant != nullptr;
    // Goes by the expected code. A row that expects success uses up the device, so the row after
    // it gets a new one.
    reset_done = row.code == "ok";
    // Built after planting, because the payload describes the device as it now stands. For the
    // recovery_required key the edit then puts the wrong state into a receipt that would have
    // fitted.
    JsonValue receipt_payload = payload(row.schema_version, row.issued);
    if (row.edit) row.edit(receipt_payload);
    // Read after planting, so the comparison below covers the reset alone.
    const std::uint64_t before = sequence();
    const std::size_t files = key_files();
    EXPECT_EQ(outcome(reset(sign(receipt_payload))), row.code);
    if (row.code != "ok") {
      EXPECT_EQ(sequence(), before);
      EXPECT_EQ(key_files(), files);
    }
  }
}

// The reset is stopped between its two commits by a key store that refuses the deletion. The
// journal then shows a key marked for deletion, and only the receipt that began the work may
// complete it.
TEST_F(InstallationReset, AnInterruptedDeletionIsFinishedByItsReceiptOnly) {
  const JsonValue receipt = sign(payload());
  const std::uint64_t before = sequence();
  const std::size_t files = key_files();
  device().fake_provider().fail(FakeKeyStorageProvider::Call::kDeleteKey,
                                platform::KeyStatus::kFail);
  EXPECT_EQ(outcome(reset(receipt)), "PROTECTED_STATE_UNAVAILABLE");
  // The mark is committed although the deletion failed. Without it a later attempt could not tell
  // which receipt had begun the deletion.
  EXPECT_EQ(sequence(), before + 1);
  EXPECT_EQ(device_key_record(device()).find("state")->as_string(), "delete_pending");
  EXPECT_EQ(key_files(), files);
  // The store works again from here on, so the refusal that follows is caused by the receipt and
  // not by the store.
  device().fake_provider().stop_failing(FakeKeyStorageProvider::Call::kDeleteKey);

  // Another receipt for the same installation does not take the deletion over.
  EXPECT_EQ(outcome(reset(sign(payload(2)))), kReceiptInvalid);
  EXPECT_EQ(sequence(), before + 1);

  const auto finished = reset(receipt);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->find("replacement_installation_id")->as_string(), device().installation());
  // One more commit finishes the work. The total of two is the same as for a reset that was never
  // interrupted.
  EXPECT_EQ(sequence(), before + 2);
  EXPECT_EQ(key_files(), files - 1);
  // Once finished, the receipt is answered like that of any completed reset.
  EXPECT_EQ(reset(receipt).value(), *finished);
}

TEST_F(InstallationReset, ATakenReplacementIdIsAConflict) {
  // Random bytes that spell the current installation's id: no second draw.
  class Replay final : public journal::RandomSource {
   public:
    explicit Replay(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    journal::JournalResult<void> fill_random(std::span<std::uint8_t> buffer) override {
      // Gives the same bytes at each call, so a second draw would not help. The buffer must be at
      // least as long as the stored bytes, which here are the sixteen of an installation id.
      std::copy(bytes_.begin(), bytes_.end(), buffer.begin());
      return {};
    }

   private:
    std::vector<std::uint8_t> bytes_;
  };
  const std::string current = device().installation();
  // Drops the four characters of the prefix and decodes the other 22 into the sixteen bytes they
  // were made from. Encoded again they give the current installation's id.
  const auto decoded = crypto::decode_base64url(std::string_view(current).substr(4)).value();
  const std::vector<std::uint8_t> bytes(decoded.begin(), decoded.end());
  Replay replay(bytes);
  const std::uint64_t before = sequence();
  const auto answer =
      perform_installation_reset(device().lifecycle(), *verifier, sign(payload()), replay, clock);
  EXPECT_EQ(outcome(answer), kConflict);
  // The collision is noticed before the first commit, so the key is not even marked for deletion.
  EXPECT_EQ(sequence(), before);
}

// The backend's operations: readiness behind the account check, and the
// pending admission maps emptied only by a reset that replaced the
// installation.
TEST_F(InstallationReset, BackendOperations) {
  // Both receipts are signed at the start, while the device still has the key record that their
  // payloads are built from.
  const JsonValue receipt = sign(payload());
  const JsonValue future = sign(payload(1, 1));
  // The backend runs on this clock and not on the fixture's. It is declared before the backend,
  // which holds a pointer to it, and so outlives it.
  platform::FakeClock wall{std::chrono::system_clock::from_time_t(kNow.unix_seconds())};
  BackendServices services;
  services.clock = &wall;
  services.random = &random;
  services.package_identity = std::make_unique<testing::FakePackageIdentity>();
  auto backend =
      open_protected_state_backend(device().key_lifecycle(), std::move(services)).value();
  auto& admission = backend->rollout_admission();
  // The values are empty because only the number of entries is looked at. Assigning by name lets
  // the maps be filled again after the reset has emptied them.
  const auto fill_maps = [&] {
    admission.pending_challenges.insert_or_assign("chl_Waiting000000000000000", JsonValue());
    admission.pending_enrollment_handoffs.insert_or_assign("reh_Waiting000000000000000",
                                                           admission::PendingEnrollmentHandoff{});
  };
  fill_maps();

  const auto ready = backend->read_installation_reset_readiness(DeviceJournal::kAccountHash);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->find("kind")->as_string(), "credential_installation_reset_readiness");
  // The empty text of a request without a hash: this device belongs to an account.
  EXPECT_EQ(outcome(backend->read_installation_reset_readiness("")), kAccountBindingMismatch);
  // Has the length of a base64url SHA-256 digest, 43 characters, so a check of the length alone
  // would not turn it away.
  EXPECT_EQ(outcome(backend->read_installation_reset_readiness(std::string(43, 'x'))),
            kAccountBindingMismatch);

  // Issued one second ahead, the receipt is refused. The admissions that were waiting belong to an
  // installation that is still there, so both maps keep their entry.
  EXPECT_EQ(outcome(backend->reset_credential_installation(future)), kReceiptExpired);
  EXPECT_EQ(admission.pending_challenges.size(), 1u);
  EXPECT_EQ(admission.pending_enrollment_handoffs.size(), 1u);

  const auto answer = backend->reset_credential_installation(receipt);
  ASSERT_TRUE(answer) << answer.error();
  // Whatever was waiting had been meant for the installation that is now retired.
  EXPECT_TRUE(admission.pending_challenges.empty());
  EXPECT_TRUE(admission.pending_enrollment_handoffs.empty());
  // Answered again, the installation stays: what waits now is kept.
  fill_maps();
  // The repeat returns the stored answer and replaces nothing. Emptying the maps here would throw
  // away admissions of the new installation.
  EXPECT_EQ(backend->reset_credential_installation(receipt).value(), *answer);
  EXPECT_EQ(admission.pending_challenges.size(), 1u);
  EXPECT_EQ(admission.pending_enrollment_handoffs.size(), 1u);
  const JsonValue status = backend->read_credential_key_status().value();
  EXPECT_EQ(status.find("inventory_state")->as_string(), "absent");
  // Key status already speaks for the replacement, without the backend having been opened again.
  EXPECT_EQ(*status.find("installation_id"), *answer->find("replacement_installation_id"));
}

}  // namespace
}  // namespace tessaryn::credentials
