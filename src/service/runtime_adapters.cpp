/*
 * Joins the connection runtime to the service's interfaces. ServiceConnectionRuntime forwards to
 * the diagnostics store, the plugin registry and a replaceable renderer start-up, and wraps the
 * engine runtime for the handlers. RendererNotInstalled is the start-up that yields no renderer
 * and turns every pipe caller away.
 */
#include "service/runtime_adapters.h"

#include "platform/process.h"
#include "runtime/build_engine_runtime.h"
#include "runtime/caskline_composite_runtime.h"
#include "runtime/connection_environment.h"
#include "runtime/engine_runs.h"
#include "runtime/network_context.h"
#include "runtime/plugin_execution.h"
#include "runtime/target_only_registry.h"
#include "service/runtime_connection_state.h"

namespace tessaryn::service {
Result<PreparedRenderer> RendererNotInstalled::prepare_trusted_renderer(
    runtime::ProtectedFiles& files) {
  // A failed sweep fails the whole preparation. The process id tells the sweep which service
  // process is the current one.
  TRY(runtime::sweep_stale_engine_runs(files, platform::current_process_id()));
  return PreparedRenderer{};
}

Result<void> RendererNotInstalled::check_pipe_caller_executable(const RendererInstallation&,
                                                                std::string_view, int) {
  return fail("named-pipe caller executable path rejected");
}

// Each call builds a new set of engines and a new state over the same files, diagnostics and
// environment. Those are held by reference, so they must outlive this object.
std::unique_ptr<ConnectionState> ServiceConnectionRuntime::build_engine_runtime() {
  auto engines = runtime::build_engine_runtime_set(
      files_, diagnostics_, runtime::make_caskline_composite_runtime(files_, diagnostics_));
  return std::make_unique<RuntimeConnectionState>(
      runtime::build_engine_runtime(std::move(engines), environment_));
}

Result<PreparedRenderer> ServiceConnectionRuntime::prepare_trusted_renderer() {
  PreparedRenderer prepared = TRY(renderer_.prepare_trusted_renderer(files_));
  // Added only after the renderer start-up has succeeded, since TRY returns early on failure. Each
  // preparation asks the factory for a fresh inventory.
  prepared.network_context = std::make_unique<runtime::InventoryNetworkContext>(inventory_());
  return prepared;
}

Result<void> ServiceConnectionRuntime::check_pipe_caller_executable(
    const RendererInstallation& installation, std::string_view image_path, int image_fd) {
  return renderer_.check_pipe_caller_executable(installation, image_path, image_fd);
}

DiagnosticEventsExport ServiceConnectionRuntime::export_diagnostic_events(
    std::uint64_t after_sequence) {
  return diagnostics_.export_diagnostic_events(ipc::Cursor{after_sequence});
}

json::JsonValue ServiceConnectionRuntime::build_execution_capabilities() {
  return runtime::build_execution_capabilities(runtime::target_only_plugin_registry());
}

}  // namespace tessaryn::service
