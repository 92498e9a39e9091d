// The catalog road end to end in process, on a bound device's real journal
// and key store: plan a connection, open its members, record the bundle in
// the journal, move through the delivery modes and roll a prepare back.

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "delivery/catalog/bundle_verification.h"
#include "delivery/catalog/connection_plan.h"
#include "delivery/catalog/delivery_rollback.h"
#include "delivery/catalog/member_credentials.h"
#include "journal_fixture.h"
#include "json/reader.h"
#include "managed_target_scenario.h"

namespace tessaryn::delivery::catalog {
namespace {

using testing::catalog_connection_id;
using testing::catalog_member_id;
using testing::payload_digest_text;

// Asks for nothing that needs an edit permission: DNS from the profile, split tunnelling off, LAN
// bypass off. No member is dropped because of the user's policy in tests that use it. The parse
// result is dereferenced unchecked, so the text must stay valid strict JSON.
json::JsonValue default_policy() {
  return *json::parse_strict_json(
      R"({"dns":{"source":"profile","route":"vpn","upstreams":[]},)"
      R"("split":{"enabled":false,"mode":"allow","domains":[],"applications":[]},)"
      R"("lan_bypass":false})");
}

// The map has to exist in the record, because the pointer from `find` is used unchecked. A missing
// map is therefore not counted as zero.
std::size_t entries(const json::JsonValue& record, std::string_view map) {
  return record.find(map)->as_object().size();
}

TEST_F(CatalogRoadTest, OpeningTheFirstMemberRecordsTheBundleAndTheSecondCommitsNothing) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  // Three envelopes, two manifests, one routing snapshot.
  CatalogBundleSpec bundle_spec = spec();
  bundle_spec.connections = {testing::default_catalog_connection(0, 0),
                             testing::default_catalog_connection(1, 2)};
  // Dropping one member from the second connection brings the bundle to three envelopes, which
  // gives the expected 3 credential entries and 2 manifest entries further down.
  bundle_spec.connections[1].members.pop_back();
  const std::string bundle_text = text(bundle_spec);
  auto plan = resolve_managed_connection(test_verifier(), bundle_text, catalog_connection_id(0),
                                         default_policy(), journal(), now_);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->members.size(), 1u);
  EXPECT_EQ(plan->max_attempts, 1u);
  EXPECT_EQ(plan->members[0].member_id, catalog_member_id(0));

  // Read after planning, so the single step expected below belongs to `open` alone.
  const std::uint64_t before = sequence();
  auto opened = open(bundle_text, catalog_member_id(0));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(sequence(), before + 1);
  // The opened member is moved into the payload builder, so `opened` must not be read after this
  // line.
  auto payload = build_member_secret_payload(std::move(*opened));
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->transport, ipc::TransportKind::naive);
  EXPECT_EQ(payload->member_id, catalog_member_id(0));
  EXPECT_EQ(payload->schema, "tessaryn.credential-envelope.secret-payload");
  // Only the id is set; the other fields keep their defaults. The comparison holds as long as the
  // bundle's member 0 is also built from those defaults.
  CatalogMemberSpec member;
  member.member_id = catalog_member_id(0);
  EXPECT_EQ(payload->profile, testing::catalog_profile(member));

  // One commit holds the floors, inventories, bundle floor and keyset floor.
  EXPECT_EQ(entries(record(), "credential_floors"), 3u);
  EXPECT_EQ(entries(record(), "credential_inventory"), 3u);
  EXPECT_EQ(entries(record(), "manifest_floors"), 2u);
  EXPECT_EQ(entries(record(), "manifest_inventory"), 2u);
  EXPECT_EQ(entries(record(), "routing_floors"), 1u);
  EXPECT_EQ(entries(record(), "routing_inventory"), 1u);
  const json::JsonValue* floor = scope_entry("bundle_floors");
  ASSERT_NE(floor, nullptr);
  EXPECT_EQ(*floor->find("bundle_revision"), json::JsonValue::from_u64(1));
  EXPECT_EQ(scope_entry("delivery_records"), nullptr);  // a first legacy bundle has none
  // Version 4 is the keyset the fixture signs into its bundles by default; the rollback tests
  // below rely on the same number.
  EXPECT_EQ(*record().find("profile_keyset_floor")->find("keyset_version"),
            json::JsonValue::from_u64(4));
  // Despite its name, this points at the `first_bundle_revision` of the first inventory entry
  // only, not at the inventory.
  const json::JsonValue* inventory = record()
                                         .find("credential_inventory")
                                         ->as_object()
                                         .begin()
                                         ->value.find("first_bundle_revision");
  EXPECT_EQ(*inventory, json::JsonValue::from_u64(1));

  // A deep copy, so that the later comparisons have a fixed state to check the live document
  // against.
  const json::JsonValue after_first = json::clone_json_value(device_->document());
  // A different member of the same bundle. The first open already recorded floors and inventories
  // for all three envelopes, so neither the sequence nor the document may move here.
  auto second = open(bundle_text, catalog_member_id(1));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(sequence(), before + 1);
  EXPECT_EQ(device_->document(), after_first);

  // Verifying again changes nothing and answers the same facts.
  auto a = verify_accepted_managed_bundle(test_verifier(), bundle_text, journal(), now_);
  auto b = verify_accepted_managed_bundle(test_verifier(), bundle_text, journal(), now_);
  ASSERT_TRUE(a && b);
  // The bundle presented is the one its floor already holds, which is an accepted repeat and not
  // an error.
  EXPECT_TRUE(a->same_as_floor);
  EXPECT_EQ(a->bundle_floor, b->bundle_floor);
  EXPECT_EQ(json::JsonValue(a->credential_inventory), json::JsonValue(b->credential_inventory));
  EXPECT_EQ(device_->document(), after_first);
}

