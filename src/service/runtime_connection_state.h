/*
 * Adapts an owned runtime state to the service's ConnectionState. Plain getters read the wrapped
 * state at each call, while the last error is served from a converted copy that the operations
 * refresh.
 */
#pragma once

// The connection runtime's state machine behind the interface the request
// handlers use.

#include <memory>

#include "runtime/connection_state.h"
#include "service/connection_runtime.h"

namespace tessaryn::service {

class RuntimeConnectionState final : public ConnectionState {
 public:
  // Takes ownership. The pointer must not be null, because the methods use it without a test.
  explicit RuntimeConnectionState(std::unique_ptr<runtime::ConnectionState> state)
      : state_(std::move(state)) {}

  ipc::ServiceState state() const override { return state_->state(); }
  std::optional<ipc::EngineKind> engine() const override { return state_->engine(); }
  std::uint64_t rx_bytes() const override { return state_->counters().rx_bytes; }
  std::uint64_t tx_bytes() const override { return state_->counters().tx_bytes; }
  bool traffic_available() const override { return state_->counters().traffic_available; }
  std::optional<std::uint64_t> traffic_session_id() const override {
    return state_->traffic_session_id();
  }
  // Refers to the stored copy, which the next operation overwrites; copy the value to keep it
  // longer.
  const std::optional<LastError>& last_error() const override;

  void poll_engine_runtime() override;
  Result<void> start_engine(ipc::EngineKind engine, std::string_view configuration,
                            std::optional<std::uint64_t> traffic_limit_bytes) override;
  void stop_active_engine() override;
  ConnectionStatus snapshot_connection_status() override;

 private:
  // The last error in the handlers' form, refreshed after every operation.
  void copy_last_error();

  std::unique_ptr<runtime::ConnectionState> state_;
  // Empty until the first operation, even if the wrapped state already holds an error when it is
  // handed over.
  std::optional<LastError> last_error_;
};

}  // namespace tessaryn::service
