/*
 * Builds the reply values and writes them as JSON. The status and version builders fill a data
 * object and pass it to the success builder, while errors have a builder of their own, so a reply
 * made here carries either data or an error. Encoding is a separate last step that works on any
 * finished reply.
 */
#include "service/replies.h"

#include "ipc/correlation_id.h"
#include "json/record.h"

namespace tessaryn::service {
namespace {

// Text keeps every digit for readers that hold JSON numbers as doubles, which are exact only up to
// 2^53: as a number, 9007199254740993 could be read as 9007199254740992.
json::JsonValue decimal_text(std::uint64_t value) { return json::JsonValue(std::to_string(value)); }

}  // namespace

ipc::IpcResponse build_ipc_error_response(std::string request_id, std::string_view code,
                                          std::string_view message, bool retryable,
                                          ipc::RecoveryAction recovery) {
  ipc::IpcResponse response;
  response.request_id = std::move(request_id);
  response.ok = false;
  // The values are matched to the members of IpcError by position. Code and message are both
  // strings, so swapping them would still compile.
  response.error = ipc::IpcError{std::string(code), std::string(message), retryable, recovery,
                                 ipc::new_correlation_id()};
  return response;
}

ipc::IpcResponse build_ipc_success_response(std::string request_id, json::JsonValue data) {
  ipc::IpcResponse response;
  response.request_id = std::move(request_id);
  response.ok = true;
  response.data = std::move(data);
  return response;
}

ipc::IpcResponse build_ipc_status_response(std::string request_id,
                                           const StatusReplyValues& values) {
  json::JsonObject data;
  data.insert_or_assign("kind", json::JsonValue("status"));
  data.insert_or_assign("state", ipc::service_state_name(values.state));
  data.insert_or_assign("rx_bytes", decimal_text(values.rx_bytes));
  data.insert_or_assign("tx_bytes", decimal_text(values.tx_bytes));
  data.insert_or_assign("traffic_available", json::JsonValue(values.traffic_available));
  // An absent value leaves its key out altogether instead of writing null, here and for the
  // optional members below.
  if (values.active_connection_id) {
    data.insert_or_assign("active_connection_id", json::JsonValue(*values.active_connection_id));
  }
  if (values.active_member_id)
    data.insert_or_assign("active_member_id", json::JsonValue(*values.active_member_id));
  if (values.active_transport) {
    data.insert_or_assign("active_transport",
                          ipc::transport_kind_json_name(*values.active_transport));
  }
  if (values.safe_error_code)
    data.insert_or_assign("safe_error_code", json::JsonValue(*values.safe_error_code));
  // The cast makes ids from 2^63 up negative. So 0 and 9223372036854775808 are both left out,
  // while 9223372036854775807 is still written.
  if (values.traffic_session_id && static_cast<std::int64_t>(*values.traffic_session_id) > 0) {
    data.insert_or_assign("traffic_session_id", decimal_text(*values.traffic_session_id));
  }
  return build_ipc_success_response(std::move(request_id), json::JsonValue(std::move(data)));
}

ipc::IpcResponse build_ipc_version_response(std::string request_id,
                                            std::string_view service_version) {
  json::JsonObject data;
  data.insert_or_assign("kind", json::JsonValue("version"));
  data.insert_or_assign("service_version", json::JsonValue(service_version));
  // Written as a JSON number, unlike the counters of the status reply, which are texts.
  data.insert_or_assign("ipc_schema_version", json::JsonValue::from_u64(ipc::kIpcSchemaVersion));
  return build_ipc_success_response(std::move(request_id), json::JsonValue(std::move(data)));
}

// The form comes wholly from json::to_value, here and in the two writers below; no member is
// renamed or dropped at this point.
json::JsonValue write_bundle_acceptance_result(const ManagedTargetBundleAcceptance& result) {
  return json::to_value(result);
}
json::JsonValue write_target_authority_status(const ManagedTargetAuthorityStatus& status) {
  return json::to_value(status);
}
json::JsonValue write_target_profile_entry(const ManagedTargetProfileEntry& entry) {
  return json::to_value(entry);
}

Result<void> encode_ipc_response(const ipc::IpcResponse& response, std::string& out) {
  // The buffer is not cleared first, so a caller that reuses one must empty it or two replies run
  // together.
  json::write_compact(out, response);
  return ok();
}

}  // namespace tessaryn::service
