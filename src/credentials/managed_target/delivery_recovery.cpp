/*
 * Takes a prepared scope back to legacy plaintext delivery and answers the caller from the
 * journal. A call first looks for a recovery already recorded for the scope. When there is none,
 * it builds the new anchor and delivery record from the stored prepared anchor, its staged bundle
 * and the response, then hands them to the authority check together with the store and clock.
 * Building only reads the document, so a refusal there comes before the check is called. After the
 * check the status is read again for the answer, with the digests and sequence taken from the
 * check's result.
 */
#include "credentials/managed_target/delivery_recovery.h"

#include <utility>

#include "admission/admission_values.h"
#include "credentials/managed_target/authority_status.h"
#include "credentials/managed_target/rollback_transition.h"
#include "delivery/floor_records.h"
#include "journal/semantics/journal_access.h"

namespace tessaryn::credentials {

namespace {

using admission::refuse;
using journal::semantics::text_member;
using json::JsonObject;
using json::JsonValue;

// The answer's members that come from the status after the operation.
Result<ManagedTargetBundleAcceptance> answer_from_status(const ManagedTargetAuthorityStatus& status,
                                                         ipc::DeliveryOperation operation) {
  // The id, digest and revision are dereferenced below, so they must be present. The plan digest
  // is copied as an optional, but a status without it is refused as well rather than answered in
  // part.
  if (!status.bundle_id || !status.bundle_digest || !status.credential_target_plan_digest ||
      !status.bundle_revision) {
    return refuse(codes::kAuthorityMismatch);
  }
  ManagedTargetBundleAcceptance answer;
  answer.operation = operation;
  answer.authority_state = status.authority_state;
  answer.delivery_mode = status.delivery_mode;
  answer.minimum_delivery_mode = status.minimum_delivery_mode;
  answer.bundle_id = *status.bundle_id;
  answer.bundle_digest = *status.bundle_digest;
  answer.credential_target_plan_digest = status.credential_target_plan_digest;
  answer.bundle_revision = *status.bundle_revision;
  // Not covered by the check above, so it passes on just as the status holds it.
  answer.credential_target_envelope_digest = status.credential_target_envelope_digest;
  answer.journal_sequence = status.journal_sequence;
  return answer;
}

// A missing entry counts as unequal, so a lookup result can be passed in without a null check.
// `wanted` is copied because the comparison needs a JSON value.
bool equals_object(const JsonValue* entry, const JsonObject& wanted) {
  return entry != nullptr && json::json_values_equal(*entry, JsonValue(JsonObject(wanted)));
}

// Nothing when the scope holds no recovered anchor; the repeat's answer when
// the same recovery is already recorded.
Result<std::optional<ManagedTargetBundleAcceptance>> answer_replay(
    const journal::ProtectedJournal& journal, std::string_view scope_key,
    std::string_view expected_source_authority_digest,
    const delivery::VerifiedTransitionResponse& response) {
  const JsonValue& document = journal.current_document();
  const JsonValue* record = document.find("journal_record");
  if (record == nullptr || !record->is_object()) return refuse(codes::kStateUnavailable);
  const JsonValue* anchors = record->find("credential_target_delivery_anchors");
  // An absent section is no error here, since it holds no recovered anchor. The caller then goes
  // on to build_recovery_transition, which refuses the same absence.
  if (anchors == nullptr) return std::nullopt;
  if (!anchors->is_object()) return refuse(codes::kJournalConflict);
  const JsonValue* anchor = anchors->find(scope_key);
  // A prepared or enforced anchor also yields nothing; telling those two apart is left to the
  // builder.
  if (anchor == nullptr || text_member(*anchor, "authority_state") != std::string_view("recovered"))
    return std::nullopt;
  const JsonValue* bundle_floor =
      TRY(find_journal_section_entry(document, "bundle_floors", scope_key));
  const JsonValue* completion =
      TRY(find_journal_section_entry(document, "managed_online_freshness_completions", scope_key));
  // Once recovered, a scope answers only the response it was recovered with: the stored bundle
  // floor and the stored freshness completion must both equal the response's. The same bundle with
  // a different completion is refused, not recorded a second time.
  const bool replay =
      response.freshness_completion.is_object() &&
      equals_object(bundle_floor, delivery::bundle_floor_to_json(response.bundle_floor)) &&
      completion != nullptr && json::json_values_equal(*completion, response.freshness_completion);
  if (!replay) return refuse(codes::kTransitionInvalid);
  const ManagedTargetAuthorityStatus status =
      TRY(build_managed_target_authority_status(journal, scope_key, nullptr));
  ManagedTargetBundleAcceptance answer =
      TRY(answer_from_status(status, ipc::DeliveryOperation::idempotent));
  // Nothing moves on a repeat, so source and target are the same digest, the one the caller passed
  // in. The sequence stays the one from the status.
  answer.source_authority_digest = std::string(expected_source_authority_digest);
  answer.target_authority_digest = std::string(expected_source_authority_digest);
  return answer;
}

}  // namespace

// The stored anchor supplies the scope identity and the prepare receipt's expiry, the staged entry
// supplies the bundle being given up, and the response supplies the bundle that replaces it.
Result<ManagedDeliveryTransition> build_recovery_transition(
    const JsonValue& document, std::string_view scope_key,
    const delivery::VerifiedTransitionResponse& response) {
  const JsonValue* record = document.find("journal_record");
  if (record == nullptr || !record->is_object()) return refuse(codes::kStateUnavailable);
  const JsonValue* anchors = record->find("credential_target_delivery_anchors");
  if (anchors == nullptr) return refuse(codes::kTransitionInvalid);
  if (!anchors->is_object()) return refuse(codes::kJournalConflict);
  const JsonValue* anchor = anchors->find(scope_key);
  if (anchor == nullptr) return refuse(codes::kTransitionInvalid);
  // An enforced anchor is refused here, so this path cannot take a scope from enforced delivery
  // back to plaintext.
  if (text_member(*anchor, "authority_state") != std::string_view("prepared"))
    return refuse(codes::kTransitionInvalid);
  // The identity comes from the stored anchor, not from the response, and is merged into both the
  // new anchor and the new delivery record.
  const JsonValue identity = TRY(extract_scope_identity(*anchor));
  const auto transition_id = text_member(*anchor, "transition_id");
  const JsonValue* staged_bundles = record->find("staged_bundles");
  // Staged bundles are filed under scope and transition_id together. Without a transition_id there
  // is no key, so the lookup is skipped and the null check below refuses that case too. Past that
  // check, transition_id has a value and can be dereferenced.
  const JsonValue* staged = transition_id && staged_bundles != nullptr
                                ? staged_bundles->find(staged_bundle_key(scope_key, *transition_id))
                                : nullptr;
  if (staged == nullptr) return refuse(codes::kTransitionInvalid);
  // A recovery brings no new envelope, so the stored floor is carried over as it is; without one
  // there is nothing to carry and the build is refused.
  const JsonValue* floor =
      TRY(find_journal_section_entry(document, "credential_target_envelope_floors", scope_key));
  if (floor == nullptr || !floor->is_object()) return refuse(codes::kTransitionInvalid);

  // A null is passed down the whole path, so a bundle lacking any level ends in the single refusal
  // below.
  const JsonValue* transcript = response.bundle.find("signed_transcript");
  const JsonValue* payload = transcript != nullptr ? transcript->find("payload") : nullptr;
  const JsonValue* capabilities =
      payload != nullptr ? payload->find("client_capabilities") : nullptr;
  const JsonValue& completion = response.freshness_completion;
  if (payload == nullptr || !payload->is_object() || capabilities == nullptr ||
      !capabilities->is_object() || !completion.is_object() ||
      !text_member(completion, "completed_at")) {
    return refuse(codes::kTransitionInvalid);
  }
  // This one text becomes both accepted_at and recovered_at. It comes from the response and not
  // from a clock, so building twice from the same input gives the same anchor.
  const std::string_view completed_at = *text_member(completion, "completed_at");

  const delivery::BundleFloor& bundle = response.bundle_floor;
  JsonObject members;
  members.insert_or_assign("schema_version", JsonValue::from_u64(1));
  members.insert_or_assign("authority_state", JsonValue("recovered"));
  members.insert_or_assign("bundle_id", JsonValue(bundle.bundle_id));
  members.insert_or_assign("bundle_revision", JsonValue::from_u64(bundle.bundle_revision));
  members.insert_or_assign("bundle_payload_digest", JsonValue(bundle.bundle_payload_digest));
  members.insert_or_assign("bundle_digest", JsonValue(bundle.bundle_digest));
  members.insert_or_assign("client_capabilities_digest",
                           JsonValue(TRY(digest_authority_value(*capabilities))));
  // The left name is the anchor's member, the right one is where it is read: issued_at is stored
  // as client_capabilities_issued_at. A failed read ends the build.
  for (const auto& [member, name] :
       {std::pair{"client_capabilities_issued_at", "issued_at"},
        std::pair{"client_capabilities_verified_until", "verified_until"},
        std::pair{"client_capabilities_cache_until", "cache_until"}}) {
    members.insert_or_assign(member, JsonValue(TRY(read_transition_text(*capabilities, name))));
  }
  members.insert_or_assign("accepted_at", JsonValue(completed_at));
  // The recovery_source members record which prepare was given up, since the new anchor has no
  // transition_id of its own.
  members.insert_or_assign("recovery_source_transition_id", JsonValue(*transition_id));
  members.insert_or_assign("recovery_source_bundle_id",
                           JsonValue(TRY(read_transition_text(*staged, "bundle_id"))));
  // The value is the staged payload digest, although the staged entry also holds a separate
  // bundle_digest.
  members.insert_or_assign("recovery_source_bundle_digest",
                           JsonValue(TRY(read_transition_text(*staged, "bundle_payload_digest"))));
  members.insert_or_assign(
      "recovery_source_envelope_digest",
      JsonValue(TRY(read_transition_text(*anchor, "credential_target_envelope_digest"))));
  members.insert_or_assign(
      "recovery_source_prepare_expires_at",
      JsonValue(TRY(read_transition_text(*anchor, "prepare_receipt_expires_at"))));
  members.insert_or_assign("recovered_at", JsonValue(completed_at));

  JsonObject record_members;
  record_members.insert_or_assign("delivery_mode", JsonValue("legacy_plaintext"));

  ManagedDeliveryTransition built;
  delivery::TargetDeliveryTransition& t = built.transition;
  t.scope_key = std::string(scope_key);
  t.minimum_delivery_mode = "legacy_plaintext";
  t.profile_keyset_floor = json::clone_json_value(response.profile_keyset_floor);
  t.bundle_floor = delivery::bundle_floor_to_json(bundle);
  t.delivery_record = TRY(merge_json_objects(identity, JsonValue(std::move(record_members))));
  t.credential_target_envelope_floor = floor->as_object();
  t.managed_online_freshness_completion = completion.as_object();
  t.credential_target_delivery_anchor =
      TRY(merge_json_objects(identity, JsonValue(std::move(members))));
  // Plaintext delivery has no envelope, so no target material goes with the transition.
  built.target_envelope = delivery::NoMaterial{};
  return built;
}

// The order of the steps matters. After a recorded recovery the anchor reads "recovered", which
// the builder refuses, so a repeat must be recognised before building.
Result<ManagedTargetBundleAcceptance> recover_managed_delivery(
    journal::ProtectedJournal& journal, journal::TargetMaterialStore* store,
    const journal::Clock& clock, std::string_view scope_key,
    std::string_view expected_source_authority_digest,
    const delivery::VerifiedTransitionResponse& response) {
  auto replay = TRY(answer_replay(journal, scope_key, expected_source_authority_digest, response));
  if (replay) return std::move(*replay);
  ManagedDeliveryTransition built =
      TRY(build_recovery_transition(journal.current_document(), scope_key, response));
  // Checked only at this point, so a repeat is still answered, and an invalid transition still
  // gets its own refusal, when there is no store.
  if (store == nullptr) return refuse(codes::kInvalidCommand);
  const delivery::TargetAuthorityTransitionResult result =
      TRY(delivery::check_managed_target_authority(
          journal, *store, ipc::DeliveryOperation::recovered, expected_source_authority_digest,
          built.transition, built.target_envelope, clock));
  const ManagedTargetAuthorityStatus status =
      TRY(build_managed_target_authority_status(journal, scope_key, nullptr));
  ManagedTargetBundleAcceptance answer =
      TRY(answer_from_status(status, ipc::DeliveryOperation::recovered));
  // The check's result knows the digest before and after the change, which the status fields
  // copied above do not supply. Its sequence also replaces the one from the status.
  answer.source_authority_digest = result.previous_source_authority_digest;
  answer.target_authority_digest = result.source_authority_digest;
  answer.journal_sequence = result.journal_sequence;
  return answer;
}

}  // namespace tessaryn::credentials
