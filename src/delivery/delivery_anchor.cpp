/*
 * Decides whether the delivery anchor recorded for a scope may be used at the given time, and
 * copies its identifying members into a result. The checks run from the journal's own health
 * through the authority records, time limits and freshness completion to the stored material. The
 * first one that fails decides the code. Nothing is written to the journal here, and no partly
 * filled result leaves the function.
 */
#include "delivery/delivery_anchor.h"

#include "delivery/delivery_codes.h"
#include "delivery/scope_keys.h"
#include "delivery/target_authority.h"
#include "delivery/target_material_container.h"

namespace tessaryn::delivery {

namespace {

using json::JsonValue;

auto mismatch() { return fail(std::string(codes::kAuthorityMismatch)); }

// A member absent from both objects counts as equal, while one absent from a single side does not:
// with a null pointer among the two, `x == y` holds only if both are null.
bool same_member(const JsonValue& a, const JsonValue& b, std::string_view name) {
  const JsonValue* x = a.find(name);
  const JsonValue* y = b.find(name);
  if (x == nullptr || y == nullptr) return x == y;
  return json::json_values_equal(*x, *y);
}

// Returns a copy, so the resolved anchor does not point into the journal's document.
Result<std::string> text_of(const JsonValue& anchor, std::string_view name) {
  const JsonValue* member = anchor.find(name);
  if (member == nullptr || !member->is_string()) return mismatch();
  return std::string(member->as_string());
}

}  // namespace

Result<ResolvedDeliveryAnchor> resolve_target_delivery_anchor(
    const journal::ProtectedJournal& journal, journal::TargetMaterialStore& store,
    std::string_view scope_key, std::string_view expected_source_authority_digest,
    const DateTime& now) {
  // A failed journal is refused before its document is read.
  if (journal.failed()) return fail(std::string(codes::kStateUnavailable));
  const JsonValue& document = journal.current_document();
  // A digest other than the one the caller expected gets its own code, apart from the mismatch
  // code for inconsistent records.
  if (TRY(check_target_authority_records(document, scope_key)) != expected_source_authority_digest)
    return fail(std::string(codes::kSourceAuthorityMismatch));

  const JsonValue& anchor =
      *TRY(find_journal_section_entry(document, "credential_target_delivery_anchors", scope_key));
  const std::string state = TRY(text_of(anchor, "authority_state"));
  if (state != "prepared" && state != "enforced") return mismatch();
  // Only a prepared anchor is bound by the receipt's expiry; an enforced one skips this limit. The
  // limit is exclusive: a `now` equal to it is already expired.
  if (state == "prepared" &&
      !(now < TRY(read_authority_timestamp(anchor, "prepare_receipt_expires_at")))) {
    return fail(std::string(codes::kPrepareExpired));
  }
  if (!(now < TRY(read_authority_timestamp(anchor, "client_capabilities_cache_until"))))
    return fail(std::string(codes::kCapabilitiesExpired));

  const JsonValue& floor =
      *TRY(find_journal_section_entry(document, "credential_target_envelope_floors", scope_key));
  const JsonValue& completion =
      *TRY(find_journal_section_entry(document, "managed_online_freshness_completions", scope_key));
  // The completion must belong to the anchor's scope and name the same bundle by id, revision and
  // digest. One recorded for revision 7 does not vouch for an anchor at revision 8.
  if (!record_matches_target_scope(completion, anchor) ||
      !same_member(completion, anchor, "bundle_id") ||
      !same_member(completion, anchor, "bundle_revision") ||
      !same_member(completion, anchor, "bundle_digest")) {
    return mismatch();
  }
  std::string material_digest = TRY(text_of(anchor, "target_material_digest"));
  // The store is consulted last, after the journal records agree. The digest is moved into the
  // result further down, so it must be used here first.
  TRY(verify_stored_target_material(store, material_digest, scope_key, floor));

  ResolvedDeliveryAnchor resolved;
  resolved.authority_state = state;
  resolved.bundle_id = TRY(text_of(anchor, "bundle_id"));
  resolved.bundle_revision = TRY(read_bundle_revision(anchor));
  resolved.bundle_digest = TRY(text_of(anchor, "bundle_digest"));
  resolved.credential_target_envelope_digest =
      TRY(text_of(anchor, "credential_target_envelope_digest"));
  resolved.target_material_digest = std::move(material_digest);
  // Records which journal state the answer was taken from.
  resolved.journal_sequence = journal.sequence();
  return resolved;
}

}  // namespace tessaryn::delivery
