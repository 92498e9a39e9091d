#pragma once

// One parser per IPC v3 command that carries a payload. Each reads its
// record from a copy of the request's payload, then checks what the record
// reader does not (identifiers, digest texts, id texts, members that must be
// objects, canonical-form limits), and answers its one error code on any
// failure, saying nothing of which member was wrong.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/envelope.h"
#include "ipc/payloads.h"

namespace tessaryn::service {

template <class T>
using ParseResult = Result<T, std::string_view>;

inline constexpr std::size_t kMaxResetReceiptCanonicalBytes = 16384;
inline constexpr std::size_t kMaxBundleCanonicalBytes = 786432;
inline constexpr std::size_t kMaxLocalPolicyCanonicalBytes = 131072;
inline constexpr std::size_t kMaxConnectManagedRequestBytes = 921600;
inline constexpr std::size_t kMaxResponseJcsBytes = 1048576;

// credential_key_status: the expected account id hash, or none for an empty
// payload object.
ParseResult<std::optional<std::string>> parse_account_constraint(const ipc::IpcRequest& request);
ParseResult<ipc::BeginEnrollmentPayload> parse_begin_enrollment_payload(
    const ipc::IpcRequest& request);
ParseResult<ipc::RefreshEnrollmentCapabilityPayload> parse_refresh_enrollment_capability_payload(
    const ipc::IpcRequest& request);
ParseResult<ipc::CompleteProofPayload> parse_complete_proof_payload(const ipc::IpcRequest& request);
ParseResult<ipc::FinalizeKeyPayload> parse_finalize_key_payload(const ipc::IpcRequest& request);
ParseResult<ipc::ResetInstallationPayload> parse_reset_installation_payload(
    const ipc::IpcRequest& request);
ParseResult<ipc::RolloutAdmissionChallengePayload> parse_rollout_admission_challenge_payload(
    const ipc::IpcRequest& request);
ParseResult<ipc::RolloutAdmissionVerifyPayload> parse_rollout_admission_verify_payload(
    const ipc::IpcRequest& request);
ParseResult<ipc::FinalizeManagedDeliveryRollbackPayload>
parse_finalize_managed_delivery_rollback_payload(const ipc::IpcRequest& request);
ParseResult<ipc::ManagedTargetBundleAcceptPayload> parse_bundle_accept_payload(
    const ipc::IpcRequest& request);
ParseResult<ipc::ManagedTargetAuthorityStatusPayload> parse_managed_target_authority_status_payload(
    const ipc::IpcRequest& request);
ParseResult<ipc::ConnectManagedTargetPayload> parse_connect_managed_target_payload(
    const ipc::IpcRequest& request);
// Errors: IPC_MANAGED_REFERENCE_REQUIRED, then (after every validity test)
// IPC_REQUEST_TOO_LARGE.
ParseResult<ipc::ConnectManagedPayload> parse_connect_managed_payload(
    const ipc::IpcRequest& request);
// Error: IPC_USER_LOCAL_PROFILE_INVALID.
ParseResult<ipc::ConnectUserLocalPayload> parse_connect_user_local_payload(
    const ipc::IpcRequest& request);

}  // namespace tessaryn::service
