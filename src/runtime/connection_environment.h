#pragma once

// The connection state machine's environment inside the service: engine
// starts, stops and failures go to the process's diagnostics store, failure
// lines to the service log, and every error gets a correlation id from the
// given generator.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ipc/correlation_id.h"
#include "platform/clock.h"
#include "runtime/connection_state.h"
#include "runtime/diagnostics.h"

namespace tessaryn::runtime {

class ServiceConnectionEnvironment final : public ConnectionEnvironment {
 public:
  ServiceConnectionEnvironment(
      DiagnosticEventStore& diagnostics, std::function<void(std::string_view)> append_service_log,
      std::function<std::string()> new_correlation_id = [] { return ipc::new_correlation_id(); })
      : diagnostics_(diagnostics),
        new_correlation_id_(std::move(new_correlation_id)),
        append_service_log_(std::move(append_service_log)) {}

  std::string new_correlation_id() override { return new_correlation_id_(); }
  void append_service_log(std::string_view message) override { append_service_log_(message); }
  void record_process_diagnostic(EngineKind engine, bool started) override {
    diagnostics_.record_process_diagnostic(engine, started);
  }
  void record_failure_diagnostic(EngineKind engine, DiagnosticPhase phase,
                                 std::string_view text) override {
    diagnostics_.record_failure_diagnostic(engine, phase, text);
  }

 private:
  DiagnosticEventStore& diagnostics_;
  std::function<std::string()> new_correlation_id_;
  std::function<void(std::string_view)> append_service_log_;
};

// The connection state the service keeps: idle, owning the engine runtime
// set (from build_engine_runtime_set) and a traffic meter over the machine's
// interfaces.
std::unique_ptr<ConnectionState> build_engine_runtime(
    std::unique_ptr<EngineRuntime> runtime_set, ConnectionEnvironment& environment,
    const platform::Clock& clock = platform::system_clock());

}  // namespace tessaryn::runtime
