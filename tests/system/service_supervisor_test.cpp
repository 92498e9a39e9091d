// tessaryn-service-supervisor as the service manager of its machine root:
// the installer's client (platform/service_manager.h) stops and starts a
// python3 service that speaks the notify protocol through the supervisor's
// control socket.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_manager.h"
#include "system_test_support.h"
#include "temporary_machine.h"
#include "test_files.h"
#include "test_packages.h"
#include "updater_run.h"

namespace tessaryn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// argv: mode, record. Appends "<pid> <mode>" to the record, reports that it
// runs and ends with 0 on SIGTERM. "stubborn" ignores SIGTERM; "slow" ends
// 4 s after it; "once" fails with 3 before reporting when the record already
// holds a start.
constexpr const char* kService = R"(import os, signal, socket, sys, time
mode, record = sys.argv[1], sys.argv[2]
earlier = os.path.exists(record)
with open(record, 'a') as f:
    f.write(f'{os.getpid()} {mode}\n')
if mode == 'once' and earlier:
    sys.exit(3)
def end(*_):
    if mode == 'slow':
        time.sleep(4)
    sys.exit(0)
signal.signal(signal.SIGTERM, signal.SIG_IGN if mode == 'stubborn' else end)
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
  // `expected` (its output is read on a thread of its own) or 60 s have passed
  // (a loaded machine's bound, not a requirement).
  static long lines_with(Child& supervisor, std::string_view text, long expected) {
    long seen = 0;
    for (int i = 0; i < 6000; ++i) {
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

  // The stop the installer gave up on ends when the service does; nobody
  // holds it any more, so the supervisor starts the service again.
  ::kill(pids().front(), SIGKILL);
  ASSERT_TRUE(supervisor->wait_for("service killed by signal 9"));
  EXPECT_EQ(lines_with(*supervisor, "X_TESSARYN_STATE=RUNNING", 2), 2);
  ASSERT_EQ(pids().size(), 2u);
  supervisor->signal(SIGTERM);
  ::kill(pids().back(), SIGKILL);
  EXPECT_EQ(supervisor->wait(), 128 + SIGKILL);
}

// The stop is held by the connection that asked for it: the service stays
// stopped while it is open, and runs again once it closes without a start
// (the installer ended, killed or not), at once when the service has
// stopped, or as soon as the stop ends.
TEST_F(ServiceSupervisorTest, AStopWhoseRequesterGoesEndsInAStart) {
  auto supervisor = supervise("obedient");
  auto manager = platform::supervisor_service_manager(control_);
  ASSERT_TRUE(manager->stop_service(30s).has_value());
  ASSERT_TRUE(supervisor->wait_for("service exited with code 0"));
  // Another installer's stop and its end change nothing while the first holds.
  auto second = platform::supervisor_service_manager(control_);
  ASSERT_TRUE(second->stop_service(30s).has_value());
  second.reset();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pids().size(), 1u) << "started while a stop was held";

  manager.reset();
  EXPECT_EQ(lines_with(*supervisor, "X_TESSARYN_STATE=RUNNING", 2), 2);
  EXPECT_EQ(lines_with(*supervisor, "the stop's requester has gone", 1), 1);
  EXPECT_EQ(pids().size(), 2u);

  // The same after a stop that outlasted its requester's limit.
  manager = platform::supervisor_service_manager(control_);
  supervisor->signal(SIGSTOP);
  ASSERT_FALSE(manager->stop_service(500ms).has_value());
  ASSERT_TRUE(manager->ask_to_run().has_value());
  supervisor->signal(SIGCONT);
  EXPECT_EQ(lines_with(*supervisor, "X_TESSARYN_STATE=RUNNING", 3), 3);
  EXPECT_EQ(pids().size(), 3u);
}

// The installer whose stop outlasts its limit (2 s in this build of it; the
// service takes 4 s) fails, leaving the product folder as it was, and the
// service runs again once its stop has ended.
TEST_F(ServiceSupervisorTest, AStopThatOutlastsTheInstallersLimitEndsInAStart) {
  if (package_tools_missing()) GTEST_SKIP() << "osslsigncode, wixl or msiextract is not installed";
  const fs::path package = machine_.root() / "package.msi";
  ASSERT_TRUE(build_msi(machine_.root() / "package", package, "0.5.41"));
  auto supervisor = supervise("slow");
  const fs::path log = machine_.root() / "install.log";
  const ProgramRun run = run_program(
      TESSARYN_MSIEXEC_SHORT_STOP,
      {"/i", package.string(), "/passive", "/norestart", "/l*v", log.string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err,
            "msiexec.exe: failed to stop the service: the service supervisor did not answer "
            "\"stop\" within 2000 ms\n");
  EXPECT_NE(read_file(log).find("The service will run again once its stop has ended"),
            std::string::npos)
      << read_file(log);
  EXPECT_FALSE(fs::exists(machine_.root() / "opt/Tessaryn"));
  ASSERT_TRUE(supervisor->wait_for("service exited with code 0"));
  EXPECT_EQ(lines_with(*supervisor, "X_TESSARYN_STATE=RUNNING", 2), 2);
  EXPECT_EQ(pids().size(), 2u);
}

// A client of another account reaches the control socket (its folder and the
// socket opened to others for the test, the folders above it passed by a
// descriptor): the supervisor refuses it and the service runs on.
TEST_F(ServiceSupervisorTest, AnotherAccountIsRefused) {
  auto supervisor = supervise("obedient");
  fs::permissions(control_.parent_path(), fs::perms(0711));
  fs::permissions(control_, fs::perms(0666));
  const int folder = ::open(control_.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const int code = as_another_account([&] {
    if (::fchdir(folder) != 0) return 1;
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "control");
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
    // The supervisor may refuse (answer and close) before the command is
    // sent, so a failed send is no fault: the refusal is read all the same.
    (void)::send(socket, "stop\n", 5, MSG_NOSIGNAL);
    // One line (a served stop keeps the connection open), or 10 s at most.
    const timeval limit{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string line;
    char c = 0;
    while (line.size() < 128 && ::recv(socket, &c, 1, 0) == 1 && c != '\n') line += c;
    return line == "failed: only the service account may control the service" ? 0 : 4;
  });
  ::close(folder);
  fs::permissions(control_.parent_path(), fs::perms(0700));
  EXPECT_EQ(code, 0) << "1: no folder, 2: no connection, 4: another answer";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lines_with(*supervisor, "service exited", 0), 0);
  auto manager = platform::supervisor_service_manager(control_);
  EXPECT_TRUE(manager->start_service(30s).has_value()) << "it runs at once";
  EXPECT_EQ(pids().size(), 1u);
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
