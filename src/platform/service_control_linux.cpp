#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/descriptor_wait.h"
#include "platform/service_control.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return "STOPPED";
    case ServiceState::kStartPending:
      return "START_PENDING";
    case ServiceState::kStopPending:
      return "STOP_PENDING";
    case ServiceState::kRunning:
      return "RUNNING";
  }
  return "UNKNOWN";
}

std::string format_status_report(const ServiceStatus& status) {
  std::string report;
  if (status.current_state == ServiceState::kRunning) report += "READY=1\n";
  if (status.current_state == ServiceState::kStopPending) report += "STOPPING=1\n";
  if (status.wait_hint_ms != 0) {
    report += fmt::format("EXTEND_TIMEOUT_USEC={}\n", std::uint64_t(status.wait_hint_ms) * 1000);
  }
  std::string_view name = service_state_name(status.current_state);
  report += fmt::format(
      "STATUS={}\n"
      "X_TESSARYN_STATE={}\n"
      "X_TESSARYN_SERVICE_TYPE={}\n"
      "X_TESSARYN_CONTROLS_ACCEPTED={}\n"
      "X_TESSARYN_WIN32_EXIT_CODE={}\n"
      "X_TESSARYN_SERVICE_EXIT_CODE={}\n"
      "X_TESSARYN_CHECKPOINT={}\n"
      "X_TESSARYN_WAIT_HINT_MS={}\n",
      name, name, status.service_type, status.controls_accepted, status.win32_exit_code,
      status.service_specific_exit_code, status.checkpoint, status.wait_hint_ms);
  return report;
}

namespace {

auto failed_call() { return fail(std::string(kServiceControlCallFailed)); }

// What a signal the dispatcher takes means; 0 for none.
std::uint32_t control_of_signal(std::uint32_t signal) {
  switch (signal) {
    case SIGTERM:
      return kServiceControlStop;
    case SIGINT:
      return kServiceControlShutdown;
    default:
      return 0;
  }
}

// Every other signal that would end the process and that it has no use for.
// Left alone: SIGKILL and SIGSTOP, which cannot be taken; the fault signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS), which the faulting
// thread raises on itself and which end it held or not; SIGABRT, the
// program's own abort() and a service manager's deliberate one; SIGPIPE,
// ignored (a write reports EPIPE); and the C library's reserved real-time
// signals below SIGRTMIN.
constexpr int kRefusedSignals[] = {SIGHUP,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM, SIGSTKFLT,
                                   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};

sigset_t dispatcher_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  for (int signal : kRefusedSignals) sigaddset(&signals, signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&signals, signal);
  return signals;
}

// Written once, by the program's first statement, before any thread exists.
sigset_t g_before_hold;
bool g_held = false;

class NotifyServiceControl final : public ServiceControl {
 public:
  Result<void> run_dispatcher(std::string_view, std::function<void()> service_main) override {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return failed_call();

    // The controls arrive as signals; every thread of the process inherits the
    // block, so only the dispatcher thread ever sees them. A signal that maps
    // to no control is taken too: its default action would end the service
    // without a stop, where Windows answers such a control with
    // ERROR_CALL_NOT_IMPLEMENTED and changes nothing.
    sigset_t controls = dispatcher_signals(), previous;
    if (pthread_sigmask(SIG_BLOCK, &controls, &previous) != 0) return failed_call();
    UniqueFd signals{::signalfd(-1, &controls, SFD_CLOEXEC | SFD_NONBLOCK)};
    auto wake = WakeEvent::create();
    auto finished = WakeEvent::create();
    if (!signals.valid() || !wake || !finished) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      return failed_call();
    }
    {
      std::lock_guard lock(mutex_);
      wake_ = &*wake;
    }

    // Takes every signal waiting, however many refused ones came before a
    // stop.
    std::vector<std::uint32_t> pending;
    auto take_signals = [&] {
      signalfd_siginfo infos[16];
      for (;;) {
        const ssize_t got = ::read(signals.get(), infos, sizeof infos);
        if (got < ssize_t(sizeof infos[0])) return;  // EAGAIN: none left
        for (std::size_t i = 0; i < std::size_t(got) / sizeof infos[0]; ++i) {
          if (std::uint32_t control = control_of_signal(infos[i].ssi_signo); control != 0)
            pending.push_back(control);
        }
      }
    };
    take_signals();

    std::thread main_thread([&] {
      service_main();
      finished->signal();
    });

    for (bool done = false; !done;) {
      pollfd waits[3] = {{signals.get(), POLLIN, 0},
                         {wake->descriptor(), POLLIN, 0},
                         {finished->descriptor(), POLLIN, 0}};
      if (::poll(waits, 3, -1) < 0) continue;  // EINTR
      if (waits[1].revents & POLLIN) wake->clear();
      if (waits[2].revents & POLLIN) done = true;
      take_signals();
      // A control that came before the handler was registered waits for it.
      ServiceControlHandler handler;
      bool registering = false;
      {
        std::lock_guard lock(mutex_);
        handler = handler_;
        registering = registering_;
      }
      if (handler && !done) {
        for (std::uint32_t control : pending) handler(control, 0);
        pending.clear();
      }
      if (registering) {
        std::lock_guard lock(mutex_);
        registering_ = false;
        delivered_.notify_all();
      }
    }
    main_thread.join();
    {
      std::lock_guard lock(mutex_);
      wake_ = nullptr;
      handler_ = nullptr;
      registering_ = false;
      delivered_.notify_all();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok();
  }

  Result<void> register_control_handler(std::string_view, ServiceControlHandler handler) override {
    std::unique_lock lock(mutex_);
    if (wake_ == nullptr) return failed_call();
    handler_ = std::move(handler);
    // A control that came before now reaches the handler before the
    // registration returns, as the control manager hands a stop that waited
    // for the service to its handler first: a start that goes on must see it
    // rather than race the dispatcher thread to its first report.
    registering_ = true;
    wake_->signal();
    delivered_.wait(lock, [&] { return !registering_; });
    return ok();
  }

  Result<void> report_status(const ServiceStatus& status) override {
    {
      std::lock_guard lock(mutex_);
      if (wake_ == nullptr || !handler_) return failed_call();
    }
    if (::sd_notify(0, format_status_report(status).c_str()) <= 0) return failed_call();
    return ok();
  }

 private:
  std::mutex mutex_;
  std::condition_variable delivered_;
  const WakeEvent* wake_ = nullptr;  // while the dispatcher runs
  ServiceControlHandler handler_;
  bool registering_ = false;  // until the controls taken so far reached handler_
};

}  // namespace

std::unique_ptr<ServiceControl> make_notify_service_control() {
  return std::make_unique<NotifyServiceControl>();
}

void hold_service_signals() {
  const sigset_t signals = dispatcher_signals();
  g_held = pthread_sigmask(SIG_BLOCK, &signals, &g_before_hold) == 0;
}

void release_service_signals() {
  if (!g_held) return;
  g_held = false;
  const sigset_t signals = dispatcher_signals();
  sigset_t held;
  sigemptyset(&held);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&signals, signal) == 1 && sigismember(&g_before_hold, signal) == 0)
      sigaddset(&held, signal);
  }
  pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

}  // namespace tessaryn::platform
