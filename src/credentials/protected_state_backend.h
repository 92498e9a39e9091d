#pragma once

// What the request handlers use of the protected state: one backend object,
// built at start-up on the opened and reconciled protected journal, whose
// operations each answer a JSON value (or a record) or an error code text.
//
// Names: the answer of `accept_managed_target_bundle` is called
// `ManagedTargetBundleAcceptance` here, as the backend's own record is named;
// the request-handling side also calls it `ManagedTargetAcceptanceResult`
// (an alias below). The answer of `open_managed_target_connection` is the
// `ManagedTargetConnection`: the authority status and the secret payload of
// the member.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "delivery/managed_connection_plan.h"
#include "ipc/enums.h"
#include "ipc/payloads.h"
#include "json/record.h"
#include "json/value.h"
#include "runtime/render.h"

namespace tessaryn::credentials {

// A backend answer, or the error code that goes out through the catalogue.
template <class T>
using BackendResult = Result<T, std::string>;

using delivery::ManagedConnectionPlan;
using delivery::ManagedMemberAttempt;
using delivery::RetryableFailure;

struct ManagedTargetBundleAcceptance {
  ipc::DeliveryOperation operation = ipc::DeliveryOperation::idempotent;
  std::string authority_state;
  std::string delivery_mode;
  std::string minimum_delivery_mode;
  std::string source_authority_digest;
  std::string target_authority_digest;
  std::string bundle_id;
  std::uint64_t bundle_revision = 0;
  std::string bundle_digest;
  std::optional<std::string> credential_target_plan_digest;
  std::optional<std::string> credential_target_envelope_digest;
  std::uint64_t journal_sequence = 0;
};
using ManagedTargetAcceptanceResult = ManagedTargetBundleAcceptance;

struct ManagedTargetProfileEntry {
  std::string profile_id;
  std::string managed_label;
};

struct ManagedTargetAuthorityStatus {
  std::string authority_state;
  std::string delivery_mode;
  std::string minimum_delivery_mode;
  std::string authority_digest;
  std::optional<std::string> bundle_id;
  std::optional<std::uint64_t> bundle_revision;
  std::optional<std::string> bundle_digest;
  std::optional<std::string> bundle_payload_digest;
  std::optional<std::string> credential_target_plan_digest;
  std::optional<std::string> credential_target_envelope_digest;
  std::optional<std::string> client_capabilities_cache_until;
  std::optional<std::uint64_t> profile_keyset_version;
  std::optional<std::string> profile_signing_key_id;
  std::optional<std::string> last_verified_at;
  std::uint64_t journal_sequence = 0;
  std::vector<ManagedTargetProfileEntry> profiles;  // in the backend's order
};

struct ManagedTargetConnection {
  ManagedTargetAuthorityStatus status;
  runtime::RenderSecretPayload secret_payload;  // member_id is the one the handler passed
};

// The reply forms of the managed target results: every member in
// declaration order, absent optional members as null.
inline const json::Record<ManagedTargetBundleAcceptance>& json_record(
    std::type_identity<ManagedTargetBundleAcceptance>) {
  using A = ManagedTargetBundleAcceptance;
  static const auto record = json::record<A>(
      "ManagedTargetBundleAcceptance", json::required("operation", &A::operation),
      json::required("authority_state", &A::authority_state),
      json::required("delivery_mode", &A::delivery_mode),
      json::required("minimum_delivery_mode", &A::minimum_delivery_mode),
      json::required("source_authority_digest", &A::source_authority_digest),
      json::required("target_authority_digest", &A::target_authority_digest),
      json::required("bundle_id", &A::bundle_id),
      json::required("bundle_revision", &A::bundle_revision),
      json::required("bundle_digest", &A::bundle_digest),
      json::optional_or_null("credential_target_plan_digest", &A::credential_target_plan_digest),
      json::optional_or_null("credential_target_envelope_digest",
                             &A::credential_target_envelope_digest),
      json::required("journal_sequence", &A::journal_sequence));
  return record;
}

inline const json::Record<ManagedTargetProfileEntry>& json_record(
    std::type_identity<ManagedTargetProfileEntry>) {
  static const auto record = json::record<ManagedTargetProfileEntry>(
      "ManagedTargetProfileEntry",
      json::required("profile_id", &ManagedTargetProfileEntry::profile_id),
      json::required("managed_label", &ManagedTargetProfileEntry::managed_label));
  return record;
}

inline const json::Record<ManagedTargetAuthorityStatus>& json_record(
    std::type_identity<ManagedTargetAuthorityStatus>) {
  using S = ManagedTargetAuthorityStatus;
  static const auto record = json::record<S>(
      "ManagedTargetAuthorityStatus", json::required("authority_state", &S::authority_state),
      json::required("delivery_mode", &S::delivery_mode),
      json::required("minimum_delivery_mode", &S::minimum_delivery_mode),
      json::required("authority_digest", &S::authority_digest),
      json::optional_or_null("bundle_id", &S::bundle_id),
      json::optional_or_null("bundle_revision", &S::bundle_revision),
      json::optional_or_null("bundle_digest", &S::bundle_digest),
      json::optional_or_null("bundle_payload_digest", &S::bundle_payload_digest),
      json::optional_or_null("credential_target_plan_digest", &S::credential_target_plan_digest),
      json::optional_or_null("credential_target_envelope_digest",
                             &S::credential_target_envelope_digest),
      json::optional_or_null("client_capabilities_cache_until",
                             &S::client_capabilities_cache_until),
      json::optional_or_null("profile_keyset_version", &S::profile_keyset_version),
      json::optional_or_null("profile_signing_key_id", &S::profile_signing_key_id),
      json::optional_or_null("last_verified_at", &S::last_verified_at),
      json::required("journal_sequence", &S::journal_sequence),
      json::required("profiles", &S::profiles));
  return record;
}

// The 18 operations, in their fixed order. Every operation runs synchronously
// on the service-main thread, one request at a time.
class ProtectedStateBackend {
 public:
  virtual ~ProtectedStateBackend() = default;