TEST_F(CatalogRoadTest, APreparedBundleStagesItselfAndTheEnforcedOneRaisesTheMinimum) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  CatalogBundleSpec prepared = spec(BundleMode::kPrepared);
  // Kept as one JSON value because it is needed twice: as text to open, and later for the digest
  // of its signed payload that the enforced bundle must quote.
  const json::JsonValue prepared_bundle = bundle(prepared);
  ASSERT_TRUE(open(text_of(prepared_bundle), catalog_member_id(0)));
  const json::JsonValue* record_after_prepare = scope_entry("delivery_records");
  ASSERT_NE(record_after_prepare, nullptr);
  EXPECT_EQ(*record_after_prepare->find("delivery_mode"), json::JsonValue("envelope_prepared"));
  // This reference reaches into the journal's record, so it is used only before the next open.
  // After that commit the map is looked up again through `record()`.
  const json::JsonObject& staged = record().find("staged_bundles")->as_object();
  ASSERT_EQ(staged.size(), 1u);
  // A staged bundle is keyed by scope and transition together: the scope key, then "|transition=",
  // then the transition id.
  EXPECT_EQ(std::string_view(staged.begin()->name),
            scope_key_ + "|transition=" + prepared.bundle.transition_id);
  // Preparing alone does not raise the installation's minimum; only the enforced bundle below
  // does.
  EXPECT_EQ(*installation().find("minimum_delivery_mode"), json::JsonValue("legacy_plaintext"));

  CatalogBundleSpec enforced = later_spec(BundleMode::kEnforced, 2);
  // The enforced bundle names the prepared one twice, by bundle id and by the digest of its signed
  // payload.
  enforced.bundle.staged_bundle_id = prepared.bundle.bundle_id;
  enforced.bundle.staged_bundle_payload_digest =
      payload_digest_text(testing::signed_payload(prepared_bundle));
  const std::uint64_t before = sequence();
  auto opened = open(text(enforced), catalog_member_id(1));
  ASSERT_TRUE(opened) << opened.error();
  // One commit carries the whole change: the new delivery mode, the emptied staging map and the
  // raised minimum. Splitting it would leave a state where these disagree.
  EXPECT_EQ(sequence(), before + 1);
  const json::JsonValue* record_after_commit = scope_entry("delivery_records");
  ASSERT_NE(record_after_commit, nullptr);
  EXPECT_EQ(*record_after_commit->find("delivery_mode"), json::JsonValue("envelope_enforced"));
  EXPECT_NE(record_after_commit->find("enforcement_anchor_receipt_digest"), nullptr);
  EXPECT_TRUE(record().find("staged_bundles")->as_object().empty());
  EXPECT_EQ(*installation().find("minimum_delivery_mode"), json::JsonValue("envelope_enforced"));

  // From now on a legacy bundle is refused.
  CatalogBundleSpec legacy = later_spec(BundleMode::kLegacy, 3);
  // The minimum is now `envelope_enforced`, so the legacy bundle is refused for its mode, although
  // it comes later than the enforced one.
  auto refused = open(text(legacy), catalog_member_id(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MANAGED_ENVELOPE_REQUIRED");
}

// Starts each rollback test from a scope with one prepared bundle staged in the journal. It keeps
// what a receipt must quote (transition id, bundle id, payload digest) and the keyset that goes
// with it, so that tests vary only the times or a single field.
class CatalogRollbackTest : public CatalogRoadTest {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_TEST_PROFILE_ROOT();
    // The base set-up has to finish before its helpers are used. A fatal failure in it would
    // otherwise only end the base function, and the steps below would run on a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(CatalogRoadTest::SetUp());
    prepared_ = spec(BundleMode::kPrepared);
    // The digest, the opened text and the keyset all come from this one value, so they describe
    // the same signed bundle.
    const json::JsonValue bundle_value = bundle(prepared_);
    abandoned_digest_ = payload_digest_text(testing::signed_payload(bundle_value));
    const auto opened = open(text_of(bundle_value), catalog_member_id(0));
    ASSERT_TRUE(opened) << opened.error();
    // Cloned because the tests use the keyset after the local `bundle_value` is gone.
    keyset_ = json::clone_json_value(*testing::signed_payload(bundle_value).find("profile_keyset"));
  }

  // The prepare expires 900 s after `now_`: E - 15 min is `now_`.
  json::JsonValue receipt(std::int64_t committed_after_now) const {
    // The offset sets only the receipt's commit time: `receipt(0)` is committed at `now_`,
    // `receipt(900)` exactly at the prepare's expiry.
    return provider_.target().receipt(testing::TestTargetProvider::rollback_receipt_payload(
        scope_, prepared_.bundle.transition_id, prepared_.bundle.bundle_id, abandoned_digest_,
        testing::shifted(now_, committed_after_now)));
  }
  Result<json::JsonValue> finalize(const json::JsonValue& receipt, std::int64_t at_after_now,
                                   const json::JsonValue* keyset = nullptr) {
    // `at_after_now` is the moment of finalizing and is independent of the receipt's own commit
    // time. A null `keyset` falls back to the prepared bundle's keyset.
    return finalize_managed_delivery_rollback(
        test_verifier(), journal(), keyset ? *keyset : keyset_, receipt,
        testing::shifted(now_, at_after_now), device_->clock());
  }

  CatalogBundleSpec prepared_;
  // Digest text of the prepared bundle's signed payload. After a rollback it is stored as
  // `rollback_abandoned_bundle_digest`.
  std::string abandoned_digest_;
  json::JsonValue keyset_;
};

