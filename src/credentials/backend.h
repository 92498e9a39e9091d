#pragma once

// The protected-state backend of the service: the one object through which
// the request handlers reach the device's protected credential state. It is
// built once at start-up on the opened and reconciled protected journal and
// owns everything it holds; only the service-main thread calls it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admission/package_identity.h"
#include "admission/profile_trust.h"
#include "admission/rollout_admission_validators.h"
#include "base/datetime.h"
#include "credentials/managed_target/bundle_acceptance.h"
#include "credentials/protected_state_backend.h"
#include "delivery/contract_validator_set.h"
#include "journal/clock_random.h"
#include "journal/protected_journal.h"
#include "journal/target_material.h"
#include "platform/clock.h"

namespace tessaryn::credentials {

// The services every operation reads and the provider the backend is built
// with; the defaults are the machine's.
struct BackendServices {
  // The backend's `now` and the key lifecycle's timestamps.
  const platform::Clock* clock = nullptr;
  journal::RandomSource* random = nullptr;
  // Absent: the service's provider, `forward_package_identity`.
  std::unique_ptr<admission::PackageIdentityProvider> package_identity;
};

class CredentialBackend final : public ProtectedStateBackend {
 public:
  CredentialBackend(journal::KeyLifecycleState key_lifecycle,
                    admission::ProfileTrustVerifier profile_trust,
                    std::unique_ptr<journal::TargetMaterialStore> target_material_store,
                    std::optional<delivery::ContractValidatorSet> contract_validators,
                    admission::RolloutAdmissionValidators rollout_admission,
                    BackendServices services);

  BackendResult<json::JsonValue> read_credential_key_status() override;
  BackendResult<json::JsonValue> reset_credential_installation(
      const json::JsonValue& receipt) override;
  BackendResult<json::JsonValue> read_installation_reset_readiness(
      std::string_view expected_account_id_hash) override;
  BackendResult<json::JsonValue> read_account_key_status(
      std::string_view expected_account_id_hash) override;
  BackendResult<json::JsonValue> begin_credential_enrollment(
      std::string_view device_id, std::string_view enrollment_handoff_id) override;
  BackendResult<json::JsonValue> refresh_enrollment_capability(
      std::string_view device_id, std::string_view pending_key_handle,
      std::string_view enrollment_handoff_id) override;
  BackendResult<json::JsonValue> complete_credential_proof(
      const json::JsonValue& profile_keyset, const json::JsonValue& challenge) override;
  BackendResult<json::JsonValue> finalize_credential_key(const json::JsonValue& profile_keyset,
                                                         const json::JsonValue& receipt) override;
  BackendResult<ManagedConnectionPlan> plan_managed_connection(
      std::string_view bundle_json, std::string_view connection_id,
      const json::JsonValue& local_policy) override;
  BackendResult<runtime::RenderSecretPayload> open_managed_member_secret(
      std::string_view bundle_json, std::string_view member_id) override;
  BackendResult<json::JsonValue> finalize_rollback(
      const json::JsonValue& profile_keyset, const json::JsonValue& rollback_receipt) override;
  BackendResult<json::JsonValue> record_admission_challenge(ipc::RequestedKind requested_kind,
                                                            std::string_view device_id) override;
  BackendResult<json::JsonValue> record_admission_verification(
      const json::JsonValue& response) override;
  BackendResult<json::JsonValue> issue_rollout_admission_challenge(
      ipc::RequestedKind requested_kind, std::string_view device_id,
      std::string_view expected_account_id_hash) override;
  BackendResult<json::JsonValue> verify_rollout_admission_response(
      const json::JsonValue& response, std::string_view expected_account_id_hash) override;
  BackendResult<ManagedTargetBundleAcceptance> accept_managed_target_bundle(
      const ipc::ManagedTargetBundleAcceptPayload& payload) override;
  BackendResult<ManagedTargetAuthorityStatus> read_managed_target_authority_status(
      const ipc::ManagedTargetScope& scope) override;
  BackendResult<ManagedTargetConnection> open_managed_target_connection(
      const ipc::ConnectManagedTargetPayload& payload, std::string_view member_id) override;

  // For tests and the operations' bodies: the state the backend owns.
  journal::KeyLifecycleState& key_lifecycle() { return key_lifecycle_; }
  admission::RolloutAdmissionValidators& rollout_admission() { return rollout_admission_; }

 private:
  // The current UTC date-time of the managed operations, read once per call.
  Result<DateTime> now() const;
  // What operations 15 and 17 reach of the backend.
  ManagedTargetServices managed_target_services();

  // Members in their fixed order; released in reverse.
  journal::KeyLifecycleState key_lifecycle_;
  admission::ProfileTrustVerifier profile_trust_;
  // Null only if a later construction leaves it out: then the operations
  // that need it answer "IPC_INVALID_COMMAND".
  std::unique_ptr<journal::TargetMaterialStore> target_material_store_;
  // The compiled contracts of managed delivery; absent only if a later
  // construction leaves it out, with the same answer.
  std::optional<delivery::ContractValidatorSet> contract_validators_;
  admission::RolloutAdmissionValidators rollout_admission_;
  // Not owned: the machine's, or a test's.
  const platform::Clock& clock_;
  journal::RandomSource& random_;
  journal::WallClockTimestamps timestamps_;
};

// A refused build: the code the service start reports, and where there is
// more to say than the code, the cause in words for the service log.
struct BackendRefusal {
  std::string code;
  std::string cause;
};

// Builds the backend on the key lifecycle state, which it takes over (and
// releases again on a failure): the protected "target-material" folder in
// the state folder and its store, pruned to the containers the journal's
// delivery anchors name, the profile trust verifier on the build's root, the
// contract validator set, then rollout admission's validators.
Result<std::unique_ptr<CredentialBackend>, BackendRefusal> open_protected_state_backend(
    journal::KeyLifecycleState key_lifecycle, BackendServices services = {});

}  // namespace tessaryn::credentials