  virtual BackendResult<json::JsonValue> read_credential_key_status() = 0;
  virtual BackendResult<json::JsonValue> reset_credential_installation(
      const json::JsonValue& receipt) = 0;
  // An empty hash text when the request carries none.
  virtual BackendResult<json::JsonValue> read_installation_reset_readiness(
      std::string_view expected_account_id_hash) = 0;
  virtual BackendResult<json::JsonValue> read_account_key_status(
      std::string_view expected_account_id_hash) = 0;
  virtual BackendResult<json::JsonValue> begin_credential_enrollment(
      std::string_view device_id, std::string_view enrollment_handoff_id) = 0;
  virtual BackendResult<json::JsonValue> refresh_enrollment_capability(
      std::string_view device_id, std::string_view pending_key_handle,
      std::string_view enrollment_handoff_id) = 0;
  virtual BackendResult<json::JsonValue> complete_credential_proof(
      const json::JsonValue& profile_keyset, const json::JsonValue& challenge) = 0;
  virtual BackendResult<json::JsonValue> finalize_credential_key(
      const json::JsonValue& profile_keyset, const json::JsonValue& receipt) = 0;
  // "IPC_INVALID_COMMAND" when there is no managed delivery state.
  virtual BackendResult<ManagedConnectionPlan> plan_managed_connection(
      std::string_view bundle_json, std::string_view connection_id,
      const json::JsonValue& local_policy) = 0;
  virtual BackendResult<runtime::RenderSecretPayload> open_managed_member_secret(
      std::string_view bundle_json, std::string_view member_id) = 0;
  virtual BackendResult<json::JsonValue> finalize_rollback(
      const json::JsonValue& profile_keyset, const json::JsonValue& rollback_receipt) = 0;
  // Reached by no handler: the two rollout admission operations below call
  // them once their account checks have passed.
  virtual BackendResult<json::JsonValue> record_admission_challenge(
      ipc::RequestedKind requested_kind, std::string_view device_id) = 0;
  virtual BackendResult<json::JsonValue> record_admission_verification(
      const json::JsonValue& response) = 0;
  virtual BackendResult<json::JsonValue> issue_rollout_admission_challenge(
      ipc::RequestedKind requested_kind, std::string_view device_id,
      std::string_view expected_account_id_hash) = 0;
  virtual BackendResult<json::JsonValue> verify_rollout_admission_response(
      const json::JsonValue& response, std::string_view expected_account_id_hash) = 0;
  virtual BackendResult<ManagedTargetBundleAcceptance> accept_managed_target_bundle(
      const ipc::ManagedTargetBundleAcceptPayload& payload) = 0;
  virtual BackendResult<ManagedTargetAuthorityStatus> read_managed_target_authority_status(
      const ipc::ManagedTargetScope& scope) = 0;
  virtual BackendResult<ManagedTargetConnection> open_managed_target_connection(
      const ipc::ConnectManagedTargetPayload& payload, std::string_view member_id) = 0;
};

}  // namespace tessaryn::credentials