TEST_F(CatalogRollbackTest, AReceiptInTheWindowRollsBackAndARepeatCommitsNothing) {
  const std::uint64_t before = sequence();
  // committed_at exactly E - 15 min.
  auto answer = finalize(receipt(0), 899);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer->find("operation"), json::JsonValue("rollback"));
  EXPECT_EQ(*answer->find("delivery_mode"), json::JsonValue("legacy_plaintext"));
  EXPECT_EQ(*answer->find("transition_id"), json::JsonValue(prepared_.bundle.transition_id));
  // The mode change, the abandoned digest and the removal of the staged bundle land in one commit.
  EXPECT_EQ(sequence(), before + 1);
  const json::JsonValue* delivery = scope_entry("delivery_records");
  ASSERT_NE(delivery, nullptr);
  EXPECT_EQ(*delivery->find("delivery_mode"), json::JsonValue("legacy_plaintext"));
  EXPECT_EQ(*delivery->find("rollback_abandoned_bundle_digest"),
            json::JsonValue(abandoned_digest_));
  EXPECT_EQ(*delivery->find("rollback_profile_keyset_version"), json::JsonValue::from_u64(4));
  EXPECT_TRUE(record().find("staged_bundles")->as_object().empty());

  const json::JsonValue after = json::clone_json_value(device_->document());
  // The staged bundle is already gone, so the repeat has to be recognised without it. It must
  // return the same answer and leave the document untouched.
  auto repeat = finalize(receipt(0), 899);
  ASSERT_TRUE(repeat) << repeat.error();
  EXPECT_EQ(*repeat, *answer);
  EXPECT_EQ(device_->document(), after);
}

TEST_F(CatalogRollbackTest, AReceiptCommittedAtTheExpiryIsRefused) {
  const std::uint64_t before = sequence();
  // Both edges of the window: offset 900 is the expiry itself, and offset -1 lies 901 s before it,
  // one second too early. Offset 0 is accepted in the test above.
  auto refused = finalize(receipt(900), 899);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MANAGED_DELIVERY_TRANSITION_INVALID");
  auto early = finalize(receipt(-1), 0);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "MANAGED_DELIVERY_TRANSITION_INVALID");
  // The sequence was read before both attempts, so this covers the two refusals together.
  EXPECT_EQ(sequence(), before);
}

