#pragma once

// What tessaryn-vpn-service is made of, in the order the service host builds
// it: the protected state, the connection runtime's start-up (stale engine
// runs, the trusted renderer with the verified installation, the network
// context), then the connection state and the service context that every
// request works on, with the command dispatcher in front of it.

#include <memory>
#include <optional>
#include <string_view>

#include "runtime/connection_environment.h"
#include "runtime/diagnostics.h"
#include "service/connection_runtime.h"
#include "service/engine_run_files.h"
#include "service/protocol_v3.h"
#include "service/runtime_adapters.h"
#include "service/service_context.h"
#include "service/service_host.h"

namespace tessaryn::service {

class ProductServiceParts final : public ServiceParts {
 public:
  // Runtime lines and diagnostic events go to `log`; the renderer start-up
  // is the one the build has.
  ProductServiceParts(ServiceLog log, std::unique_ptr<RendererStartup> renderer);

  Result<void> open_protected_state() override;
  Result<void> prepare_runtime() override;
  void release_startup() override;
  void build_service_context() override;
  // Only after build_service_context.
  RequestHandler& requests() override;
  Result<void> check_caller_executable(std::string_view image_path, int image_fd) override;
  void stop_engine_for_shutdown() override;
  void release_service() override;

 private:
  // Process-wide: the engines record into the store for as long as any runs,
  // so it outlives the service context below.
  ServiceLog log_;
  EngineRunFiles files_;
  runtime::DiagnosticEventStore diagnostics_;
  runtime::ServiceConnectionEnvironment environment_;
  std::unique_ptr<RendererStartup> renderer_;
  ServiceConnectionRuntime runtime_;

  // Made by start-up, taken over by the service context.
  std::unique_ptr<ProtectedStateBackend> backend_;
  std::optional<PreparedRenderer> prepared_;

  // The start-up environment: read by the caller check of every turn.
  std::optional<RendererInstallation> installation_;
  std::unique_ptr<ServiceContext> context_;
  std::unique_ptr<IpcRequestDispatcher> dispatcher_;
};

}  // namespace tessaryn::service
