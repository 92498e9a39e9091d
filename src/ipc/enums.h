#pragma once

// The enumerations of IPC v3 and of the service's other own JSON texts. Each
// value is a unit named by a text; values are numbered from 0 in the order of
// their names, which is also the order in which a read error lists them.
// Reading takes the name as a JSON string, or an object whose only member is
// the name with the value null; writing gives the name as a JSON string.
//
// Where no connection is active, a transport or an engine is simply not
// given (std::nullopt): there is no "none" value to read or write.

#include <array>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"

namespace tessaryn::ipc {

enum class RequestMessageType { request };
constexpr std::array<std::string_view, 1> json_enum_names(std::type_identity<RequestMessageType>) {
  return {"request"};
}

enum class ResponseMessageType { response };
constexpr std::array<std::string_view, 1> json_enum_names(std::type_identity<ResponseMessageType>) {
  return {"response"};
}

enum class RecoveryAction {
  NONE,
  RETRY,
  REFRESH_ACCOUNT,
  REFRESH_PROFILES,
  REAUTHENTICATE,
  REENROLL_DEVICE,
  UPDATE_CLIENT,
  CONTACT_SUPPORT,
};
constexpr std::array<std::string_view, 8> json_enum_names(std::type_identity<RecoveryAction>) {
  return {"NONE",           "RETRY",           "REFRESH_ACCOUNT", "REFRESH_PROFILES",
          "REAUTHENTICATE", "REENROLL_DEVICE", "UPDATE_CLIENT",   "CONTACT_SUPPORT"};
}

enum class TransportKind { naive, trust_tunnel, caskline, vless };
constexpr std::array<std::string_view, 4> json_enum_names(std::type_identity<TransportKind>) {
  return {"naive", "trust_tunnel", "caskline", "vless"};
}

// naive and vless run on sing-box.
enum class EngineKind { sing_box, trust_tunnel, caskline };
constexpr std::array<std::string_view, 3> json_enum_names(std::type_identity<EngineKind>) {
  return {"sing_box", "trust_tunnel", "caskline"};
}

enum class ServiceState { idle, connecting, connected, disconnecting, error };
constexpr std::array<std::string_view, 5> json_enum_names(std::type_identity<ServiceState>) {
  return {"idle", "connecting", "connected", "disconnecting", "error"};
}

enum class IpcCommand {
  version,
  status,
  diagnostic_events,
  disconnect,
  credential_key_status,
  credential_key_begin_enrollment,
  credential_key_refresh_enrollment_capability,
  credential_key_begin_rotation,
  credential_key_begin_recovery,
  credential_key_complete_proof,
  credential_key_finalize,
  credential_key_revoke,
  credential_key_finalize_delete,
  credential_installation_reset,
  rollout_admission_challenge,
  rollout_admission_verify,
  managed_delivery_finalize_rollback,
  managed_target_execution_capabilities,
  managed_target_bundle_accept,
  managed_target_authority_status,
  connect_managed_target,
  connect_managed,
  connect_user_local,
};
inline constexpr std::size_t kIpcCommandCount = 23;
constexpr std::array<std::string_view, kIpcCommandCount> json_enum_names(
    std::type_identity<IpcCommand>) {
  return {"version",
          "status",
          "diagnostic_events",
          "disconnect",
          "credential_key_status",
          "credential_key_begin_enrollment",
          "credential_key_refresh_enrollment_capability",
          "credential_key_begin_rotation",
          "credential_key_begin_recovery",
          "credential_key_complete_proof",
          "credential_key_finalize",
          "credential_key_revoke",
          "credential_key_finalize_delete",
          "credential_installation_reset",
          "rollout_admission_challenge",
          "rollout_admission_verify",
          "managed_delivery_finalize_rollback",
          "managed_target_execution_capabilities",
          "managed_target_bundle_accept",
          "managed_target_authority_status",
          "connect_managed_target",
          "connect_managed",
          "connect_user_local"};
}

// The kind of admission a rollout admission challenge asks for.
enum class RequestedKind { enrollment, prepare, enforce };
constexpr std::array<std::string_view, 3> json_enum_names(std::type_identity<RequestedKind>) {
  return {"enrollment", "prepare", "enforce"};
}

enum class OriginKind { user_local };
constexpr std::array<std::string_view, 1> json_enum_names(std::type_identity<OriginKind>) {
  return {"user_local"};
}

// The tag of a managed target bundle acceptance.
enum class BundleAcceptKind { online_response, rollback };
constexpr std::array<std::string_view, 2> json_enum_names(std::type_identity<BundleAcceptKind>) {
  return {"online_response", "rollback"};
}

enum class DeliveryOperation {
  idempotent,
  reconciled,
  prepared,
  enforced,
  repackaged,
  refreshed,
  rolled_back,
  recovered,
};
constexpr std::array<std::string_view, 8> json_enum_names(std::type_identity<DeliveryOperation>) {
  return {"idempotent", "reconciled", "prepared",    "enforced",
          "repackaged", "refreshed",  "rolled_back", "recovered"};
}

enum class DiagnosticPhase { start, poll, stop, log, exit };
constexpr std::array<std::string_view, 5> json_enum_names(std::type_identity<DiagnosticPhase>) {
  return {"start", "poll", "stop", "log", "exit"};
}

enum class DiagnosticCause {
  process_started,
  process_stopped,
  connected,
  recovery,
  dns_failed,
  dns_timeout,
  connection_timeout,
  connection_refused,
  connection_reset,
  network_unreachable,
  certificate_failed,
  authentication_failed,
  route_failed,
  config_failed,
  unexpected_eof,
  fatal,
  unclassified,
};
constexpr std::array<std::string_view, 17> json_enum_names(std::type_identity<DiagnosticCause>) {
  return {"process_started",  "process_stopped",     "connected",          "recovery",
          "dns_failed",       "dns_timeout",         "connection_timeout", "connection_refused",
          "connection_reset", "network_unreachable", "certificate_failed", "authentication_failed",
          "route_failed",     "config_failed",       "unexpected_eof",     "fatal",
          "unclassified"};
}

enum class RenderResponseMessageType { render_response };
constexpr std::array<std::string_view, 1> json_enum_names(
    std::type_identity<RenderResponseMessageType>) {
  return {"render_response"};
}

enum class RendererErrorCode {
  INVALID_REQUEST,
  UNSUPPORTED_TRANSPORT,
  INVALID_PROFILE,
  INVALID_POLICY,
  RENDER_FAILED,
  OUTPUT_TOO_LARGE,
};
constexpr std::array<std::string_view, 6> json_enum_names(std::type_identity<RendererErrorCode>) {
  return {"INVALID_REQUEST", "UNSUPPORTED_TRANSPORT", "INVALID_PROFILE",
          "INVALID_POLICY",  "RENDER_FAILED",         "OUTPUT_TOO_LARGE"};
}

enum class UpdateIpcCommand { version, status, prepare, install, cancel };
constexpr std::array<std::string_view, 5> json_enum_names(std::type_identity<UpdateIpcCommand>) {
  return {"version", "status", "prepare", "install", "cancel"};
}

enum class ArtifactTrust { private_ed25519, public_authenticode };
constexpr std::array<std::string_view, 2> json_enum_names(std::type_identity<ArtifactTrust>) {
  return {"private_ed25519", "public_authenticode"};
}

// The name of any of these values ("sing_box", "CONTACT_SUPPORT" ...).
using json::enum_name;

// A value's name as a text document (a member of reply data built as a
// document).
template <json::HasEnumNames E>
json::JsonValue enum_json_name(E value) {
  return json::JsonValue(json::enum_name(value));
}
inline json::JsonValue service_state_name(ServiceState state) { return enum_json_name(state); }
inline json::JsonValue engine_kind_json_name(EngineKind kind) { return enum_json_name(kind); }
inline json::JsonValue transport_kind_json_name(TransportKind kind) { return enum_json_name(kind); }
inline json::JsonValue delivery_operation_json_name(DeliveryOperation operation) {
  return enum_json_name(operation);
}

// Readers by the enumeration rule, from a document value or from JSON text
// (the whole text: only white space may stand around the value).
Result<ServiceState> read_service_state(const json::JsonValue& value);
Result<TransportKind> read_transport_kind(const json::JsonValue& value);
Result<EngineKind> read_engine_kind(std::string_view text);

}  // namespace tessaryn::ipc
