// The delivery mode of a bundle as the next state after the recorded one:
// the transition matrix over the stored delivery record and the bundle's
// mode, on the journal states the road itself writes.

#include <gtest/gtest.h>

#include <optional>

#include "catalog_fixture.h"
#include "delivery/catalog/delivery_mode.h"
#include "delivery/catalog/shared_checks.h"

namespace tessaryn::delivery::catalog {
namespace {

using testing::catalog_member_id;
using testing::payload_digest_text;
using testing::shifted;
using testing::signed_payload;

using Outcome = Result<std::optional<json::JsonValue>>;

// Each test gets three bundles: one that prepares the envelope mode, a legacy one, and the
// enforced one that commits the prepare. mode() asks check_delivery_mode about a bundle and writes
// nothing. record() opens a member of the bundle and so moves the device's journal on. A test
// therefore reaches a starting state with record(), or plants one in the context through the edit
// hook, and then probes the transitions out of it with mode().
class DeliveryModeTest : public CatalogRoadTest {
 protected:
  // prepared_ has to be built before enforced_, because enforced_bundle digests the signed payload
  // of prepared_. The macro stops here if the base setup failed, since a fatal assertion there
  // only returns from that function.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CatalogRoadTest::SetUp());
    prepared_ = bundle(spec(BundleMode::kPrepared));
    legacy_ = bundle(later_spec(BundleMode::kLegacy, 2));
    enforced_ = enforced_bundle(0);
  }

  // The commit of the prepared bundle, committed `committed` s after now.
  json::JsonValue enforced_bundle(std::int64_t committed) const {
    CatalogBundleSpec enforced = later_spec(BundleMode::kEnforced, 2);
    // Two values of `committed` give two commits of the same staged bundle that differ in server
    // time. The tests use this both for a late commit and for a second receipt.
    enforced.bundle.server_time = shifted(now_, committed);
    enforced.bundle.staged_bundle_id = "bnd_BundleBundleBundleBun0";
    enforced.bundle.staged_bundle_payload_digest = payload_digest_text(signed_payload(prepared_));
    return bundle(enforced);
  }

  // check_delivery_mode of the bundle against the journal as it stands.
  Outcome mode(const json::JsonValue& bundle_value, std::int64_t at = 0,
               const std::function<void(ManagedDeliveryJournalContext&)>& edit = nullptr) {
    // The context is read anew on each call, so it reflects what record() has written so far, and
    // an edit changes this copy without touching the journal.
    auto context = read_managed_delivery_journal_context(device_->document());
    if (!context) return fail(context.error());
    if (edit) edit(*context);
    // The keyset sits inside the bundle's payload and is signed itself, hence the second
    // unwrapping for the keyset argument below.
    const json::JsonValue& payload = signed_payload(bundle_value);
    return check_delivery_mode(*bundle_value.find("signed_transcript"), payload,
                               signed_payload(*payload.find("profile_keyset")), *context,
                               shifted(now_, at));
  }
  void record(const json::JsonValue& bundle_value) {
    // Opening member 0 takes the full road including the journal commit, which is what leaves a
    // stored delivery record for the next mode() call.
    auto opened = open(text_of(bundle_value), catalog_member_id(0));
    ASSERT_TRUE(opened) << opened.error();
  }

  json::JsonValue prepared_, legacy_, enforced_;
};

// An outcome has three forms: an error, success without a record, and success with one. The first
// two fail the test here but still return a value, so the caller can go on. The record is cloned
// because callers pass a temporary outcome that is gone after the statement.
json::JsonValue expect_record(const Outcome& outcome, std::string_view delivery_mode) {
  EXPECT_TRUE(outcome) << outcome.error();
  if (!outcome || !*outcome) {
    ADD_FAILURE() << "no delivery record";
    return json::JsonValue();
  }
  EXPECT_EQ(*(*outcome)->find("delivery_mode"), json::JsonValue(delivery_mode));
  return json::clone_json_value(**outcome);
}

TEST_F(DeliveryModeTest, FromNoRecord) {
  // Legacy without a stored record is a success holding an empty optional: the bundle is accepted
  // and there is no delivery record to write.
  auto legacy = mode(legacy_);
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_FALSE(*legacy);
  const json::JsonValue prepared = expect_record(mode(prepared_), "envelope_prepared");
  EXPECT_NE(prepared.find("prepare_receipt_digest"), nullptr);
  EXPECT_NE(prepared.find("transition_id"), nullptr);
  expect_code(mode(enforced_), "PROTECTED_STATE_UNAVAILABLE");
  // The prepare receipt lives 900 s.
  expect_code(mode(prepared_, 900), "MANAGED_DELIVERY_PREPARE_EXPIRED");
}

TEST_F(DeliveryModeTest, FromALegacyRecord) {
  // A legacy bundle on a fresh journal yields no record, as the test above shows, so this starting
  // state is built by hand, without receipts.
  json::JsonValue stored =
      build_delivery_record(*read_managed_delivery_journal_context(device_->document()),
                            "legacy_plaintext", std::nullopt, std::nullopt);
  auto with_legacy = [&](ManagedDeliveryJournalContext& context) {
    // The context holds a pointer, so `stored` must outlive each mode() call that uses this edit.
    context.stored_delivery_record = &stored;
  };
  const json::JsonValue kept = expect_record(mode(legacy_, 0, with_legacy), "legacy_plaintext");
  EXPECT_EQ(kept, stored);
  expect_code(mode(prepared_, 0, with_legacy), "MANAGED_DELIVERY_TRANSITION_INVALID");
  expect_code(mode(enforced_, 0, with_legacy), "MANAGED_DELIVERY_TRANSITION_INVALID");
}

TEST_F(DeliveryModeTest, FromAPreparedRecord) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  ASSERT_NO_FATAL_FAILURE(record(prepared_));
  // Cloned so that the comparison further down does not depend on the temporary context that the
  // pointer was read from.
  const json::JsonValue stored = json::clone_json_value(
      *read_managed_delivery_journal_context(device_->document())->stored_delivery_record);
  // Giving the prepare up waits for the staged bundle to expire.
  expect_code(mode(legacy_), "MANAGED_DELIVERY_TRANSITION_INVALID");
  // The same legacy bundle refused at now is accepted at now + 900 s, and the new record no longer
  // carries the transition of the prepare.
  const json::JsonValue given_up = expect_record(mode(legacy_, 900), "legacy_plaintext");
  EXPECT_EQ(given_up.find("transition_id"), nullptr);
  EXPECT_EQ(expect_record(mode(prepared_), "envelope_prepared"), stored);
  // The commit is accepted because its staged payload digest is that of prepared_, the bundle
  // recorded above.
  const json::JsonValue committed = expect_record(mode(enforced_), "envelope_enforced");
  EXPECT_NE(committed.find("enforcement_anchor_receipt_digest"), nullptr);
  // A commit at the staged bundle's expiry is too late.
  expect_code(mode(enforced_bundle(900), 900), "MANAGED_DELIVERY_TRANSITION_INVALID");
}

