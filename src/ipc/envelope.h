#pragma once

// The IPC v3 envelope: one request and one reply per exchange, each a single
// JSON text. The records check form only; the envelope checks (schema
// version, request id, payload object) and the meaning of codes are the
// service's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/enums.h"
#include "json/record.h"
#include "json/value.h"

namespace tessaryn::ipc {

inline constexpr std::uint32_t kIpcSchemaVersion = 3;

struct IpcRequest {
  std::uint32_t schema_version = 0;
  RequestMessageType message_type = RequestMessageType::request;
  std::string request_id;
  IpcCommand command = IpcCommand::version;
  json::JsonValue payload;  // any value; that it is an object is an envelope check
  // Not a JSON member: the byte length of the request text as received, set
  // by the request parser (a reader leaves it 0).
  std::uint64_t request_byte_length = 0;
};

struct IpcError {
  std::string code;
  std::string message;
  bool retryable = false;
  RecoveryAction recovery = RecoveryAction::NONE;
  std::string correlation_id;
};

struct IpcResponse {
  std::uint32_t schema_version = kIpcSchemaVersion;
  ResponseMessageType message_type = ResponseMessageType::response;
  std::string request_id;
  bool ok = false;
  std::optional<json::JsonValue> data;
  std::optional<IpcError> error;
};

// The record descriptions, built in envelope.cpp: the record engine is
// instantiated there once, not in every file that includes this one.
const json::Record<IpcRequest>& json_record(std::type_identity<IpcRequest>);
const json::Record<IpcError>& json_record(std::type_identity<IpcError>);
const json::Record<IpcResponse>& json_record(std::type_identity<IpcResponse>);

// The request from its strictly parsed text; the value is released either way.
Result<IpcRequest> read_ipc_request(json::JsonValue value);

// A reply text, as the service's own clients read it (white space may stand
// around the record, nothing else may follow).
Result<IpcResponse> read_ipc_response_bytes(std::string_view text);
Result<IpcError> read_ipc_error_bytes(std::string_view text);

// Compact, members in declaration order; `data` and `error` left out when not
// given.
std::string write_ipc_response(const IpcResponse& response);

}  // namespace tessaryn::ipc
