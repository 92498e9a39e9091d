#pragma once

// The payload records of the IPC v3 commands. They check shape only (member
// names, presence, JSON kinds, enumeration names); the documents that the
// provider's backend issued are held as uninterpreted values, and the
// identifiers, digests and size limits are the payload parsers' checks.
//
// Each read entry takes its value over and releases it whatever the outcome:
// a caller that must keep the value passes a copy.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "ipc/enums.h"
#include "json/record.h"
#include "json/value.h"

namespace tessaryn::ipc {

// credential_key_status.
struct AccountConstraint {
  std::string expected_account_id_hash;
  std::optional<bool> reset_readiness;  // absent, null or (array form) left off: not given
};

// credential_key_begin_enrollment.
struct BeginEnrollmentPayload {
  std::string device_id;
  std::string enrollment_handoff_id;
};

// credential_key_refresh_enrollment_capability.
struct RefreshEnrollmentCapabilityPayload {
  std::string device_id;
  std::string pending_key_handle;
  std::string enrollment_handoff_id;
};

// credential_key_complete_proof.
struct CompleteProofPayload {
  json::JsonValue profile_keyset;
  json::JsonValue challenge;
};

// credential_key_finalize.
struct FinalizeKeyPayload {
  json::JsonValue profile_keyset;
  json::JsonValue receipt;
};

// credential_installation_reset.
struct ResetInstallationPayload {
  json::JsonValue receipt;
};

// rollout_admission_challenge.
struct RolloutAdmissionChallengePayload {
  RequestedKind requested_kind = RequestedKind::enrollment;
  std::string device_id;
  std::string expected_account_id_hash;
};

// rollout_admission_verify.
struct RolloutAdmissionVerifyPayload {
  json::JsonValue response;
  std::string expected_account_id_hash;
};

// managed_delivery_finalize_rollback.
struct FinalizeManagedDeliveryRollbackPayload {
  json::JsonValue profile_keyset;
  json::JsonValue rollback_receipt;
};

// diagnostic_events: the sequence number of the last event the client holds.
struct Cursor {
  std::uint64_t after_sequence = 0;
};

// connect_user_local. `profile` is the user's profile for the transport,
// read by name by the connection runtime; it is no transport spec.
struct ConnectUserLocalPayload {
  OriginKind origin = OriginKind::user_local;
  TransportKind transport = TransportKind::naive;
  json::JsonValue profile;
  json::JsonValue local_policy;
  std::optional<std::uint64_t> traffic_limit_bytes;
};

// connect_managed.
struct ConnectManagedPayload {
  std::string connection_id;
  json::JsonValue bundle;
  json::JsonValue local_policy;
};

// The binding, device and installation a managed target belongs to.
struct ManagedTargetScope {
  std::string account_device_binding_id;
  std::string device_id;
  std::string installation_id;
};

// connect_managed_target.
struct ConnectManagedTargetPayload {
  ManagedTargetScope scope;
  std::string expected_source_authority_digest;
  std::string profile_id;
  json::JsonValue local_policy;
};

// managed_target_authority_status.
struct ManagedTargetAuthorityStatusPayload {
  ManagedTargetScope scope;
};

// The request an online freshness response answers.
struct ManagedTargetFreshnessContext {
  std::string request_id;
  std::string request_nonce;
  std::string request_authority_digest;
};

// managed_target_bundle_accept, "accept_kind" "online_response".
struct OnlineResponse {
  DeliveryOperation operation = DeliveryOperation::idempotent;
  ManagedTargetScope scope;
  std::optional<std::string> credential_target_account_subject;
  std::string expected_source_authority_digest;
  ManagedTargetFreshnessContext request_context;
  std::string response_jcs;  // the freshness response's JSON text, unparsed
};

// managed_target_bundle_accept, "accept_kind" "rollback".
struct Rollback {
  ManagedTargetScope scope;
  std::string credential_target_account_subject;  // required here; null refused
  std::string expected_source_authority_digest;
  json::JsonValue profile_keyset;
  json::JsonValue rollback_receipt;
};

// Chosen by the tag member "accept_kind"; nothing of the tag remains.
using ManagedTargetBundleAcceptPayload = std::variant<OnlineResponse, Rollback>;

// ---------------------------------------------------------------------------
// Record descriptions.

inline const json::Record<AccountConstraint>& json_record(std::type_identity<AccountConstraint>) {
  static const auto record = json::record<AccountConstraint>(
      "AccountConstraint",
      json::required("expected_account_id_hash", &AccountConstraint::expected_account_id_hash),
      json::defaulted("reset_readiness", &AccountConstraint::reset_readiness));
  return record;
}

inline const json::Record<BeginEnrollmentPayload>& json_record(
    std::type_identity<BeginEnrollmentPayload>) {
  static const auto record = json::record<BeginEnrollmentPayload>(
      "BeginEnrollmentPayload", json::required("device_id", &BeginEnrollmentPayload::device_id),
      json::required("enrollment_handoff_id", &BeginEnrollmentPayload::enrollment_handoff_id));
  return record;
}

inline const json::Record<RefreshEnrollmentCapabilityPayload>& json_record(
    std::type_identity<RefreshEnrollmentCapabilityPayload>) {
  static const auto record = json::record<RefreshEnrollmentCapabilityPayload>(
      "RefreshEnrollmentCapabilityPayload",
      json::required("device_id", &RefreshEnrollmentCapabilityPayload::device_id),
      json::required("pending_key_handle", &RefreshEnrollmentCapabilityPayload::pending_key_handle),
      json::required("enrollment_handoff_id",
                     &RefreshEnrollmentCapabilityPayload::enrollment_handoff_id));
  return record;
}

inline const json::Record<CompleteProofPayload>& json_record(
    std::type_identity<CompleteProofPayload>) {
  static const auto record = json::record<CompleteProofPayload>(
      "CompleteProofPayload",
      json::required("profile_keyset", &CompleteProofPayload::profile_keyset),
      json::required("challenge", &CompleteProofPayload::challenge));
  return record;
}

inline const json::Record<FinalizeKeyPayload>& json_record(std::type_identity<FinalizeKeyPayload>) {
  static const auto record = json::record<FinalizeKeyPayload>(
      "FinalizeKeyPayload", json::required("profile_keyset", &FinalizeKeyPayload::profile_keyset),
      json::required("receipt", &FinalizeKeyPayload::receipt));
  return record;
}

inline const json::Record<ResetInstallationPayload>& json_record(
    std::type_identity<ResetInstallationPayload>) {
  static const auto record = json::record<ResetInstallationPayload>(
      "ResetInstallationPayload", json::required("receipt", &ResetInstallationPayload::receipt));
  return record;
}

inline const json::Record<RolloutAdmissionChallengePayload>& json_record(
    std::type_identity<RolloutAdmissionChallengePayload>) {
  static const auto record = json::record<RolloutAdmissionChallengePayload>(
      "RolloutAdmissionChallengePayload",
      json::required("requested_kind", &RolloutAdmissionChallengePayload::requested_kind),
      json::required("device_id", &RolloutAdmissionChallengePayload::device_id),
      json::required("expected_account_id_hash",
                     &RolloutAdmissionChallengePayload::expected_account_id_hash));
  return record;
}

inline const json::Record<RolloutAdmissionVerifyPayload>& json_record(
    std::type_identity<RolloutAdmissionVerifyPayload>) {
  static const auto record = json::record<RolloutAdmissionVerifyPayload>(
      "RolloutAdmissionVerifyPayload",
      json::required("response", &RolloutAdmissionVerifyPayload::response),
      json::required("expected_account_id_hash",
                     &RolloutAdmissionVerifyPayload::expected_account_id_hash));
  return record;
}

inline const json::Record<FinalizeManagedDeliveryRollbackPayload>& json_record(
    std::type_identity<FinalizeManagedDeliveryRollbackPayload>) {
  static const auto record = json::record<FinalizeManagedDeliveryRollbackPayload>(
      "FinalizeManagedDeliveryRollbackPayload",
      json::required("profile_keyset", &FinalizeManagedDeliveryRollbackPayload::profile_keyset),
      json::required("rollback_receipt",
                     &FinalizeManagedDeliveryRollbackPayload::rollback_receipt));
  return record;
}

inline const json::Record<Cursor>& json_record(std::type_identity<Cursor>) {
  static const auto record =
      json::record<Cursor>("Cursor", json::required("after_sequence", &Cursor::after_sequence));
  return record;
}

inline const json::Record<ConnectUserLocalPayload>& json_record(
    std::type_identity<ConnectUserLocalPayload>) {
  static const auto record = json::record<ConnectUserLocalPayload>(
      "ConnectUserLocalPayload", json::required("origin", &ConnectUserLocalPayload::origin),
      json::required("transport", &ConnectUserLocalPayload::transport),
      json::required("profile", &ConnectUserLocalPayload::profile),
      json::required("local_policy", &ConnectUserLocalPayload::local_policy),
      json::optional("traffic_limit_bytes", &ConnectUserLocalPayload::traffic_limit_bytes));
  return record;
}

inline const json::Record<ConnectManagedPayload>& json_record(
    std::type_identity<ConnectManagedPayload>) {
  static const auto record = json::record<ConnectManagedPayload>(
      "ConnectManagedPayload",
      json::required("connection_id", &ConnectManagedPayload::connection_id),
      json::required("bundle", &ConnectManagedPayload::bundle),
      json::required("local_policy", &ConnectManagedPayload::local_policy));
  return record;
}

inline const json::Record<ManagedTargetScope>& json_record(std::type_identity<ManagedTargetScope>) {
  static const auto record = json::record<ManagedTargetScope>(
      "ManagedTargetScope",
      json::required("account_device_binding_id", &ManagedTargetScope::account_device_binding_id),
      json::required("device_id", &ManagedTargetScope::device_id),
      json::required("installation_id", &ManagedTargetScope::installation_id));
  return record;
}

inline const json::Record<ConnectManagedTargetPayload>& json_record(
    std::type_identity<ConnectManagedTargetPayload>) {
  static const auto record = json::record<ConnectManagedTargetPayload>(
      "ConnectManagedTargetPayload", json::required("scope", &ConnectManagedTargetPayload::scope),
      json::required("expected_source_authority_digest",
                     &ConnectManagedTargetPayload::expected_source_authority_digest),
      json::required("profile_id", &ConnectManagedTargetPayload::profile_id),
      json::required("local_policy", &ConnectManagedTargetPayload::local_policy));
  return record;
}

inline const json::Record<ManagedTargetAuthorityStatusPayload>& json_record(
    std::type_identity<ManagedTargetAuthorityStatusPayload>) {
  static const auto record = json::record<ManagedTargetAuthorityStatusPayload>(
      "ManagedTargetAuthorityStatusPayload",
      json::required("scope", &ManagedTargetAuthorityStatusPayload::scope));
  return record;
}

inline const json::Record<ManagedTargetFreshnessContext>& json_record(
    std::type_identity<ManagedTargetFreshnessContext>) {
  static const auto record = json::record<ManagedTargetFreshnessContext>(
      "ManagedTargetFreshnessContext",
      json::required("request_id", &ManagedTargetFreshnessContext::request_id),
      json::required("request_nonce", &ManagedTargetFreshnessContext::request_nonce),
      json::required("request_authority_digest",
                     &ManagedTargetFreshnessContext::request_authority_digest));
  return record;
}

inline const json::Tagged<ManagedTargetBundleAcceptPayload>& json_record(
    std::type_identity<ManagedTargetBundleAcceptPayload>) {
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

// ---------------------------------------------------------------------------
// Read entries: an array in the array form, an object in the object form,
// any other value the invalid-type error naming the record.

inline Result<AccountConstraint> read_account_constraint(json::JsonValue value) {
  return json::read<AccountConstraint>(std::move(value));
}
inline Result<BeginEnrollmentPayload> read_begin_enrollment_payload(json::JsonValue value) {
  return json::read<BeginEnrollmentPayload>(std::move(value));
}
inline Result<RefreshEnrollmentCapabilityPayload> read_refresh_enrollment_capability_payload(
    json::JsonValue value) {
  return json::read<RefreshEnrollmentCapabilityPayload>(std::move(value));
}
inline Result<CompleteProofPayload> read_complete_proof_payload(json::JsonValue value) {
  return json::read<CompleteProofPayload>(std::move(value));
}
inline Result<FinalizeKeyPayload> read_finalize_key_payload(json::JsonValue value) {
  return json::read<FinalizeKeyPayload>(std::move(value));
}
inline Result<ResetInstallationPayload> read_reset_installation_payload(json::JsonValue value) {
  return json::read<ResetInstallationPayload>(std::move(value));
}
inline Result<RolloutAdmissionChallengePayload> read_rollout_admission_challenge_payload(
    json::JsonValue value) {
  return json::read<RolloutAdmissionChallengePayload>(std::move(value));
}
inline Result<RolloutAdmissionVerifyPayload> read_rollout_admission_verify_payload(
    json::JsonValue value) {
  return json::read<RolloutAdmissionVerifyPayload>(std::move(value));
}
inline Result<FinalizeManagedDeliveryRollbackPayload>
read_finalize_managed_delivery_rollback_payload(json::JsonValue value) {
  return json::read<FinalizeManagedDeliveryRollbackPayload>(std::move(value));
}
inline Result<Cursor> read_cursor(json::JsonValue value) {
  return json::read<Cursor>(std::move(value));
}
inline Result<ConnectUserLocalPayload> read_connect_user_local_payload(json::JsonValue value) {
  return json::read<ConnectUserLocalPayload>(std::move(value));
}
inline Result<ConnectManagedPayload> read_connect_managed_payload(json::JsonValue value) {
  return json::read<ConnectManagedPayload>(std::move(value));
}
inline Result<ConnectManagedTargetPayload> read_connect_managed_target_payload(
    json::JsonValue value) {
  return json::read<ConnectManagedTargetPayload>(std::move(value));
}
inline Result<ManagedTargetAuthorityStatusPayload> read_managed_target_authority_status_payload(
    json::JsonValue value) {
  return json::read<ManagedTargetAuthorityStatusPayload>(std::move(value));
}
inline Result<ManagedTargetScope> read_managed_target_scope(json::JsonValue value) {
  return json::read<ManagedTargetScope>(std::move(value));
}
// By the tagged-record rule: the tag "accept_kind" anywhere among the members,
// or first in the array form.
inline Result<ManagedTargetBundleAcceptPayload> read_managed_target_bundle_accept_payload(
    json::JsonValue value) {
  return json::read<ManagedTargetBundleAcceptPayload>(std::move(value));
}

}  // namespace tessaryn::ipc
