/*
 * Describes the payloads of the IPC commands to the JSON record engine and offers a typed reader
 * for nearly all of them. A reader hands its document to json::read, and the json_record overload
 * for the requested type says which members are expected and where they are stored. The
 * descriptions are function-local statics, built on first use and shared from then on, so the
 * returned references stay valid after the call. Only form is described here: whether a digest,
 * receipt or id is the right one is not decided by these functions.
 */
#include "ipc/payloads.h"

namespace tessaryn::ipc {

// The type_identity argument carries no data; it only lets overload resolution pick the
// description by type. A new payload therefore needs its own overload with this signature before
// json::read can be asked for it.
const json::Record<AccountConstraint>& json_record(std::type_identity<AccountConstraint>) {
  // reset_readiness may be left out and then takes its default, so a payload holding
  // expected_account_id_hash alone still reads. The quoted names are the wire format: renaming a
  // C++ member is harmless to clients, changing its text is not.
  static const auto record = json::record<AccountConstraint>(
      "AccountConstraint",
      json::required("expected_account_id_hash", &AccountConstraint::expected_account_id_hash),
      json::defaulted("reset_readiness", &AccountConstraint::reset_readiness));
  return record;
}

const json::Record<BeginEnrollmentPayload>& json_record(
    std::type_identity<BeginEnrollmentPayload>) {
  // Both ids are required; unlike the capability refresh below, there is no pending_key_handle to
  // name at this point.
  static const auto record = json::record<BeginEnrollmentPayload>(
      "BeginEnrollmentPayload", json::required("device_id", &BeginEnrollmentPayload::device_id),
      json::required("enrollment_handoff_id", &BeginEnrollmentPayload::enrollment_handoff_id));
  return record;
}

const json::Record<RefreshEnrollmentCapabilityPayload>& json_record(
    std::type_identity<RefreshEnrollmentCapabilityPayload>) {
  // Takes the two members of BeginEnrollmentPayload plus pending_key_handle, which names the key
  // the refresh is about. Leaving out any of the three fails the read.
  static const auto record = json::record<RefreshEnrollmentCapabilityPayload>(
      "RefreshEnrollmentCapabilityPayload",
      json::required("device_id", &RefreshEnrollmentCapabilityPayload::device_id),
      json::required("pending_key_handle", &RefreshEnrollmentCapabilityPayload::pending_key_handle),
      json::required("enrollment_handoff_id",
                     &RefreshEnrollmentCapabilityPayload::enrollment_handoff_id));
  return record;
}

const json::Record<CompleteProofPayload>& json_record(std::type_identity<CompleteProofPayload>) {
  // The keyset travels with the challenge in the same payload, so the step that handles it does
  // not depend on a keyset from an earlier request.
  static const auto record = json::record<CompleteProofPayload>(
      "CompleteProofPayload",
      json::required("profile_keyset", &CompleteProofPayload::profile_keyset),
      json::required("challenge", &CompleteProofPayload::challenge));
  return record;
}

const json::Record<FinalizeKeyPayload>& json_record(std::type_identity<FinalizeKeyPayload>) {
  // Same shape as CompleteProofPayload but with a receipt in place of the challenge; the two are
  // not interchangeable, since each requires a member the other does not have.
  static const auto record = json::record<FinalizeKeyPayload>(
      "FinalizeKeyPayload", json::required("profile_keyset", &FinalizeKeyPayload::profile_keyset),
      json::required("receipt", &FinalizeKeyPayload::receipt));
  return record;
}

const json::Record<ResetInstallationPayload>& json_record(
    std::type_identity<ResetInstallationPayload>) {
  // The receipt stands alone here, whereas the key finalization and the delivery rollback both
  // require a profile_keyset beside theirs.
  static const auto record = json::record<ResetInstallationPayload>(
      "ResetInstallationPayload", json::required("receipt", &ResetInstallationPayload::receipt));
  return record;
}

const json::Record<RolloutAdmissionChallengePayload>& json_record(
    std::type_identity<RolloutAdmissionChallengePayload>) {
  // requested_kind selects the admission asked for, and the account hash is required for whichever
  // kind is named.
  static const auto record = json::record<RolloutAdmissionChallengePayload>(
      "RolloutAdmissionChallengePayload",
      json::required("requested_kind", &RolloutAdmissionChallengePayload::requested_kind),
      json::required("device_id", &RolloutAdmissionChallengePayload::device_id),
      json::required("expected_account_id_hash",
                     &RolloutAdmissionChallengePayload::expected_account_id_hash));
  return record;
}

const json::Record<RolloutAdmissionVerifyPayload>& json_record(
    std::type_identity<RolloutAdmissionVerifyPayload>) {
  // Repeats expected_account_id_hash from the challenge payload, so the verify request states the
  // expected account itself; nothing here compares the two values.
  static const auto record = json::record<RolloutAdmissionVerifyPayload>(
      "RolloutAdmissionVerifyPayload",
      json::required("response", &RolloutAdmissionVerifyPayload::response),
      json::required("expected_account_id_hash",
                     &RolloutAdmissionVerifyPayload::expected_account_id_hash));
  return record;
}

const json::Record<FinalizeManagedDeliveryRollbackPayload>& json_record(
    std::type_identity<FinalizeManagedDeliveryRollbackPayload>) {
  // The member is called rollback_receipt, not receipt as in the key payloads, and the Rollback
  // alternative of the bundle acceptance uses the same name.
  static const auto record = json::record<FinalizeManagedDeliveryRollbackPayload>(
      "FinalizeManagedDeliveryRollbackPayload",
      json::required("profile_keyset", &FinalizeManagedDeliveryRollbackPayload::profile_keyset),
      json::required("rollback_receipt",
                     &FinalizeManagedDeliveryRollbackPayload::rollback_receipt));
  return record;
}

const json::Record<Cursor>& json_record(std::type_identity<Cursor>) {
  // after_sequence has no default: an empty object is not a cursor, so a client that wants to
  // start from the beginning must still send a value.
  static const auto record =
      json::record<Cursor>("Cursor", json::required("after_sequence", &Cursor::after_sequence));
  return record;
}

const json::Record<ConnectUserLocalPayload>& json_record(
    std::type_identity<ConnectUserLocalPayload>) {
  // traffic_limit_bytes is the one member that may be absent. Absence stays distinguishable from a
  // limit of 0, so code that uses it must treat the two as separate cases.
  static const auto record = json::record<ConnectUserLocalPayload>(
      "ConnectUserLocalPayload", json::required("origin", &ConnectUserLocalPayload::origin),
      json::required("transport", &ConnectUserLocalPayload::transport),
      json::required("profile", &ConnectUserLocalPayload::profile),
      json::required("local_policy", &ConnectUserLocalPayload::local_policy),
      json::optional("traffic_limit_bytes", &ConnectUserLocalPayload::traffic_limit_bytes));
  return record;
}

const json::Record<ConnectManagedPayload>& json_record(std::type_identity<ConnectManagedPayload>) {
  // Carries the bundle itself, and has no origin, transport or traffic limit member as the
  // user-local form does.
  static const auto record = json::record<ConnectManagedPayload>(
      "ConnectManagedPayload",
      json::required("connection_id", &ConnectManagedPayload::connection_id),
      json::required("bundle", &ConnectManagedPayload::bundle),
      json::required("local_policy", &ConnectManagedPayload::local_policy));
  return record;
}

const json::Record<ManagedTargetScope>& json_record(std::type_identity<ManagedTargetScope>) {
  // All three ids are required, so a scope is never partly given; a payload naming only the device
  // does not read.
  static const auto record = json::record<ManagedTargetScope>(
      "ManagedTargetScope",
      json::required("account_device_binding_id", &ManagedTargetScope::account_device_binding_id),
      json::required("device_id", &ManagedTargetScope::device_id),
      json::required("installation_id", &ManagedTargetScope::installation_id));
  return record;
}

const json::Record<ConnectManagedTargetPayload>& json_record(
    std::type_identity<ConnectManagedTargetPayload>) {
  // Sends no bundle: the target is picked by scope and profile_id, and
  // expected_source_authority_digest states which authority the caller believes is in force.
  static const auto record = json::record<ConnectManagedTargetPayload>(
      "ConnectManagedTargetPayload", json::required("scope", &ConnectManagedTargetPayload::scope),
      json::required("expected_source_authority_digest",
                     &ConnectManagedTargetPayload::expected_source_authority_digest),
      json::required("profile_id", &ConnectManagedTargetPayload::profile_id),
      json::required("local_policy", &ConnectManagedTargetPayload::local_policy));
  return record;
}

const json::Record<ManagedTargetAuthorityStatusPayload>& json_record(
    std::type_identity<ManagedTargetAuthorityStatusPayload>) {
  // The scope is wrapped in a member of its own, so the payload is {"scope": {...}} and not the
  // bare ids that read_managed_target_scope takes.
  static const auto record = json::record<ManagedTargetAuthorityStatusPayload>(
      "ManagedTargetAuthorityStatusPayload",
      json::required("scope", &ManagedTargetAuthorityStatusPayload::scope));
  return record;
}

const json::Record<ManagedTargetFreshnessContext>& json_record(
    std::type_identity<ManagedTargetFreshnessContext>) {
  // Has no read function of its own below; the description is found by type when a document or an
  // enclosing record asks for it.
  static const auto record = json::record<ManagedTargetFreshnessContext>(
      "ManagedTargetFreshnessContext",
      json::required("request_id", &ManagedTargetFreshnessContext::request_id),
      json::required("request_nonce", &ManagedTargetFreshnessContext::request_nonce),
      json::required("request_authority_digest",
                     &ManagedTargetFreshnessContext::request_authority_digest));
  return record;
}

const json::Tagged<ManagedTargetBundleAcceptPayload>& json_record(
    std::type_identity<ManagedTargetBundleAcceptPayload>) {
  // accept_kind is read as the tag and decides which member list applies: "rollback" calls for
  // profile_keyset and rollback_receipt, "online_response" for operation, request_context and
  // response_jcs. The account subject is optional online but required for a rollback. The two tag
  // texts equal the names of BundleAcceptKind in enums.h and have to change together with them.
  static const auto record = json::tagged<ManagedTargetBundleAcceptPayload>(
      "ManagedTargetBundleAcceptPayload", "accept_kind",
      json::alternative<OnlineResponse>(
          "online_response", "OnlineResponse",
          json::required("operation", &OnlineResponse::operation),
          json::required("scope", &OnlineResponse::scope),
          json::optional("credential_target_account_subject",
                         &OnlineResponse::credential_target_account_subject),
          json::required("expected_source_authority_digest",
                         &OnlineResponse::expected_source_authority_digest),
          json::required("request_context", &OnlineResponse::request_context),
          json::required("response_jcs", &OnlineResponse::response_jcs)),
      json::alternative<Rollback>("rollback", "Rollback", json::required("scope", &Rollback::scope),
                                  json::required("credential_target_account_subject",
                                                 &Rollback::credential_target_account_subject),
                                  json::required("expected_source_authority_digest",
                                                 &Rollback::expected_source_authority_digest),
                                  json::required("profile_keyset", &Rollback::profile_keyset),
                                  json::required("rollback_receipt", &Rollback::rollback_receipt)));
  return record;
}

Result<AccountConstraint> read_account_constraint(json::JsonValue value) {
  // The readers take the document by value and move it on, so a caller that moves its payload in
  // keeps no second copy and must not use it afterwards.
  return json::read<AccountConstraint>(std::move(value));
}

Result<BeginEnrollmentPayload> read_begin_enrollment_payload(json::JsonValue value) {
  return json::read<BeginEnrollmentPayload>(std::move(value));
}

Result<RefreshEnrollmentCapabilityPayload> read_refresh_enrollment_capability_payload(
    json::JsonValue value) {
  return json::read<RefreshEnrollmentCapabilityPayload>(std::move(value));
}

Result<CompleteProofPayload> read_complete_proof_payload(json::JsonValue value) {
  return json::read<CompleteProofPayload>(std::move(value));
}

Result<FinalizeKeyPayload> read_finalize_key_payload(json::JsonValue value) {
  return json::read<FinalizeKeyPayload>(std::move(value));
}

Result<ResetInstallationPayload> read_reset_installation_payload(json::JsonValue value) {
  return json::read<ResetInstallationPayload>(std::move(value));
}

Result<RolloutAdmissionChallengePayload> read_rollout_admission_challenge_payload(
    json::JsonValue value) {
  return json::read<RolloutAdmissionChallengePayload>(std::move(value));
}

Result<RolloutAdmissionVerifyPayload> read_rollout_admission_verify_payload(json::JsonValue value) {
  return json::read<RolloutAdmissionVerifyPayload>(std::move(value));
}

Result<FinalizeManagedDeliveryRollbackPayload> read_finalize_managed_delivery_rollback_payload(
    json::JsonValue value) {
  return json::read<FinalizeManagedDeliveryRollbackPayload>(std::move(value));
}

Result<Cursor> read_cursor(json::JsonValue value) { return json::read<Cursor>(std::move(value)); }

Result<ConnectUserLocalPayload> read_connect_user_local_payload(json::JsonValue value) {
  return json::read<ConnectUserLocalPayload>(std::move(value));
}

Result<ConnectManagedPayload> read_connect_managed_payload(json::JsonValue value) {
  return json::read<ConnectManagedPayload>(std::move(value));
}

Result<ConnectManagedTargetPayload> read_connect_managed_target_payload(json::JsonValue value) {
  return json::read<ConnectManagedTargetPayload>(std::move(value));
}

Result<ManagedTargetAuthorityStatusPayload> read_managed_target_authority_status_payload(
    json::JsonValue value) {
  return json::read<ManagedTargetAuthorityStatusPayload>(std::move(value));
}

Result<ManagedTargetScope> read_managed_target_scope(json::JsonValue value) {
  return json::read<ManagedTargetScope>(std::move(value));
}

Result<ManagedTargetBundleAcceptPayload> read_managed_target_bundle_accept_payload(
    json::JsonValue value) {
  // The type's description is a json::Tagged rather than a json::Record, yet the call is the same;
  // the result holds one of the two alternatives, and the caller has to tell them apart before
  // using members.
  return json::read<ManagedTargetBundleAcceptPayload>(std::move(value));
}

}  // namespace tessaryn::ipc
