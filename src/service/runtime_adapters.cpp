#include "service/runtime_adapters.h"

#include <unistd.h>

#include "runtime/build_engine_runtime.h"
#include "runtime/connection_environment.h"
#include "runtime/engine_runs.h"
#include "runtime/network_context.h"

namespace tessaryn::service {
namespace {

std::optional<LastError> handlers_form(const std::optional<runtime::LastError>& error) {
  if (!error) return std::nullopt;
  return LastError{error->correlation_id, error->code, error->message};
}

// Answers every render with "unavailable": there is no renderer to run.
class UnavailableRenderer final : public Renderer {
 public:
  Result<RenderedConfiguration, RenderFailure> render(const RenderRequest&) override {
    return fail(RenderFailure::unavailable);
  }
};

}  // namespace

const std::optional<LastError>& RuntimeConnectionState::last_error() const {
  last_error_ = handlers_form(state_->last_error());
  return last_error_;
}

Result<void> RuntimeConnectionState::start_engine(
    ipc::EngineKind engine, std::string_view configuration,
    std::optional<std::uint64_t> traffic_limit_bytes) {
  if (!state_->start_engine(engine, configuration, traffic_limit_bytes)) return ok();
  const auto& error = state_->last_error();
  return fail(error ? error->message : std::string("VPN engine failed to start"));
}

ConnectionStatus RuntimeConnectionState::snapshot_connection_status() {
  runtime::ConnectionStatus status = state_->snapshot_connection_status();
  return {status.traffic_session_id,
          handlers_form(status.last_error),
          status.counters.rx_bytes,
          status.counters.tx_bytes,
          status.counters.traffic_available,
          status.engine,
          status.state};
}

Result<json::JsonValue> InventoryNetworkContext::collect() {
  auto context = TRY(runtime::collect_network_context(*inventory_));
  return runtime::network_context_to_json_value(context);
}

Result<PreparedRenderer> RendererNotInstalled::prepare_trusted_renderer(
    runtime::ProtectedFiles& files) {
  TRY(runtime::sweep_stale_engine_runs(files, ::getpid()));
  PreparedRenderer prepared;
  prepared.renderer = std::make_unique<UnavailableRenderer>();
  return prepared;
}

Result<void> RendererNotInstalled::check_pipe_caller_executable(const RendererInstallation&,
                                                                std::string_view) {
  return fail("named-pipe caller executable path rejected");
}

std::unique_ptr<ConnectionState> ServiceConnectionRuntime::build_engine_runtime() {
  // The Caskline composite runtime is not part of this build; a Caskline
  // start fails with this text, and the other engines are unaffected.
  auto caskline = std::make_unique<runtime::MissingEngineRuntime>(
      "Caskline composite runtime is not available in this build", ipc::EngineKind::caskline);
  auto engines = runtime::build_engine_runtime_set(files_, diagnostics_, std::move(caskline));
  return std::make_unique<RuntimeConnectionState>(
      runtime::build_engine_runtime(std::move(engines), environment_));
}

Result<PreparedRenderer> ServiceConnectionRuntime::prepare_trusted_renderer() {
  PreparedRenderer prepared = TRY(renderer_.prepare_trusted_renderer(files_));
  prepared.network_context = std::make_unique<InventoryNetworkContext>(inventory_());
  return prepared;
}

Result<void> ServiceConnectionRuntime::check_pipe_caller_executable(
    const RendererInstallation& installation, std::string_view image_path) {
  return renderer_.check_pipe_caller_executable(installation, image_path);
}

DiagnosticEventsExport ServiceConnectionRuntime::export_diagnostic_events(
    std::uint64_t after_sequence) {
  runtime::DiagnosticEventsExport exported =
      diagnostics_.export_diagnostic_events(ipc::Cursor{after_sequence});
  DiagnosticEventsExport out;
  out.kind = std::move(exported.kind);
  out.instance_id = std::move(exported.instance_id);
  out.oldest_sequence = exported.oldest_sequence;
  out.last_sequence = exported.last_sequence;
  out.events = std::move(exported.events);
  return out;
}

json::JsonValue ServiceConnectionRuntime::build_execution_capabilities() {
  // The registry of target-only plugins is not part of this build; the
  // command's handler refuses the request before it asks for this object.
  return json::JsonValue(json::JsonObject{});
}

}  // namespace tessaryn::service