TEST_F(CatalogRollbackTest, TheBundleDigestInPlaceOfThePayloadDigestIsRefused) {
  // Points at the staged entry's `bundle_digest` string, not at the entry. That digest is a
  // different value from the payload digest a receipt must carry.
  const json::JsonValue* staged =
      record().find("staged_bundles")->as_object().begin()->value.find("bundle_digest");
  // Transition id, bundle id and commit time are those of a valid receipt, so the digest alone
  // causes the refusal.
  const json::JsonValue wrong =
      provider_.target().receipt(testing::TestTargetProvider::rollback_receipt_payload(
          scope_, prepared_.bundle.transition_id, prepared_.bundle.bundle_id, staged->as_string(),
          now_));
  auto refused = finalize(wrong, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MANAGED_DELIVERY_TRANSITION_INVALID");
}

TEST_F(CatalogRollbackTest, AnEnforcedInstallationIsRefusedBeforeTheReceiptIsCompared) {
  const json::JsonValue slot = document_with_minimum("envelope_enforced");
  // The journal's own rules never let a prepared scope hold an enforced
  // minimum; the check still comes first, so it is read from memory.
  journal::ProtectedJournal held = testing::read_only_journal(slot);
  // This receipt matches nothing. A mismatched digest gives MANAGED_DELIVERY_TRANSITION_INVALID in
  // the test above, so the different code expected here proves that the installation's minimum is
  // checked first.
  const json::JsonValue unrelated =
      provider_.target().receipt(testing::TestTargetProvider::rollback_receipt_payload(
          scope_, "trs_OtherOtherOtherOtherOt", "bnd_OtherOtherOtherOtherOt", std::string(43, 'x'),
          now_));
  // Called directly because the `finalize` helper always uses the fixture's own journal, not
  // `held`.
  auto refused = finalize_managed_delivery_rollback(test_verifier(), held, keyset_, unrelated,
                                                    testing::shifted(now_, 10), device_->clock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MANAGED_ENVELOPE_REQUIRED");
}

TEST_F(CatalogRollbackTest, ARepeatAfterTheKeysetFloorMovedUpStillAnswers) {
  ASSERT_TRUE(finalize(receipt(0), 10));
  // A later legacy bundle raises the keyset floor to version 5; the rollback
  // record stays the scope's delivery record.
  CatalogBundleSpec later = later_spec(BundleMode::kLegacy, 2);
  later.bundle.profile_keyset =
      provider_.profiles().sign_keyset(provider_.profiles().keyset_payload(5, now_, 2));
  auto opened = open(text(later), catalog_member_id(0));
  ASSERT_TRUE(opened) << opened.error();
  // Fatal on purpose: if the floor had not reached 5, the repeat below would prove nothing.
  ASSERT_EQ(*record().find("profile_keyset_floor")->find("keyset_version"),
            json::JsonValue::from_u64(5));
  const std::uint64_t before = sequence();
  // The repeat still presents the version 4 keyset, now below the floor of 5. It is answered
  // because the rollback is already recorded, and it commits nothing.
  auto repeat = finalize(receipt(0), 20);
  ASSERT_TRUE(repeat) << repeat.error();
  EXPECT_EQ(sequence(), before);
}

TEST_F(CatalogRollbackTest, ARepeatAfterAnotherKeysetOfTheSameVersionIsUnavailable) {
  ASSERT_TRUE(finalize(receipt(0), 10));
  json::JsonValue slot = json::clone_json_value(device_->document());
  // A reference into `slot`, so the assignment below edits the copied document in place.
  json::JsonValue& floor =
      testing::JournalFixture::at(testing::JournalFixture::record(slot), {"profile_keyset_floor"});
  // Version 4 again, signed over other keys: another digest.
  floor.as_object().insert_or_assign(
      "profile_keyset",
      provider_.profiles().sign_keyset(provider_.profiles().keyset_payload(4, now_, 1)));
  // The edit leaves the digests in the document out of date, so they are recomputed before the
  // document is planted on the device.
  testing::JournalFixture::refresh_digests(slot);
  device_->plant(slot);
  // The caller's keyset and the floor's now share version 4 but differ in content. That
  // contradiction is reported as unavailable state, not as an invalid transition.
  auto repeat = finalize(receipt(0), 20);
  ASSERT_FALSE(repeat);
  EXPECT_EQ(repeat.error(), "PROTECTED_STATE_UNAVAILABLE");
}

TEST_F(CatalogRoadTest, AFailedJournalIsReportedBeforeTheBundleIsRead) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  // Built while the journal still works, so the bundle itself is good and the failures below come
  // from the journal.
  const std::string bundle_text = text(spec());
  break_journal_writes();
  auto failed = open(bundle_text, catalog_member_id(0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "PROTECTED_STATE_UNAVAILABLE");
  // The failed write stays with the journal: it counts as failed from here on, and the
  // verifications below meet that state.
  ASSERT_TRUE(journal().failed());
  // Empty text is no bundle at all, yet it gives the same code as the good one, so the journal's
  // state is checked before the bytes are read.
  for (std::string_view bytes : {std::string_view(), std::string_view(bundle_text)}) {
    auto verified = verify_accepted_managed_bundle(test_verifier(), bytes, journal(), now_);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "PROTECTED_STATE_UNAVAILABLE");
  }
}

}  // namespace
}  // namespace tessaryn::delivery::catalog
