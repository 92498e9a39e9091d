/*
 * Answers status, disconnect and diagnostic requests from the connection state and the
 * active-connection record. Status and disconnect both bring the record into line with the engine
 * before replying, and a disconnect that leaves no error ends in the status reply.
 */
#include "service/status_handlers.h"

#include "ipc/payloads.h"
#include "service/error_catalogue.h"
#include "service/replies.h"
#include "service/request_parsing.h"

namespace tessaryn::service {

ipc::IpcResponse handle_status(ServiceContext& context, const ipc::IpcRequest& request) {
  ConnectionState& state = *context.connection_state;
  // Polling comes first so that an engine which has ended is noticed before the record is read.
  // The record then goes, while the last error and traffic figures still come from the connection
  // state.
  state.poll_engine_runtime();
  if (!state.engine()) context.clear_active_connection();

  StatusReplyValues values;
  values.state = state.state();
  if (context.active_connection) {
    values.active_connection_id = context.active_connection->connection_id;
    values.active_member_id = context.active_connection->member_id;
  }
  values.active_transport = context.active_transport;
  // An engine error travels as a field of a normal status reply, not as an error response.
  if (state.last_error()) values.safe_error_code = state.last_error()->code;
  values.traffic_session_id = state.traffic_session_id();
  values.rx_bytes = state.rx_bytes();
  values.tx_bytes = state.tx_bytes();
  values.traffic_available = state.traffic_available();
  return build_ipc_status_response(request.request_id, values);
}

ipc::IpcResponse handle_disconnect(ServiceContext& context, const ipc::IpcRequest& request) {
  context.connection_state->stop_active_engine();
  context.clear_active_connection();
  // Taken after the stop, so an error the stop recorded is seen here.
  const ConnectionStatus snapshot = context.connection_state->snapshot_connection_status();
  if (snapshot.last_error)
    return build_catalogued_error_response(request.request_id, snapshot.last_error->code);
  return handle_status(context, request);
}

ipc::IpcResponse handle_diagnostic_events(ConnectionRuntime& runtime,
                                          const ipc::IpcRequest& request) {
  auto cursor = ipc::read_cursor(json::clone_json_value(request.payload));
  // An unreadable cursor is refused before the runtime is asked for events.
  if (!cursor) return build_catalogued_error_response(request.request_id, codes::kInvalidCommand);
  const DiagnosticEventsExport exported = runtime.export_diagnostic_events(cursor->after_sequence);
  return build_ipc_success_response(request.request_id, runtime::diagnostic_events_export_to_json_value(exported));
}

void stop_engine_for_shutdown(ServiceContext& context) {
  context.connection_state->stop_active_engine();
  context.clear_active_connection();
}

}  // namespace tessaryn::service
