#include "service/service_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temporary_pipe_root.h"

namespace tessaryn::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;

struct Report {
  ServiceState state;
  std::uint32_t controls;
  std::uint32_t win32_exit;
  std::uint32_t service_exit;
  std::uint32_t wait_hint_ms;
  bool operator==(const Report&) const = default;
};

class FakeControl final : public platform::ServiceControl {
 public:
  Result<void> run_dispatcher(std::string_view, std::function<void()> service_main) override {
    std::thread main_thread(std::move(service_main));
    main_thread.join();
    return ok();
  }
  Result<void> register_control_handler(std::string_view,
                                        platform::ServiceControlHandler handler) override {
    handler_ = std::move(handler);
    return ok();
  }
  Result<void> report_status(const platform::ServiceStatus& s) override {
    reports.push_back({s.current_state, s.controls_accepted, s.win32_exit_code,
                       s.service_specific_exit_code, s.wait_hint_ms});
    if (on_report) on_report(s.current_state);
    if (failing_state == s.current_state) return fail("IO error in winapi call");
    return ok();
  }
  std::uint32_t control(std::uint32_t code) { return handler_(code, 0); }

  std::vector<Report> reports;
  std::function<void(ServiceState)> on_report;
  std::optional<ServiceState> failing_state;

 private:
  platform::ServiceControlHandler handler_;
};

// Answers "ok" and notes which requests came.
class EchoHandler final : public RequestHandler {
 public:
  Result<std::string> handle(std::string_view request, CallerVerdict verdict) override {
    std::lock_guard lock(mutex);
    requests.emplace_back(request);
    verdicts.push_back(verdict);
    seen.notify_all();
    return std::string("ok");
  }
  bool wait_for(std::string_view text) {
    std::unique_lock lock(mutex);
    return seen.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::any_of(requests.begin(), requests.end(),
                         [&](const std::string& r) { return r.find(text) != std::string::npos; });
    });
  }
  std::mutex mutex;
  std::condition_variable seen;
  std::vector<std::string> requests;
  std::vector<CallerVerdict> verdicts;
  Result<std::string> reject(std::string_view, std::string_view) override {
    return std::string("rejected");
  }
};

class FakeParts final : public ServiceParts {
 public:
  Result<void> open_protected_state() override {
    calls.push_back("open_protected_state");
    if (during_open) during_open();
    if (protected_state_failure) return fail(*protected_state_failure);
    return ok();
  }
  Result<void> prepare_runtime() override {
    calls.push_back("prepare_runtime");
    if (runtime_failure) return fail(*runtime_failure);
    return ok();
  }
  void release_startup() override { calls.push_back("release_startup"); }
  void build_service_context() override { calls.push_back("build_service_context"); }
  RequestHandler& requests() override { return handler; }
  Result<void> check_caller_executable(std::string_view, int) override { return fail("no"); }
  void stop_engine_for_shutdown() override { calls.push_back("stop_engine_for_shutdown"); }
  void release_service() override {
    calls.push_back("release_service");
    if (during_release) during_release();
  }

  std::vector<std::string> calls;
  std::optional<std::string> protected_state_failure, runtime_failure;
  std::function<void()> during_open, during_release;
  EchoHandler handler;
};

