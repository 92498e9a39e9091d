/*
 * Builds the JSON text of a reply by appending to a single string. The response writer opens the
 * object and lets the error writer append its nested object in place, and that one does the same
 * with the recovery action.
 */
#include "service/console_writer.h"

#include "json/builders.h"
#include "json/writer.h"

namespace tessaryn::service {

void write_recovery_action(std::string& out, ipc::RecoveryAction recovery) {
  json::write_json_string(out, json::enum_name(recovery));
}

void write_ipc_error_json(std::string& out, const ipc::IpcError& error) {
  json::FieldWriter fields(out);
  fields.open();
  json::write_json_field_text(fields, "code", error.code);
  json::write_json_field_text(fields, "message", error.message);
  json::write_json_field_bool(fields, "retryable", error.retryable);
  write_recovery_action(fields.member("recovery"), error.recovery);
  json::write_json_field_text(fields, "correlation_id", error.correlation_id);
  fields.close();
}

std::string write_ipc_response_json(const ipc::IpcResponse& response) {
  std::string out;
  // Only a starting capacity; a longer reply makes the string grow.
  out.reserve(128);
  json::FieldWriter fields(out);
  fields.open();
  json::write_json_field_u32(fields, "schema_version", response.schema_version);
  json::write_json_field_text(fields, "message_type", "response");
  json::write_json_field_text(fields, "request_id", response.request_id);
  json::write_json_field_bool(fields, "ok", response.ok);
  // Presence alone decides whether data and error are written; the ok flag is not consulted.
  if (response.data) json::write_json_compact(fields.member("data"), *response.data);
  if (response.error) write_ipc_error_json(fields.member("error"), *response.error);
  fields.close();
  return out;
}

}  // namespace tessaryn::service
