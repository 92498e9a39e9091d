/*
 * Checks a rollback receipt against the scope's journal state and, if all of it agrees, builds the
 * entries that put the scope back to legacy plaintext delivery. The checks run from the receipt's
 * schema through the prepared anchor, identity, transition id and modes to the staged bundle, and
 * the first mismatch ends the call with nothing built. The anchor's identity texts then form the
 * base of both new entries, the rolled-back anchor and the delivery record, while the envelope and
 * bundle floors and the freshness completion are carried over as copies.
 */
#include "credentials/managed_target/rollback_transition.h"
#include "admission/admission_values.h"
#include "journal/semantics/journal_access.h"

#include <utility>

namespace tessaryn::credentials {

namespace {

using admission::copy_at;
using admission::refuse;
using journal::semantics::text_member;
using json::JsonObject;
using json::JsonValue;

constexpr std::string_view kIdentity[] = {"account_device_binding_id", "installation_lineage_id",
                                          "device_id", "installation_id"};

// Two absent values count as equal, while one absent and one present do not: with a null on either
// side, a == b holds just when both are null.
bool equal_or_both_missing(const JsonValue* a, const JsonValue* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return json::json_values_equal(*a, *b);
}

// A scope entry the transition carries unchanged.
Result<JsonObject> required_entry(const JsonValue& document, std::string_view map,
                                  std::string_view key) {
  const JsonValue* entry = TRY(find_journal_section_entry(document, map, key));
  if (entry == nullptr || !entry->is_object()) return refuse(codes::kTransitionInvalid);
  return entry->as_object();
}

}  // namespace

Result<JsonValue> extract_scope_identity(const JsonValue& entry) {
  if (!entry.is_object()) return refuse(codes::kTransitionInvalid);
  JsonObject identity;
  for (const std::string_view name : kIdentity) {
    const auto text = text_member(entry, name);
    if (!text) return refuse(codes::kTransitionInvalid);
    identity.insert_or_assign(name, JsonValue(*text));
  }
  return JsonValue(std::move(identity));
}

Result<ManagedDeliveryTransition> build_rollback_transition(
    const JsonValue& document, std::string_view scope_key,
    const delivery::VerifiedRollbackReceipt& receipt) {
  const JsonValue& payload = receipt.payload;
  if (!payload.is_object() || text_member(payload, "schema") !=
                                  std::string_view("tessaryn.managed-delivery-rollback-receipt"))
    return refuse(codes::kTransitionInvalid);
  const JsonValue* record = document.find("journal_record");
  if (record == nullptr || !record->is_object()) return fail(std::string(codes::kStateUnavailable));
  const JsonValue* anchors = record->find("credential_target_delivery_anchors");
  if (anchors == nullptr) return refuse(codes::kTransitionInvalid);
  if (!anchors->is_object()) return fail(std::string(codes::kJournalConflict));
  const JsonValue* anchor = anchors->find(scope_key);
  if (anchor == nullptr) return refuse(codes::kTransitionInvalid);
  // Only a prepared anchor can be rolled back. One that is already "rolled_back" fails here, so
  // once this transition is stored the same receipt cannot be applied a second time.
  if (text_member(*anchor, "authority_state") != std::string_view("prepared"))
    return refuse(codes::kTransitionInvalid);
  // Taking the identity first proves that the anchor holds all four texts, so the loop below
  // cannot pass on two missing members: the receipt has to carry each one with the same value.
  const JsonValue identity = TRY(extract_scope_identity(*anchor));
  for (const std::string_view name : kIdentity) {
    if (!equal_or_both_missing(payload.find(name), anchor->find(name)))
      return refuse(codes::kTransitionInvalid);
  }
  const auto transition_id = text_member(payload, "transition_id");
  // The receipt's own id is tested first, since two absent texts would compare equal.
  if (!transition_id || text_member(*anchor, "transition_id") != transition_id)
    return refuse(codes::kTransitionInvalid);
  if (text_member(payload, "previous_mode") != std::string_view("envelope_prepared") ||
      text_member(payload, "committed_mode") != std::string_view("legacy_plaintext")) {
    return refuse(codes::kTransitionInvalid);
  }
  const JsonValue* staged_bundles = record->find("staged_bundles");
  // The staged bundle is found by scope and transition together, so a bundle staged under another
  // transition of the same scope does not match.
  const JsonValue* staged = staged_bundles != nullptr
                                ? staged_bundles->find(staged_bundle_key(scope_key, *transition_id))
                                : nullptr;
  if (staged == nullptr) return refuse(codes::kTransitionInvalid);
  if (!equal_or_both_missing(payload.find("abandoned_bundle_id"), staged->find("bundle_id")) ||
      !equal_or_both_missing(payload.find("abandoned_bundle_digest"),
                             staged->find("bundle_payload_digest"))) {
    return refuse(codes::kTransitionInvalid);
  }
  // These three entries are copied before anything is built. A missing one refuses the rollback,
  // and none of them is lowered or altered by it.
  JsonObject envelope_floor =
      TRY(required_entry(document, "credential_target_envelope_floors", scope_key));
  JsonObject bundle_floor = TRY(required_entry(document, "bundle_floors", scope_key));
  JsonObject completion =
      TRY(required_entry(document, "managed_online_freshness_completions", scope_key));

  const auto committed_at = text_member(payload, "committed_at");
  // The time is checked to be a text, not parsed, and goes into the new entries exactly as the
  // receipt wrote it.
  if (!committed_at) return refuse(codes::kTransitionInvalid);
  JsonObject anchor_members;
  anchor_members.insert_or_assign("schema_version", JsonValue::from_u64(1));
  anchor_members.insert_or_assign("authority_state", JsonValue("rolled_back"));
  for (const std::string_view name :
       {"bundle_id", "bundle_revision", "bundle_payload_digest", "bundle_digest",
        "client_capabilities_digest", "client_capabilities_issued_at",
        "client_capabilities_verified_until", "client_capabilities_cache_until",
        "credential_target_envelope_digest"}) {
    anchor_members.insert_or_assign(name, copy_at(*anchor, {name}));
  }
  // Acceptance and rollback share one time: with a committed_at of T, both accepted_at and
  // rollback_committed_at become T, and the prepared anchor's accepted_at is not carried over.
  anchor_members.insert_or_assign("accepted_at", JsonValue(*committed_at));
  anchor_members.insert_or_assign("transition_id", JsonValue(*transition_id));
  anchor_members.insert_or_assign("rollback_receipt_digest", JsonValue(receipt.receipt_digest));
  anchor_members.insert_or_assign("rollback_committed_at", JsonValue(*committed_at));
  JsonObject rolled_back = TRY(merge_json_objects(identity, JsonValue(std::move(anchor_members))));
  rolled_back.erase("target_material_digest");

  JsonObject record_members;
  record_members.insert_or_assign("delivery_mode", JsonValue("legacy_plaintext"));
  record_members.insert_or_assign("rollback_transition_id", JsonValue(*transition_id));
  record_members.insert_or_assign("rollback_receipt_digest", JsonValue(receipt.receipt_digest));
  record_members.insert_or_assign("rollback_abandoned_bundle_id",
                                  copy_at(payload, {"abandoned_bundle_id"}));
  record_members.insert_or_assign("rollback_abandoned_bundle_digest",
                                  copy_at(payload, {"abandoned_bundle_digest"}));
  record_members.insert_or_assign("rollback_committed_at", JsonValue(*committed_at));
  // The keyset version and digest come from the same floor that the transition carries below, so
  // the record and the floor agree.
  record_members.insert_or_assign("rollback_profile_keyset_version",
                                  copy_at(receipt.profile_keyset_floor, {"keyset_version"}));
  record_members.insert_or_assign("rollback_profile_keyset_digest",
                                  copy_at(receipt.profile_keyset_floor, {"profile_keyset_digest"}));
  JsonObject delivery_record =
      TRY(merge_json_objects(identity, JsonValue(std::move(record_members))));

  ManagedDeliveryTransition built;
  delivery::TargetDeliveryTransition& t = built.transition;
  t.scope_key = std::string(scope_key);
  t.minimum_delivery_mode = "legacy_plaintext";
  // The receipt is const and stays with the caller, so its floor is cloned, whereas the local
  // entries are moved.
  t.profile_keyset_floor = json::clone_json_value(receipt.profile_keyset_floor);
  t.bundle_floor = std::move(bundle_floor);
  t.delivery_record = std::move(delivery_record);
  t.credential_target_envelope_floor = std::move(envelope_floor);
  t.managed_online_freshness_completion = std::move(completion);
  t.credential_target_delivery_anchor = std::move(rolled_back);
  built.target_envelope = delivery::NoMaterial{};
  return built;
}

}  // namespace tessaryn::credentials
