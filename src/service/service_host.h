#pragma once

// The service host: connects the process to the service manager, loads what
// the service needs at start-up, serves the IPC v3 pipe on the service-main
// thread with a health probe beside it, runs the update pipe, and stops
// everything in a fixed order.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/product_version.h"
#include "base/result.h"
#include "platform/named_pipe.h"
#include "platform/process_inspector.h"
#include "platform/service_control.h"
#include "service/named_pipe.h"
#include "update/update_runtime.h"

namespace tessaryn::service {

inline constexpr std::string_view kServiceName = "TessarynVpnService";
inline const std::string_view& kServiceVersion = kProductVersion;

struct StartupError {
  enum class Kind { kProtectedState, kRuntime };
  Kind kind;
  std::string message;

  std::string display() const;
};

// What the service is made of, driven by the host in its fixed order. One
// object per service run; only the service-main thread calls it.
class ServiceParts {
 public:
  virtual ~ServiceParts() = default;
  // Opens the protected journal and builds the protected-state backend on it.
  // The error is the failure's code text.
  virtual Result<void> open_protected_state() = 0;
  // Prepares the trusted renderer and the network context; the error is the
  // failure's text.
  virtual Result<void> prepare_runtime() = 0;
  // Releases what start-up built when the service ends before it runs.
  virtual void release_startup() = 0;
  // Builds the connection state and the service context on what start-up made.
  virtual void build_service_context() = 0;
  virtual RequestHandler& requests() = 0;
  // Whether a caller's image (its path, and the running image open at
  // `image_fd`) is the installed client launcher.
  virtual Result<void> check_caller_executable(std::string_view image_path, int image_fd) = 0;
  // Stops the engine and clears the active connection; its outcome is ignored.
  virtual void stop_engine_for_shutdown() = 0;
  // Releases the service context and the start-up environment.
  virtual void release_service() = 0;
};

// The update runtime as the host sees it.
using update::UpdateRuntime;

using ServiceLog = std::function<void(std::string_view)>;

struct ServiceHostSettings {
  platform::PipeAddress ipc_pipe;
  PipeTimings pipe_timings;
  std::chrono::milliseconds health_probe_period{1000};
  std::chrono::milliseconds failed_turn_pause{100};
};

class ServiceHost {
 public:
  ServiceHost(platform::ServiceControl& control, ServiceParts& parts,
              std::shared_ptr<UpdateRuntime> updates, platform::ProcessInspector& inspector,
              ServiceLog log, ServiceHostSettings settings);

  // Returns once the service has stopped.
  Result<void> run_service_dispatcher();
  // The service's entry on the service-main thread.
  void service_main();
  std::uint32_t handle_service_control(std::uint32_t control, std::uint32_t event_type);

 private:
  Result<void> run();
  // none: a stop was requested.
  Result<bool, StartupError> load_startup_context();
  Result<void> report(platform::ServiceState state, std::uint32_t controls,
                      std::uint32_t service_exit_code, std::chrono::seconds wait_hint);
  Result<void> stop_during_startup();
  void run_health_probe();
  void wake_update_pipe_until_it_ends(const std::atomic<bool>& ended);

  platform::ServiceControl& control_;
  ServiceParts& parts_;
  std::shared_ptr<UpdateRuntime> updates_;
  platform::ProcessInspector& inspector_;
  ServiceLog log_;
  ServiceHostSettings settings_;
  // Shared with the control handler and the threads; the host outlives them.
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> service_running_{false};
  // Ends the accept loop's wait for a client once the stop has come.
  platform::PipeServerStop accept_stop_;
};

}  // namespace tessaryn::service
