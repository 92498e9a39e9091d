#pragma once

// The commands that need neither a payload record nor the protected state:
// status, disconnect and diagnostic_events (version is answered by the
// dispatcher), and the engine stop of the service's own shutdown.

#include "ipc/envelope.h"
#include "service/connection_runtime.h"
#include "service/service_context.h"

namespace tessaryn::service {

// Polls the engine; a connection whose engine ended by itself is cleared.
ipc::IpcResponse handle_status(ServiceContext& context, const ipc::IpcRequest& request);
// Stops whatever runs and clears the active connection, even when the stop
// failed; then the status, or the stop's error code.
ipc::IpcResponse handle_disconnect(ServiceContext& context, const ipc::IpcRequest& request);
// The events after the payload's cursor.
ipc::IpcResponse handle_diagnostic_events(ConnectionRuntime& runtime,
                                          const ipc::IpcRequest& request);
// The outcome of the stop is not looked at: the service stops anyway.
void stop_engine_for_shutdown(ServiceContext& context);

}  // namespace tessaryn::service
