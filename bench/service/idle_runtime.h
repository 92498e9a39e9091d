/*
 * Answers the two interfaces a service context is built on with fixed values: the runtime hands
 * out an idle state, and whatever would need an engine, a renderer or a check of the caller's
 * executable fails with the same short error. No call changes anything, so a request repeated
 * thousands of times meets the same state each time.
 */
#pragma once

// A connection runtime without engines, for benchmarks of request handling:
// enough for status and version.

#include <memory>
#include <optional>
#include <string_view>

#include "service/connection_runtime.h"
#include "service/service_context.h"

namespace tessaryn::service {

// An idle connection state: enough for status and version.
class IdleState final : public ConnectionState {
 public:
  ipc::ServiceState state() const override { return ipc::ServiceState::idle; }
  std::optional<ipc::EngineKind> engine() const override { return std::nullopt; }
  std::uint64_t rx_bytes() const override { return 0; }
  std::uint64_t tx_bytes() const override { return 0; }
  bool traffic_available() const override { return false; }
  std::optional<std::uint64_t> traffic_session_id() const override { return std::nullopt; }
  const std::optional<LastError>& last_error() const override { return none_; }
  void poll_engine_runtime() override {}
  // Fails without touching anything, so state() and engine() stay true after the call.
  Result<void> start_engine(ipc::EngineKind, std::string_view,
                            std::optional<std::uint64_t>) override {
    return fail("not here");
  }
  void stop_active_engine() override {}
  ConnectionStatus snapshot_connection_status() override { return {}; }

 private:
  // Stays empty; it is a member because last_error() returns a reference, which must not point at
  // a temporary.
  std::optional<LastError> none_;
};

class NoRuntime final : public ConnectionRuntime {
 public:
  // Builds a new state on each call and hands over ownership; the runtime keeps no pointer to it.
  std::unique_ptr<ConnectionState> build_engine_runtime() override {
    return std::make_unique<IdleState>();
  }
  Result<PreparedRenderer> prepare_trusted_renderer() override { return fail("not here"); }
  Result<void> check_pipe_caller_executable(const RendererInstallation&, std::string_view,
                                            int) override {
    return fail("not here");
  }
  DiagnosticEventsExport export_diagnostic_events(std::uint64_t) override { return {}; }
  json::JsonValue build_execution_capabilities() override { return {}; }
};

}  // namespace tessaryn::service
