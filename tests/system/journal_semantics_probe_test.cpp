// The journal's semantic and transition gates through journal_probe: slots
// signed with the machine's key that break one invariant, or whose higher
// record makes one forbidden move, on the test's private machine.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "journal/cng_keys.h"
#include "journal/protected_journal.h"
#include "journal/semantics/journal_semantics.h"
#include "journal_fixture.h"
#include "journal_probe_support.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "platform/key_storage.h"
#include "platform/known_folders.h"
#include "temporary_machine.h"

namespace tessaryn::testing {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using F = JournalFixture;

constexpr std::string_view kUnavailable = "failed PROTECTED_STATE_UNAVAILABLE\n";
constexpr std::string_view kConflict = "failed PROTECTED_JOURNAL_CONFLICT\n";

JsonValue& record_of(JsonValue& slot) { return F::record(slot); }
// The path starts inside the signed record, not at the slot that wraps it.
JsonValue& at_record(JsonValue& slot, std::initializer_list<std::string_view> path) {
  return F::at(F::record(slot), path);
}

// Lets the test write slots the probe takes for its own: the probe first makes a real journal,
// then the test opens the same signing key and signs edited fixture documents with it.
// `signed_bytes` makes a slot, `plant_pair` puts up to two of them on disk, and `open_unchanged`
// runs the probe on them.
class JournalSemanticsProbeTest : public ::testing::Test {
 protected:
  JournalSemanticsProbeTest() {
    machine.install_icacls();
    // The first open creates the key and the genesis slot; the tests then
    // plant their own slots beside that key.
    EXPECT_EQ(run_probe("open").out, "opened sequence=1 slot=a\n");
    // Kept for the journal id and the public key hash, which differ for each machine and which
    // `signed_bytes` copies into every planted slot.
    genesis = json::parse_strict_json(read_file(folder() / "slot-a.json")).value();
    // Must come after the probe's first open, which creates the key. Signing with that very key
    // means a planted slot is not turned down for its signature.
    key = journal::make_cng_journal_key_provider(*provider)->open_journal_signing_key().value();
  }

  fs::path folder() const {
    return platform::program_data_folder().value() / "Tessaryn/state/protected-journal";
  }

  // The fixture's document made this journal's: its id and key hash, the
  // sequence, the chain digest of `previous` (when given), and signed.
  std::string signed_bytes(JsonValue slot, std::uint64_t sequence, const std::string* previous) {
    // `slot` is taken by value, so these changes do not reach the caller's document. A caller that
    // needs it again passes a clone.
    json::JsonObject& record = record_of(slot).as_object();
    const json::JsonObject& journal = genesis.find("journal_record")->as_object();
    for (const std::string_view name : {"journal_id", "journal_public_key_sha256"}) {
      record.insert_or_assign(name, json::clone_json_value(*journal.find(name)));
    }
    record.insert_or_assign("sequence", JsonValue::from_u64(sequence));
    // The digest covers the exact bytes of the lower slot. Without one, the digest of a fixed word
    // fills the field, as for a slot whose predecessor is no longer on disk: with two slots, a
    // record at sequence 5 cannot have number 4 beside it once number 6 is written.
    record.insert_or_assign("previous_record_digest",
                            JsonValue(json::sha256_base64url(previous ? *previous : "earlier")));
    // Signing comes after every change to the record, since a later edit would make the signature
    // wrong.
    slot.as_object().insert_or_assign("signature",
                                      JsonValue(journal::sign_journal_record(*key, slot).value()));
    // An empty text means that the slot meets the contract. A refusal by the probe can then be put
    // down to the semantic or transition rules and not to a malformed document.
    EXPECT_EQ(F::contract_failure(slot), "");
    // These same bytes are planted and, for a lower slot, hashed into the next one, so the chain
    // digest matches the file as it lies on disk.
    return json::canonical_json(slot).value();
  }

  void plant(std::string_view name, std::string_view bytes) const {
    write_file(folder() / name, bytes);
    ::chmod((folder() / name).c_str(), 0600);
  }
  // Both files go first, so nothing from an earlier case or from the first open remains, and an
  // empty optional means that slot is missing. Removing a file that does not exist is not an error
  // here.
  void plant_pair(const std::optional<std::string>& a, const std::optional<std::string>& b) const {
    fs::remove(folder() / "slot-a.json");
    fs::remove(folder() / "slot-b.json");
    if (a) plant("slot-a.json", *a);
    if (b) plant("slot-b.json", *b);
  }
  // The probe's answer on the planted slots, which it must leave as they are.
  std::string open_unchanged(const std::optional<std::string>& a,
                             const std::optional<std::string>& b) {
    // Comparing the bytes afterwards shows that opening neither repairs nor overwrites a slot,
    // even when it refuses or passes over it.
    plant_pair(a, b);
    const std::string out = run_probe("open").out;
    if (a) {
      EXPECT_EQ(read_file(folder() / "slot-a.json"), *a);
    }
    if (b) {
      EXPECT_EQ(read_file(folder() / "slot-b.json"), *b);
    }
    return out;
  }

