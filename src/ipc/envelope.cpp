/*
 * Describes the IPC request, error and response to the JSON record engine and wraps its read and
 * write calls. Each description ties a JSON member name to a struct member and is built on first
 * use, then shared by later calls. A request arrives as a parsed value, while replies and errors
 * are read from text.
 */
#include "ipc/envelope.h"

namespace tessaryn::ipc {

const json::Record<IpcRequest>& json_record(std::type_identity<IpcRequest>) {
  // request_byte_length has no entry here, so a request text cannot set it through a member of
  // that name.
  static const auto record = json::record<IpcRequest>(
      "IpcRequest", json::required("schema_version", &IpcRequest::schema_version),
      json::required("message_type", &IpcRequest::message_type),
      json::required("request_id", &IpcRequest::request_id),
      json::required("command", &IpcRequest::command),
      json::required("payload", &IpcRequest::payload));
  return record;
}

const json::Record<IpcError>& json_record(std::type_identity<IpcError>) {
  static const auto record =
      json::record<IpcError>("IpcError", json::required("code", &IpcError::code),
                             json::required("message", &IpcError::message),
                             json::required("retryable", &IpcError::retryable),
                             json::required("recovery", &IpcError::recovery),
                             json::required("correlation_id", &IpcError::correlation_id));
  return record;
}

const json::Record<IpcResponse>& json_record(std::type_identity<IpcResponse>) {
  // Nothing here ties ok to data or error: a reply with ok true and an error fits the form, so
  // whoever fills or reads a response must keep the three consistent.
  static const auto record = json::record<IpcResponse>(
      "IpcResponse", json::required("schema_version", &IpcResponse::schema_version),
      json::required("message_type", &IpcResponse::message_type),
      json::required("request_id", &IpcResponse::request_id),
      json::required("ok", &IpcResponse::ok), json::optional("data", &IpcResponse::data),
      json::optional("error", &IpcResponse::error));
  return record;
}

Result<IpcRequest> read_ipc_request(json::JsonValue value) {
  return json::read<IpcRequest>(std::move(value));
}

Result<IpcResponse> read_ipc_response_bytes(std::string_view text) {
  return json::read_bytes<IpcResponse>(text);
}

Result<IpcError> read_ipc_error_bytes(std::string_view text) {
  return json::read_bytes<IpcError>(text);
}

std::string write_ipc_response(const IpcResponse& response) {
  return json::write_compact(response);
}

}  // namespace tessaryn::ipc
