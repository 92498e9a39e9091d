// The receipt rules of the prepare and commit step, the rollback builder's
// first check, and the authority status with its scope check, over a bound
// device's journal on a private machine root.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "credentials/managed_target/authority_status.h"
#include "credentials/managed_target/delivery_transition.h"
#include "credentials/managed_target/rollback_transition.h"
#include "delivery/target_authority.h"
#include "forwarding_slot_store.h"
#include "journal/cng_keys.h"
#include "journal/slot_files.h"
#include "journal_fixture.h"
#include "json/reader.h"
#include "managed_target_scenario.h"
#include "platform/key_storage.h"
#include "platform/protected_folders.h"

namespace tessaryn::credentials {
namespace {

using ipc::DeliveryOperation;
using json::JsonValue;
using testing::instant;
using testing::ResponseTimes;
using F = testing::JournalFixture;
using Kind = DeliveryTransitionKind;

// Takes the document as an argument, so that receipt rules can be tested on a bare bound slot as
// well as on a device's journal. The scope key is fixed to that of the fixture data.
Result<ManagedDeliveryTransition> build_on(const JsonValue& document, Kind kind,
                                           const delivery::VerifiedTargetResponse& response,
                                           const delivery::VerifiedDeliveryReceipt& receipt,
                                           std::int64_t completed) {
  return build_managed_delivery_transition(document, F::kScopeKey, kind, response, receipt,
                                           instant(completed));
}

// Folds the result into one string, "accepted" or the error code, so that good and bad cases can
// stand in the same table or in matching lines.
std::string build_error_on(const JsonValue& document, Kind kind,
                           const delivery::VerifiedTargetResponse& response,
                           const delivery::VerifiedDeliveryReceipt& receipt,
                           std::int64_t completed) {
  auto built = build_on(document, kind, response, receipt, completed);
  return built ? "accepted" : built.error();
}

// With another device id the binding and the installation still match, so a refusal can only be
// due to the device.
ipc::ManagedTargetScope scope(std::string_view device_id = F::kDevice) {
  return {std::string(F::kBinding), std::string(device_id), std::string(F::kInstallation)};
}

// Holds one device per test. Its build helpers read the current document at each call, so the same
// arguments can be refused before prepare() and accepted after it.
class ManagedTargetSteps : public ::testing::Test {
 protected:
  Result<ManagedDeliveryTransition> build(Kind kind,
                                          const delivery::VerifiedTargetResponse& response,
                                          const delivery::VerifiedDeliveryReceipt& receipt,
                                          std::int64_t completed) {
    return build_on(device.document(), kind, response, receipt, completed);
  }
  std::string build_error(Kind kind, const delivery::VerifiedTargetResponse& response,
                          const delivery::VerifiedDeliveryReceipt& receipt,
                          std::int64_t completed) {
    return build_error_on(device.document(), kind, response, receipt, completed);
  }
  // Bundle 5 prepared: receipt prepared at 30, expiring at 930.
  void prepare() {
    const auto response = testing::target_response(
        5, ResponseTimes{.proof_issued = 60, .completed = 90, .server_time = 90},
        "envelope_prepared");
    auto built = build(Kind::kPrepare, response, testing::prepare_receipt(response, 30), 90);
    ASSERT_TRUE(built) << built.error();
    // Commits for real, so the anchor and the container exist afterwards. The digest is read just
    // before the call and thus names the state the transition was built on.
    auto committed = delivery::check_managed_target_authority(
        device.journal(), device.store(), DeliveryOperation::prepared, device.digest(),
        built->transition, built->target_envelope, device.clock());
    ASSERT_TRUE(committed) << committed.error();
  }
  testing::ManagedTargetDevice device;
};

// Needs no device, as the builder works on the document alone. Nothing is committed, so the rows
// do not influence each other.
TEST(PrepareReceipt, LivesExactlyFifteenMinutes) {
  const JsonValue bound = testing::bound_device_slot();
  // These two lambdas take the place of the fixture's helpers of the same names and bind each call
  // to the one document above.
  const auto build_error = [&](auto&&... arguments) { return build_error_on(bound, arguments...); };
  const auto build = [&](auto&&... arguments) { return build_on(bound, arguments...); };
  const auto response = testing::target_response(
      5, ResponseTimes{.proof_issued = 60, .completed = 90, .server_time = 90},
      "envelope_prepared");
  // All times are in seconds. The receipt runs from prepared to prepared + lifetime, and completed
  // is the moment at which the prepare is accepted.
  struct Row {
    std::int64_t prepared, lifetime, completed;
    std::string_view expected;
  };
  // The lifetime must be exactly 900: 899 and 901 both fail. The completion may equal the start,
  // as in 90 against 90, but not the end, as in 0 + 900 against 900. A receipt prepared at 91 lies
  // one second after the completion at 90.
  const Row rows[] = {
      {30, 899, 90, "MANAGED_DELIVERY_PREPARE_EXPIRED"},
      {30, 900, 90, "accepted"},
      {30, 901, 90, "MANAGED_DELIVERY_PREPARE_EXPIRED"},
      {90, 900, 90, "accepted"},
      {0, 900, 900, "MANAGED_DELIVERY_PREPARE_EXPIRED"},
      {91, 900, 90, "MANAGED_DELIVERY_PREPARE_EXPIRED"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(
        build_error(Kind::kPrepare, response,
                    testing::prepare_receipt(response, row.prepared, row.lifetime), row.completed),
        row.expected)
        << row.prepared << "+" << row.lifetime << " at " << row.completed;
  }
  // The receipt names the payload digest, not the digest of the whole bundle.
  auto receipt = testing::prepare_receipt(response, 30);
  // Only this member is replaced in a receipt that is accepted in the table above, so the refusal
  // is due to the digest.
  receipt.payload.as_object().insert_or_assign("prepared_bundle_digest",
                                               JsonValue(response.bundle_floor.bundle_digest));
  EXPECT_EQ(build_error(Kind::kPrepare, response, receipt, 90),
            "MANAGED_DELIVERY_TRANSITION_INVALID");
  auto built = build(Kind::kPrepare, response, testing::prepare_receipt(response, 30), 90);
  ASSERT_TRUE(built);
  // The transition id is part of the key, so the staged bundle belongs to one transition and not
  // just to the scope.
  EXPECT_EQ(built->transition.staged_bundle_key,
            F::kScopeKey + "|transition=" + std::string(F::kTransition));
}

// Covers the time window of the first enforce and which bundles its receipt may commit. No enforce
// is committed here, so each call meets the same prepared state.
TEST_F(ManagedTargetSteps, TheFirstEnforceFallsInTheLastFifteenMinutes) {
  // Has to run before prepare(). The commit time of 600 would fit the later window, so the missing
  // anchor is what refuses it.
  EXPECT_EQ(
      build_error(Kind::kEnforce,
                  testing::target_response(
                      5, ResponseTimes{.proof_issued = 640, .completed = 660, .server_time = 930},
                      "envelope_enforced", true),
                  testing::commit_receipt(5, 5, 600), 660),
      "MANAGED_DELIVERY_TRANSITION_INVALID");  // no anchor yet
  prepare();
  // The receipt commits bundle `committed`; bundle `delivered` comes with it.
  const auto enforce = [&](std::uint64_t committed, std::uint64_t delivered, std::int64_t at,
                           std::int64_t server_time = 930) {
    // The server time defaults to 930, no earlier than any commit time tried here, so the window
    // checks are not disturbed by it. Only bundle 5 reuses the stored envelope.
    const auto response = testing::target_response(
        delivered, ResponseTimes{.proof_issued = 640, .completed = 660, .server_time = server_time},
        "envelope_enforced", delivered == 5);
    return build_error(Kind::kEnforce, response, testing::commit_receipt(5, committed, at), 660);
  };
  // The window runs from 30 up to but not including 930. At 930 the commit time equals the server
  // time, which leaves the end of the window as the reason for the refusal.
  EXPECT_EQ(enforce(5, 5, 30), "accepted");
  EXPECT_EQ(enforce(5, 5, 29), "MANAGED_DELIVERY_TRANSITION_INVALID");
  EXPECT_EQ(enforce(5, 5, 930), "MANAGED_DELIVERY_TRANSITION_INVALID");
  // The commit time 600 is inside the window but one second after the server time 599.
  EXPECT_EQ(enforce(5, 5, 600, 599), "MANAGED_DELIVERY_TRANSITION_INVALID");
  // A receipt committing the staged bundle while a newer one is delivered.
  EXPECT_EQ(enforce(5, 6, 600), "accepted");
  // Delivering bundle 4 is refused because it is older than the committed bundle 5. In the next
  // case the receipt commits bundle 6, newer than the staged one, which is accepted because bundle
  // 6 is also what was delivered.
  EXPECT_EQ(enforce(5, 4, 600), "MANAGED_DELIVERY_TRANSITION_INVALID");
  EXPECT_EQ(enforce(6, 6, 600), "accepted");
  // The receipt names the delivered id with another digest.
  const auto response = testing::target_response(
      6, ResponseTimes{.proof_issued = 640, .completed = 660, .server_time = 930},
      "envelope_enforced");
  auto receipt = testing::commit_receipt(5, 6, 600);
  // The same ids with the matching digest were accepted just above. The payload digest of bundle 7
  // is the only difference, so comparing ids alone would not be enough.
  receipt.payload.as_object().insert_or_assign(
      "committed_bundle_digest", JsonValue(testing::test_bundle_floor(7).bundle_payload_digest));
  EXPECT_EQ(build_error(Kind::kEnforce, response, receipt, 660),
            "MANAGED_DELIVERY_TRANSITION_INVALID");
}

// The order of checks shows in the error codes. The same empty document gives a transition error
// for a foreign receipt and a state error for a proper one, so the receipt is checked before the
// document.
TEST(RollbackBuilder, RefusesOtherReceiptsFirst) {
  auto receipt = testing::rollback_receipt(5, 30);
  // Everything else stays a valid rollback receipt, so the schema name alone must cause the
  // refusal.
  receipt.payload.as_object().insert_or_assign(
      "schema", JsonValue("tessaryn.managed-delivery-commit-receipt"));
  // Refused before the journal is looked at: a document without a record.
  EXPECT_EQ(build_rollback_transition(JsonValue(json::JsonObject{}), F::kScopeKey, receipt).error(),
            "MANAGED_DELIVERY_TRANSITION_INVALID");
  EXPECT_EQ(build_rollback_transition(JsonValue(json::JsonObject{}), F::kScopeKey,
                                      testing::rollback_receipt(5, 30))
                .error(),
            "PROTECTED_STATE_UNAVAILABLE");
  // Here the document is sound and the receipt is proper, but there is no prepared target to roll
  // back, which gives the transition error again.
  EXPECT_EQ(build_rollback_transition(testing::bound_device_slot(), F::kScopeKey,
                                      testing::rollback_receipt(5, 30))
                .error(),
            "MANAGED_DELIVERY_TRANSITION_INVALID");  // nothing prepared
}

// Reading the status also prunes the store, so the test plants a file that no anchor names and
// follows when it disappears.
TEST_F(ManagedTargetSteps, StatusOfAnAbsentAndAPreparedTarget) {
  // Another scope is refused before the store is pruned; the right one prunes.
  const std::string planted = std::string(43, 'Q');
  // The name has the length of a material digest, so the file is listed among the stored materials
  // although its content is just an empty object.
  const auto path = device.material_folder() / (planted + ".json");
  std::ofstream(path) << "{}";
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(
      read_managed_target_authority_status(device.journal(), &device.store(), scope("device-2"))
          .error(),
      "MANAGED_BUNDLE_LINK_INVALID");
  // The file is still there, which shows that the scope was refused before the prune had run.
  EXPECT_TRUE(device.stored_materials().contains(planted));

  const auto absent =
      read_managed_target_authority_status(device.journal(), &device.store(), scope());
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(absent->authority_state, "absent");
  EXPECT_EQ(absent->delivery_mode, "legacy_plaintext");
  EXPECT_EQ(absent->minimum_delivery_mode, "legacy_plaintext");
  EXPECT_EQ(absent->authority_digest.size(), 43u);
  // The status reports the same digest that a transition must pass as its expected source, also
  // while no target exists yet.
  EXPECT_EQ(absent->authority_digest, device.digest());
  // With no target, none of these optional members may hold a value; a single one set would make
  // the whole expression true.
  EXPECT_FALSE(absent->bundle_id || absent->bundle_revision || absent->profile_keyset_version ||
               absent->last_verified_at || absent->credential_target_envelope_digest);
  EXPECT_TRUE(absent->profiles.empty());
  // The read has pruned the store but written nothing to the journal, so the sequence is still the
  // starting one.
  EXPECT_EQ(absent->journal_sequence, 5u);
  EXPECT_FALSE(device.stored_materials().contains(planted));
  EXPECT_EQ(read_managed_target_authority_status(device.journal(), &device.store(), scope())
                ->authority_digest,
            absent->authority_digest);
  // This entry point requires a store and refuses a null one as an invalid command. The build
  // function at the end of the test takes the null pointer and fails with another error on the
  // prepared target.
  EXPECT_EQ(read_managed_target_authority_status(device.journal(), nullptr, scope()).error(),
            "IPC_INVALID_COMMAND");

  prepare();
  const auto prepared =
      read_managed_target_authority_status(device.journal(), &device.store(), scope());
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->authority_state, "prepared");
  EXPECT_EQ(prepared->delivery_mode, "envelope_prepared");
  EXPECT_EQ(prepared->authority_digest, device.digest());
  EXPECT_EQ(prepared->bundle_revision, 5u);
  EXPECT_EQ(prepared->profile_keyset_version, 3u);
  EXPECT_EQ(prepared->profile_signing_key_id, "psk_AAAAAAAAAAAAAAAAAAAAAA");
  // The time is that of the completion, 90, not that of the receipt at 30 or the proof at 60.
  EXPECT_EQ(prepared->last_verified_at, testing::time_text(90));
  EXPECT_EQ(prepared->journal_sequence, 6u);
  ASSERT_EQ(prepared->profiles.size(), 2u);
  EXPECT_EQ(prepared->profiles[0].profile_id, "prf_Profile000");
  EXPECT_EQ(prepared->profiles[0].managed_label, "Profile 0");
  // Operation 15 reads the status without a store.
  EXPECT_EQ(
      build_managed_target_authority_status(device.journal(), device.scope_key(), nullptr).error(),
      "MANAGED_TARGET_AUTHORITY_MISMATCH");
}

// Writes through to the slot files, then fails: a write whose folder flush
// or final protection check failed after its rename.
class FailingAfterTheRename final : public testing::ForwardingSlotStore {
 public:
  using ForwardingSlotStore::ForwardingSlotStore;
  journal::JournalResult<void> write_journal_slot(journal::JournalSlotId slot,
                                                  std::string_view bytes) override {
    // A real write failure returns here with its own error. The error below is therefore reached
    // only when the new slot has already been written.
    TRY(ForwardingSlotStore::write_journal_slot(slot, bytes));
    return std::unexpected(journal::JournalCommitOutcome::kUnavailable);
  }
};

// When a write reports failure but its slot is on disk, the next start will load that slot.
// Pruning the new container at the time of the error would leave the loaded record naming material
// that is gone, so it has to stay.
TEST_F(ManagedTargetSteps, AWriteFailingAfterItsRenameKeepsTheMaterialItsSlotAnchors) {
  auto provider = platform::make_file_key_storage_provider();
  // These keys sign for the rebuilt journal and open it again after the restart, so they must
  // outlive both. That is why the last line of the test swaps the device's journal once more.
  auto keys = journal::make_cng_journal_key_provider(*provider);
  // The device's journal again, on a slot store whose writes fail late.
  const JsonValue document = json::clone_json_value(device.journal().current_document());
  const std::uint64_t sequence = device.journal().sequence();
  const journal::JournalSlotId slot = device.journal().current_slot();
  device.journal() = testing::read_only_journal(document);  // lets go of the journal folder
  // Continues with the same document, sequence and slot, so that the only difference from the
  // device's own journal is the store that fails late.
  device.journal() = testing::JournalFactory::make(journal::JournalState{
      json::clone_json_value(document),
      std::make_unique<FailingAfterTheRename>(
          journal::make_file_journal_slot_store(journal::prepare_journal_directory().value())),
      keys->open_journal_signing_key().value(),
      sequence,
      F::contract(),
      slot,
      false,
      {}});
  // Taken before the commit, to show later that the anchored container was written by the failing
  // attempt and had not been there already.
  const std::set<std::string> before = device.stored_materials();

  const auto response = testing::target_response(
      5, ResponseTimes{.proof_issued = 60, .completed = 90, .server_time = 90},
      "envelope_prepared");
  auto built = build(Kind::kPrepare, response, testing::prepare_receipt(response, 30), 90);
  ASSERT_TRUE(built) << built.error();
  // The caller is told that the state is unavailable, not that the commit was refused. A definite
  // refusal lets the new container be pruned; this outcome leaves open which record is on disk.
  EXPECT_EQ(delivery::check_managed_target_authority(
                device.journal(), device.store(), DeliveryOperation::prepared, device.digest(),
                built->transition, built->target_envelope, device.clock())
                .error(),
            "PROTECTED_STATE_UNAVAILABLE");
  ASSERT_TRUE(device.journal().failed());

  // After the restart the slot on disk is the new record; its material is there.
  device.journal() = testing::read_only_journal(document);
  {
    auto directory = journal::prepare_journal_directory().value();
    journal::SystemRandomSource random;
    // Loads the journal from the slot files as a new start would, this time on the plain store, so
    // what is read is what really reached the disk.
    device.journal() =
        journal::load_protected_journal(journal::make_file_journal_slot_store(std::move(directory)),
                                        *keys, random, device.clock())
            .value();
  }
  // The write that was reported as failed counts: the record found is one further than before.
  EXPECT_EQ(device.journal().sequence(), sequence + 1);
  const JsonValue* anchor = device.journal()
                                .current_document()
                                .find("journal_record")
                                ->find("credential_target_delivery_anchors")
                                ->find(device.scope_key());
  ASSERT_NE(anchor, nullptr);
  const std::string anchored(anchor->find("target_material_digest")->as_string());
  EXPECT_FALSE(before.contains(anchored));
  EXPECT_TRUE(device.stored_materials().contains(anchored));
  // The container must also be readable through the store, not merely be listed by name.
  EXPECT_TRUE(device.store().read_target_material(anchored));
  // The keys opened here end before the device's journal would.
  device.journal() = testing::read_only_journal(document);
}

// The prune lists the folder the store opened, the one it removes from: with
// that folder moved away and an empty one at its path, a prune that listed
// the path would find nothing to remove and report success, the materials
// still in the store's folder.
TEST_F(ManagedTargetSteps, APruneNeverSucceedsOverAnotherFolderThanItsOwn) {
  prepare();
  ASSERT_FALSE(device.stored_materials().empty());
  const std::filesystem::path folder = device.material_folder();
  // A sibling in the same parent folder, so the rename stays on one file system and moves the
  // folder itself, which the store has open.
  const std::filesystem::path moved = folder.parent_path() / "target-material-moved";
  std::filesystem::rename(folder, moved);
  ASSERT_TRUE(platform::ensure_protected_state_directory(folder));

  // An empty set means that nothing is to be kept, so a prune that works has to remove every
  // container.
  const auto pruned = device.store().retain_target_materials({});
  // Must be read before the folders are put back, while the moved folder can still be told apart
  // from the new one at the old path.
  const bool left = !std::filesystem::is_empty(moved);
  // The original folder returns to its path before the check, so the device finds its own layout
  // again however the test ends.
  std::filesystem::remove_all(folder);
  std::filesystem::rename(moved, folder);
  // Two results are fine: the prune reports an error, or it succeeds and the moved folder is
  // empty. Only success with materials left behind fails the test.
  EXPECT_FALSE(pruned && left) << "a prune that left the store's materials reported success";
}

// The binding is put together from two sources. The account subject comes from the caller, and the
// other values checked here come from the bound slot in the journal.
TEST(CurrentKeyBinding, ReadsTheBoundKeyOfTheCurrentInstallation) {
  const journal::ProtectedJournal journal =
      testing::read_only_journal(testing::bound_device_slot());
  const auto binding = read_current_key_binding(journal, "subject-1");
  ASSERT_TRUE(binding) << binding.error();
  EXPECT_EQ(binding->account_device_binding_id, F::kBinding);
  EXPECT_EQ(binding->installation_lineage_id, F::kLineage);
  EXPECT_EQ(binding->device_id, F::kDevice);
  EXPECT_EQ(binding->installation_id, F::kInstallation);
  EXPECT_EQ(binding->key_id, F::kKeyId);
  EXPECT_EQ(binding->credential_target_account_subject, "subject-1");
  EXPECT_EQ(binding->provider_key_name, F::kProviderKeyName);
}

}  // namespace
}  // namespace tessaryn::credentials
