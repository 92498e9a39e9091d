// tessaryn-service-supervisor as the service manager of its machine root:
// the installer's client (platform/service_manager.h) stops and starts a
// python3 service that speaks the notify protocol through the supervisor's
// control socket.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_manager.h"
#include "system_test_support.h"
#include "temporary_machine.h"
#include "test_files.h"

namespace tessaryn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// argv: mode, record. Appends "<pid> <mode>" to the record, reports that it
// runs and ends with 0 on SIGTERM. "stubborn" ignores SIGTERM; "once" fails
// with 3 before reporting when the record already holds a start.
constexpr const char* kService = R"(import os, signal, socket, sys
mode, record = sys.argv[1], sys.argv[2]
earlier = os.path.exists(record)
with open(record, 'a') as f:
    f.write(f'{os.getpid()} {mode}\n')
if mode == 'once' and earlier:
    sys.exit(3)
signal.signal(signal.SIGTERM, signal.SIG_IGN if mode == 'stubborn' else lambda *_: sys.exit(0))
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.sendto(b'READY=1\nX_TESSARYN_STATE=RUNNING', os.environ['NOTIFY_SOCKET'])
while True:
    signal.pause()
)";

class ServiceSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = platform::supervisor_control_socket_path().value();
    record_ = machine_.root() / "record";
  }
  void TearDown() override {
    for (pid_t pid : pids()) ::kill(pid, SIGKILL);
  }

  std::unique_ptr<Child> supervise(std::string_view mode) {
    auto supervisor = std::make_unique<Child>(
        std::vector<std::string>{TESSARYN_SUPERVISOR, "/usr/bin/python3", "-c", kService,
                                 std::string(mode), record_.string()},
        environment_with({"TESSARYN_PLATFORM_ROOT=" + machine_.root().string()}));
    EXPECT_TRUE(supervisor->wait_for("X_TESSARYN_STATE=RUNNING"))
        << fmt::format("{}", fmt::join(supervisor->err(), "\n"));
    return supervisor;
  }
  // The services started so far, by process id.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> started;
    std::istringstream lines(read_file(record_));
    for (std::string pid, mode; lines >> pid >> mode;) started.push_back(std::stoi(pid));
    return started;
  }
  // How many lines of the supervisor's output hold `text`, once there are
  // `expected` (its output is read on a thread of its own) or 10 s have passed.
  static long lines_with(Child& supervisor, std::string_view text, long expected) {
    long seen = 0;
    for (int i = 0; i < 1000; ++i) {
      const auto lines = supervisor.out();
      seen = std::ranges::count_if(lines,
                                   [&](const std::string& l) { return l.find(text) != l.npos; });
      if (seen >= expected) break;
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  }

  TemporaryMachine machine_;
  fs::path control_, record_;
};

TEST_F(ServiceSupervisorTest, StopsAndStartsTheSameProgramAgain) {
  auto supervisor = supervise("obedient");
  struct stat folder {};
  ASSERT_EQ(::lstat(control_.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_uid, ::geteuid());

  auto found = platform::find_service_manager();
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_NE(*found, nullptr);
  platform::ServiceManager& manager = **found;
  EXPECT_EQ(manager.name(), "the service supervisor at " + control_.string());

  ASSERT_TRUE(manager.stop_service(30s).has_value());
  EXPECT_EQ(lines_with(*supervisor, "service exited with code 0", 1), 1);
  EXPECT_TRUE(manager.stop_service(30s).has_value()) << "a stopped service stops at once";

  ASSERT_TRUE(manager.start_service(30s).has_value());
  EXPECT_TRUE(manager.start_service(30s).has_value()) << "a running service runs at once";
  EXPECT_EQ(lines_with(*supervisor, "X_TESSARYN_STATE=RUNNING", 2), 2);
  const auto started = pids();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(started[0], started[1]);
  EXPECT_EQ(read_file(record_), fmt::format("{} obedient\n{} obedient\n", started[0], started[1]));

  // Told to stop itself, the supervisor ends with the service and takes its
  // socket away: nothing manages a service on this root any more.
  supervisor->signal(SIGINT);
  EXPECT_EQ(supervisor->wait(), 0);
  EXPECT_FALSE(fs::exists(control_));
  found = platform::find_service_manager();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, nullptr);
}

TEST_F(ServiceSupervisorTest, RefusalsAndTimeoutsAreTheInstallersErrors) {
  auto supervisor = supervise("stubborn");
  auto manager = platform::supervisor_service_manager(control_);

  // A second supervisor on the same root runs its program without taking
  // the socket.
  Child second({TESSARYN_SUPERVISOR, "/bin/true"},
               environment_with({"TESSARYN_PLATFORM_ROOT=" + machine_.root().string()}));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.err(),
            std::vector<std::string>{fmt::format(
                "tessaryn-service-supervisor: another supervisor serves {}", control_.string())});
  EXPECT_EQ(second.out(), std::vector<std::string>{"service exited with code 0"});

  auto stopped = manager->stop_service(1s);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "the service supervisor did not answer \"stop\" within 1000 ms");
  auto started = manager->start_service(30s);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            "the service supervisor could not start the service: the service is stopping");

  // A control folder others may enter is not the supervisor's.
  fs::permissions(control_.parent_path(), fs::perms(0755));
  auto found = platform::find_service_manager();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), fmt::format("the service supervisor's folder {} is not protected",
                                       control_.parent_path().string()));
  fs::permissions(control_.parent_path(), fs::perms(0700));

  // The stop the supervisor asked for ends when the service does; that
  // stop came from the control socket, so the supervisor waits for a start,
  // which fails when the service ends before it runs.
  ::kill(pids().front(), SIGKILL);
  ASSERT_TRUE(supervisor->wait_for("service killed by signal 9"));
  supervisor->signal(SIGTERM);
  EXPECT_EQ(supervisor->wait(), 128 + SIGKILL);
}

TEST_F(ServiceSupervisorTest, AServiceThatEndsBeforeItRunsFailsTheStart) {
  auto supervisor = supervise("once");
  auto manager = platform::supervisor_service_manager(control_);
  ASSERT_TRUE(manager->stop_service(30s).has_value());
  auto started = manager->start_service(30s);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            "the service supervisor could not start the service: service exited with code 3");
  EXPECT_EQ(pids().size(), 2u);
  // It ended on its own, not by a stop: the supervisor ends with it.
  EXPECT_EQ(supervisor->wait(), 3);
}

}  // namespace
}  // namespace tessaryn::testing
