#pragma once

// The connection runtime behind the interfaces the request handlers and the
// service start-up use: its diagnostics store and engine runtimes seen
// through the service's own interfaces; the renderer seam is the runtime's.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/network_inventory.h"
#include "runtime/connection_state.h"
#include "runtime/diagnostics.h"
#include "runtime/engine_runtime.h"
#include "runtime/engine_services.h"
#include "service/connection_runtime.h"

namespace tessaryn::service {

// The installed product and its trusted renderer, prepared once at start.
class RendererStartup {
 public:
  virtual ~RendererStartup() = default;
  // Verifies the installed artifacts, removes the engine run folders of
  // earlier service processes and prepares the renderer on the verified
  // installation; the network context is the caller's. The error is the
  // failure's text.
  virtual Result<PreparedRenderer> prepare_trusted_renderer(runtime::ProtectedFiles& files) = 0;
  // Whether a pipe caller's image (its path, and its running image open at
  // `image_fd`) is the installed client launcher of the installation
  // prepared above.
  virtual Result<void> check_pipe_caller_executable(const RendererInstallation& installation,
                                                    std::string_view image_path, int image_fd) = 0;
};

// What the service has while the trusted renderer is not part of the build:
// no verified installation, so no interactive caller passes the launcher
// check, and no renderer, so every connect is answered as with the renderer
// unavailable. Start-up still removes the engine run folders of earlier
// service processes, which the trusted renderer's preparation does in its
// place once it is built.
class RendererNotInstalled final : public RendererStartup {
 public:
  Result<PreparedRenderer> prepare_trusted_renderer(runtime::ProtectedFiles& files) override;
  Result<void> check_pipe_caller_executable(const RendererInstallation& installation,
                                            std::string_view image_path, int image_fd) override;
};

// The process-wide services of the connection runtime as the handlers and
// the service start-up see them.
class ServiceConnectionRuntime final : public ConnectionRuntime {
 public:
  using InventoryFactory = std::function<std::unique_ptr<platform::NetworkInventory>()>;

  ServiceConnectionRuntime(
      runtime::ProtectedFiles& files, runtime::DiagnosticEventStore& diagnostics,
      runtime::ConnectionEnvironment& environment, RendererStartup& renderer,
      InventoryFactory inventory = [] { return platform::make_linux_network_inventory(); })
      : files_(files),
        diagnostics_(diagnostics),
        environment_(environment),
        renderer_(renderer),
        inventory_(std::move(inventory)) {}

  // Idle, over the sing-box and TrustTunnel runtimes and the Caskline slot.
  std::unique_ptr<ConnectionState> build_engine_runtime() override;
  Result<PreparedRenderer> prepare_trusted_renderer() override;
  Result<void> check_pipe_caller_executable(const RendererInstallation& installation,
                                            std::string_view image_path, int image_fd) override;
  DiagnosticEventsExport export_diagnostic_events(std::uint64_t after_sequence) override;
  json::JsonValue build_execution_capabilities() override;

 private:
  runtime::ProtectedFiles& files_;
  runtime::DiagnosticEventStore& diagnostics_;
  runtime::ConnectionEnvironment& environment_;
  RendererStartup& renderer_;
  InventoryFactory inventory_;
};

}  // namespace tessaryn::service
