// Transitions of one bound device's managed target on the real journal and
// the real target-material store: each transition is built by the prepare and
// commit, rollback or recovery step, then checked and committed through the
// target authority, and every committed record is judged by the journal's
// contract and semantic rules again here.

#include <gtest/gtest.h>

#include "credentials/managed_target/delivery_recovery.h"
#include "credentials/managed_target/delivery_transition.h"
#include "credentials/managed_target/rollback_transition.h"
#include "delivery/target_authority.h"
#include "journal/semantics/journal_semantics.h"
#include "journal_fixture.h"
#include "managed_target_scenario.h"

namespace tessaryn::credentials {
namespace {

using delivery::TargetAuthorityTransitionResult;
using ipc::DeliveryOperation;
using json::JsonValue;
using testing::instant;
using testing::ManagedTargetDevice;
using testing::ResponseTimes;
using F = testing::JournalFixture;
using Kind = DeliveryTransitionKind;

// Walks down from journal_record one member at a time. A missing step and a final value that is
// not a string both give "<absent>", so a test can compare the result with plain text in either
// case.
std::string text_at(const JsonValue& document, std::initializer_list<std::string_view> path) {
  const JsonValue* value = document.find("journal_record");
  // Once a name is not found the pointer stays null for the rest of the path, so a path may run
  // past a missing member without a crash.
  for (std::string_view name : path) value = value != nullptr ? value->find(name) : nullptr;
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : "<absent>";
}

// GoogleTest builds this fixture anew for each test, so each one starts on its own device. Inside
// one test the journal and the store carry over from step to step, which is what the chains rely
// on.
class ManagedTargetChain : public ::testing::Test {
 protected:
  // Each step of the lookup is dereferenced unchecked, so this may be called only once a committed
  // transition has written an anchor for the scope. The lookup runs on each call and so sees the
  // latest commit.
  const JsonValue& anchor() {
    return *device.document()
                .find("journal_record")
                ->find("credential_target_delivery_anchors")
                ->find(device.scope_key());
  }
  // Reads one member of the anchor, with "<absent>" for a missing member as in text_at. Tests use
  // that to show that a transition dropped a member.
  std::string anchor_text(std::string_view name) {
    const JsonValue* value = anchor().find(name);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : "<absent>";
  }

  // The builder gets the document and neither the journal nor the store, so a transition can be
  // built and then altered by a test before apply() offers it for commit.
  Result<ManagedDeliveryTransition> build(Kind kind,
                                          const delivery::VerifiedTargetResponse& response,
                                          const delivery::VerifiedDeliveryReceipt& receipt,
                                          std::int64_t completed) {
    return build_managed_delivery_transition(device.document(), device.scope_key(), kind, response,
                                             receipt, instant(completed));
  }

  // Checks and commits; the committed record passes the journal's own gates.
  Result<TargetAuthorityTransitionResult> apply(ManagedDeliveryTransition built,
                                                DeliveryOperation operation,
                                                std::optional<std::string> expected = {}) {
    // The digest names the state the transition was built on. It is read before the call because a
    // commit changes it; a test passes its own digest to play a caller with an outdated view.
    const std::string digest = expected ? *expected : device.digest();
    auto result = delivery::check_managed_target_authority(device.journal(), device.store(),
                                                           operation, digest, built.transition,
                                                           built.target_envelope, device.clock());
    // These two checks run after a refusal as well, so a refused transition must also leave a
    // valid document behind.
    EXPECT_EQ(F::contract_failure(device.document()), "");
    EXPECT_TRUE(journal::validate_journal_semantics(device.document()));
    return result;
  }

  // Prepare of bundle 5: receipt prepared at 30, expiring at 930.
  TargetAuthorityTransitionResult prepare(std::int64_t proof = 60, std::int64_t completed = 90) {
    // The defaults put the proof at 60 and the completion at 90, both inside the receipt's life
    // from 30 to 930.
    const auto response = testing::target_response(
        5, ResponseTimes{.proof_issued = proof, .completed = completed, .server_time = completed},
        "envelope_prepared");
    // The receipt time stays at 30 whatever the arguments are. Calls with other proof times
    // therefore renew the same prepare and do not start another one.
    auto built = build(Kind::kPrepare, response, testing::prepare_receipt(response, 30), completed);
    EXPECT_TRUE(built) << built.error();
    EXPECT_TRUE(std::holds_alternative<delivery::NewEnvelope>(built->target_envelope));
    auto result = apply(std::move(*built), DeliveryOperation::prepared);
    EXPECT_TRUE(result) << result.error();
    return *result;
  }

