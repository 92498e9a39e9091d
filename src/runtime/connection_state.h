#pragma once

// The connection state machine: which engine runs, in which phase the
// connection is, what the traffic counters read, the traffic limit and the
// error that ended the last attempt. Nothing moves it but the request
// handlers' calls; it has no timer, no thread and no lock (only the
// service-main thread touches it).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/enums.h"
#include "platform/clock.h"
#include "runtime/diagnostic_event.h"
#include "runtime/engine_kind.h"
#include "runtime/engine_runtime.h"
#include "runtime/traffic_meter.h"

namespace tessaryn::runtime {

using ipc::ServiceState;

struct LastError {
  std::string correlation_id;  // new for every error
  std::string code;            // the only member that leaves the service
  std::string message;

  bool operator==(const LastError&) const = default;
};

struct ConnectionStatus {
  std::optional<std::uint64_t> traffic_session_id;
  std::optional<LastError> last_error;
  TrafficCounters counters;
  std::optional<EngineKind> engine;
  ServiceState state = ServiceState::idle;
};

// The classes of engine runtime failure texts written to the service log.
enum class EngineFailureClass {
  ROUTER_ALREADY_OWNED,
  PROCESS_ALREADY_RUNNING,
  PROCESS_EXIT_DURING_STARTUP,
  PROCESS_EXITED,
  CONFIG_WRITE_FAILED,
  LOG_CREATE_FAILED,
  PROCESS_SPAWN_FAILED,
  JOB_CREATE_FAILED,
  JOB_LIMITS_FAILED,
  JOB_ASSIGN_FAILED,
  CONFIG_REMOVE_FAILED,
  UNCLASSIFIED,
};

EngineFailureClass classify_engine_failure(std::string_view text);
std::string_view engine_failure_class_name(EngineFailureClass failure_class);

// The log line of a runtime failure; the failure text itself is never logged.
std::string engine_runtime_failure_line(std::optional<EngineKind> engine, DiagnosticPhase phase,
                                        std::string_view text);

// True when the text is empty after removing Unicode white space at both ends.
bool is_blank_configuration(std::string_view text);

// The session id of a start at `now`: nanoseconds since the Unix epoch in
// wrapping 64-bit arithmetic, kept to the low 63 bits, never 0.
std::uint64_t traffic_session_id_at(platform::WallTime now);

// What the state machine uses of the rest of the service.
class ConnectionEnvironment {
 public:
  virtual ~ConnectionEnvironment() = default;
  virtual std::string new_correlation_id() = 0;
  virtual void append_service_log(std::string_view message) = 0;
  virtual void record_process_diagnostic(EngineKind engine, bool started) = 0;
  virtual void record_failure_diagnostic(EngineKind engine, DiagnosticPhase phase,
                                         std::string_view text) = 0;
};

class ConnectionState {
 public:
  ConnectionState(std::unique_ptr<EngineRuntime> runtime, std::unique_ptr<TrafficMeter> meter,
                  ConnectionEnvironment& environment,
                  const platform::Clock& clock = platform::system_clock());

  // Returns true when the start failed; the reason is then in last_error().
  // A start with the kind that is already connecting or connected changes
  // nothing and succeeds.
  [[nodiscard]] bool start_engine(EngineKind engine, std::string_view configuration,
                                  std::optional<std::uint64_t> traffic_limit_bytes);
  // Stops whatever runs (also an engine left running by a refused start).
  void stop_active_engine();
  // Acts only while connecting or connected: counters, limit, engine exit.
  void poll_engine_runtime();
  // Polls first.
  ConnectionStatus snapshot_connection_status();

  ServiceState state() const { return state_; }
  std::optional<EngineKind> engine() const { return engine_; }
  const TrafficCounters& counters() const { return counters_; }
  std::optional<std::uint64_t> traffic_session_id() const { return traffic_session_id_; }
  std::optional<std::uint64_t> traffic_limit_bytes() const { return traffic_limit_bytes_; }
  const std::optional<LastError>& last_error() const { return last_error_; }

 private:
  void stop_engine_after_runtime_failure(std::string_view message);
  void log_engine_runtime_failure(std::optional<EngineKind> engine, DiagnosticPhase phase,
                                  std::string_view text);
  void fail_with(std::string_view code, std::string_view message);

  std::optional<std::uint64_t> traffic_session_id_;
  std::optional<std::uint64_t> traffic_limit_bytes_;
  std::optional<LastError> last_error_;
  TrafficCounters counters_;
  std::unique_ptr<EngineRuntime> runtime_;
  std::unique_ptr<TrafficMeter> meter_;
  std::optional<EngineKind> engine_;
  ServiceState state_ = ServiceState::idle;
  ConnectionEnvironment& environment_;
  const platform::Clock& clock_;
};

}  // namespace tessaryn::runtime