// An update pipe that waits for a request the way the real one waits for a client.
class FakeUpdates final : public UpdateRuntime {
 public:
  void create_coordinator(std::string_view version) override {
    record(fmt::format("create {}", version));
    std::lock_guard lock(mutex_);
    service_main_ = std::this_thread::get_id();
  }
  void run_update_pipe_server(const std::atomic<bool>& stop) override {
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    if (listen_late) {
      // Past its look at the flag before the stop, it lays out its pipe only
      // once the stop's last wake-up has found none, then waits for a client.
      // Only a last wake-up counts: the stop's first one, sent once from a
      // thread of its own, comes this late only by chance.
      // A stop that sends no last wake-up at all fails the test here rather
      // than hanging it until CTest's limit.
      if (!woken_.wait_for(lock, std::chrono::seconds(20), [&] { return lost_final_; })) {
        calls.push_back("no last wake-up came");
        return;
      }
      listening_ = true;
      const std::size_t finals = final_probes_;
      const bool woken =
          woken_.wait_for(lock, std::chrono::seconds(20), [&] { return final_probes_ > finals; });
      calls.push_back(woken ? "update pipe ended" : "update pipe never woken");
      return;
    }
    while (!stop.load()) {
      woken_.wait(lock, [&] { return probes_ > seen; });
      seen = probes_;
    }
    calls.push_back("update pipe ended");
  }
  void cancel_update() override { record("cancel"); }
  // The stop's own call comes on the thread that handles the control; the
  // final ones come from the service main, once the loop has ended.
  void end_update_pipe_waits() override {
    std::lock_guard lock(mutex_);
    const bool final = std::this_thread::get_id() == service_main_;
    if (listen_late && !listening_) {
      // No pipe yet: the call is lost.
      if (final) lost_final_ = true;
      woken_.notify_all();
      return;
    }
    calls.push_back(final ? "end waits final" : "end waits stop");
    ++probes_;
    if (final) ++final_probes_;
    woken_.notify_all();
  }
  void release_coordinator() override { record("release"); }
  bool wait_for(std::string_view call) {
    std::unique_lock lock(mutex_);
    return woken_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex_);
    return calls;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::condition_variable woken_;
  std::size_t probes_ = 0;
  std::size_t final_probes_ = 0;
  bool listening_ = false;
  bool lost_final_ = false;
  std::thread::id service_main_;
  std::vector<std::string> calls;

 public:
  bool listen_late = false;
};

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.ipc_pipe = pipe_root_.address();
    settings_.pipe_timings = {3000ms, 1000ms, 25ms};
    settings_.health_probe_period = 50ms;
    settings_.failed_turn_pause = 10ms;
    host_ = std::make_unique<ServiceHost>(
        control_, parts_, updates_, *inspector_,
        [this](std::string_view line) {
          std::lock_guard lock(log_mutex_);
          log_.emplace_back(line);
        },
        settings_);
  }

  // Stops the service once its health probe has been served, from another
  // thread as the service manager would.
  void stop_once_running() {
    control_.on_report = [this](ServiceState state) {
      if (state == ServiceState::kRunning) {
        stopper_ = std::thread([this] {
          EXPECT_TRUE(parts_.handler.wait_for("service-health-probe"));
          control_.control(platform::kServiceControlStop);
        });
      }
    };
  }
  void run() {
    ASSERT_TRUE(host_->run_service_dispatcher().has_value());
    if (stopper_.joinable()) stopper_.join();
  }

  ::tessaryn::testing::TemporaryPipeRoot pipe_root_{"tessaryn-vpn-service.v3"};
  ServiceHostSettings settings_;
  FakeControl control_;
  FakeParts parts_;
  std::shared_ptr<FakeUpdates> updates_ = std::make_shared<FakeUpdates>();
  std::unique_ptr<platform::ProcessInspector> inspector_ = platform::make_process_inspector();
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  std::unique_ptr<ServiceHost> host_;
  std::thread stopper_;
};

constexpr Report kStartPending{ServiceState::kStartPending, 0, 0, 0, 30000};
constexpr Report kRunning{ServiceState::kRunning, 5, 0, 0, 0};
constexpr Report kStopPending{ServiceState::kStopPending, 0, 0, 0, 5000};
constexpr Report kStopped{ServiceState::kStopped, 0, 0, 0, 0};

