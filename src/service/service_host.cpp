#include "service/service_host.h"

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "base/threads.h"

namespace tessaryn::service {

using platform::ServiceState;

namespace {

constexpr std::chrono::seconds kStartWaitHint{30};
constexpr std::chrono::seconds kStopWaitHint{5};
constexpr std::uint32_t kAcceptStopAndShutdown =
    platform::kServiceAcceptStop | platform::kServiceAcceptShutdown;

constexpr std::chrono::milliseconds kWakeUpRepeat{200};

}  // namespace

std::string StartupError::display() const {
  std::string_view prefix = kind == Kind::kProtectedState ? "protected state startup failed: "
                                                          : "runtime startup failed: ";
  return fmt::format("{}{}", prefix, message);
}

ServiceHost::ServiceHost(platform::ServiceControl& control, ServiceParts& parts,
                         std::shared_ptr<UpdateRuntime> updates,
                         platform::ProcessInspector& inspector, ServiceLog log,
                         ServiceHostSettings settings)
    : control_(control),
      parts_(parts),
      updates_(std::move(updates)),
      inspector_(inspector),
      log_(std::move(log)),
      settings_(std::move(settings)) {}

Result<void> ServiceHost::run_service_dispatcher() {
  auto result = control_.run_dispatcher(kServiceName, [this] { service_main(); });
  if (!result)
    return fail(fmt::format("failed to start Windows Service dispatcher: {}", result.error()));
  return ok();
}

std::uint32_t ServiceHost::handle_service_control(std::uint32_t control, std::uint32_t) {
  switch (control) {
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
      if (!stop_requested_.exchange(true)) {
        // The accept loop waits for a client: its wait ends now, or its
        // first turn ends at once, and it sees the flag. This goes through
        // the listening socket itself, which no change to the pipe's name in
        // the file system can keep from the service.
        accept_stop_.stop();
        // The update pipe's thread waits for a client too.
        if (service_running_.load()) updates_->end_update_pipe_waits();
      }
      return platform::kNoError;
    case platform::kServiceControlInterrogate:
      return platform::kNoError;
    default:
      return platform::kErrorCallNotImplemented;
  }
}

void ServiceHost::service_main() {
  if (auto result = run(); !result)
    log_(fmt::format("service terminated with error: {}", result.error()));
}

Result<void> ServiceHost::report(ServiceState state, std::uint32_t controls,
                                 std::uint32_t service_exit_code, std::chrono::seconds wait_hint) {
  platform::ServiceStatus status;
  status.current_state = state;
  status.controls_accepted = controls;
  if (service_exit_code != 0) {
    status.win32_exit_code = platform::kErrorServiceSpecificError;
    status.service_specific_exit_code = service_exit_code;
  }
  status.wait_hint_ms = std::uint32_t(std::chrono::milliseconds(wait_hint).count());
  return control_.report_status(status);
}

Result<bool, StartupError> ServiceHost::load_startup_context() {
  using Kind = StartupError::Kind;
  if (stop_requested_.load()) return false;
  // Opening the journal and building the backend on it belong together: the
  // flag is not consulted between them.
  if (auto opened = parts_.open_protected_state(); !opened) {
    return fail(StartupError{Kind::kProtectedState, opened.error()});
  }
  if (stop_requested_.load()) {
    parts_.release_startup();
    return false;
  }
  if (auto prepared = parts_.prepare_runtime(); !prepared) {
    parts_.release_startup();
    return fail(StartupError{Kind::kRuntime, prepared.error()});
  }
  if (stop_requested_.load()) {
    parts_.release_startup();
    return false;
  }
  return true;
}

Result<void> ServiceHost::stop_during_startup() {
  parts_.stop_engine_for_shutdown();
  auto stopped = report(ServiceState::kStopped, 0, 0, {});
  parts_.release_service();
  if (!stopped) {
    return fail(fmt::format("failed to report stopped service status: {}", stopped.error()));
  }
  log_("service stopped during startup");
  return ok();
}

Result<void> ServiceHost::run() {
  // Nothing keeps a second service process away but the pipe name: it is
  // claimed before start-up touches any file (the stale-run sweep and the
  // renderer's work folder belong to the instance that holds it), and given
  // back only after what start-up built has been released.
  IpcPipeEndpoint endpoint(settings_.ipc_pipe, &accept_stop_, log_);
  auto claimed = endpoint.claim();

  auto registered = control_.register_control_handler(
      kServiceName, [this](std::uint32_t control, std::uint32_t event_type) {
        return handle_service_control(control, event_type);
      });
  if (!registered) {
    return fail(fmt::format("failed to register service control handler: {}", registered.error()));
  }
  if (auto r = report(ServiceState::kStartPending, 0, 0, kStartWaitHint); !r) {
    return fail(fmt::format("failed to report start-pending service status: {}", r.error()));
  }

  if (!claimed) {
    log_(fmt::format("service startup failed: {}", claimed.error()));
    (void)report(ServiceState::kStopped, 0, 1, {});
    return fail(claimed.error());
  }

  auto started = load_startup_context();
  if (!started) {
    std::string display = started.error().display();
    log_(fmt::format("service startup failed: {}", display));
    (void)report(ServiceState::kStopped, 0, 1, {});
    return fail(display);
  }
  if (!*started) {
    if (auto stopped = report(ServiceState::kStopped, 0, 0, {}); !stopped) {
      return fail(fmt::format("failed to report stopped service status: {}", stopped.error()));
    }
    log_("service stopped during startup");
    return ok();
  }

  parts_.build_service_context();
  if (stop_requested_.load()) return stop_during_startup();
  if (auto r = report(ServiceState::kRunning, kAcceptStopAndShutdown, 0, {}); !r) {
    parts_.release_service();
    return fail(fmt::format("failed to report running service status: {}", r.error()));
  }
  if (stop_requested_.load()) return stop_during_startup();
  service_running_.exchange(true);
  log_("service running");

  std::thread health_probe = spawn_thread([this] { run_health_probe(); });
  updates_->create_coordinator(kServiceVersion);
  std::atomic<bool> update_pipe_ended{false};
  std::thread update_pipe = spawn_thread([this, &update_pipe_ended] {
    updates_->run_update_pipe_server(stop_requested_);
    update_pipe_ended.store(true);
  });

  CallerExecutableCheck check_executable = [this](std::string_view image, int image_fd) {
    return parts_.check_caller_executable(image, image_fd);
  };
  IpcTurn turn{endpoint, parts_.requests(), inspector_, check_executable,
               settings_.pipe_timings.watchdog};
  while (!stop_requested_.load()) {
    if (auto served = serve_ipc_connection(turn); !served) {
      log_(fmt::format("ipc request failed: {}", served.error()));
      std::this_thread::sleep_for(settings_.failed_turn_pause);
    }
  }
  // Clients still queued for the pipe are turned away now rather than left
  // waiting for a reply that no turn will give. The name and its socket stay
  // taken until the state is released: a second instance that starts once
  // the socket has gone must find the journal free.
  endpoint.stop_serving();

  // A failed stop-pending report still stops the engine and ends the
  // threads: nothing may keep running once the service main has returned.
  auto stop_pending = report(ServiceState::kStopPending, 0, 0, kStopWaitHint);
  parts_.stop_engine_for_shutdown();
  updates_->cancel_update();
  wake_update_pipe_until_it_ends(update_pipe_ended);
  update_pipe.join();
  health_probe.join();
  if (!stop_pending) {
    updates_->release_coordinator();
    parts_.release_service();
    endpoint.close();
    return fail(
        fmt::format("failed to report stop-pending service status: {}", stop_pending.error()));
  }

  auto stopped = report(ServiceState::kStopped, 0, 0, {});
  if (stopped) log_("service stopped");
  updates_->release_coordinator();
  parts_.release_service();
  endpoint.close();
  if (!stopped) {
    return fail(fmt::format("failed to report stopped service status: {}", stopped.error()));
  }
  return ok();
}

// An update runtime may lose a wake-up that comes while its thread is between
// its look at the stop flag and its wait for a client (the service's own
// keeps its stop for that wait), so one is sent again until the thread has
// ended.
void ServiceHost::wake_update_pipe_until_it_ends(const std::atomic<bool>& ended) {
  const auto pause = std::chrono::milliseconds(10);
  while (!ended.load()) {
    updates_->end_update_pipe_waits();
    for (auto waited = pause; waited <= kWakeUpRepeat && !ended.load(); waited += pause)
      std::this_thread::sleep_for(pause);
  }
}

void ServiceHost::run_health_probe() {
  while (!stop_requested_.load()) {
    std::this_thread::sleep_for(settings_.health_probe_period);
    if (stop_requested_.load()) return;
    (void)probe_local_ipc_status(settings_.ipc_pipe, "service-health-probe",
                                 settings_.pipe_timings);
  }
}

}  // namespace tessaryn::service
