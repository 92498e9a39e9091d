#include "service/runtime_adapters.h"

#include <unistd.h>

#include "runtime/build_engine_runtime.h"
#include "runtime/caskline_composite_runtime.h"
#include "runtime/connection_environment.h"
#include "runtime/engine_runs.h"
#include "runtime/network_context.h"
#include "service/runtime_connection_state.h"

namespace tessaryn::service {
Result<json::JsonValue> InventoryNetworkContext::collect() {
  auto context = TRY(runtime::collect_network_context(*inventory_));
  return runtime::network_context_to_json_value(context);
}

Result<PreparedRenderer> RendererNotInstalled::prepare_trusted_renderer(
    runtime::ProtectedFiles& files) {
  TRY(runtime::sweep_stale_engine_runs(files, ::getpid()));
  return PreparedRenderer{};
}

Result<void> RendererNotInstalled::check_pipe_caller_executable(const RendererInstallation&,
                                                                std::string_view) {
  return fail("named-pipe caller executable path rejected");
}

std::unique_ptr<ConnectionState> ServiceConnectionRuntime::build_engine_runtime() {
  auto engines = runtime::build_engine_runtime_set(
      files_, diagnostics_, runtime::make_caskline_composite_runtime(files_, diagnostics_));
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
  // The target-only plugins are not part of this build: the registry is
  // empty, so the service names no graph and no plugin it could execute.
  json::JsonObject capabilities;
  capabilities.insert_or_assign("schema_version", json::JsonValue::from_u64(2));
  capabilities.insert_or_assign("platform", json::JsonValue("windows"));
  capabilities.insert_or_assign("max_profiles_bundle_bytes", json::JsonValue::from_u64(786432));
  capabilities.insert_or_assign("max_local_policy_bytes", json::JsonValue::from_u64(131072));
  capabilities.insert_or_assign("credential_target_envelope_version", json::JsonValue::from_u64(2));
  capabilities.insert_or_assign("credential_target_only", json::JsonValue(true));
  capabilities.insert_or_assign("plugin_graph_envelope_version", json::JsonValue::from_u64(1));
  capabilities.insert_or_assign("plugin_graph_contracts", json::JsonValue(json::JsonArray{}));
  capabilities.insert_or_assign("plugin_descriptor_contracts", json::JsonValue(json::JsonArray{}));
  return json::JsonValue(std::move(capabilities));
}

}  // namespace tessaryn::service
