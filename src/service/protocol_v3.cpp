/*
 * Turns the bytes of one request into one reply. The bytes are read twice: first for an id that a
 * reply can echo, then as a typed request. A request that passes the envelope checks and the
 * caller verdict goes to route, which answers the version command itself and hands the other
 * served commands to their handlers. Refusals are ordinary error replies, so they reach the pipe
 * through the same encoding as successes.
 */
#include "service/protocol_v3.h"

#include "service/command_handlers.h"
#include "service/error_catalogue.h"
#include "service/replies.h"
#include "service/request_parsing.h"
#include "service/status_handlers.h"

namespace tessaryn::service {
namespace {

// False for a value that is not an object as well as for an object with members, so the caller
// needs no type check first.
bool is_empty_object(const json::JsonValue& value) {
  const json::JsonObject* object = value.if_object();
  return object != nullptr && object->empty();
}

// Relies on dispatch_ipc_request having checked the schema version, the id, the payload's type and
// the caller. Apart from the empty payload rule of the first three commands, what a payload must
// contain is left to the handlers.
ipc::IpcResponse route(const ipc::IpcRequest& request, ServiceContext& context,
                       std::string_view service_version) {
  using enum ipc::IpcCommand;
  // Borrowed: the context keeps ownership. It is not tested for null here, so a handler receives
  // whatever the context holds.
  ProtectedStateBackend* backend = context.backend.get();
  switch (request.command) {
    case version:
    case status:
    case disconnect:
      // These commands take no arguments: a payload of {} goes on, while {"x":1} is refused before
      // any handler runs.
      if (!is_empty_object(request.payload))
        return build_catalogued_error_response(request.request_id, codes::kInvalidCommand);
      if (request.command == version)
        return build_ipc_version_response(request.request_id, service_version);
      if (request.command == status) return handle_status(context, request);
      return handle_disconnect(context, request);
    case diagnostic_events:
      return handle_diagnostic_events(context.runtime, request);
    case credential_key_status:
      return handle_credential_key_status(context, request);
    case credential_key_begin_enrollment:
      return handle_credential_key_begin_enrollment(backend, request);
    case credential_key_refresh_enrollment_capability:
      return handle_credential_key_refresh_enrollment_capability(backend, request);
    case credential_key_complete_proof:
      return handle_credential_key_complete_proof(backend, request);
    case credential_key_finalize:
      return handle_credential_key_finalize(backend, request);
    case credential_installation_reset:
      return handle_credential_installation_reset(context, request);
    case rollout_admission_challenge:
      return handle_rollout_admission_challenge(backend, request);
    case rollout_admission_verify:
      return handle_rollout_admission_verify(backend, request);
    case managed_delivery_finalize_rollback:
      return handle_managed_delivery_finalize_rollback(backend, request);
    case managed_target_execution_capabilities:
      return handle_managed_target_execution_capabilities(context.runtime, request);
    case managed_target_bundle_accept:
      return handle_managed_target_bundle_accept(context, request);
    case managed_target_authority_status:
      return handle_managed_target_authority_status(backend, request);
    case connect_managed_target:
      return handle_connect_managed_target(context, request);
    case connect_managed:
      return handle_connect_managed(context, request);
    case connect_user_local:
      return handle_connect_user_local(context, request);
    // Valid names that the service does not serve.
    case credential_key_begin_rotation:
    case credential_key_begin_recovery:
    case credential_key_revoke:
    case credential_key_finalize_delete:
      break;
  }
  // Reached through the break above and by any command value without a case, since the switch has
  // no default.
  return build_catalogued_error_response(request.request_id, codes::kInvalidCommand);
}

Result<std::string> encode(const ipc::IpcResponse& response) {
  std::string out;
  // A starting capacity only; a longer reply makes the string grow.
  out.reserve(128);
  TRY(encode_ipc_response(response, out));
  return out;
}

}  // namespace

ipc::IpcResponse dispatch_ipc_request(std::string_view bytes, CallerVerdict verdict,
                                      ServiceContext& context, std::string_view service_version) {
  // Read ahead of the full parse, because a failed parse leaves no request to take an id from.
  // Valid JSON with request_id "r1" that does not form a request is thus still answered under
  // "r1".
  std::string reply_request_id = extract_reply_request_id(bytes);
  auto parsed = parse_ipc_request(bytes);
  if (!parsed) return build_catalogued_error_response(std::move(reply_request_id), parsed.error());
  const ipc::IpcRequest& request = *parsed;

  // From here on every reply carries the request's own id, as read.
  if (request.schema_version != ipc::kIpcSchemaVersion) {
    // Tested before the id and the payload, so a request with another version and a payload that
    // is no object gets kUnsupportedSchema, not kInvalidCommand.
    return build_catalogued_error_response(request.request_id, codes::kUnsupportedSchema);
  }
  // An id of 64 bytes passes and one of 65 is refused. The payload test is what lets route and the
  // handlers count on an object.
  if (!is_id_text(request.request_id, kMaxRequestIdBytes) || !request.payload.is_object()) {
    return build_catalogued_error_response(request.request_id, codes::kInvalidCommand);
  }
  // Only a well-formed request learns that its caller is not served.
  switch (verdict) {
    case CallerVerdict::kAccepted:
      break;
    case CallerVerdict::kNotInteractive:
      return build_catalogued_error_response(request.request_id, codes::kCallerNotInteractive);
    // Every verdict without a case of its own ends here, so a value added to CallerVerdict is
    // refused until it gets a case.
    default:
      return build_catalogued_error_response(request.request_id, codes::kCallerSessionMismatch);
  }
  return route(request, context, service_version);
}

// Works on the context held by reference, which must outlive the dispatcher; state changed by one
// request is seen by the next.
Result<std::string> IpcRequestDispatcher::handle(std::string_view request, CallerVerdict verdict) {
  return encode(dispatch_ipc_request(request, verdict, context_, service_version_));
}

// Has no request bytes to take an id from. The given code and message go into the reply as they
// are, without the catalogue lookup that the other refusals use.
Result<std::string> IpcRequestDispatcher::reject(std::string_view code, std::string_view message) {
  return encode(build_ipc_error_response(std::string(kInvalidRequestId), code, message, false,
                                         ipc::RecoveryAction::NONE));
}

}  // namespace tessaryn::service
