#pragma once

// In-memory stand-ins for the connection runtime: a connection state whose
// fields a test sets and whose operations it scripts, and the runtime's
// process-wide services.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/secret.h"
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
  // As the real state machine decides: a start beside a running engine of
  // the same kind changes nothing, beside another kind it is refused (and the
  // runtime keeps what runs); otherwise the runtime starts, unless it still
  // holds an engine or the test scripted this configuration to fail.
  Result<void> start_engine(ipc::EngineKind engine, std::string_view configuration,
                            std::optional<std::uint64_t> traffic_limit_bytes) override {
    poll_engine_runtime();
    starts.push_back({engine, crypto::SecretString(configuration), traffic_limit_bytes});
    if (state_ == ipc::ServiceState::connecting || state_ == ipc::ServiceState::connected ||
        state_ == ipc::ServiceState::disconnecting) {
      if (state_ != ipc::ServiceState::disconnecting && engine_ == engine) return ok();
      fail_with("IPC_INVALID_COMMAND", "VPN service command was rejected");
      return fail("refused");
    }
    if (running_ || failing_configurations.contains(std::string(configuration))) {
      fail_with("ENGINE_START_FAILED", "VPN engine failed to start");
      return fail("start failed");
    }
    state_ = ipc::ServiceState::connected;
    engine_ = engine;
    running_ = engine;
    last_error_.reset();
    traffic_session_id_ = ++sessions;
    traffic_limit_bytes_ = traffic_limit_bytes;
    return ok();
  }
  void stop_active_engine() override {
    ++stops;
    engine_.reset();
    traffic_session_id_.reset();
    traffic_limit_bytes_.reset();
    if (stop_fails) {
      // The runtime keeps the engine it could not stop.
      fail_with("ENGINE_STOP_FAILED", "VPN engine failed to stop");
    } else {
      state_ = ipc::ServiceState::idle;
      running_.reset();
      last_error_.reset();
    }
  }
  ConnectionStatus snapshot_connection_status() override {
    poll_engine_runtime();
    return {traffic_session_id_, last_error_, rx_bytes_, tx_bytes_,
            traffic_available_,  engine_,     state_};
  }

  void fail_with(std::string code, std::string message) {
    state_ = ipc::ServiceState::error;
    engine_.reset();
    last_error_ = LastError{"cor_" + std::to_string(++errors), std::move(code), std::move(message)};
  }

  struct Start {
    ipc::EngineKind engine;
    crypto::SecretString configuration;
    std::optional<std::uint64_t> traffic_limit_bytes;
  };

  // Scripting.
  ipc::ServiceState state_ = ipc::ServiceState::idle;
  std::optional<ipc::EngineKind> engine_;
  std::uint64_t rx_bytes_ = 0;
  std::uint64_t tx_bytes_ = 0;
  bool traffic_available_ = false;
  std::optional<std::uint64_t> traffic_session_id_;
  std::optional<LastError> last_error_;
  bool stop_fails = false;
  // The engine the runtime set holds, which may outlive `engine_` after a
  // refused start or a failed stop.
  std::optional<ipc::EngineKind> running_;
  std::optional<std::uint64_t> traffic_limit_bytes_;
  std::set<std::string> failing_configurations;
  std::vector<Start> starts;
  std::uint64_t sessions = 0;
  int errors = 0;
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
  Result<void> check_pipe_caller_executable(const RendererInstallation&, std::string_view,
                                            int) override {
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
