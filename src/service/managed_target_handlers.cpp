// The managed target commands: what this build can execute, the acceptance
// of an online freshness response or a rollback, and the staged authority's
// status. Acceptance and status are backend operations; these handlers add the
// idle rule of a rollback and wrap the typed results with their `kind`.

#include <variant>

#include "service/command_handlers.h"
#include "service/connection_steps.h"
#include "service/error_catalogue.h"
#include "service/payload_parsing.h"
#include "service/replies.h"
#include "service/request_parsing.h"

namespace tessaryn::service {
namespace {

json::JsonValue kind_and(std::string_view kind, std::string_view name, json::JsonValue value) {
  json::JsonObject data;
  data.insert_or_assign("kind", json::JsonValue(kind));
  data.insert_or_assign(name, std::move(value));
  return json::JsonValue(std::move(data));
}

// A rollback is handed over only while no VPN connection exists at all.
StepResult<void> require_idle_for_rollback(ServiceContext& context) {
  ConnectionState& state = *context.connection_state;
  state.poll_engine_runtime();
  if (state.state() != ipc::ServiceState::idle || state.engine() || context.active_connection)
    return fail_code(codes::kRollbackRequiresIdle);
  return ok();
}

StepResult<json::JsonValue> bundle_accept(ServiceContext& context, const ipc::IpcRequest& request) {
  const auto payload = TRY(with_code(parse_bundle_accept_payload(request)));
  if (std::holds_alternative<ipc::Rollback>(payload)) TRY(require_idle_for_rollback(context));
  if (!context.backend) return fail_code(codes::kInvalidCommand);
  const ManagedTargetAcceptanceResult result =
      TRY(context.backend->accept_managed_target_bundle(payload));
  return kind_and("managed_target_bundle_acceptance", "result",
                  write_bundle_acceptance_result(result));
}

StepResult<json::JsonValue> authority_status(ProtectedStateBackend* backend,
                                             const ipc::IpcRequest& request) {
  const auto payload = TRY(with_code(parse_managed_target_authority_status_payload(request)));
  if (backend == nullptr) return fail_code(codes::kInvalidCommand);
  const ManagedTargetAuthorityStatus status =
      TRY(backend->read_managed_target_authority_status(payload.scope));
  return kind_and("managed_target_authority_status", "status",
                  write_target_authority_status(status));
}

}  // namespace

ipc::IpcResponse handle_managed_target_execution_capabilities(ConnectionRuntime& runtime,
                                                              const ipc::IpcRequest& request) {
  // The dispatcher leaves this payload to the handler.
  const json::JsonObject* payload = request.payload.if_object();
  if (payload == nullptr || !payload->empty())
    return build_catalogued_error_response(request.request_id, codes::kInvalidCommand);
  return build_ipc_success_response(
      request.request_id,
      kind_and("managed_target_execution_capabilities", "execution_capabilities",
               runtime.build_execution_capabilities()));
}

ipc::IpcResponse handle_managed_target_bundle_accept(ServiceContext& context,
                                                     const ipc::IpcRequest& request) {
  return reply_from_outcome(request.request_id, bundle_accept(context, request));
}

ipc::IpcResponse handle_managed_target_authority_status(ProtectedStateBackend* backend,
                                                        const ipc::IpcRequest& request) {
  return reply_from_outcome(request.request_id, authority_status(backend, request));
}

}  // namespace tessaryn::service