  ManagedTargetDevice device;
};

// One device goes through the whole chain, so the order of the blocks matters. The journal
// sequence stays at 5 through three refusals, then reads 6 after the prepare, 6 after its repeat,
// 7 renewed, 8 enforced, 9 repackaged and 10 refreshed.
TEST_F(ManagedTargetChain, RefusalsThenPrepareRepeatRenewEnforceRepackageRefresh) {
  // Refusals leave no container behind.
  const auto response = testing::target_response(
      5, ResponseTimes{.proof_issued = 60, .completed = 90, .server_time = 90},
      "envelope_prepared");
  const auto receipt = testing::prepare_receipt(response, 30);
  // Digest of the target before anything is committed. It shows below that the refusals changed
  // nothing, and it is the previous digest the first prepare has to report.
  const std::string digest = device.digest();

  auto stale = build(Kind::kPrepare, response, receipt, 90);
  ASSERT_TRUE(stale);
  // The transition itself is sound here and only the expected source digest differs. Its 43
  // characters are the length of a real authority digest, so the refusal comes from the comparison
  // and not from the length.
  auto refused = apply(std::move(*stale), DeliveryOperation::prepared, std::string(43, 'A'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MANAGED_TARGET_SOURCE_AUTHORITY_MISMATCH");

  auto wrong_digest = build(Kind::kPrepare, response, receipt, 90);
  ASSERT_TRUE(wrong_digest);
  // Only the floor in the transition is altered. The envelope handed over beside it keeps its real
  // digest, so the two disagree and the check refuses.
  wrong_digest->transition.credential_target_envelope_floor.insert_or_assign(
      "envelope_digest", JsonValue(std::string(43, 'v')));
  refused = apply(std::move(*wrong_digest), DeliveryOperation::prepared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MANAGED_TARGET_AUTHORITY_MISMATCH");
  EXPECT_TRUE(device.stored_materials().empty());

  // A completion whose proof lives 61 s breaks a journal rule: the commit
  // refuses after the container was written, and the pruning removes it.
  auto breaks_rule = build(Kind::kPrepare, response, receipt, 90);
  ASSERT_TRUE(breaks_rule);
  // The proof was issued at 60, so an expiry at 121 gives the 61 seconds.
  breaks_rule->transition.managed_online_freshness_completion.insert_or_assign(
      "freshness_proof_expires_at", JsonValue(testing::time_text(121)));
  refused = apply(std::move(*breaks_rule), DeliveryOperation::prepared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "PROTECTED_JOURNAL_CONFLICT");
  EXPECT_TRUE(device.stored_materials().empty());
  // After all three refusals the digest and the sequence are those of the untouched device, so the
  // prepare below can start from a clean source.
  EXPECT_EQ(device.digest(), digest);
  EXPECT_EQ(device.journal().sequence(), 5u);

  // Then the chain on the same device.
  const std::string& absent = digest;
  const TargetAuthorityTransitionResult first = prepare();
  EXPECT_EQ(first.previous_source_authority_digest, absent);
  EXPECT_NE(first.source_authority_digest, absent);
  EXPECT_EQ(first.journal_sequence, 6u);
  EXPECT_EQ(anchor_text("authority_state"), "prepared");
  // Kept for the later steps: the enforce and the repackage must still name this container, and
  // the refresh must replace it.
  const std::string prepared_material = anchor_text("target_material_digest");
  EXPECT_EQ(device.stored_materials(), std::set<std::string>{prepared_material});

  // The same acceptance again: nothing is written.
  const TargetAuthorityTransitionResult repeat = prepare();
  // For a repeat the previous and the new digest are the same value, and the sequence stays at 6.
  EXPECT_EQ(repeat.previous_source_authority_digest, first.source_authority_digest);
  EXPECT_EQ(repeat.source_authority_digest, first.source_authority_digest);
  EXPECT_EQ(repeat.journal_sequence, 6u);

  // The server renewed the freshness proof of the same prepare.
  const TargetAuthorityTransitionResult renewed = prepare(120, 150);
  // The proof moves from 60 to 120 and the completion from 90 to 150. That is enough to change the
  // authority digest and to cost one journal write.
  EXPECT_NE(renewed.source_authority_digest, first.source_authority_digest);
  EXPECT_EQ(renewed.journal_sequence, 7u);
  EXPECT_EQ(anchor_text("accepted_at"), testing::time_text(150));

  // Enforce with the stored envelope: the container stays.
  const auto enforce_response = testing::target_response(
      5, ResponseTimes{.proof_issued = 640, .completed = 660, .server_time = 650},
      "envelope_enforced", true);
  // The commit time 600 lies inside the prepare's window from 30 to 930 and before the server time
  // 650. The same receipt is used again for the repackage and the refresh.
  const auto commit = testing::commit_receipt(5, 5, 600);
  auto enforce = build(Kind::kEnforce, enforce_response, commit, 660);
  ASSERT_TRUE(enforce) << enforce.error();
  EXPECT_TRUE(std::holds_alternative<delivery::KeepStored>(enforce->target_envelope));
  auto enforced = apply(std::move(*enforce), DeliveryOperation::enforced);
  ASSERT_TRUE(enforced) << enforced.error();
  EXPECT_EQ(enforced->journal_sequence, 8u);
  EXPECT_EQ(anchor_text("authority_state"), "enforced");
  EXPECT_EQ(anchor_text("target_material_digest"), prepared_material);
  // The anchor takes the commit time from the receipt, 600, and not the completion time 660.
  EXPECT_EQ(anchor_text("enforced_at"), testing::time_text(600));
  EXPECT_EQ(text_at(device.document(), {"staged_bundles", F::kStagedKey}), "<absent>");
  EXPECT_EQ(device.stored_materials(), std::set<std::string>{prepared_material});

  // Repackaged: a newer bundle with the same envelope.
  const auto repackage_response = testing::target_response(
      6, ResponseTimes{.proof_issued = 1000, .completed = 1010, .server_time = 1010},
      "envelope_enforced", true);
  // The receipt is still the one that committed bundle 5 at 600, although the prepare ended at 930
  // and the time is now 1010. The prepare window binds the first enforce and not the steps that
  // follow it.
  auto repackage = build(Kind::kRepackage, repackage_response, commit, 1010);
  ASSERT_TRUE(repackage) << repackage.error();
  auto repackaged = apply(std::move(*repackage), DeliveryOperation::repackaged);
  ASSERT_TRUE(repackaged) << repackaged.error();
  EXPECT_EQ(repackaged->journal_sequence, 9u);
  // The anchor moves on to bundle 6 while the material digest stays, as the container was not
  // replaced.
  EXPECT_EQ(anchor_text("bundle_id"), testing::test_bundle_floor(6).bundle_id);
  EXPECT_EQ(anchor_text("target_material_digest"), prepared_material);

  // Refreshed: a new envelope; the old container leaves the store.
  const auto refresh_response = testing::target_response(7,
                                                         ResponseTimes{.envelope_issued = 7200,
                                                                       .generation_revision = 4,
                                                                       .proof_issued = 7300,
                                                                       .completed = 7310,
                                                                       .server_time = 7310},
                                                         "envelope_enforced");
  auto refresh = build(Kind::kRefresh, refresh_response, commit, 7310);
  ASSERT_TRUE(refresh) << refresh.error();
  // Unlike the two steps before, this response carries an envelope of its own, issued at 7200, so
  // a second container has to be written.
  EXPECT_TRUE(std::holds_alternative<delivery::NewEnvelope>(refresh->target_envelope));
  auto refreshed = apply(std::move(*refresh), DeliveryOperation::refreshed);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->journal_sequence, 10u);
  const std::string refreshed_material = anchor_text("target_material_digest");
  EXPECT_NE(refreshed_material, prepared_material);
  // The set holds exactly one name: the new container is in the store and the one from the prepare
  // has been pruned.
  EXPECT_EQ(device.stored_materials(), std::set<std::string>{refreshed_material});
}

// The window for a rollback includes its start and excludes its end. With a receipt prepared at 30
// and expiring at 930, a rollback at 930 is refused and one at 30 is accepted.
TEST_F(ManagedTargetChain, RollbackInTheLastFifteenMinutesOfThePrepare) {
  // Completed at the receipt's prepared_at, so a rollback at its very start
  // is not older than the freshness completion.
  prepare(10, 30);
  const std::uint64_t sequence = device.journal().sequence();
  const std::string digest = device.digest();

  // The builder accepts the receipt at 930. The refusal comes from the authority check in apply(),
  // so the window is not enforced at build time.
  auto at_expiry = build_rollback_transition(device.document(), device.scope_key(),
                                             testing::rollback_receipt(5, 930));
  ASSERT_TRUE(at_expiry) << at_expiry.error();
  auto refused = apply(std::move(*at_expiry), DeliveryOperation::rolled_back);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MANAGED_TARGET_AUTHORITY_MISMATCH");
  // The refusal must leave the prepared state as it was, because the second rollback below is
  // built on that same state.
  EXPECT_EQ(device.journal().sequence(), sequence);
  EXPECT_EQ(device.digest(), digest);

  auto at_window_start = build_rollback_transition(device.document(), device.scope_key(),
                                                   testing::rollback_receipt(5, 30));
  ASSERT_TRUE(at_window_start) << at_window_start.error();
  auto rolled_back = apply(std::move(*at_window_start), DeliveryOperation::rolled_back);
  ASSERT_TRUE(rolled_back) << rolled_back.error();
  EXPECT_EQ(rolled_back->journal_sequence, sequence + 1);
  EXPECT_EQ(anchor_text("authority_state"), "rolled_back");
  // The rolled back anchor names no material any more, so the prune after the commit empties the
  // store.
  EXPECT_EQ(anchor_text("target_material_digest"), "<absent>");
  EXPECT_EQ(anchor_text("accepted_at"), testing::time_text(30));
  EXPECT_EQ(text_at(device.document(), {"delivery_records", device.scope_key(), "delivery_mode"}),
            "legacy_plaintext");
  EXPECT_TRUE(device.stored_materials().empty());
}

// Recovery begins where the rollback window ends: a proof issued at 929 is refused and one issued
// at 930 is accepted.
TEST_F(ManagedTargetChain, RecoveryWithAProofFromThePrepareExpiryOn) {
  prepare();
  const std::string digest = device.digest();
  const std::uint64_t sequence = device.journal().sequence();

  // The completion at 935 is already past the expiry at 930, so it is the issue time of the proof,
  // 929, that decides the refusal.
  auto early = recover_managed_delivery(device.journal(), &device.store(), device.clock(),
                                        device.scope_key(), digest,
                                        testing::transition_response(6, 929, 935));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "MANAGED_TARGET_AUTHORITY_MISMATCH");
  EXPECT_EQ(device.journal().sequence(), sequence);

  const auto response = testing::transition_response(6, 930, 940);
  // This one call builds, checks and commits, without the fixture's apply(). The contract check on
  // the document is therefore made by hand below.
  auto recovered = recover_managed_delivery(device.journal(), &device.store(), device.clock(),
                                            device.scope_key(), digest, response);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(recovered->operation, DeliveryOperation::recovered);
  EXPECT_EQ(recovered->authority_state, "recovered");
  EXPECT_EQ(recovered->delivery_mode, "legacy_plaintext");
  // The source digest is the one the caller passed in, and the target digest is that of the device
  // after the commit. The next call has to pass the latter.
  EXPECT_EQ(recovered->source_authority_digest, digest);
  EXPECT_EQ(recovered->target_authority_digest, device.digest());
  EXPECT_EQ(recovered->journal_sequence, sequence + 1);
  EXPECT_FALSE(recovered->credential_target_envelope_digest);
  EXPECT_EQ(F::contract_failure(device.document()), "");
  EXPECT_EQ(anchor_text("transition_id"), "<absent>");
  // The recovery arrived with bundle 6, but the anchor records the payload digest of bundle 5, the
  // one that had been prepared.
  EXPECT_EQ(anchor_text("recovery_source_bundle_digest"),
            testing::test_bundle_floor(5).bundle_payload_digest);
  EXPECT_TRUE(device.stored_materials().empty());

  // The same recovery again is answered from the journal.
  const std::string after = device.digest();
  // The source digest must be the one after the recovery, while the response is the same object.
  // Source and target digests then match and the sequence does not move.
  auto repeat = recover_managed_delivery(device.journal(), &device.store(), device.clock(),
                                         device.scope_key(), after, response);
  ASSERT_TRUE(repeat) << repeat.error();
  EXPECT_EQ(repeat->operation, DeliveryOperation::idempotent);
  EXPECT_EQ(repeat->source_authority_digest, after);
  EXPECT_EQ(repeat->target_authority_digest, after);
  EXPECT_EQ(device.journal().sequence(), sequence + 1);

  // The proof time 930 was good enough for bundle 6, but the target is already recovered and
  // bundle 7 is not a repeat of that recovery, so it is refused.
  auto other = recover_managed_delivery(device.journal(), &device.store(), device.clock(),
                                        device.scope_key(), after,
                                        testing::transition_response(7, 930, 945));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "MANAGED_DELIVERY_TRANSITION_INVALID");
}

}  // namespace
}  // namespace tessaryn::credentials
