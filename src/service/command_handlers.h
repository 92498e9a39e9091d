#pragma once

// The handlers of the connection, credential, rollout and managed-target
// commands. Each reads its payload first (its parser's one code), then
// applies its own rules, then calls the runtime or the protected-state
// backend, and always returns a reply. A handler given only the backend
// cannot touch the connection state; a handler that finds no backend answers
// IPC_INVALID_COMMAND.

#include "ipc/envelope.h"
#include "service/connection_runtime.h"
#include "service/service_context.h"

namespace tessaryn::service {

ipc::IpcResponse handle_credential_key_status(ServiceContext& context,
                                              const ipc::IpcRequest& request);
ipc::IpcResponse handle_credential_key_begin_enrollment(ProtectedStateBackend* backend,
                                                        const ipc::IpcRequest& request);
ipc::IpcResponse handle_credential_key_refresh_enrollment_capability(
    ProtectedStateBackend* backend, const ipc::IpcRequest& request);
ipc::IpcResponse handle_credential_key_complete_proof(ProtectedStateBackend* backend,
                                                      const ipc::IpcRequest& request);
ipc::IpcResponse handle_credential_key_finalize(ProtectedStateBackend* backend,
                                                const ipc::IpcRequest& request);
ipc::IpcResponse handle_credential_installation_reset(ServiceContext& context,
                                                      const ipc::IpcRequest& request);
ipc::IpcResponse handle_rollout_admission_challenge(ProtectedStateBackend* backend,
                                                    const ipc::IpcRequest& request);
ipc::IpcResponse handle_rollout_admission_verify(ProtectedStateBackend* backend,
                                                 const ipc::IpcRequest& request);
ipc::IpcResponse handle_managed_delivery_finalize_rollback(ProtectedStateBackend* backend,
                                                           const ipc::IpcRequest& request);
ipc::IpcResponse handle_managed_target_execution_capabilities(ConnectionRuntime& runtime,
                                                              const ipc::IpcRequest& request);
ipc::IpcResponse handle_managed_target_bundle_accept(ServiceContext& context,
                                                     const ipc::IpcRequest& request);
ipc::IpcResponse handle_managed_target_authority_status(ProtectedStateBackend* backend,
                                                        const ipc::IpcRequest& request);
ipc::IpcResponse handle_connect_managed_target(ServiceContext& context,
                                               const ipc::IpcRequest& request);
ipc::IpcResponse handle_connect_managed(ServiceContext& context, const ipc::IpcRequest& request);
ipc::IpcResponse handle_connect_user_local(ServiceContext& context, const ipc::IpcRequest& request);

}  // namespace tessaryn::service
