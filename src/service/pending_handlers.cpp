// Stand-ins for the command handlers that are not built yet: each reads and
// checks its payload exactly as its handler will (so a malformed payload
// already gets the command's own code), then refuses the command with
// IPC_INVALID_COMMAND instead of acting on it. Each is replaced by its
// handler, and this file removed with the last of them.

#include "service/command_handlers.h"
#include "service/error_catalogue.h"
#include "service/payload_parsing.h"
#include "service/request_parsing.h"

namespace tessaryn::service {
namespace {

// Both paths end in an error reply, and a parsed record is only tested for success, then dropped.
// It is a template because each parser returns a result of a different type.
template <class Parsed>
ipc::IpcResponse refuse_after_parse(const ipc::IpcRequest& request, const Parsed& parsed) {
  // The parser's code goes first. An oversized connect-managed request is answered with
  // kRequestTooLarge, while a well-formed one gets kInvalidCommand from the line below.
  if (!parsed) return build_catalogued_error_response(request.request_id, parsed.error());
  return build_catalogued_error_response(request.request_id, codes::kInvalidCommand);
}

}  // namespace

// An empty payload parses to a result that holds no hash. The test in refuse_after_parse looks at
// the result and not at the optional inside it, so this case counts as parsed.
ipc::IpcResponse handle_credential_key_status(ServiceContext&, const ipc::IpcRequest& request) {
  return refuse_after_parse(request, parse_account_constraint(request));
}
// The backend parameter has no name and is not touched, so a null pointer makes no difference to
// the reply.
ipc::IpcResponse handle_credential_key_begin_enrollment(ProtectedStateBackend*,
                                                        const ipc::IpcRequest& request) {
  return refuse_after_parse(request, parse_begin_enrollment_payload(request));
}
ipc::IpcResponse handle_credential_key_refresh_enrollment_capability(
    ProtectedStateBackend*, const ipc::IpcRequest& request) {
  return refuse_after_parse(request, parse_refresh_enrollment_capability_payload(request));
}
ipc::IpcResponse handle_credential_key_complete_proof(ProtectedStateBackend*,
                                                      const ipc::IpcRequest& request) {
  return refuse_after_parse(request, parse_complete_proof_payload(request));
}
ipc::IpcResponse handle_credential_key_finalize(ProtectedStateBackend*,
                                                const ipc::IpcRequest& request) {
  return refuse_after_parse(request, parse_finalize_key_payload(request));
}
// Nothing is reset: the receipt is checked for shape and size, and the reply is an error either
// way.
ipc::IpcResponse handle_credential_installation_reset(ServiceContext&,
                                                      const ipc::IpcRequest& request) {
  return refuse_after_parse(request, parse_reset_installation_payload(request));
}
ipc::IpcResponse handle_rollout_admission_challenge(ProtectedStateBackend*,
                                                    const ipc::IpcRequest& request) {
  return refuse_after_parse(request, parse_rollout_admission_challenge_payload(request));
}
ipc::IpcResponse handle_rollout_admission_verify(ProtectedStateBackend*,
                                                 const ipc::IpcRequest& request) {
  return refuse_after_parse(request, parse_rollout_admission_verify_payload(request));
}
ipc::IpcResponse handle_managed_delivery_finalize_rollback(ProtectedStateBackend*,
                                                           const ipc::IpcRequest& request) {
  return refuse_after_parse(request, parse_finalize_managed_delivery_rollback_payload(request));
}
// The one handler here that does not look at the payload: whatever it holds, the reply is the
// same.
ipc::IpcResponse handle_managed_target_execution_capabilities(ConnectionRuntime&,
                                                              const ipc::IpcRequest& request) {
  return build_catalogued_error_response(request.request_id, codes::kInvalidCommand);
}
// The parser's only code is kInvalidCommand, so a refused bundle and an acceptable one get the
// same reply, and nothing is stored.
ipc::IpcResponse handle_managed_target_bundle_accept(ServiceContext&,
                                                     const ipc::IpcRequest& request) {
  return refuse_after_parse(request, parse_bundle_accept_payload(request));
}
ipc::IpcResponse handle_managed_target_authority_status(ProtectedStateBackend*,
                                                        const ipc::IpcRequest& request) {
  return refuse_after_parse(request, parse_managed_target_authority_status_payload(request));
}
ipc::IpcResponse handle_connect_managed_target(ServiceContext&, const ipc::IpcRequest& request) {
  return refuse_after_parse(request, parse_connect_managed_target_payload(request));
}
// Three replies are possible: kManagedReferenceRequired for a malformed payload, kRequestTooLarge
// for a valid one over a limit, and kInvalidCommand for the rest.
ipc::IpcResponse handle_connect_managed(ServiceContext&, const ipc::IpcRequest& request) {
  return refuse_after_parse(request, parse_connect_managed_payload(request));
}
// A payload that fails to parse, such as one with a traffic limit of 0, gets
// kUserLocalProfileInvalid, so here a client can tell a bad profile from the plain refusal.
ipc::IpcResponse handle_connect_user_local(ServiceContext&, const ipc::IpcRequest& request) {
  return refuse_after_parse(request, parse_connect_user_local_payload(request));
}

}  // namespace tessaryn::service
