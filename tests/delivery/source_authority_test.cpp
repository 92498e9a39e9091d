// The source authority digest: the digest of the collected document, and
// which records the scope's filter takes into it.

#include <gtest/gtest.h>

#include "delivery/target_authority.h"
#include "journal_fixture.h"
#include "json/canonical.h"

namespace tessaryn::delivery {
namespace {

using json::JsonValue;
using F = testing::JournalFixture;

// Checks the authority digest against a second computation: collect the scope's document, write it
// as canonical JSON and hash that. The tests then change the journal slot and look at which
// records the collected document still lists. The digest is compared again after each of these
// changes, and the last test covers slots that must give no digest at all.
std::string digest_of_document(const JsonValue& slot) {
  const JsonValue collected = collect_source_authority_document(slot, F::kScopeKey).value();
  return json::sha256_base64url(json::canonical_json(collected).value());
}

// The member must be one of the document's lists; a count of 0 means the list is there but empty.
std::size_t listed(const JsonValue& slot, std::string_view member) {
  return collect_source_authority_document(slot, F::kScopeKey)->find(member)->as_array().size();
}

TEST(SourceAuthority, IsTheDigestOfTheCollectedDocument) {
  JsonValue slot = F::baseline();
  EXPECT_EQ(check_target_authority_records(slot, F::kScopeKey).value(), digest_of_document(slot));
  EXPECT_EQ(listed(slot, "installation"), 1u);
  EXPECT_EQ(listed(slot, "keys"), 1u);
  EXPECT_EQ(listed(slot, "staged_bundles"), 1u);

  // The floor's lineage is part of the filter: another lineage drops out.
  F::set(
      slot,
      {"journal_record", "installation_records", F::kCurrentRecordKey, "installation_lineage_id"},
      JsonValue("ilg_OtherLineage0000000000"));
  // The record is still in the slot, but its lineage no longer equals the one in the filter. The
  // digest must follow the shorter document.
  EXPECT_EQ(listed(slot, "installation"), 0u);
  EXPECT_EQ(check_target_authority_records(slot, F::kScopeKey).value(), digest_of_document(slot));

  // Without the three authority maps the parsed key filters, which has no lineage.
  for (const std::string_view map :
       {"credential_target_envelope_floors", "managed_online_freshness_completions",
        "credential_target_delivery_anchors"}) {
    // The changed lineage stays in place, which lets the next checks show that the filter has lost
    // it.
    F::erase(slot, {"journal_record", map});
  }
  const JsonValue collected = collect_source_authority_document(slot, F::kScopeKey).value();
  EXPECT_EQ(collected.find("envelope_floor"), nullptr);
  EXPECT_EQ(collected.find("delivery_anchor"), nullptr);
  EXPECT_NE(collected.find("bundle_floor"), nullptr);
  // The installation is listed again, since the key names a binding, a device and an installation
  // but no lineage.
  EXPECT_EQ(listed(slot, "installation"), 1u);
  EXPECT_EQ(check_target_authority_records(slot, F::kScopeKey).value(), digest_of_document(slot));
}

TEST(SourceAuthority, RefusesWhatHasNoDigest) {
  JsonValue slot = F::baseline();
  // JsonValue() is null, and a null inside a record that the scope takes in leaves the document
  // without a digest.
  F::set(slot, {"journal_record", "key_records", F::kKeyRecordKey, "extra"}, JsonValue());
  EXPECT_EQ(check_target_authority_records(slot, F::kScopeKey).error(),
            "MANAGED_TARGET_AUTHORITY_MISMATCH");
  JsonValue array_map = F::baseline();
  // A section of the wrong type is refused, not read as empty.
  F::set(array_map, {"journal_record", "delivery_records"}, JsonValue(json::JsonArray{}));
  EXPECT_FALSE(check_target_authority_records(array_map, F::kScopeKey));
  JsonValue no_section = F::baseline();
  // Unlike the three authority maps above, this section may not be absent.
  F::erase(no_section, {"journal_record", "staged_bundles"});
  EXPECT_FALSE(check_target_authority_records(no_section, F::kScopeKey));
  // The key lacks its installation part and fails to parse.
  EXPECT_FALSE(check_target_authority_records(F::baseline(), "binding=x|device=y"));
}

}  // namespace
}  // namespace tessaryn::delivery
