// The service host run end to end: the program under the supervisor, status
// reports over the notify protocol, requests over the real pipe.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/named_pipe.h"
#include "system_test_support.h"
#include "temporary_machine.h"

extern char** environ;

namespace tessaryn::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::bytes_of;
using testing::environment_with;
using testing::read_log;
using testing::report_summaries;

class ServiceRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = machine_.root();
    // Other accounts reach the pipe through the root, as through "/".
    fs::permissions(root_, fs::perms(0755));
    machine_.install_icacls();
    pipe_ = {root_ / "run/tessaryn/pipe", std::string(kServicePipeSocketName)};
    log_ = root_ / "var/lib/Tessaryn/logs/vpn-service.log";
  }

  std::unique_ptr<Child> start(std::vector<std::string> extra_env = {}) {
    extra_env.push_back(fmt::format("TESSARYN_PLATFORM_ROOT={}", root_.string()));
    return std::make_unique<Child>(
        std::vector<std::string>{TESSARYN_SUPERVISOR, TESSARYN_SERVICE_UNDER_TEST,
                                 "--windows-service"},
        environment_with(extra_env));
  }

  Result<std::string> request(std::string_view text) {
    auto pipe = TRY(open_local_service_pipe(pipe_));
    if (!pipe->write_message(bytes_of(text))) return fail("write failed");
    return read_pipe_response_text(*pipe, kMaxReplyBytes, "test");
  }

  testing::TemporaryMachine machine_;
  fs::path root_;
  platform::PipeAddress pipe_;
  fs::path log_;
};

TEST_F(ServiceRunTest, ServesThePipeAndStopsInOrder) {
  auto supervisor = start();
  ASSERT_TRUE(supervisor->wait_for("X_TESSARYN_STATE=RUNNING"));

  // The test runs as the service's account: accepted.
  EXPECT_EQ(request(R"({"command":"version"})"), R"(verdict=0 request={"command":"version"})");
  EXPECT_EQ(request(std::string(kMaxRequestBytes + 1, ' ')),
            "rejected IPC_REQUEST_TOO_LARGE VPN service request is too large");
  EXPECT_EQ(request("\xFF"),
            "rejected IPC_INVALID_COMMAND VPN service request encoding is invalid");

  // A client that sends nothing holds the pipe only until the watchdog cuts
  // it; the client behind it is served next.
  auto silent = open_local_service_pipe(pipe_);
  ASSERT_TRUE(silent.has_value());
  auto next = std::async(std::launch::async, [&] { return request("after the silent one"); });
  std::byte buffer[16];
  auto cut = (*silent)->read(buffer);
  EXPECT_FALSE(cut.has_value());
  EXPECT_EQ(next.get(), "verdict=0 request=after the silent one");

  if (::geteuid() == 0 && fs::exists("/usr/bin/setpriv")) {
    // Another account, outside any session: not interactive.
    fs::copy_file(TESSARYN_PIPE_CLIENT, root_ / "pipe_client");
    fs::permissions(root_ / "pipe_client", fs::perms(0755));
    Child other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 (root_ / "pipe_client").string(), pipe_.folder.string(), pipe_.name},
                environment_with({}), R"({"command":"status"})");
    EXPECT_EQ(other.wait(), 0);
    EXPECT_EQ(other.out(), (std::vector<std::string>{R"(verdict=1 request={"command":"status"})"}));
    EXPECT_EQ(other.err(), std::vector<std::string>{});
  }

  supervisor->signal(SIGINT);
  EXPECT_EQ(supervisor->wait(), 0);
  EXPECT_EQ(report_summaries(supervisor->out()),
            (std::vector<std::string>{"START_PENDING hint=30000 win32=0 service=0 controls=0",
                                      "RUNNING hint=0 win32=0 service=0 controls=5",
                                      "STOP_PENDING hint=5000 win32=0 service=0 controls=0",
                                      "STOPPED hint=0 win32=0 service=0 controls=0"}));
  EXPECT_EQ(supervisor->out().back(), "service exited with code 0");
  auto log = read_log(log_);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "service running");
  EXPECT_NE(std::find(log.begin(), log.end(), "ipc request failed: named pipe I/O timed out"),
            log.end());
  EXPECT_EQ(log.back(), "service stopped");
  EXPECT_FALSE(fs::exists(pipe_.folder / pipe_.name));
}

TEST_F(ServiceRunTest, AProtectedStateStartupFailureEndsWithServiceSpecificCodeOne) {
  auto supervisor = start({"TESSARYN_TEST_STARTUP_FAILURE=PROTECTED_JOURNAL_ROLLBACK"});
  EXPECT_EQ(supervisor->wait(), 0);
  EXPECT_EQ(report_summaries(supervisor->out()),
            (std::vector<std::string>{"START_PENDING hint=30000 win32=0 service=0 controls=0",
                                      "STOPPED hint=0 win32=1066 service=1 controls=0"}));
  EXPECT_EQ(
      read_log(log_),
      (std::vector<std::string>{
          "service startup failed: protected state startup failed: PROTECTED_JOURNAL_ROLLBACK",
          "service terminated with error: protected state startup failed: "
          "PROTECTED_JOURNAL_ROLLBACK"}));
}

TEST(ServiceProgram, FromAConsoleTheDispatcherCannotStart) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> out, err;
    int code;
  } cases[] = {
      {{"--windows-service"},
       {},
       {"failed to start Windows Service dispatcher: IO error in winapi call"},
       1},
      {{},
       {},
       {"tessaryn-vpn-service: use --version-json, --status-json, --pipe-name, or "
        "--windows-service"},
       2},
      {{"--pipe-name", "x"}, {"\\\\.\\pipe\\tessaryn-vpn-service.v3"}, {}, 0},
  };
  for (const Case& c : cases) {
    // The product's own program answers these modes exactly as the test build.
    for (const char* program : {TESSARYN_SERVICE_UNDER_TEST, TESSARYN_VPN_SERVICE}) {
      SCOPED_TRACE(program);
      std::vector<std::string> argv{program};
      argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
      Child child(argv, environment_with({}));
      EXPECT_EQ(child.wait(), c.code);
      EXPECT_EQ(child.out(), c.out);
      EXPECT_EQ(child.err(), c.err);
    }
  }
}

}  // namespace
}  // namespace tessaryn::service
