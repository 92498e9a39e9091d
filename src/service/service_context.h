#pragma once

// What every IPC v3 request works on. Only the service-main thread touches
// it, one request at a time, so it has no lock.

#include <memory>
#include <optional>
#include <string>

#include "credentials/protected_state_backend.h"
#include "crypto/secret.h"
#include "ipc/enums.h"
#include "service/connection_runtime.h"

namespace tessaryn::service {

// The protected-state backend and its answers: the credential key lifecycle's.
using credentials::BackendResult;
using credentials::ManagedConnectionPlan;
using credentials::ManagedMemberAttempt;
using credentials::ManagedTargetAcceptanceResult;
using credentials::ManagedTargetAuthorityStatus;
using credentials::ManagedTargetBundleAcceptance;
using credentials::ManagedTargetConnection;
using credentials::ManagedTargetProfileEntry;
using credentials::ProtectedStateBackend;
using credentials::RetryableFailure;

// The connection the service context has running, at most one.
struct ActiveConnection {
  crypto::SecretString config;  // holds credentials; wiped when released
  ipc::EngineKind engine = ipc::EngineKind::sing_box;
  std::optional<std::string> connection_id;  // connect_managed only
  std::optional<std::string> member_id;      // absent for connect_user_local
  ipc::TransportKind transport = ipc::TransportKind::naive;
};

struct ServiceContext {
  ServiceContext(ConnectionRuntime& connection_runtime, std::unique_ptr<ConnectionState> state)
      : runtime(connection_runtime), connection_state(std::move(state)) {}

  ConnectionRuntime& runtime;
  std::unique_ptr<ConnectionState> connection_state;
  std::optional<ActiveConnection> active_connection;
  // Reported by the status reply; set and cleared together with the record.
  std::optional<ipc::TransportKind> active_transport;
  std::unique_ptr<Renderer> renderer;
  std::unique_ptr<NetworkContextProvider> network_context;
  // In place before the first request in a running service; a handler that
  // finds none answers "IPC_INVALID_COMMAND".
  std::unique_ptr<ProtectedStateBackend> backend;

  // Clears the record (wiping its configuration) and the transport.
  void clear_active_connection() {
    active_connection.reset();
    active_transport.reset();
  }
};

}  // namespace tessaryn::service
