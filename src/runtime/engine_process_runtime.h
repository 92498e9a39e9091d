#pragma once

// The runtimes of the two engines that run as one outside program each:
// sing-box and the TrustTunnel client. One design with different names,
// texts and command lines: the service writes the checked configuration into
// a fresh run folder, starts the engine in a kill-on-close job with its output
// in the folder's two logs, lets it settle, removes the configuration once the
// engine has read it, and from then on watches the process and its log.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/job.h"
#include "platform/process.h"
#include "runtime/engine_runs.h"
#include "runtime/engine_runtime.h"
#include "runtime/engine_services.h"

namespace tessaryn::runtime {

// Everything that differs between the engines. Texts hold fmt placeholders.
struct EngineProfile {
  EngineKind kind;
  std::string_view run_prefix;
  std::string_view config_file_name;
  std::vector<std::string> (*arguments)(const std::filesystem::path& config);
  std::string_view missing_executable;
  std::string_view wrong_kind;
  std::string_view query_earlier;
  std::string_view already_running;
  std::string_view already_exited;
  std::string_view write_config;
  std::string_view stdout_log;
  std::string_view stderr_log;
  std::string_view start_failed;
  std::string_view probe_failed;
  std::string_view exited_during_startup;
  std::string_view poll_failed;
  std::string_view exited;
  std::string_view stop_query_failed;
  std::string_view kill_failed;
  std::string_view wait_failed;
};

extern const EngineProfile kSingBoxProfile;
extern const EngineProfile kTrustTunnelProfile;

struct EngineTimings {
  // How long a started engine runs before the start counts as good.
  std::chrono::milliseconds startup_wait{750};
  // How long to wait for an engine to end after it was killed.
  std::chrono::milliseconds kill_wait{5000};
};

class EngineProcessRuntime : public EngineRuntime {
 public:
  EngineProcessRuntime(const EngineProfile& profile,
                       std::optional<std::filesystem::path> executable, ProtectedFiles& files,
                       EngineDiagnostics& diagnostics, EngineTimings timings = {});
  ~EngineProcessRuntime() override;
  EngineProcessRuntime(const EngineProcessRuntime&) = delete;
  EngineProcessRuntime& operator=(const EngineProcessRuntime&) = delete;

  Result<void> start(EngineKind kind, std::string_view configuration) override;
  Result<void> poll() override;
  Result<void> stop() override;

  // The run folder of the running engine, if any.
  const std::optional<EngineRun>& run() const { return run_; }

  // The exit status text's tail suffix: "; stderr_tail=<tail>" when the log's
  // tail is not blank, else empty. Records the exit with the diagnostics.
  std::string exit_tail_suffix(EngineKind kind, platform::ExitCode code,
                               const std::optional<std::filesystem::path>& stderr_log);

 private:
  // Kills and waits a bounded time, ignoring failures: clean-up after a failed start.
  void kill_and_wait(platform::Process& process);
  Result<void> remove_run_if_any();

  const EngineProfile& profile_;
  std::optional<platform::Job> job_;
  std::optional<platform::Process> process_;
  std::optional<std::filesystem::path> executable_;
  std::optional<EngineRun> run_;
  ProtectedFiles& files_;
  EngineDiagnostics& diagnostics_;
  EngineTimings timings_;
};

class SingBoxRuntime final : public EngineProcessRuntime {
 public:
  SingBoxRuntime(std::filesystem::path executable, ProtectedFiles& files,
                 EngineDiagnostics& diagnostics, EngineTimings timings = {})
      : EngineProcessRuntime(kSingBoxProfile, std::move(executable), files, diagnostics, timings) {}
};

class TrustTunnelRuntime final : public EngineProcessRuntime {
 public:
  TrustTunnelRuntime(std::optional<std::filesystem::path> executable, ProtectedFiles& files,
                     EngineDiagnostics& diagnostics, EngineTimings timings = {})
      : EngineProcessRuntime(kTrustTunnelProfile, std::move(executable), files, diagnostics,
                             timings) {}
};

}  // namespace tessaryn::runtime
