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
// Record descriptions, built in payloads.cpp: the record engine is
// instantiated there once, not in every file that includes this one.
const json::Record<AccountConstraint>& json_record(std::type_identity<AccountConstraint>);
const json::Record<BeginEnrollmentPayload>& json_record(std::type_identity<BeginEnrollmentPayload>);
const json::Record<RefreshEnrollmentCapabilityPayload>& json_record(
    std::type_identity<RefreshEnrollmentCapabilityPayload>);
const json::Record<CompleteProofPayload>& json_record(std::type_identity<CompleteProofPayload>);
const json::Record<FinalizeKeyPayload>& json_record(std::type_identity<FinalizeKeyPayload>);
const json::Record<ResetInstallationPayload>& json_record(
    std::type_identity<ResetInstallationPayload>);
const json::Record<RolloutAdmissionChallengePayload>& json_record(
    std::type_identity<RolloutAdmissionChallengePayload>);
const json::Record<RolloutAdmissionVerifyPayload>& json_record(
    std::type_identity<RolloutAdmissionVerifyPayload>);
const json::Record<FinalizeManagedDeliveryRollbackPayload>& json_record(
    std::type_identity<FinalizeManagedDeliveryRollbackPayload>);
const json::Record<Cursor>& json_record(std::type_identity<Cursor>);
const json::Record<ConnectUserLocalPayload>& json_record(
    std::type_identity<ConnectUserLocalPayload>);
const json::Record<ConnectManagedPayload>& json_record(std::type_identity<ConnectManagedPayload>);
const json::Record<ManagedTargetScope>& json_record(std::type_identity<ManagedTargetScope>);
const json::Record<ConnectManagedTargetPayload>& json_record(
    std::type_identity<ConnectManagedTargetPayload>);
const json::Record<ManagedTargetAuthorityStatusPayload>& json_record(
    std::type_identity<ManagedTargetAuthorityStatusPayload>);
const json::Record<ManagedTargetFreshnessContext>& json_record(
    std::type_identity<ManagedTargetFreshnessContext>);
const json::Tagged<ManagedTargetBundleAcceptPayload>& json_record(
    std::type_identity<ManagedTargetBundleAcceptPayload>);

// ---------------------------------------------------------------------------
// Read entries: an array in the array form, an object in the object form,
// any other value the invalid-type error naming the record.

Result<AccountConstraint> read_account_constraint(json::JsonValue value);
Result<BeginEnrollmentPayload> read_begin_enrollment_payload(json::JsonValue value);
Result<RefreshEnrollmentCapabilityPayload> read_refresh_enrollment_capability_payload(
    json::JsonValue value);
Result<CompleteProofPayload> read_complete_proof_payload(json::JsonValue value);
Result<FinalizeKeyPayload> read_finalize_key_payload(json::JsonValue value);
Result<ResetInstallationPayload> read_reset_installation_payload(json::JsonValue value);
Result<RolloutAdmissionChallengePayload> read_rollout_admission_challenge_payload(
    json::JsonValue value);
Result<RolloutAdmissionVerifyPayload> read_rollout_admission_verify_payload(json::JsonValue value);
Result<FinalizeManagedDeliveryRollbackPayload> read_finalize_managed_delivery_rollback_payload(
    json::JsonValue value);
Result<Cursor> read_cursor(json::JsonValue value);
Result<ConnectUserLocalPayload> read_connect_user_local_payload(json::JsonValue value);
Result<ConnectManagedPayload> read_connect_managed_payload(json::JsonValue value);
Result<ConnectManagedTargetPayload> read_connect_managed_target_payload(json::JsonValue value);
Result<ManagedTargetAuthorityStatusPayload> read_managed_target_authority_status_payload(
    json::JsonValue value);
Result<ManagedTargetScope> read_managed_target_scope(json::JsonValue value);
// By the tagged-record rule: the tag "accept_kind" anywhere among the members,
// or first in the array form.
Result<ManagedTargetBundleAcceptPayload> read_managed_target_bundle_accept_payload(
    json::JsonValue value);

}  // namespace tessaryn::ipc
