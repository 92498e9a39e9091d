#pragma once

// The Caskline engine: two processes that work as a pair. The tunnel client
// (`tessaryn-caskline-client --config helper.json`) serves a loopback SOCKS5
// listener that carries every connection over its SSH session; sing-box owns
// the system tunnel and sends all traffic to that listener. The tunnel client
// opens its listener only once its session is up, so it starts first and
// sing-box only after the listener answers; both share one kill-on-close job,
// and whichever ends first takes the other down with it. Sing-box goes the
// moment the tunnel client ends, without waiting for a poll: the port the
// client leaves free can be bound by any local account, which would then
// receive the user's flows and the run's SOCKS credentials.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/job.h"
#include "platform/process.h"
#include "platform/tcp_listener.h"
#include "runtime/caskline_envelope.h"
#include "runtime/caskline_run_folder.h"
#include "runtime/engine_runtime.h"
#include "runtime/engine_services.h"

namespace tessaryn::runtime {

inline constexpr const char* kCasklineExeVariable = "TESSARYN_CASKLINE_EXE";

// The tunnel client program: the file TESSARYN_CASKLINE_EXE names, else
// engines/caskline/tessaryn-caskline-client.exe beside the service.
std::optional<std::filesystem::path> find_caskline_helper_executable();

// Whether the tunnel client's listener takes connections yet. Only a
// listener held by the started tunnel client counts: a program that bound the
// address first must never receive sing-box's traffic and credentials.
// A probe that cannot look at all (no socket diagnostics in the kernel, no
// /proc) fails with its own cause: waiting would not make it see.
using ReadinessProbe =
    std::function<Result<bool>(const platform::IpEndpoint& listener, pid_t helper)>;

// The listener at the address belongs to `helper` alone and takes a TCP
// connection within 100 ms (closed at once, nothing sent).
Result<bool> probe_tcp_listener(const platform::IpEndpoint& listener, pid_t helper);

struct CasklineTimings {
  // Longest wait for the tunnel client's listener, from its start.
  std::chrono::milliseconds readiness_limit{35000};
  // Pause between two probes that found no listener.
  std::chrono::milliseconds probe_interval{100};
  // How long sing-box runs before the start counts as good.
  std::chrono::milliseconds settle_delay{750};
  // How long to wait for a killed process to end.
  std::chrono::milliseconds kill_wait{5000};
};

class CasklineCompositeRuntime final : public EngineRuntime {
 public:
  // Prepares the run root and sweeps the folders of ended service processes
  // (failures are ignored here; start repeats both and reports them).
  CasklineCompositeRuntime(std::optional<std::filesystem::path> helper_executable,
                           std::optional<std::filesystem::path> sing_box_executable,
                           ProtectedFiles& files, EngineDiagnostics& diagnostics,
                           CasklineTimings timings = {},
                           ReadinessProbe readiness_probe = probe_tcp_listener);
  ~CasklineCompositeRuntime() override;
  CasklineCompositeRuntime(const CasklineCompositeRuntime&) = delete;
  CasklineCompositeRuntime& operator=(const CasklineCompositeRuntime&) = delete;

  // Blocks for the whole start: at most the readiness limit plus the settle
  // delay and the file and process work.
  Result<void> start(EngineKind kind, std::string_view configuration) override;
  // Success while both processes run; once either has ended the run is torn
  // down and the exit reported.
  Result<void> poll() override;
  // The teardown: both processes, the job, the credentials, the folder.
  Result<void> stop() override;

  bool running() const { return run_.has_value(); }
  // The folder of the current run, if any.
  std::optional<std::filesystem::path> run_directory() const;

 private:
  // Kills sing-box from a thread of its own as soon as the tunnel client
  // ends; the runtime itself learns of the exit at its next poll.
  class HelperExitWatch;
  struct Run {
    platform::Job job;
    platform::Process helper;
    platform::Process sing_box;
    std::unique_ptr<HelperExitWatch> helper_exit_watch;
    CasklineRunFolder folder;
    CasklineSocksCredentials credentials;
  };
  // What a start has made so far; cleaned up when the start fails.
  struct Attempt;

  Result<void> start_steps(Attempt& attempt, std::string_view configuration);
  Result<platform::Process> start_process(platform::Job& job, const std::filesystem::path& program,
                                          std::vector<std::string> arguments,
                                          const std::filesystem::path& stdout_log,
                                          const std::filesystem::path& stderr_log,
                                          std::string_view what);
  Result<void> wait_for_helper_readiness(platform::Process& helper,
                                         const platform::IpEndpoint& listener,
                                         const std::filesystem::path& stderr_log);
  // Logs the cause when another program holds the listener's address.
  void log_port_held_by_another_program(const platform::IpEndpoint& listener, pid_t helper);
  std::string describe_engine_exit(std::string_view label, platform::ExitCode code,
                                   const std::filesystem::path& stderr_log);
  Result<void> terminate_child_process(platform::Process& process);

  std::optional<std::filesystem::path> helper_executable_;
  std::optional<std::filesystem::path> sing_box_executable_;
  ProtectedFiles& files_;
  EngineDiagnostics& diagnostics_;
  CasklineTimings timings_;
  ReadinessProbe readiness_probe_;
  std::optional<Run> run_;
};

// The composite runtime with both executables looked up as the service does
// at start-up.
std::unique_ptr<EngineRuntime> make_caskline_composite_runtime(ProtectedFiles& files,
                                                               EngineDiagnostics& diagnostics);

}  // namespace tessaryn::runtime
