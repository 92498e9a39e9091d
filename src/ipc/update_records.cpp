/*
 * Reads update requests from text and writes requests and responses as compact JSON, using one
 * member table per record. It also converts commands and states between their enumerators and
 * their names. Both directions rest on the json_enum_names arrays, so a name changed there changes
 * what is sent as well as what is accepted.
 */
#include "ipc/update_records.h"

#include <algorithm>

namespace tessaryn::ipc {

const json::Record<UpdateIpcRequest>& json_record(std::type_identity<UpdateIpcRequest>) {
  static const auto record = json::record<UpdateIpcRequest>(
      "UpdateIpcRequest", json::required("schema_version", &UpdateIpcRequest::schema_version),
      json::required("request_id", &UpdateIpcRequest::request_id),
      json::required("command", &UpdateIpcRequest::command));
  return record;
}

const json::Record<UpdateIpcResponse>& json_record(std::type_identity<UpdateIpcResponse>) {
  // Members marked optional vanish from the reply when unset, while the state and the two byte
  // counters are written even when they are zero.
  static const auto record = json::record<UpdateIpcResponse>(
      "UpdateIpcResponse", json::required("schema_version", &UpdateIpcResponse::schema_version),
      json::optional("request_id", &UpdateIpcResponse::request_id),
      json::required("ok", &UpdateIpcResponse::ok),
      json::required("state", &UpdateIpcResponse::state),
      json::optional("service_version", &UpdateIpcResponse::service_version),
      json::optional("ipc_schema_version", &UpdateIpcResponse::ipc_schema_version),
      json::optional("target_version", &UpdateIpcResponse::target_version),
      json::required("downloaded_bytes", &UpdateIpcResponse::downloaded_bytes),
      json::required("total_bytes", &UpdateIpcResponse::total_bytes),
      json::optional("error_code", &UpdateIpcResponse::error_code));
  return record;
}

Result<UpdateIpcRequest> read_update_ipc_request(std::string_view text) {
  return json::read_bytes<UpdateIpcRequest>(text);
}

std::string encode_update_ipc_request(const UpdateIpcRequest& request) {
  return json::write_compact(request);
}

std::string encode_update_ipc_response(const UpdateIpcResponse& response) {
  return json::write_compact(response);
}

std::string_view write_update_ipc_command(UpdateIpcCommand command) {
  return json::enum_name(command);
}

std::string_view write_update_state(UpdateState state) { return json::enum_name(state); }

Result<UpdateIpcCommand> parse_update_ipc_command(std::string_view name) {
  const auto names = json_enum_names(std::type_identity<UpdateIpcCommand>{});
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return fail("unknown update ipc command");
  // The position in the name array becomes the enumerator's value: the third name gives 2. The
  // names must therefore stand in the enumerators' order, and the enumerators must count up from 0
  // without gaps.
  return static_cast<UpdateIpcCommand>(it - names.begin());
}

}  // namespace tessaryn::ipc