TEST_F(ServiceHostTest, RunsServesAndStopsInOrder) {
  stop_once_running();
  run();
  EXPECT_EQ(control_.reports,
            (std::vector<Report>{kStartPending, kRunning, kStopPending, kStopped}));
  EXPECT_EQ(log_, (std::vector<std::string>{"service running", "service stopped"}));
  EXPECT_EQ(parts_.calls, (std::vector<std::string>{
                              "open_protected_state", "prepare_runtime", "build_service_context",
                              "stop_engine_for_shutdown", "release_service"}));
  ASSERT_TRUE(updates_->wait_for("end waits stop"));
  auto updates = updates_->snapshot();
  ASSERT_GE(updates.size(), 5u);
  EXPECT_EQ(updates.front(), "create 0.5.40");
  auto at = [&](std::string_view call) { return std::find(updates.begin(), updates.end(), call); };
  EXPECT_LT(at("cancel"), at("release"));
  EXPECT_NE(at("release"), updates.end());
  // The stop's first wake-up may already have ended the update pipe's thread;
  // the final ones are sent only while it runs, after the cancel.
  for (auto call = updates.begin(); call != updates.end(); ++call) {
    if (*call == "end waits final") {
      EXPECT_LT(at("cancel"), call);
      EXPECT_LT(call, at("release"));
    }
  }
  EXPECT_EQ(std::count(updates.begin(), updates.end(), "end waits stop"), 1);
  EXPECT_EQ(std::count(updates.begin(), updates.end(), "update pipe ended"), 1);
  EXPECT_FALSE(fs::exists(settings_.ipc_pipe.folder / settings_.ipc_pipe.name))
      << "the pipe name is given up when serving ends";
  // The service's own probes come from its own account: accepted.
  auto& served = parts_.handler;
  EXPECT_FALSE(served.verdicts.empty());
  EXPECT_TRUE(std::all_of(served.verdicts.begin(), served.verdicts.end(),
                          [](CallerVerdict v) { return v == CallerVerdict::kAccepted; }));
}

// The stop's last wake-up of the update pipe can come while its thread is
// past its look at the flag but listens on no pipe yet: it is lost, and the
// stop must not wait for that thread for good.
TEST_F(ServiceHostTest, AWakeUpTheUpdatePipeMissedIsSentAgain) {
  updates_->listen_late = true;
  stop_once_running();
  run();
  EXPECT_EQ(control_.reports.back(), kStopped);
  auto updates = updates_->snapshot();
  EXPECT_EQ(std::count(updates.begin(), updates.end(), "no last wake-up came"), 0);
  EXPECT_EQ(std::count(updates.begin(), updates.end(), "update pipe ended"), 1);
  EXPECT_EQ(std::count(updates.begin(), updates.end(), "update pipe never woken"), 0);
}

TEST_F(ServiceHostTest, StopBeforeStartupOpensNothing) {
  control_.on_report = [this](ServiceState state) {
    if (state == ServiceState::kStartPending) control_.control(platform::kServiceControlStop);
  };
  run();
  EXPECT_EQ(control_.reports, (std::vector<Report>{kStartPending, kStopped}));
  EXPECT_EQ(log_, (std::vector<std::string>{"service stopped during startup"}));
  EXPECT_TRUE(parts_.calls.empty());
  EXPECT_TRUE(updates_->snapshot().empty());
}

TEST_F(ServiceHostTest, StopWhileTheJournalOpensStillBuildsThenReleasesTheBackend) {
  parts_.during_open = [this] { control_.control(platform::kServiceControlStop); };
  run();
  EXPECT_EQ(control_.reports, (std::vector<Report>{kStartPending, kStopped}));
  EXPECT_EQ(parts_.calls, (std::vector<std::string>{"open_protected_state", "release_startup"}));
  EXPECT_EQ(log_, (std::vector<std::string>{"service stopped during startup"}));
}

