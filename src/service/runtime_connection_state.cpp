/*
 * Carries out the handlers' calls on the runtime's state machine and translates the results. Each
 * operation runs on the wrapped state first and then copies its last error, so last_error()
 * matches the latest operation.
 */
#include "service/runtime_connection_state.h"

namespace tessaryn::service {
namespace {

std::optional<LastError> converted(const std::optional<runtime::LastError>& error) {
  if (!error) return std::nullopt;
  return LastError{error->correlation_id, error->code, error->message};
}

}  // namespace

const std::optional<LastError>& RuntimeConnectionState::last_error() const { return last_error_; }

void RuntimeConnectionState::copy_last_error() { last_error_ = converted(state_->last_error()); }

void RuntimeConnectionState::poll_engine_runtime() {
  state_->poll_engine_runtime();
  copy_last_error();
}

Result<void> RuntimeConnectionState::start_engine(
    ipc::EngineKind engine, std::string_view configuration,
    std::optional<std::uint64_t> traffic_limit_bytes) {
  // The runtime returns true for failure, the reverse of the Result given back here.
  const bool failed = state_->start_engine(engine, configuration, traffic_limit_bytes);
  copy_last_error();
  // Needs the copy made just above: the failure carries the code of this start's error, or
  // ENGINE_START_FAILED when the runtime recorded none.
  if (failed) return fail(last_error_ ? last_error_->code : std::string("ENGINE_START_FAILED"));
  return ok();
}

void RuntimeConnectionState::stop_active_engine() {
  state_->stop_active_engine();
  copy_last_error();
}

ConnectionStatus RuntimeConnectionState::snapshot_connection_status() {
  const runtime::ConnectionStatus status = state_->snapshot_connection_status();
  copy_last_error();
  // Filled by position, so the order must follow the members of ConnectionStatus; rx_bytes and
  // tx_bytes share a type and could be swapped unnoticed.
  return {status.traffic_session_id,
          converted(status.last_error),
          status.counters.rx_bytes,
          status.counters.tx_bytes,
          status.counters.traffic_available,
          status.engine,
          status.state};
}

}  // namespace tessaryn::service
