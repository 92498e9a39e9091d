// The service host with test parts behind it, run as the real service runs:
// under the supervisor, with the notify protocol, the real pipe and the real
// caller checks. A request is answered with the caller verdict and the
// request's first bytes; TESSARYN_TEST_STARTUP_FAILURE makes opening the
// protected state fail with that code. TESSARYN_TEST_HOLD_START names a FIFO:
// main() opens it and reads one byte from it before it runs the dispatcher,
// so a test can send signals to a service that has not reached its
// dispatcher yet. TESSARYN_TEST_HOLD_LOAD does the same while the program
// still loads, before main(). Lines go to the real service log.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <span>
#include <string_view>

#include "platform/process_inspector.h"
#include "platform/service_control.h"
#include "service/program_entry.h"
#include "service/service_host.h"
#include "service/service_log.h"

namespace {

using namespace tessaryn;
using namespace tessaryn::service;

class VerdictEcho final : public RequestHandler {
 public:
  Result<std::string> handle(std::string_view request, CallerVerdict verdict) override {
    return fmt::format("verdict={} request={}", int(verdict), request.substr(0, 200));
  }
  Result<std::string> reject(std::string_view code, std::string_view message) override {
    return fmt::format("rejected {} {}", code, message);
  }
};

class TestParts final : public ServiceParts {
 public:
  Result<void> open_protected_state() override {
    const char* failure = std::getenv("TESSARYN_TEST_STARTUP_FAILURE");
    if (failure != nullptr && *failure != '\0') return fail(std::string(failure));
    return ok();
  }
  Result<void> prepare_runtime() override { return ok(); }
  void release_startup() override {}
  void build_service_context() override {}
  RequestHandler& requests() override { return handler_; }
  Result<void> check_caller_executable(std::string_view, int) override {
    return fail("named-pipe caller executable path rejected");
  }
  void stop_engine_for_shutdown() override {}
  void release_service() override {}

 private:
  VerdictEcho handler_;
};

// Waits for a wake-up request the way the update pipe waits for a client.
class TestUpdates final : public UpdateRuntime {
 public:
  void create_coordinator(std::string_view) override {}
  void run_update_pipe_server(const std::atomic<bool>& stop) override {
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    while (!stop.load()) {
      woken_.wait(lock, [&] { return probes_ > seen; });
      seen = probes_;
    }
  }
  void cancel_update() override {}
  void end_update_pipe_waits() override {
    std::lock_guard lock(mutex_);
    ++probes_;
    woken_.notify_all();
  }
  void release_coordinator() override {}

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  std::size_t probes_ = 0;
};

// Waits for the test's go when it asked for this hold: the variable names a
// FIFO, opened and read for one byte (or its end).
void pass_hold(const char* variable) {
  const char* fifo = std::getenv(variable);
  if (fifo == nullptr || *fifo == '\0') return;
  const int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
  char go = 0;
  while (fd >= 0 && ::read(fd, &go, 1) < 0 && errno == EINTR) {
  }
  if (fd >= 0) ::close(fd);
}

// Still loading: a static object's construction, before main().
[[maybe_unused]] const bool g_load_held = (pass_hold("TESSARYN_TEST_HOLD_LOAD"), true);

}  // namespace

int main(int argc, char** argv) {
  // The product's own entry: what holds its start holds this program's.
  return run_service_program(argc, argv, [](std::span<const std::string_view> arguments) {
    auto address = platform::pipe_address(kServicePipeName);
    if (!address) {
      std::cerr << address.error() << '\n';
      return 1;
    }

    auto control = platform::make_notify_service_control();
    auto inspector = platform::make_process_inspector();
    TestParts parts;
    ServiceHostSettings settings;
    settings.ipc_pipe = *address;
    ServiceHost host(
        *control, parts, std::make_shared<TestUpdates>(), *inspector,
        [](std::string_view line) { append_service_log(line); }, settings);

    ProgramModes modes{
        {},
        {},
        [] { return Result<json::JsonValue>(fail("ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE")); },
        [&] { return host.run_service_dispatcher(); },
    };
    pass_hold("TESSARYN_TEST_HOLD_START");
    return service_program_main(arguments, modes, std::cout, std::cerr);
  });
}