TEST_F(ServiceHostTest, StopAtTheRunningReportStopsTheEngineAndStartsNoThread) {
  control_.on_report = [this](ServiceState state) {
    if (state == ServiceState::kRunning) control_.control(platform::kServiceControlStop);
  };
  run();
  EXPECT_EQ(control_.reports, (std::vector<Report>{kStartPending, kRunning, kStopped}));
  EXPECT_EQ(log_, (std::vector<std::string>{"service stopped during startup"}));
  EXPECT_EQ(parts_.calls.back(), "release_service");
  EXPECT_NE(std::find(parts_.calls.begin(), parts_.calls.end(), "stop_engine_for_shutdown"),
            parts_.calls.end());
  EXPECT_TRUE(updates_->snapshot().empty());
}

// A failed start logs its code twice, and ends with the service-specific
// code 1. A pipe name the service cannot take ends it so too, before
// start-up touches anything: its cause (which file stood in the way, and
// why) on a line of its own, then the fixed lines, which carry only the
// system's number.
TEST_F(ServiceHostTest, StartupFailuresAreLoggedTwiceAndEndWithServiceSpecificCodeOne) {
  const platform::PipeAddress& pipe = settings_.ipc_pipe;
  const fs::path lock = pipe.folder / (pipe.name + ".lock");
  const auto lock_file = [&](mode_t mode, uid_t owner) {
    fs::create_directories(pipe.folder);
    std::ofstream(lock) << "";
    return ::chmod(lock.c_str(), mode) == 0 && ::chown(lock.c_str(), owner, owner) == 0;
  };
  std::unique_ptr<platform::PipeNameClaim> held;
  const struct Case {
    std::string display;
    std::optional<std::string> protected_state, runtime;
    // Puts an obstacle to the pipe's name in place; false: it cannot be done
    // here (root only).
    std::function<bool()> plant;
    // The line before the start-up lines, if any.
    std::string cause;
    // The last step of start-up taken, if any.
    std::string last_call;
  } cases[] = {
      {"protected state startup failed: PROTECTED_JOURNAL_ROLLBACK",
       "PROTECTED_JOURNAL_ROLLBACK",
       {},
       [] { return true; },
       "",
       "open_protected_state"},
      {"runtime startup failed: renderer missing",
       {},
       "renderer missing",
       [] { return true; },
       "",
       "release_startup"},
      {"CreateNamedPipeW failed: 1",
       {},
       {},
       [&] { return lock_file(0644, ::geteuid()); },
       "pipe name refused: failed to lock " + lock.string() +
           ": other accounts may open the lock file (mode 0644)",
       ""},
      {"CreateNamedPipeW failed: 1",
       {},
       {},
       [&] { return lock_file(0600, 65534); },
       "pipe name refused: failed to lock " + lock.string() +
           ": the lock file belongs to another account (uid 65534)",
       ""},
      {"CreateNamedPipeW failed: 1",
       {},
       {},
       [&] {
         fs::create_directories(pipe.folder);
         return ::chown(pipe.folder.c_str(), 65534, 65534) == 0;
       },
       "pipe name refused: the pipe folder " + pipe.folder.string() +
           " belongs to another account (uid 65534)",
       ""},
      {"CreateNamedPipeW failed: 98",
       {},
       {},
       [&] {
         // Held by this process: another one's, as far as the service's own
         // claim can tell.
         auto claimed = platform::claim_pipe_name(pipe);
         if (claimed) held = std::move(*claimed);
         return held != nullptr;
       },
       "pipe name refused: another process serves " + (pipe.folder / pipe.name).string(),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause.empty() ? c.display : c.cause);
    held.reset();
    fs::remove_all(pipe.folder);
    if (!c.plant()) {
      EXPECT_NE(::geteuid(), 0u) << "cannot plant it";
      continue;
    }
    FakeControl control;
    FakeParts parts;
    parts.protected_state_failure = c.protected_state;
    parts.runtime_failure = c.runtime;
    std::vector<std::string> log;
    ServiceHost host(
        control, parts, updates_, *inspector_,
        [&](std::string_view line) { log.emplace_back(line); }, settings_);
    ASSERT_TRUE(host.run_service_dispatcher().has_value());
    EXPECT_EQ(control.reports,
              (std::vector<Report>{kStartPending, {ServiceState::kStopped, 0, 1066, 1, 0}}));
    std::vector<std::string> expected{"service startup failed: " + c.display,
                                      "service terminated with error: " + c.display};
    if (!c.cause.empty()) expected.insert(expected.begin(), c.cause);
    EXPECT_EQ(log, expected);
    EXPECT_EQ(parts.calls.empty() ? "" : parts.calls.back(), c.last_call);
  }
}

