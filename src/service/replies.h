#pragma once

// The IPC v3 replies more than one caller needs (error, status, version),
// the reply forms of the managed target results, and the compact encoding
// the pipe sends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/envelope.h"
#include "json/value.h"
#include "service/service_context.h"

namespace tessaryn::service {

// An error reply with a new correlation id: schema_version 3, ok false, no data.
ipc::IpcResponse build_ipc_error_response(std::string request_id, std::string_view code,
                                          std::string_view message, bool retryable,
                                          ipc::RecoveryAction recovery);

// A success reply carrying `data`.
ipc::IpcResponse build_ipc_success_response(std::string request_id, json::JsonValue data);

struct StatusReplyValues {
  ipc::ServiceState state = ipc::ServiceState::idle;
  std::optional<std::string> active_connection_id;
  std::optional<std::string> active_member_id;
  std::optional<ipc::TransportKind> active_transport;
  std::optional<std::string> safe_error_code;  // the last error's code, never its message
  std::optional<std::uint64_t> traffic_session_id;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  bool traffic_available = false;
};

// Counters and the session id are decimal texts; the optional members are
// left out when not given (the session id also when not above 0 as a signed
// 64-bit value).
ipc::IpcResponse build_ipc_status_response(std::string request_id, const StatusReplyValues& values);

// {"ipc_schema_version":3,"kind":"version","service_version":...}
ipc::IpcResponse build_ipc_version_response(std::string request_id,
                                            std::string_view service_version);

json::JsonValue write_bundle_acceptance_result(const ManagedTargetBundleAcceptance& result);
json::JsonValue write_target_authority_status(const ManagedTargetAuthorityStatus& status);
json::JsonValue write_target_profile_entry(const ManagedTargetProfileEntry& entry);

// Appends the compact form: schema_version, message_type "response",
// request_id, ok, then data and error when present. Writing into memory
// cannot fail.
Result<void> encode_ipc_response(const ipc::IpcResponse& response, std::string& out);

}  // namespace tessaryn::service
