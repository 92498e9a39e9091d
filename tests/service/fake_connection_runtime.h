#pragma once

// In-memory stand-ins for the connection runtime: a connection state whose
// fields a test sets and whose operations it scripts, and the runtime's
// process-wide services.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/connection_runtime.h"

namespace tessaryn::service::testing {

class FakeConnectionState final : public ConnectionState {
 public:
  ipc::ServiceState state() const override { return state_; }
  std::optional<ipc::EngineKind> engine() const override { return engine_; }
  std::uint64_t rx_bytes() const override { return rx_bytes_; }
  std::uint64_t tx_bytes() const override { return tx_bytes_; }
  bool traffic_available() const override { return traffic_available_; }
  std::optional<std::uint64_t> traffic_session_id() const override { return traffic_session_id_; }
  const std::optional<LastError>& last_error() const override { return last_error_; }

  void poll_engine_runtime() override {
    ++polls;
    if (on_poll) on_poll(*this);
  }
  Result<void> start_engine(ipc::EngineKind engine, std::string_view,
                            std::optional<std::uint64_t>) override {
    state_ = ipc::ServiceState::connected;
    engine_ = engine;
    return ok();
  }
  void stop_active_engine() override {
    ++stops;
    engine_.reset();
    traffic_session_id_.reset();
    if (stop_fails) {
      state_ = ipc::ServiceState::error;
      last_error_ = LastError{"cor_stop", "ENGINE_STOP_FAILED", "VPN engine failed to stop"};
    } else {
      state_ = ipc::ServiceState::idle;
      last_error_.reset();
    }
  }
  ConnectionStatus snapshot_connection_status() override {
    poll_engine_runtime();
    return {traffic_session_id_, last_error_, rx_bytes_, tx_bytes_,
            traffic_available_,  engine_,     state_};
  }

  // Scripting.
  ipc::ServiceState state_ = ipc::ServiceState::idle;
  std::optional<ipc::EngineKind> engine_;
  std::uint64_t rx_bytes_ = 0;
  std::uint64_t tx_bytes_ = 0;
  bool traffic_available_ = false;
  std::optional<std::uint64_t> traffic_session_id_;
  std::optional<LastError> last_error_;
  bool stop_fails = false;
  std::function<void(FakeConnectionState&)> on_poll;
  int polls = 0;
  int stops = 0;
};

class FakeConnectionRuntime final : public ConnectionRuntime {
 public:
  std::unique_ptr<ConnectionState> build_engine_runtime() override {
    return std::make_unique<FakeConnectionState>();
  }
  Result<PreparedRenderer> prepare_trusted_renderer() override {
    return fail("renderer installation directory is unavailable");
  }
  Result<void> check_pipe_caller_executable(const RendererInstallation&,
                                            std::string_view) override {
    return fail("named-pipe caller executable path rejected");
  }
  DiagnosticEventsExport export_diagnostic_events(std::uint64_t after_sequence) override {
    exported_after.push_back(after_sequence);
    DiagnosticEventsExport result;
    result.instance_id = "cor_AAAAAAAAAAAAAAAAAAAAAA";
    result.oldest_sequence = 1;
    result.last_sequence = 2;
    for (const auto& event : events)
      if (event.sequence > after_sequence) result.events.push_back(event);
    return result;
  }
  json::JsonValue build_execution_capabilities() override {
    return json::JsonValue(json::JsonObject());
  }

  std::vector<ipc::DiagnosticEvent> events;
  std::vector<std::uint64_t> exported_after;
};

}  // namespace tessaryn::service::testing