TEST_F(DeliveryModeTest, FromAnEnforcedRecord) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  ASSERT_NO_FATAL_FAILURE(record(prepared_));
  ASSERT_NO_FATAL_FAILURE(record(enforced_));
  // Lowers the installation's minimum in the context. With the minimum left as recorded, a legacy
  // bundle is stopped by MANAGED_ENVELOPE_REQUIRED, and the refusal of the transition itself would
  // not show.
  auto legacy_minimum = [](ManagedDeliveryJournalContext& context) {
    context.minimum_delivery_mode = "legacy_plaintext";
  };
  expect_code(mode(legacy_), "MANAGED_ENVELOPE_REQUIRED");
  expect_code(mode(legacy_, 0, legacy_minimum), "MANAGED_DELIVERY_TRANSITION_INVALID");
  expect_code(mode(prepared_, 0, legacy_minimum), "MANAGED_DELIVERY_TRANSITION_INVALID");
  const json::JsonValue stored = json::clone_json_value(
      *read_managed_delivery_journal_context(device_->document())->stored_delivery_record);
  EXPECT_EQ(expect_record(mode(enforced_), "envelope_enforced"), stored);
  // Another commit receipt of the same transition is not the anchoring one.
  expect_code(mode(enforced_bundle(1)), "MANAGED_DELIVERY_TRANSITION_INVALID");
}

TEST_F(DeliveryModeTest, ModesTheBundleStatesWrongly) {
  // The payload is edited after signing, which does not matter here because mode() hands the parts
  // straight to check_delivery_mode.
  json::JsonValue enforced_on_legacy_minimum = json::clone_json_value(enforced_);
  signed_payload(enforced_on_legacy_minimum)
      .as_object()
      .insert_or_assign("minimum_delivery_mode", json::JsonValue("legacy_plaintext"));
  expect_code(mode(enforced_on_legacy_minimum), "MANAGED_DELIVERY_TRANSITION_INVALID");
  // The same bundle gets another code once the installation demands the enforced mode: its stated
  // minimum is held against the installation's before the contradiction with its own mode is
  // reported.
  expect_code(mode(enforced_on_legacy_minimum, 0,
                   [](ManagedDeliveryJournalContext& context) {
                     context.minimum_delivery_mode = "envelope_enforced";
                   }),
              "MANAGED_ENVELOPE_REQUIRED");

  // FromNoRecord accepts this legacy bundle as it stands, so the borrowed receipt alone causes the
  // refusal.
  json::JsonValue legacy_with_receipt = json::clone_json_value(legacy_);
  legacy_with_receipt.as_object()
      .find("signed_transcript")
      ->as_object()
      .insert_or_assign(
          "delivery_receipt",
          json::clone_json_value(*prepared_.find("signed_transcript")->find("delivery_receipt")));
  expect_code(mode(legacy_with_receipt), "MANAGED_DELIVERY_TRANSITION_INVALID");

  CatalogBundleSpec long_prepare = spec(BundleMode::kPrepared);
  // A prepare receipt may live 900 s at most, and this one runs to now + 901 s, one second over.
  // It has not expired at the time of the check, so the code is that of an invalid transition and
  // not MANAGED_DELIVERY_PREPARE_EXPIRED.
  long_prepare.bundle.edit_receipt_payload = [this](json::JsonValue& payload) {
    payload.as_object().insert_or_assign("expires_at",
                                         json::JsonValue(testing::timestamp(shifted(now_, 901))));
  };
  expect_code(mode(bundle(long_prepare)), "MANAGED_DELIVERY_TRANSITION_INVALID");
}

}  // namespace
}  // namespace tessaryn::delivery::catalog
