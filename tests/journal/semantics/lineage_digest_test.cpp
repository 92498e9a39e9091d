// The installation lineage digest against values computed outside the
// project (python3 hashlib over the canonical lineage document).

#include <gtest/gtest.h>

#include "journal/semantics/journal_semantics.h"
#include "semantics_test_support.h"

namespace tessaryn::testing {
namespace {

using F = JournalFixture;

// The record is cloned because at() hands back a reference, and the baseline it is looked up in is
// local to this function. Each call starts from a fresh baseline, so an edit in one test can't
// reach another.
JsonValue reset_record() {
  JsonValue slot = F::baseline();
  return copy(at(F::record(slot), {"installation_records", F::kCurrentRecordKey}));
}

// Folds both outcomes into one string. A digest is base64url text and can't contain a colon or a
// space, so a "failure: " answer never equals a real digest, and a mismatch prints the reason.
std::string digest(const JsonValue& record) {
  auto result = journal::compute_installation_lineage_digest(record);
  return result ? *result : "failure: " + result.error();
}

TEST(InstallationLineageDigest, MatchesTheDigestComputedWithHashlib) {
  EXPECT_EQ(digest(reset_record()), "xgo9TylvBdvkctgjDXlIpcN7OfwBIZfSTSl6tsFTGJA");
  JsonValue enforced = reset_record();
  // The placeholder has 43 characters, the length of an unpadded base64url SHA-256 digest: 256
  // bits at 6 bits each need 43. The different expected value shows that this member is part of
  // what is hashed.
  put(enforced, {"lineage_enforcement_anchor_receipt_digest"}, text(std::string(43, 'E')));
  EXPECT_EQ(digest(enforced), "HvooFIOG2hInUM-kdpJoxCqsbV9ZEZ3rLLSKp4Szeno");
}

TEST(InstallationLineageDigest, APreparedDeliveryHashesAsPlaintext) {
  JsonValue prepared = reset_record();
  put(prepared, {"lineage_delivery_mode_at_reset"}, text("envelope_prepared"));
  // Only the comparison with the untouched baseline matters here; its own digest is pinned in the
  // test above.
  EXPECT_EQ(digest(prepared), digest(reset_record()));
  JsonValue enforced = reset_record();
  put(enforced, {"lineage_delivery_mode_at_reset"}, text("envelope_enforced"));
  EXPECT_NE(digest(enforced), digest(reset_record()));
}

TEST(InstallationLineageDigest, TheRecordsOwnFloorIsNotHashed) {
  JsonValue record = reset_record();
  // Raising this member must leave the digest alone, unlike the mode at reset, which changes it
  // when enforced.
  put(record, {"minimum_delivery_mode"}, text("envelope_enforced"));
  EXPECT_EQ(digest(record), digest(reset_record()));
}

TEST(InstallationLineageDigest, Failures) {
  // Each row makes one edit to a fresh record. A missing lineage id and a null predecessor digest
  // fail with the same text, that of the canonical encoder. Epoch 2^53 gets past the epoch check
  // and is refused only by that encoder, whose largest number is 2^53 - 1, hence the different
  // message.
  const struct {
    std::string_view name;
    std::function<void(JsonValue&)> edit;
    std::string_view failure;
  } rows[] = {
      {"mode missing", [](JsonValue& r) { drop(r, {"lineage_delivery_mode_at_reset"}); },
       "journal lineage_delivery_mode_at_reset is invalid"},
      {"mode unknown",
       [](JsonValue& r) { put(r, {"lineage_delivery_mode_at_reset"}, text("none")); },
       "reset delivery mode is invalid"},
      {"epoch 0", [](JsonValue& r) { put(r, {"installation_epoch"}, number(0)); },
       "replacement installation epoch is invalid"},
      {"epoch 2.0",
       [](JsonValue& r) { put(r, {"installation_epoch"}, JsonValue::from_double(2.0)); },
       "replacement installation epoch is invalid"},
      {"epoch missing", [](JsonValue& r) { drop(r, {"installation_epoch"}); },
       "replacement installation epoch is invalid"},
      {"lineage id missing", [](JsonValue& r) { drop(r, {"installation_lineage_id"}); },
       "null is outside the Phase 9 cryptographic subset"},
      {"predecessor digest null",
       [](JsonValue& r) { put(r, {"lineage_predecessor_digest"}, JsonValue()); },
       "null is outside the Phase 9 cryptographic subset"},
      {"epoch beyond the canonical subset",
       [](JsonValue& r) { put(r, {"installation_epoch"}, number(std::uint64_t{1} << 53)); },
       "number is outside the Phase 9 cryptographic subset"},
  };
  for (const auto& row : rows) {
    JsonValue record = reset_record();
    row.edit(record);
    EXPECT_EQ(digest(record), std::string("failure: ").append(row.failure)) << row.name;
  }
}

}  // namespace
}  // namespace tessaryn::testing