TEST_F(ServiceHostTest, AFailedStopPendingReportStillStopsTheEngineAndEndsTheThreads) {
  control_.failing_state = ServiceState::kStopPending;
  stop_once_running();
  run();
  EXPECT_EQ(control_.reports, (std::vector<Report>{kStartPending, kRunning, kStopPending}));
  EXPECT_EQ(log_.back(),
            "service terminated with error: failed to report stop-pending service status: IO "
            "error in winapi call");
  EXPECT_NE(std::find(parts_.calls.begin(), parts_.calls.end(), "stop_engine_for_shutdown"),
            parts_.calls.end());
  auto updates = updates_->snapshot();
  EXPECT_EQ(std::count(updates.begin(), updates.end(), "update pipe ended"), 1);
}

TEST_F(ServiceHostTest, ControlAnswers) {
  EXPECT_EQ(host_->handle_service_control(platform::kServiceControlInterrogate, 0), 0u);
  for (std::uint32_t unsupported : {2u, 3u, 6u, 7u, 15u, 13u, 128u, 255u, 0xFFFFu}) {
    EXPECT_EQ(host_->handle_service_control(unsupported, 0), 120u) << unsupported;
  }
  // Not running yet: the stop is only noted, no wake-up is sent.
  EXPECT_EQ(host_->handle_service_control(platform::kServiceControlStop, 0), 0u);
  EXPECT_EQ(host_->handle_service_control(platform::kServiceControlShutdown, 0), 0u);
  EXPECT_TRUE(updates_->snapshot().empty());
}

TEST_F(ServiceHostTest, ARepeatedStopSendsNoSecondWakeUp) {
  control_.on_report = [this](ServiceState state) {
    if (state == ServiceState::kRunning) {
      stopper_ = std::thread([this] {
        EXPECT_TRUE(parts_.handler.wait_for("service-health-probe"));
        control_.control(platform::kServiceControlStop);
        control_.control(platform::kServiceControlShutdown);
        control_.control(platform::kServiceControlStop);
      });
    }
  };
  run();
  auto updates = updates_->snapshot();
  EXPECT_EQ(std::count(updates.begin(), updates.end(), "end waits stop"), 1);
  EXPECT_EQ(control_.reports.back(), kStopped);
}

// Once the loop has ended a client is turned away at once, but the pipe's
// name and its socket stay taken until the state is released: a second
// instance that waits for the socket to go finds the state free.
TEST_F(ServiceHostTest, ThePipeNameIsKeptUntilTheStateIsReleased) {
  const platform::PipeAddress& pipe = settings_.ipc_pipe;
  bool socket_kept = false, name_kept = false, client_turned_away = false;
  parts_.during_release = [&] {
    socket_kept = fs::exists(pipe.folder / pipe.name);
    auto other = platform::claim_pipe_name(pipe);
    name_kept = !other && other.error().os_error == EADDRINUSE;
    auto client = platform::connect_pipe(pipe);
    client_turned_away = !client && client.error().retryable;
  };
  stop_once_running();
  run();
  EXPECT_EQ(control_.reports.back(), kStopped);
  EXPECT_TRUE(socket_kept);
  EXPECT_TRUE(name_kept);
  EXPECT_TRUE(client_turned_away);
  EXPECT_FALSE(fs::exists(pipe.folder / pipe.name));
  EXPECT_TRUE(platform::claim_pipe_name(pipe).has_value());
}

}  // namespace
}  // namespace tessaryn::service
