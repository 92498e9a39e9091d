// Which envelope a scope may use now: the anchor resolution over a planted
// prepared or enforced scope whose container is in the real store.

#include <gtest/gtest.h>

#include "delivery/delivery_anchor.h"
#include "delivery/scope_keys.h"
#include "delivery/target_authority.h"
#include "delivery/target_material_container.h"
#include "journal_fixture.h"
#include "json/canonical.h"
#include "managed_target_scenario.h"

namespace tessaryn::delivery {
namespace {

using json::JsonValue;
using testing::instant;
using F = testing::JournalFixture;

const JsonValue kEnvelope = testing::test_envelope(0);

std::string container() { return build_target_material_container(F::kScopeKey, kEnvelope).value(); }

// The fixture's prepared scope (expiring at 900 s, capabilities cached until
// 86400 s), naming the scenario's envelope and its container; enforced when asked.
JsonValue scope_slot(bool enforced) {
  JsonValue slot = F::baseline();
  JsonValue& record = F::record(slot);
  const std::string envelope_digest = target_authority_digest(kEnvelope).value();
  F::set(record, {"credential_target_envelope_floors", F::kScopeKey, "envelope_digest"},
         JsonValue(envelope_digest));
  JsonValue& anchor = F::at(record, {"credential_target_delivery_anchors", F::kScopeKey});
  F::set(anchor, {"credential_target_envelope_digest"}, JsonValue(envelope_digest));
  F::set(anchor, {"target_material_digest"}, JsonValue(json::sha256_base64url(container())));
  if (enforced) {
    const std::string receipt = json::sha256_base64url("commit receipt");
    F::set(anchor, {"authority_state"}, JsonValue("enforced"));
    F::erase(anchor, {"prepare_receipt_digest"});
    F::erase(anchor, {"prepare_receipt_expires_at"});
    F::set(anchor, {"enforcement_anchor_receipt_digest"}, JsonValue(receipt));
    F::set(anchor, {"enforced_at"}, JsonValue("2026-01-01T00:10:00Z"));
    JsonValue& delivery = F::at(record, {"delivery_records", F::kScopeKey});
    F::set(delivery, {"delivery_mode"}, JsonValue("envelope_enforced"));
    F::erase(delivery, {"prepare_receipt_digest"});
    F::set(delivery, {"enforcement_anchor_receipt_digest"}, JsonValue(receipt));
    F::set(record, {"installation_records", F::kCurrentRecordKey, "minimum_delivery_mode"},
           JsonValue("envelope_enforced"));
    F::erase(record, {"staged_bundles", F::kStagedKey});
  }
  return slot;
}

// The journal is held in memory; the container is in the real store.
class DeliveryAnchor : public ::testing::TestWithParam<bool> {
 protected:
  DeliveryAnchor() {
    EXPECT_EQ(store.write_target_material(container()).value(),
              json::sha256_base64url(container()));
  }
  Result<ResolvedDeliveryAnchor> resolve(std::int64_t now, std::optional<std::string> digest = {}) {
    const std::string current =
        check_target_authority_records(journal.current_document(), F::kScopeKey).value();
    return resolve_target_delivery_anchor(journal, store, F::kScopeKey, digest ? *digest : current,
                                          instant(now));
  }
  journal::TargetMaterialStore& store = testing::shared_managed_target_device().store();
  journal::ProtectedJournal journal = testing::read_only_journal(scope_slot(GetParam()));
};

TEST_P(DeliveryAnchor, ResolvesWithinItsTimes) {
  const auto resolved = resolve(899);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->authority_state, GetParam() ? "enforced" : "prepared");
  EXPECT_EQ(resolved->bundle_revision, 4u);
  EXPECT_EQ(resolved->target_material_digest, json::sha256_base64url(container()));
  EXPECT_EQ(resolved->credential_target_envelope_digest,
            target_authority_digest(kEnvelope).value());
  EXPECT_EQ(resolved->journal_sequence, 5u);

  // The prepare receipt's expiry binds a prepared anchor only.
  const auto at_expiry = resolve(900);
  if (GetParam()) {
    EXPECT_TRUE(at_expiry);
  } else {
    EXPECT_EQ(at_expiry.error(), "MANAGED_DELIVERY_PREPARE_EXPIRED");
  }
  EXPECT_EQ(resolve(86400).error(), GetParam() ? "MANAGED_CLIENT_CAPABILITIES_EXPIRED"
                                               : "MANAGED_DELIVERY_PREPARE_EXPIRED");
  // A stale digest is refused before the anchor's times are looked at.
  EXPECT_EQ(resolve(86400, std::string(43, 'A')).error(),
            "MANAGED_TARGET_SOURCE_AUTHORITY_MISMATCH");
}

TEST_P(DeliveryAnchor, NeedsItsContainer) {
  ASSERT_TRUE(store.retain_target_materials({}));
  EXPECT_EQ(resolve(10).error(), "MANAGED_TARGET_MATERIAL_UNAVAILABLE");
}

INSTANTIATE_TEST_SUITE_P(PreparedAndEnforced, DeliveryAnchor, ::testing::Bool());

}  // namespace
}  // namespace tessaryn::delivery
