/*
 * Takes a delivery answer for a managed target and moves the scope's journalled authority
 * accordingly. The payload picks one of three paths: a rollback, a reconcile of a scope without
 * managed delivery, or an online transition, from which recovery branches off. The paths share an
 * order: tie the request to the current key, compare its expected authority digest with the
 * journal's, verify the signed material against the stored floors, and only then change anything.
 * A rollback that is already in place is answered before the digest comparison. The answer names
 * the authority digest before and after the step.
 */
#include "credentials/managed_target/bundle_acceptance.h"

#include <optional>
#include <utility>

#include "admission/admission_values.h"
#include "credentials/managed_target/authority_status.h"
#include "credentials/managed_target/delivery_recovery.h"
#include "credentials/managed_target/delivery_transition.h"
#include "credentials/managed_target/managed_delivery_journal.h"
#include "credentials/managed_target/rollback_transition.h"
#include "delivery/delivery_codes.h"
#include "delivery/delivery_receipts.h"
#include "delivery/envelope_opening.h"
#include "delivery/floor_records.h"
#include "delivery/online_response.h"
#include "delivery/target_authority.h"
#include "delivery/target_material_container.h"
#include "journal/journal_commits.h"
#include "journal/semantics/journal_access.h"

namespace tessaryn::credentials {
namespace {

using admission::refuse;
using journal::semantics::text_member;
using json::JsonValue;

// The current key binding, for the request's scope only.
Result<CurrentKeyBinding> verify_current_key_link(const journal::ProtectedJournal& journal,
                                                  const ipc::ManagedTargetScope& scope,
                                                  std::string_view account_subject) {
  // The full binding is read, not just the scope's three ids, because verification takes it as
  // input and the trial opening needs its provider key name. The account subject is carried along
  // without being compared here.
  CurrentKeyBinding binding = TRY(read_current_key_binding(journal, account_subject));
  if (binding.account_device_binding_id != scope.account_device_binding_id ||
      binding.device_id != scope.device_id || binding.installation_id != scope.installation_id)
    return refuse(codes::kBundleLinkInvalid);
  return binding;
}

// A clone and not a pointer, so the value does not depend on the journal's document staying as it
// is. A journal without a keyset floor gives a default JsonValue.
JsonValue profile_keyset_floor_copy(const JsonValue& document) {
  const JsonValue* record = document.find("journal_record");
  const JsonValue* floor = record != nullptr ? record->find("profile_keyset_floor") : nullptr;
  return floor != nullptr ? json::clone_json_value(*floor) : JsonValue();
}

// No entry gives an empty optional, while an entry that does not parse is a refusal, so a damaged
// floor is never treated as a scope without one.
template <class Floor, class Parse>
Result<std::optional<Floor>> stored_floor(const JsonValue& document, std::string_view map,
                                          std::string_view scope_key, Parse parse) {
  const JsonValue* entry = TRY(find_journal_section_entry(document, map, scope_key));
  if (entry == nullptr) return std::optional<Floor>();
  return std::optional<Floor>(TRY(parse(*entry)));
}

// The pointer leads into the optional itself, so the optional must outlive the verification inputs
// that hold it.
template <class T>
const T* pointer_to(const std::optional<T>& value) {
  return value ? &*value : nullptr;
}

delivery::FreshnessRequestContext request_context(const ipc::OnlineResponse& payload) {
  return {payload.request_context.request_id, payload.request_context.request_nonce,
          payload.request_context.request_authority_digest};
}

// Derives the step from the anchor's state and the response's delivery mode. "envelope_prepared"
// gives a prepare unless the scope is enforced. "envelope_enforced" gives an enforce from
// "prepared", and from "enforced" a repackage if the envelope is unchanged or a refresh if it is
// not.
Result<DeliveryTransitionKind> classify_delivery_transition(
    const JsonValue& document, std::string_view scope_key,
    const delivery::VerifiedTargetResponse& response) {
  const JsonValue* record = document.find("journal_record");
  if (record == nullptr || !record->is_object()) return refuse(codes::kStateUnavailable);
  // Stays empty without an anchors map, an anchor or a state text. An empty state equals none of
  // the names below, so such a scope can only be prepared.
  std::optional<std::string_view> state;
  if (const JsonValue* anchors = record->find("credential_target_delivery_anchors")) {
    if (!anchors->is_object()) return refuse(codes::kJournalConflict);
    if (const JsonValue* anchor = anchors->find(scope_key))
      state = text_member(*anchor, "authority_state");
  }
  if (response.delivery_mode == "envelope_prepared") {
    // An enforced scope must not fall back to prepared through an ordinary response.
    if (state == "enforced") return refuse(codes::kTransitionInvalid);
    return DeliveryTransitionKind::kPrepare;
  }
  if (response.delivery_mode == "envelope_enforced") {
    if (state == "prepared") return DeliveryTransitionKind::kEnforce;
    if (state == "enforced")
      return response.envelope_unchanged ? DeliveryTransitionKind::kRepackage
                                         : DeliveryTransitionKind::kRefresh;
  }
  // Reached by an unknown mode, and by "envelope_enforced" for a scope that is neither prepared
  // nor enforced, such as one that was rolled back.
  return refuse(codes::kTransitionInvalid);
}

// A rollback is the provider's decision on its transition: the prepared
// response it abandoned, sent again, must not bring that transition back.
// A prepare after a rollback is a new transition, under a new id and with a
// freshness completion of its own.
Result<void> refuse_abandoned_transition(const JsonValue& document, std::string_view scope_key,
                                         const delivery::TargetDeliveryTransition& transition) {
  const JsonValue* anchor =
      TRY(find_journal_section_entry(document, "credential_target_delivery_anchors", scope_key));
  // Only a rolled-back scope has an abandoned transition to guard against; with no anchor or
  // another state there is nothing to compare.
  if (anchor == nullptr || text_member(*anchor, "authority_state") != std::string_view("rolled_back"))
    return ok();
  const JsonValue* id = transition.credential_target_delivery_anchor.find("transition_id");
  const std::optional<std::string_view> transition_id =
      id != nullptr && id->is_string() ? std::optional(id->as_string()) : std::nullopt;
  // A transition without an id is refused too, since it could not be told from the abandoned one.
  // If the anchor holds "t1", a prepare under "t1" stops here and one under "t2" goes on to the
  // next tests.
  if (!transition_id || text_member(*anchor, "transition_id") == transition_id)
    return refuse(codes::kTransitionInvalid);
  const JsonValue* record = TRY(find_journal_section_entry(document, "delivery_records", scope_key));
  // The delivery record may name the transition of the rollback under its own member, so the new
  // id must differ from that one as well.
  if (record != nullptr && text_member(*record, "rollback_transition_id") == transition_id)
    return refuse(codes::kTransitionInvalid);
  const JsonValue* completion =
      TRY(find_journal_section_entry(document, "managed_online_freshness_completions", scope_key));
  // Compares the whole completion, which catches an old freshness completion even when it arrives
  // under a new transition id.
  if (completion != nullptr &&
      json::json_values_equal(
          *completion, JsonValue(json::JsonObject(transition.managed_online_freshness_completion))))
    return refuse(codes::kTransitionInvalid);
  return ok();
}

// Proves the device key opens the new envelope before it is anchored; the
// opened payload is released (and wiped) at once.
Result<void> trial_open_bundle_target_envelope(ManagedTargetServices& services,
                                               const delivery::VerifiedTargetResponse& response,
                                               std::string_view provider_key_name) {
  // Each level may be missing: the null is passed down the chain, and one test at the end turns it
  // into the decryption refusal.
  const JsonValue* transcript = response.bundle.find("signed_transcript");
  const JsonValue* payload = transcript != nullptr ? transcript->find("payload") : nullptr;
  const JsonValue* envelope =
      payload != nullptr ? payload->find("credential_target_envelope") : nullptr;
  if (envelope == nullptr || !envelope->is_object()) return refuse(delivery::codes::kDecryptFailed);
  TRY(delivery::decrypt_credential_target_envelope(
      *envelope, response.envelope_floor, provider_key_name,
      *services.key_lifecycle.credential_keys, services.validators->secret_payload));
  return ok();
}

ManagedTargetBundleAcceptance build_transition_acceptance(
    const delivery::TargetAuthorityTransitionResult& result,
    const delivery::VerifiedTargetResponse& response, DeliveryTransitionKind kind) {
  ManagedTargetBundleAcceptance answer;
  // Equal digests mean the authority did not move, and the answer says idempotent whatever the
  // kind. From D1 to D1 is idempotent; from D1 to D2 reports the operation of the kind.
  answer.operation = result.source_authority_digest != result.previous_source_authority_digest
                         ? operation_of(kind)
                         : ipc::DeliveryOperation::idempotent;
  // Enforce, repackage and refresh all leave the scope enforced; only a prepare ends in
  // "prepared".
  answer.authority_state = kind == DeliveryTransitionKind::kPrepare ? "prepared" : "enforced";
  answer.delivery_mode = response.delivery_mode;
  answer.minimum_delivery_mode = response.minimum_delivery_mode;
  // The names shift here: the result's source digest is the authority after the step and so
  // becomes the answer's target, while its previous source digest becomes the answer's source.
  answer.source_authority_digest = result.previous_source_authority_digest;
  answer.target_authority_digest = result.source_authority_digest;
  answer.bundle_id = response.bundle_floor.bundle_id;
  answer.bundle_digest = response.bundle_floor.bundle_digest;
  answer.bundle_revision = response.bundle_floor.bundle_revision;
  answer.credential_target_plan_digest = response.credential_target_plan_digest;
  answer.credential_target_envelope_digest = response.credential_target_envelope_digest;
  answer.journal_sequence = result.journal_sequence;
  return answer;
}

Result<ManagedTargetBundleAcceptance> accept_online_transition(ManagedTargetServices& services,
                                                               const ipc::OnlineResponse& payload) {
  journal::ProtectedJournal& journal = *services.key_lifecycle.journal;
  const bool recovery = payload.operation == ipc::DeliveryOperation::recovered;
  // Only recovery may leave out the account subject. This test also guards the dereference below,
  // where recovery passes an empty text instead.
  if (!recovery && !payload.credential_target_account_subject)
    return refuse(codes::kInvalidCommand);
  const CurrentKeyBinding binding = TRY(verify_current_key_link(
      journal, payload.scope, recovery ? "" : *payload.credential_target_account_subject));
  const std::string scope_key = managed_target_scope_key(payload.scope);
  if (services.store == nullptr) return refuse(codes::kInvalidCommand);
  // Pruning runs before the digest is taken and the response verified, so a store that cannot be
  // pruned stops the request early.
  TRY(delivery::prune_unanchored_target_materials(journal, *services.store));
  const std::string current =
      TRY(delivery::check_target_authority_records(journal.current_document(), scope_key));
  // The request was made against a certain authority. If it expects D1 and the journal has moved
  // on to D2, it is refused here, before the response is even parsed.
  if (payload.expected_source_authority_digest != current)
    return refuse(delivery::codes::kSourceAuthorityMismatch);
  const JsonValue& document = journal.current_document();
  const JsonValue keyset_floor = profile_keyset_floor_copy(document);
  // The stored floors of this scope are what the response is verified against; for a scope that
  // has none, the inputs get a null pointer.
  const auto bundle_floor = TRY(stored_floor<delivery::BundleFloor>(
      document, "bundle_floors", scope_key, delivery::parse_bundle_floor));
  const auto envelope_floor = TRY(stored_floor<delivery::TargetEnvelopeFloor>(
      document, "credential_target_envelope_floors", scope_key,
      delivery::parse_target_envelope_floor));
  if (services.validators == nullptr) return refuse(codes::kInvalidCommand);
  const DateTime now = TRY(services.now());
  const delivery::FreshnessRequestContext request = request_context(payload);
  const delivery::OnlineResponseInputs inputs{
      *services.validators,      binding, request, now, keyset_floor, pointer_to(bundle_floor),
      pointer_to(envelope_floor)};

  // Recovery parts from the other operations here: it has its own verification of the response and
  // skips the classification, the bundle receipt check and the trial opening below.
  if (recovery) {
    const delivery::VerifiedTransitionResponse response =
        TRY(delivery::verify_transition_online_response(payload.response_jcs, inputs));
    return recover_managed_delivery(journal, services.store, services.commit_clock, scope_key,
                                    payload.expected_source_authority_digest, response);
  }

  const delivery::VerifiedTargetResponse response =
      TRY(delivery::verify_target_online_response(payload.response_jcs, inputs));
  // The receipt is checked against the response just verified and with the same time, so both are
  // judged at one moment.
  const delivery::VerifiedDeliveryReceipt receipt =
      TRY(delivery::verify_bundle_delivery_receipt(response, now));
  const DeliveryTransitionKind kind =
      TRY(classify_delivery_transition(journal.current_document(), scope_key, response));
  // The caller's operation must agree with the kind derived from the journal and the response. For
  // an enforced scope with an unchanged envelope the kind is repackage, and a request naming
  // another operation is refused. The completion must be an object because its completed_at is
  // read next.
  if (payload.operation != operation_of(kind) || !response.freshness_completion.is_object())
    return refuse(codes::kTransitionInvalid);
  const DateTime completed_at =
      TRY(read_transition_timestamp(response.freshness_completion, "completed_at"));
  ManagedDeliveryTransition transition = TRY(build_managed_delivery_transition(
      journal.current_document(), scope_key, kind, response, receipt, completed_at));
  // Only a prepare needs this test, as the classification already refuses to enforce a scope that
  // was rolled back.
  if (kind == DeliveryTransitionKind::kPrepare)
    TRY(refuse_abandoned_transition(journal.current_document(), scope_key, transition.transition));
  // Runs only when the transition brings a new envelope, and before the authority is changed: an
  // envelope the device key cannot open must leave the journal as it was.
  if (std::holds_alternative<delivery::NewEnvelope>(transition.target_envelope))
    TRY(trial_open_bundle_target_envelope(services, response, binding.provider_key_name));
  // The expected digest and the operation are passed on as well, so this step works from the same
  // starting point the request named.
  const delivery::TargetAuthorityTransitionResult result =
      TRY(delivery::check_managed_target_authority(
          journal, *services.store, operation_of(kind), payload.expected_source_authority_digest,
          transition.transition, transition.target_envelope, services.commit_clock));
  return build_transition_acceptance(result, response, kind);
}

// Reconciling is only for a scope with no trace of managed delivery: no entry in the four maps
// below and no staged bundle for the same binding, device and installation.
Result<void> check_reconcile_preconditions(const JsonValue& document, std::string_view scope_key,
                                           const CurrentKeyBinding& binding) {
  const JsonValue* record = document.find("journal_record");
  for (std::string_view map :
       {"delivery_records", "credential_target_delivery_anchors",
        "credential_target_envelope_floors", "managed_online_freshness_completions"}) {
    if (record == nullptr || !record->is_object()) return refuse(codes::kAuthorityMismatch);
    const JsonValue* entries = record->find(map);
    // A missing map is as good as one without the scope; a map that is no object is refused.
    if (entries == nullptr) continue;
    if (!entries->is_object() || entries->find(scope_key) != nullptr)
      return refuse(codes::kAuthorityMismatch);
  }
  // The record can be used without a test here, because the first pass of the loop has refused a
  // null or non-object one. Unlike the four maps, staged_bundles must exist.
  const JsonValue* staged = record->find("staged_bundles");
  if (staged == nullptr || !staged->is_object()) return refuse(codes::kAuthorityMismatch);
  // Staged bundles are matched by their members and not by the scope key. All three ids must
  // agree, so a bundle for the same device but another installation does not block.
  for (const json::JsonMember& entry : staged->as_object()) {
    if (text_member(entry.value, "account_device_binding_id") ==
            std::string_view(binding.account_device_binding_id) &&
        text_member(entry.value, "device_id") == std::string_view(binding.device_id) &&
        text_member(entry.value, "installation_id") == std::string_view(binding.installation_id))
      return refuse(codes::kAuthorityMismatch);
  }
  return ok();
}

Result<ManagedTargetBundleAcceptance> accept_reconcile(ManagedTargetServices& services,
                                                       const ipc::OnlineResponse& payload) {
  journal::ProtectedJournal& journal = *services.key_lifecycle.journal;
  const CurrentKeyBinding binding = TRY(verify_current_key_link(journal, payload.scope, ""));
  const std::string scope_key = managed_target_scope_key(payload.scope);
  // No store is needed: the status of an absent scope does not read it, and any other state is
  // refused on the next lines.
  const ManagedTargetAuthorityStatus status =
      TRY(build_managed_target_authority_status(journal, scope_key, nullptr));
  // A scope whose installation demands more than legacy plaintext cannot be reconciled, even if it
  // has no anchor yet.
  if (status.authority_state != "absent" || status.minimum_delivery_mode != "legacy_plaintext")
    return refuse(codes::kAuthorityMismatch);
  TRY(check_reconcile_preconditions(journal.current_document(), scope_key, binding));
  if (payload.expected_source_authority_digest != status.authority_digest)
    return refuse(delivery::codes::kSourceAuthorityMismatch);
  const auto bundle_floor = TRY(stored_floor<delivery::BundleFloor>(
      journal.current_document(), "bundle_floors", scope_key, delivery::parse_bundle_floor));
  if (services.validators == nullptr) return refuse(codes::kInvalidCommand);
  const delivery::FreshnessRequestContext request = request_context(payload);
  const DateTime now = TRY(services.now());
  const JsonValue keyset_floor = profile_keyset_floor_copy(journal.current_document());
  // Only the bundle floor is handed over, as the preconditions have ruled out an envelope floor
  // for this scope.
  const delivery::OnlineResponseInputs inputs{
      *services.validators, binding, request, now, keyset_floor, pointer_to(bundle_floor)};
  const delivery::VerifiedTransitionResponse response =
      TRY(delivery::verify_transition_online_response(payload.response_jcs, inputs));

  // When both the bundle floor and the keyset floor already equal the verified ones, nothing is
  // committed, so a repeated reconcile does not commit the same floors again. Without a stored
  // bundle floor this is false and the floors are written.
  const bool unchanged = bundle_floor && *bundle_floor == response.bundle_floor &&
                         json::json_values_equal(keyset_floor, response.profile_keyset_floor);
  if (!unchanged) {
    // Both floors go into one commit, so the bundle floor is not recorded without the keyset floor
    // it was verified with.
    const journal::JournalCommitOutcome outcome = journal::commit_managed_bundle_floors(
        journal, services.commit_clock, response.profile_keyset_floor, scope_key,
        delivery::bundle_floor_to_json(response.bundle_floor));
    if (outcome != journal::JournalCommitOutcome::kCommitted) return refuse(outcome);
  }
  // Built anew after the commit, because the status read at the start holds the earlier digest.
  const ManagedTargetAuthorityStatus after =
      TRY(build_managed_target_authority_status(journal, scope_key, nullptr));
  ManagedTargetBundleAcceptance answer;
  answer.operation = ipc::DeliveryOperation::reconciled;
  answer.authority_state = after.authority_state;
  answer.delivery_mode = after.delivery_mode;
  answer.minimum_delivery_mode = after.minimum_delivery_mode;
  // Equals the digest before the commit, as the comparison above has shown.
  answer.source_authority_digest = payload.expected_source_authority_digest;
  answer.target_authority_digest = after.authority_digest;
  // Taken from the response, since the status of an absent scope fills in no bundle fields.
  answer.bundle_id = response.bundle_floor.bundle_id;
  answer.bundle_digest = response.bundle_floor.bundle_digest;
  answer.bundle_revision = response.bundle_floor.bundle_revision;
  answer.journal_sequence = journal.sequence();
  return answer;
}

// The caller supplies both digests and the sequence, while everything else is read from the
// journal as it stands after the rollback. The null store suffices because a "rolled_back" status
// does not read it; a scope still prepared or enforced would be refused.
Result<ManagedTargetBundleAcceptance> rollback_answer(const journal::ProtectedJournal& journal,
                                                      std::string_view scope_key,
                                                      std::string source, std::string target,
                                                      std::uint64_t sequence) {
  const ManagedTargetAuthorityStatus status =
      TRY(build_managed_target_authority_status(journal, scope_key, nullptr));
  // These are optional in the status and are dereferenced below.
  if (!status.bundle_id || !status.bundle_revision || !status.bundle_digest ||
      !status.credential_target_plan_digest)
    return refuse(codes::kAuthorityMismatch);
  ManagedTargetBundleAcceptance answer;
  answer.operation = ipc::DeliveryOperation::rolled_back;
  answer.authority_state = status.authority_state;
  answer.delivery_mode = status.delivery_mode;
  answer.minimum_delivery_mode = status.minimum_delivery_mode;
  answer.source_authority_digest = std::move(source);
  answer.target_authority_digest = std::move(target);
  answer.bundle_id = *status.bundle_id;
  answer.bundle_revision = *status.bundle_revision;
  answer.bundle_digest = *status.bundle_digest;
  answer.credential_target_plan_digest = status.credential_target_plan_digest;
  answer.credential_target_envelope_digest = status.credential_target_envelope_digest;
  answer.journal_sequence = sequence;
  return answer;
}

// True when the scope is rolled back by exactly this receipt and keyset.
Result<bool> is_rollback_replay(const JsonValue& document, std::string_view scope_key,
                                const ipc::Rollback& payload) {
  // There are three outcomes: false for a scope that is not rolled back, so the caller goes on
  // with a new rollback; true for a repeat; and a refusal when the scope is rolled back but the
  // records or the request do not fit.
  const JsonValue* record = document.find("journal_record");
  if (record == nullptr || !record->is_object()) return refuse(codes::kStateUnavailable);
  const JsonValue* anchors = record->find("credential_target_delivery_anchors");
  if (anchors == nullptr) return false;
  if (!anchors->is_object()) return refuse(codes::kJournalConflict);
  const JsonValue* anchor = anchors->find(scope_key);
  if (anchor == nullptr ||
      text_member(*anchor, "authority_state") != std::string_view("rolled_back"))
    return false;
  const JsonValue* records = record->find("delivery_records");
  // From here on the anchor says "rolled_back", so a missing delivery record is a refusal;
  // answering false would let a second rollback start.
  if (records == nullptr) return refuse(codes::kTransitionInvalid);
  if (!records->is_object()) return refuse(codes::kJournalConflict);
  const JsonValue* delivery = records->find(scope_key);
  if (delivery == nullptr) return refuse(codes::kTransitionInvalid);
  const std::string receipt_digest = TRY(digest_authority_value(payload.rollback_receipt));
  const std::string keyset_digest = TRY(digest_authority_value(payload.profile_keyset));
  // The receipt digest must match in the anchor and in the delivery record, and the keyset digest
  // in the latter. The same receipt sent with a different keyset is therefore refused and not
  // taken as a repeat.
  if (text_member(*anchor, "rollback_receipt_digest") != std::string_view(receipt_digest) ||
      text_member(*delivery, "rollback_receipt_digest") != std::string_view(receipt_digest) ||
      text_member(*delivery, "rollback_profile_keyset_digest") != std::string_view(keyset_digest) ||
      text_member(*delivery, "delivery_mode") != std::string_view("legacy_plaintext"))
    return refuse(codes::kTransitionInvalid);
  return true;
}

Result<ManagedTargetBundleAcceptance> accept_rollback(ManagedTargetServices& services,
                                                      const ipc::Rollback& payload) {
  journal::ProtectedJournal& journal = *services.key_lifecycle.journal;
  // Only the check counts here; the binding it returns is not needed for a rollback.
  TRY(verify_current_key_link(journal, payload.scope, payload.credential_target_account_subject));
  const std::string scope_key = managed_target_scope_key(payload.scope);
  if (services.store == nullptr) return refuse(codes::kInvalidCommand);
  TRY(delivery::prune_unanchored_target_materials(journal, *services.store));
  const std::string current =
      TRY(delivery::check_target_authority_records(journal.current_document(), scope_key));
  // Must come before the digest comparison. A repeated request still names the authority from
  // before the rollback, say D1, while the journal is at D2, and would be refused below. The
  // repeat is answered with D2 as both source and target and with the current sequence.
  if (TRY(is_rollback_replay(journal.current_document(), scope_key, payload)))
    return rollback_answer(journal, scope_key, current, current, journal.sequence());
  if (payload.expected_source_authority_digest != current)
    return refuse(delivery::codes::kSourceAuthorityMismatch);
  // Validators and clock are needed only for a new rollback, so a repeat is answered without them.
  if (services.validators == nullptr) return refuse(codes::kInvalidCommand);
  const JsonValue keyset_floor = profile_keyset_floor_copy(journal.current_document());
  const DateTime now = TRY(services.now());
  // The receipt is verified with the keyset sent along with it, and that keyset is held against
  // the journal's keyset floor.
  const delivery::VerifiedRollbackReceipt receipt = TRY(
      delivery::verify_delivery_receipt_with_keyset(*services.validators, payload.profile_keyset,
                                                    payload.rollback_receipt, keyset_floor, now));
  ManagedDeliveryTransition transition =
      TRY(build_rollback_transition(journal.current_document(), scope_key, receipt));
  const delivery::TargetAuthorityTransitionResult result =
      TRY(delivery::check_managed_target_authority(
          journal, *services.store, ipc::DeliveryOperation::rolled_back,
          payload.expected_source_authority_digest, transition.transition,
          transition.target_envelope, services.commit_clock));
  // Digests and sequence come from the transition's result, so the answer describes this step and
  // names the authority it started from.
  return rollback_answer(journal, scope_key, result.previous_source_authority_digest,
                         result.source_authority_digest, result.journal_sequence);
}

}  // namespace

Result<ManagedTargetBundleAcceptance> accept_managed_target_bundle(
    ManagedTargetServices& services, const ipc::ManagedTargetBundleAcceptPayload& payload) {
  if (const auto* rollback = std::get_if<ipc::Rollback>(&payload))
    return accept_rollback(services, *rollback);
  const auto& online = std::get<ipc::OnlineResponse>(payload);
  // Reconcile is split off here because it changes floors only and creates no anchor; the other
  // online operations, recovery included, share the path below.
  if (online.operation == ipc::DeliveryOperation::reconciled)
    return accept_reconcile(services, online);
  return accept_online_transition(services, online);
}

}  // namespace tessaryn::credentials