  TemporaryMachine machine;
  JsonValue genesis;
  // Declared before `key` so that the key opened through it is destroyed first. Creating the
  // provider here, ahead of the constructor's body, is fine because the key is opened only after
  // the probe has made it.
  std::unique_ptr<platform::KeyStorageProvider> provider =
      platform::make_file_key_storage_provider();
  std::unique_ptr<journal::JournalSigningKey> key;
};

struct SlotCase {
  const char* what;
  std::function<void(JsonValue& slot)> edit;
};

// Each case breaks one rule in an otherwise valid document and plants it twice: alone, where there
// is nothing to fall back on, and above a valid slot, where the lower one must win. The signature
// and chain are right both times, which leaves the broken rule as the reason.
TEST_F(JournalSemanticsProbeTest, ASignedSlotBreakingAnInvariantCountsAsAbsent) {
  const std::vector<SlotCase> cases = {
      {"two current installations of a device",
       [](JsonValue& slot) {
         F::set(record_of(slot),
                {"installation_records", "device=device-1|installation=ins_OtherInstallation00000"},
                F::fresh_installation_record(F::kDevice, "ins_OtherInstallation00000"));
       }},
      {"a key record under another map key",
       [](JsonValue& slot) {
         // The record moves unchanged, so its own fields still name the old key while the map key
         // names another. It is cloned before the erase because `find` points into the map.
         json::JsonObject& keys = at_record(slot, {"key_records"}).as_object();
         JsonValue key_record = json::clone_json_value(*keys.find(F::kKeyRecordKey));
         keys.erase(F::kKeyRecordKey);
         keys.insert_or_assign(F::kScopeKey + "|key=key_BBBBBBBBBBBBBBBBBBBBBB",
                               std::move(key_record));
       }},
      {"a delivery mode below its installation's secrecy floor",
       [](JsonValue& slot) {
         // Raises only the installation's floor and leaves the delivery record at its baseline
         // mode. The `enforced` edit in the next test raises both and is valid.
         F::set(record_of(slot),
                {"installation_records", F::kCurrentRecordKey, "minimum_delivery_mode"},
                JsonValue("envelope_enforced"));
         for (const std::string_view map :
              {"credential_target_envelope_floors", "managed_online_freshness_completions",
               "credential_target_delivery_anchors"}) {
           F::erase(record_of(slot), {map});
         }
       }},
      {"an authority scope whose freshness window is 61 s",
       [](JsonValue& slot) {
         // Only the expiry moves, to 61 s past midnight; the other fields of the completion keep
         // their baseline values.
         F::set(
             record_of(slot),
             {"managed_online_freshness_completions", F::kScopeKey, "freshness_proof_expires_at"},
             JsonValue("2026-01-01T00:01:01Z"));
       }},
  };
  // Signed once and shared by all cases as the lower slot; its sequence 5 is the one the probe
  // must fall back to.
  const std::string valid = signed_bytes(F::baseline(), 5, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JsonValue broken = F::baseline();
    c.edit(broken);
    // An empty `Result<void>` is success, so this makes sure, in the test's own process, that the
    // edit really broke a rule before the probe is asked.
    EXPECT_NE(journal::validate_journal_semantics(broken), Result<void>());
    const std::string alone = signed_bytes(json::clone_json_value(broken), 5, nullptr);
    EXPECT_EQ(open_unchanged(std::nullopt, alone), kUnavailable);
    // Sequence 6 carries the digest of `valid`, so it would be the one opened if its content were
    // sound. The answer with sequence 5 shows that it is treated as if it were not there, not as a
    // conflict.
    const std::string next = signed_bytes(json::clone_json_value(broken), 6, &valid);
    EXPECT_EQ(open_unchanged(valid, next), "opened sequence=5 slot=a\n");
  }
}

// Both slots of a pair are valid and correctly chained, so the probe can object only to the step
// from one to the other. Unlike a slot that breaks an invariant, a forbidden step does not fall
// back to the lower slot: the open itself fails with a conflict.
TEST_F(JournalSemanticsProbeTest, AHigherSlotMakingAForbiddenMoveIsAConflict) {
  // Moves the baseline to enforced delivery. The installation's floor, the delivery record and the
  // anchor change together, and the prepare fields and the staged bundle go, because the result
  // must still pass as a valid slot. Both receipt digests are the same 43 characters, the length
  // of a base64url SHA-256.
  const auto enforced = [](JsonValue& slot) {
    JsonValue& record = record_of(slot);
    F::set(record, {"installation_records", F::kCurrentRecordKey, "minimum_delivery_mode"},
           JsonValue("envelope_enforced"));
    JsonValue& delivery = F::at(record, {"delivery_records", F::kScopeKey});
    F::set(delivery, {"delivery_mode"}, JsonValue("envelope_enforced"));
    F::erase(delivery, {"prepare_receipt_digest"});
    F::set(delivery, {"enforcement_anchor_receipt_digest"}, JsonValue(std::string(43, 'E')));
    F::erase(record, {"staged_bundles", F::kStagedKey});
    JsonValue& anchor = F::at(record, {"credential_target_delivery_anchors", F::kScopeKey});
    F::set(anchor, {"authority_state"}, JsonValue("enforced"));
    F::erase(anchor, {"prepare_receipt_digest"});
    F::erase(anchor, {"prepare_receipt_expires_at"});
    F::set(anchor, {"enforcement_anchor_receipt_digest"}, JsonValue(std::string(43, 'E')));
    F::set(anchor, {"enforced_at"}, JsonValue("2026-01-01T00:05:00Z"));
  };
  // Returns an edit that writes `value` to the admission floor and its completion anchor alike.
  // The inner lambda copies `value`, since it is called after this one has returned.
  const auto revision = [](std::uint64_t value) {
    return [=](JsonValue& slot) {
      for (const std::string_view map :
           {"rollout_admission_floors", "rollout_admission_completion_anchors"}) {
        F::set(record_of(slot), {map, F::kEnrollmentStageKey, "authority_revision"},
               JsonValue::from_u64(value));
      }
    };
  };
  // Adds a second, retired key with its own id and provider name. Its map key is changed to match
  // the new id, so the slot stays valid, unlike the misplaced record in the test above.
  const auto retired_key_beside = [](JsonValue& slot) {
    json::JsonObject& keys = at_record(slot, {"key_records"}).as_object();
    JsonValue retired = json::clone_json_value(*keys.find(F::kKeyRecordKey));
    retired.as_object().insert_or_assign("state", JsonValue("retired"));
    retired.as_object().insert_or_assign("key_id", JsonValue("key_BBBBBBBBBBBBBBBBBBBBBB"));
    retired.as_object().insert_or_assign(
        "provider_key_name", JsonValue("Tessaryn.Phase9.Credential.QQQQQQQQQQQQQQQQQQQQQQ"));
    keys.insert_or_assign(F::kScopeKey + "|key=key_BBBBBBBBBBBBBBBBBBBBBB", std::move(retired));
  };
  // Points the journal at a new installation and drops the old one's data, without recording that
  // the old one was removed. The maps in the first list stay but become empty; those in the second
  // are taken out altogether.
  const auto another_installation = [](JsonValue& slot) {
    JsonValue& record = record_of(slot);
    F::set(record, {"current_installation_id"}, JsonValue("ins_NewInstallation0000000"));
    for (const std::string_view map :
         {"credential_floors", "manifest_floors", "routing_floors", "bundle_floors",
          "credential_inventory", "manifest_inventory", "routing_inventory", "installation_records",
          "key_records", "delivery_records", "staged_bundles"}) {
      F::set(record, {map}, JsonValue(json::JsonObject{}));
    }
    for (const std::string_view map :
         {"credential_target_envelope_floors", "managed_online_freshness_completions",
          "credential_target_delivery_anchors", "rollout_admission_floors",
          "rollout_admission_completion_anchors"}) {
      F::erase(record, {map});
    }
  };
  // Replaces the whole floor object, so the baseline's keyset fields disappear along with the
  // state `present`.
  const auto floor_absent = [](JsonValue& slot) {
    json::JsonObject absent;
    absent.insert_or_assign("state", JsonValue("absent"));
    F::set(record_of(slot), {"profile_keyset_floor"}, JsonValue(std::move(absent)));
  };
  const auto none = [](JsonValue&) {};
  // `lower` edits the slot at sequence 5 and `higher` the one at 6, both starting from the
  // baseline.
  struct PairCase {
    const char* what;
    std::function<void(JsonValue&)> lower, higher;
    std::string_view answer;
  };
  // The edits are states, not moves: a key is "removed" by having it in the lower slot only. The
  // enforced pair appears in both directions, a conflict one way and accepted the other. The two
  // accepted pairs also prove that the planted chain itself is sound, so the conflicts are not
  // caused by how the slots are built.
  const std::vector<PairCase> cases = {
      {"an enforced anchor back to prepared", enforced, none, kConflict},
      {"an admission floor revision 4 to 3", none, revision(3), kConflict},
      {"a key removed without delete intent", retired_key_beside, none, kConflict},
      {"the pointer moved without a tombstone", none, another_installation, kConflict},
      {"a profile keyset floor from present to absent", none, floor_absent, kConflict},
      {"an admission floor revision 4 to 5", none, revision(5), "opened sequence=6 slot=b\n"},
      {"prepared to enforced", none, enforced, "opened sequence=6 slot=b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JsonValue lower = F::baseline();
    c.lower(lower);
    JsonValue higher = F::baseline();
    c.higher(higher);
    // Each slot is valid on its own; only the step between them differs.
    ASSERT_EQ(journal::validate_journal_semantics(lower), Result<void>());
    ASSERT_EQ(journal::validate_journal_semantics(higher), Result<void>());
    const std::string five = signed_bytes(std::move(lower), 5, nullptr);
    // The lower slot must be finished first, because its signed bytes go into the digest of this
    // one.
    const std::string six = signed_bytes(std::move(higher), 6, &five);
    EXPECT_EQ(open_unchanged(five, six), c.answer);
  }
}

}  // namespace
}  // namespace tessaryn::testing
