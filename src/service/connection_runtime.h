#pragma once

// What the request handlers and the service host use of the connection
// runtime: the connection state machine, the renderer and the network
// context, the diagnostics export and the execution capabilities. The
// runtime implements these interfaces; the handlers see nothing else of it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ipc/enums.h"
#include "ipc/service_records.h"
#include "json/record.h"
#include "json/value.h"
#include "runtime/diagnostics.h"
#include "runtime/network_context.h"
#include "runtime/render.h"
#include "runtime/renderer_artifacts.h"

namespace tessaryn::service {

// The error that ended the last attempt. Every new one gets a new
// correlation id; only `code` ever reaches a reply.
struct LastError {
  std::string correlation_id;
  std::string code;
  std::string message;

  bool operator==(const LastError&) const = default;
};

// A copy of the connection state, taken after a poll.
struct ConnectionStatus {
  std::optional<std::uint64_t> traffic_session_id;
  std::optional<LastError> last_error;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  bool traffic_available = false;
  std::optional<ipc::EngineKind> engine;  // none while no engine runs
  ipc::ServiceState state = ipc::ServiceState::idle;
};

// The connection state machine the service context owns, with its engine
// runtime set and its traffic meter. Only the service-main thread uses it.
class ConnectionState {
 public:
  virtual ~ConnectionState() = default;

  virtual ipc::ServiceState state() const = 0;
  virtual std::optional<ipc::EngineKind> engine() const = 0;
  virtual std::uint64_t rx_bytes() const = 0;
  virtual std::uint64_t tx_bytes() const = 0;
  virtual bool traffic_available() const = 0;
  // The Unix time in nanoseconds at engine start; never 0.
  virtual std::optional<std::uint64_t> traffic_session_id() const = 0;
  virtual const std::optional<LastError>& last_error() const = 0;

  // Acts only while connecting or connected: samples the counters, enforces
  // the traffic limit, notices an engine that ended. Never fails.
  virtual void poll_engine_runtime() = 0;
  // Polls first. A refused or failed start leaves the state error with its
  // last error; the error text of the result is for logs only.
  virtual Result<void> start_engine(ipc::EngineKind engine, std::string_view configuration,
                                    std::optional<std::uint64_t> traffic_limit_bytes) = 0;
  // Stops whatever runs; idle on success, error "ENGINE_STOP_FAILED" when the
  // stop failed.
  virtual void stop_active_engine() = 0;
  // Polls first, then copies the state.
  virtual ConnectionStatus snapshot_connection_status() = 0;
};

// The renderer seam is the runtime's own: the request and its secret
// payload, the failure kinds, the renderer, the network context and the
// verified installation.
using runtime::NetworkContextProvider;
using runtime::RenderedConfig;
using runtime::RenderFailure;
using runtime::Renderer;
using runtime::RendererInstallation;
using runtime::RenderRequest;
using runtime::RenderSecretPayload;

// What start-up gets from preparing the trusted renderer.
struct PreparedRenderer {
  RendererInstallation installation;
  std::unique_ptr<Renderer> renderer;
  std::unique_ptr<NetworkContextProvider> network_context;
};

// The result of a diagnostics export: the runtime's.
using runtime::DiagnosticEventsExport;

// The connection runtime's process-wide services.
class ConnectionRuntime {
 public:
  virtual ~ConnectionRuntime() = default;
  // A new connection state: idle, no engine, no traffic session, no last
  // error. A missing engine executable shows only when a start fails.
  virtual std::unique_ptr<ConnectionState> build_engine_runtime() = 0;
  // Verifies the installed artifacts, removes stale run folders and protects
  // the renderer folders; the error is a text.
  virtual Result<PreparedRenderer> prepare_trusted_renderer() = 0;
  // Whether the caller's image is the installed client launcher: its path
  // (location) and its running image open at `image_fd` (kind of file,
  // digest); the error is a text.
  virtual Result<void> check_pipe_caller_executable(const RendererInstallation& installation,
                                                    std::string_view image_path,
                                                    int image_fd) = 0;
  // At most 64 events whose sequence is greater than `after_sequence`.
  virtual DiagnosticEventsExport export_diagnostic_events(std::uint64_t after_sequence) = 0;
  // The execution capabilities object of the compiled-in target-only plugins.
  virtual json::JsonValue build_execution_capabilities() = 0;
};

}  // namespace tessaryn::service
