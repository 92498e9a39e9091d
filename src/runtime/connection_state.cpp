/*
 * Drives one engine runtime and one traffic meter through the connection's states. A start and a
 * status snapshot poll first, so an engine that died or a limit that was reached is noticed at the
 * next such call, not when it happens. Every failure ends in fail_with, which sets the error state
 * and forgets the engine kind; the runtime may still hold an engine, which a stop then ends.
 * Failure texts from start, stop and poll are reduced to a class before they reach the service
 * log.
 */
#include "runtime/connection_state.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace tessaryn::runtime {
namespace {

// An initializer_list does not own its elements. The lists in the table below last as long as the
// table because they are part of its own initialiser; a row filled from a function's temporary
// list would dangle.
struct FailurePrefixes {
  EngineFailureClass failure_class;
  std::initializer_list<std::string_view> prefixes;
};

// No literal is a prefix of another, so only the whole-text rule before them
// depends on the order.
const FailurePrefixes kFailurePrefixes[] = {
    {EngineFailureClass::PROCESS_ALREADY_RUNNING,
     {"TrustTunnel client process is already running", "sing-box process is already running"}},
    {EngineFailureClass::PROCESS_EXIT_DURING_STARTUP,
     {"TrustTunnel client exited during startup with ",
      "sing-box run exited during startup with "}},
    {EngineFailureClass::PROCESS_EXITED,
     {"TrustTunnel client exited with ", "sing-box run exited with ",
      "TrustTunnel client process already exited with ", "sing-box process already exited with "}},
    {EngineFailureClass::CONFIG_WRITE_FAILED,
     {"failed to write TrustTunnel run config:", "failed to write sing-box run config:"}},
    {EngineFailureClass::LOG_CREATE_FAILED,
     {"failed to create TrustTunnel stdout log:", "failed to create TrustTunnel stderr log:",
      "failed to create sing-box stdout log:", "failed to create sing-box stderr log:"}},
    {EngineFailureClass::PROCESS_SPAWN_FAILED,
     {"failed to start TrustTunnel client:", "failed to start sing-box run:"}},
    {EngineFailureClass::JOB_CREATE_FAILED, {"CreateJobObjectW failed:"}},
    {EngineFailureClass::JOB_LIMITS_FAILED, {"SetInformationJobObject(KILL_ON_JOB_CLOSE) failed:"}},
    {EngineFailureClass::JOB_ASSIGN_FAILED, {"AssignProcessToJobObject failed:"}},
    {EngineFailureClass::CONFIG_REMOVE_FAILED, {"failed to remove engine temp config "}},
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The comparison is rearranged so that it cannot overflow itself: with a = max - 1 and b = 5, a
  // exceeds max - 5 and the result is max. A wrapped sum would look small and slip under the
  // traffic limit.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

// Matching is by case-sensitive prefix because the texts go on with details: "sing-box run exited
// with code 1" gives PROCESS_EXITED, while "sing-box run exited during startup with code 1" gives
// PROCESS_EXIT_DURING_STARTUP. Rewording a message at its source without changing the table turns
// its class into UNCLASSIFIED.
EngineFailureClass classify_engine_failure(std::string_view text) {
  if (text == "engine runtime is already active") return EngineFailureClass::ROUTER_ALREADY_OWNED;
  for (const auto& row : kFailurePrefixes)
    for (auto prefix : row.prefixes)
      if (text.starts_with(prefix)) return row.failure_class;
  return EngineFailureClass::UNCLASSIFIED;
}

std::string_view engine_failure_class_name(EngineFailureClass failure_class) {
  switch (failure_class) {
    case EngineFailureClass::ROUTER_ALREADY_OWNED:
      return "ROUTER_ALREADY_OWNED";
    case EngineFailureClass::PROCESS_ALREADY_RUNNING:
      return "PROCESS_ALREADY_RUNNING";
    case EngineFailureClass::PROCESS_EXIT_DURING_STARTUP:
      return "PROCESS_EXIT_DURING_STARTUP";
    case EngineFailureClass::PROCESS_EXITED:
      return "PROCESS_EXITED";
    case EngineFailureClass::CONFIG_WRITE_FAILED:
      return "CONFIG_WRITE_FAILED";
    case EngineFailureClass::LOG_CREATE_FAILED:
      return "LOG_CREATE_FAILED";
    case EngineFailureClass::PROCESS_SPAWN_FAILED:
      return "PROCESS_SPAWN_FAILED";
    case EngineFailureClass::JOB_CREATE_FAILED:
      return "JOB_CREATE_FAILED";
    case EngineFailureClass::JOB_LIMITS_FAILED:
      return "JOB_LIMITS_FAILED";
    case EngineFailureClass::JOB_ASSIGN_FAILED:
      return "JOB_ASSIGN_FAILED";
    case EngineFailureClass::CONFIG_REMOVE_FAILED:
      return "CONFIG_REMOVE_FAILED";
    case EngineFailureClass::UNCLASSIFIED:
      return "UNCLASSIFIED";
  }
  // Reached only by a value that is no enumerator. With no default case in the switch, compiler
  // warnings can point out a new class that lacks a name.
  return "UNCLASSIFIED";
}

std::string engine_runtime_failure_line(std::optional<EngineKind> engine, DiagnosticPhase phase,
                                        std::string_view text) {
  // The kind can be absent: a refused start clears it, and a stop that then fails is logged with
  // engine=None.
  const std::string engine_text = engine ? fmt::format("Some({})", debug_name(*engine)) : "None";
  return fmt::format("engine_runtime_failure phase={} engine={} class={}",
                     diagnostic_phase_name(phase), engine_text,
                     engine_failure_class_name(classify_engine_failure(text)));
}

bool is_blank_configuration(std::string_view configuration) {
  return text::is_blank(configuration);
}

std::uint64_t traffic_session_id_at(platform::WallTime now) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(now.time_since_epoch());
  // A clock set before 1970 gives the fixed id 1 instead of a negative count turned into a huge
  // number.
  if (since_epoch.count() < 0) return 1;
  const auto seconds = static_cast<std::uint64_t>(since_epoch.count() / 1'000'000'000);
  const auto nanos = static_cast<std::uint64_t>(since_epoch.count() % 1'000'000'000);
  // At 1.5 s after the epoch, seconds is 1 and nanos 500000000, which gives 1500000000. The mask
  // keeps the id within the positive range of a signed 64-bit integer, and a result of 0, as at
  // the epoch itself, becomes 1.
  const std::uint64_t id = (seconds * 1'000'000'000u + nanos) & 0x7FFF'FFFF'FFFF'FFFFu;
  return id == 0 ? 1 : id;
}

ConnectionState::ConnectionState(std::unique_ptr<EngineRuntime> runtime,
                                 std::unique_ptr<TrafficMeter> meter,
                                 ConnectionEnvironment& environment, const platform::Clock& clock)
    : runtime_(std::move(runtime)),
      meter_(std::move(meter)),
      environment_(environment),
      clock_(clock) {}

// Changes only the state, the engine kind and the error. The runtime is not stopped, and the
// session id and counters stay readable for the next status. Callers that log the engine kind must
// do so before this call.
void ConnectionState::fail_with(std::string_view code, std::string_view message) {
  engine_.reset();
  state_ = ServiceState::error;
  last_error_ =
      LastError{environment_.new_correlation_id(), std::string(code), std::string(message)};
}

bool ConnectionState::start_engine(EngineKind engine, std::string_view configuration,
                                   std::optional<std::uint64_t> traffic_limit_bytes) {
  // Brings the state up to date first: if the engine has died since the last call, connected
  // becomes error here, and the same request can start it again instead of being taken for a
  // repeated start.
  poll_engine_runtime();
  // Checked before the state, so a blank configuration puts even a connected state into error.
  if (is_blank_configuration(configuration)) {
    fail_with("IPC_USER_LOCAL_PROFILE_INVALID", "VPN engine configuration was rejected");
    return true;
  }
  switch (state_) {
    case ServiceState::connecting:
    case ServiceState::connected:
      // For the same kind the new configuration and the new limit are ignored; another kind falls
      // through to the refusal.
      if (engine_ == engine) return false;
      [[fallthrough]];
    case ServiceState::disconnecting:
      // The running engine stays with the runtime set until a stop.
      fail_with("IPC_INVALID_COMMAND", "VPN service command was rejected");
      return true;
    case ServiceState::idle:
    case ServiceState::error:
      break;
  }

  state_ = ServiceState::connecting;
  engine_ = engine;
  last_error_.reset();
  traffic_session_id_ = traffic_session_id_at(clock_.wall_now());
  traffic_limit_bytes_ = traffic_limit_bytes;
  // Each begin of the meter is paired with a finish, on the failure path below as well as in the
  // stop paths.
  counters_ = meter_->begin();

  auto started = runtime_->start(engine, configuration);
  if (started) {
    environment_.record_process_diagnostic(engine, true);
    state_ = ServiceState::connected;
    return false;
  }
  log_engine_runtime_failure(engine, DiagnosticPhase::start, started.error());
  counters_ = meter_->finish();
  fail_with("ENGINE_START_FAILED", "VPN engine failed to start");
  return true;
}

// Works from any state and does not poll, so it can also end an engine that a refused start left
// with the runtime. In that case engine_ is empty and no stop is recorded in the diagnostics.
void ConnectionState::stop_active_engine() {
  state_ = ServiceState::disconnecting;
  counters_ = meter_->sample();
  auto stopped = runtime_->stop();
  if (stopped) {
    if (engine_) environment_.record_process_diagnostic(*engine_, false);
    counters_ = meter_->finish();
    engine_.reset();
    state_ = ServiceState::idle;
    traffic_limit_bytes_.reset();
    last_error_.reset();
    return;
  }
  log_engine_runtime_failure(engine_, DiagnosticPhase::stop, stopped.error());
  counters_ = meter_->finish();
  fail_with("ENGINE_STOP_FAILED", "VPN engine failed to stop");
}

void ConnectionState::poll_engine_runtime() {
  if (state_ != ServiceState::connecting && state_ != ServiceState::connected) return;
  counters_ = meter_->sample();
  if (traffic_limit_bytes_) {
    // A limit cannot be enforced without counters, so their loss stops the engine. With no limit
    // set, the loss is tolerated.
    if (!counters_.traffic_available) {
      stop_engine_after_runtime_failure("VPN traffic accounting is unavailable");
      return;
    }
    // Received and sent bytes count together, and reaching the limit is enough: with a limit of
    // 1000, 600 received and 400 sent stop the engine.
    if (saturating_add(counters_.rx_bytes, counters_.tx_bytes) >= *traffic_limit_bytes_) {
      stop_engine_after_runtime_failure("VPN traffic limit was reached");
      return;
    }
  }
  // Asked last, so when the limit is reached and the engine has also exited, the limit is what
  // gets handled.
  auto polled = runtime_->poll();
  if (polled) return;
  // Logged before fail_with, which clears engine_ and would leave the line without its kind.
  log_engine_runtime_failure(engine_, DiagnosticPhase::poll, polled.error());
  fail_with("ENGINE_RUNTIME_FAILED", "VPN engine stopped unexpectedly");
}

void ConnectionState::stop_engine_after_runtime_failure(std::string_view message) {
  state_ = ServiceState::disconnecting;
  const bool stopped = runtime_->stop().has_value();  // its failure text is not logged
  counters_ = meter_->finish();
  traffic_limit_bytes_.reset();
  // If the stop fails as well, that error replaces the given message, since the engine may still
  // be running.
  if (stopped)
    fail_with("ENGINE_RUNTIME_FAILED", message);
  else
    fail_with("ENGINE_STOP_FAILED", "VPN engine failed to stop");
}

ConnectionStatus ConnectionState::snapshot_connection_status() {
  // The poll can itself stop the engine, so a status request may change the state. The values
  // below are matched to ConnectionStatus by position and must follow the order of its members.
  poll_engine_runtime();
  return {traffic_session_id_, last_error_, counters_, engine_, state_};
}

void ConnectionState::log_engine_runtime_failure(std::optional<EngineKind> engine,
                                                 DiagnosticPhase phase, std::string_view text) {
  // The diagnostics receive the full text but need an engine kind; the log line is written either
  // way.
  if (engine) environment_.record_failure_diagnostic(*engine, phase, text);
  environment_.append_service_log(engine_runtime_failure_line(engine, phase, text));
}

}  // namespace tessaryn::runtime
