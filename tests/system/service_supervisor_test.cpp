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
#include <fstream>
#include <functional>
#include <future>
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
// runs and ends with 0 on SIGTERM, which it unblocks (the supervisor starts
// it blocked). "stubborn" ignores SIGTERM, and so does
// the helper it starts in its process group (pid in <record>.helpers, its
// streams elsewhere so that the supervisor's output ends with the
// supervisor); "slow" ends 4 s after it; "once" fails with 3 before
// reporting when the record already holds a start.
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
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM, signal.SIGINT})
if mode == 'stubborn':
    helper = os.fork()
    if helper == 0:
        null = os.open(os.devnull, os.O_RDWR)
        for stream in 0, 1, 2:
            os.dup2(null, stream)
        while True:
            signal.pause()
    with open(record + '.helpers', 'a') as f:
        f.write(f'{helper}\n')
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
  void TearDown() override { end_services(); }
  void end_services() const {
    for (pid_t pid : pids()) ::kill(pid, SIGKILL);
    for (pid_t pid : pids(".helpers")) ::kill(pid, SIGKILL);
  }

  // The services end before the supervisor is waited for, whatever failed:
  // one that ignores SIGTERM would keep its output open.
  using Supervisor = std::unique_ptr<Child, std::function<void(Child*)>>;
  Supervisor start_supervisor(std::string_view mode,
                              const char* supervisor_program = TESSARYN_SUPERVISOR) {
    return Supervisor(
        new Child({supervisor_program, "/usr/bin/python3", "-c", kService, std::string(mode),
                   record_.string()},
                  environment_with({"TESSARYN_PLATFORM_ROOT=" + machine_.root().string()})),
        [this](Child* child) {
          end_services();
          delete child;
        });
  }
  Supervisor supervise(std::string_view mode,
                       const char* supervisor_program = TESSARYN_SUPERVISOR) {
    Supervisor supervisor = start_supervisor(mode, supervisor_program);
    EXPECT_TRUE(supervisor->wait_for("X_TESSARYN_STATE=RUNNING"))
        << fmt::format("{}", fmt::join(supervisor->err(), "\n"));
    return supervisor;
  }
  // The services started so far, by process id (or their helpers).
  std::vector<pid_t> pids(std::string_view helpers = {}) const {
    std::vector<pid_t> started;
    const fs::path record = record_.string() + std::string(helpers);
    if (!fs::exists(record)) return started;
    std::istringstream lines(read_file(record));
    for (std::string line; std::getline(lines, line);) started.push_back(std::stoi(line));
    return started;
  }
  // Whether the process ends (a zombie has) within 10 s, a loaded machine's
  // bound for a process killed.
  static bool ends(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      std::ifstream stat(fmt::format("/proc/{}/stat", pid));
      std::string text;
      if (!std::getline(stat, text)) return true;
      const auto name_end = text.rfind(')');
      if (name_end != std::string::npos && text.substr(name_end + 2, 1) == "Z") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  sockaddr_un control_address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(control_.string().size(), sizeof address.sun_path);
    std::strncpy(address.sun_path, control_.c_str(), sizeof address.sun_path - 1);
    return address;
  }
  // A connection of the test's own to the control socket.
  int connect_control() const {
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = control_address();
    EXPECT_EQ(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return socket;
  }
  // Whether `holds` comes true within 60 s (a loaded machine's bound, not a
  // requirement).
  static bool eventually(const std::function<bool()>& holds) {
    for (int i = 0; i < 6000; ++i) {
      if (holds()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return holds();
  }
  static bool has_line(const std::vector<std::string>& lines, std::string_view text) {
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != l.npos; });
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

TEST_F(ServiceSupervisorTest, OneSupervisorPerRootInAProtectedFolder) {
  auto supervisor = supervise("obedient");

  // A second supervisor on the same root runs its program without taking
  // the socket.
  Child second({TESSARYN_SUPERVISOR, "/bin/true"},
               environment_with({"TESSARYN_PLATFORM_ROOT=" + machine_.root().string()}));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.err(),
            std::vector<std::string>{fmt::format(
                "tessaryn-service-supervisor: another supervisor serves {}", control_.string())});
  EXPECT_EQ(second.out(), std::vector<std::string>{"service exited with code 0"});

  // A control folder others may enter is not the supervisor's.
  fs::permissions(control_.parent_path(), fs::perms(0755));
  auto found = platform::find_service_manager();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), fmt::format("the service supervisor's folder {} is not protected",
                                       control_.parent_path().string()));
  fs::permissions(control_.parent_path(), fs::perms(0700));
}

// Two supervisors that start at once: one takes the root and the other runs
// its program without control. The window between a supervisor's probe and
// its socket taking the name is held open here by a hung supervisor's
// socket at the name (it listens, accepts nothing and its queue is full, so
// a probe of it waits until it goes). Once it has gone, the supervisor that
// took the root takes its name and serves the installers.
TEST_F(ServiceSupervisorTest, OfTwoSupervisorsThatStartAtOnceOneTakesControl) {
  fs::create_directories(control_.parent_path());
  fs::permissions(control_.parent_path(), fs::perms(0700));
  const sockaddr_un address = control_address();
  const auto at_control = reinterpret_cast<const sockaddr*>(&address);
  const int hung = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(hung, at_control, sizeof address), 0);
  ASSERT_EQ(::listen(hung, 0), 0);
  const int queued = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(queued, at_control, sizeof address), 0);

  Supervisor supervisors[] = {start_supervisor("obedient"), start_supervisor("obedient")};
  const auto runs = [](Supervisor& s) { return has_line(s->out(), "X_TESSARYN_STATE=RUNNING"); };
  ASSERT_TRUE(eventually([&] { return runs(supervisors[0]) || runs(supervisors[1]); }))
      << "both supervisors wait on the hung socket";
  const bool first_runs = runs(supervisors[0]);
  Supervisor& without_control = supervisors[first_runs ? 0 : 1];
  Supervisor& in_control = supervisors[first_runs ? 1 : 0];
  EXPECT_TRUE(eventually([&] {
    return has_line(without_control->err(),
                    fmt::format("another supervisor serves {}", control_.string()));
  }));
  EXPECT_FALSE(runs(in_control));

  ::close(hung);
  ::close(queued);
  ASSERT_TRUE(in_control->wait_for("X_TESSARYN_STATE=RUNNING"))
      << fmt::format("{}", fmt::join(in_control->err(), "\n"));
  auto manager = platform::supervisor_service_manager(control_);
  const auto stopped = manager->stop_service(30s);
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(lines_with(*in_control, "service exited with code 0", 1), 1);
  EXPECT_EQ(lines_with(*without_control, "service exited", 0), 0);
}

// A stop that has not ended after the limit (1 s in this build of the
// supervisor, 30 s as under the shipped unit) ends with the service's
// process group killed: a start that waits for it runs the service again,
// and a stop that waits for it is answered. The supervisor's own stop is no
// different.
TEST_F(ServiceSupervisorTest, AStopThatHangsEndsWithTheServicesGroupKilled) {
  auto supervisor = supervise("stubborn", TESSARYN_SUPERVISOR_SHORT_STOP);
  auto manager = platform::supervisor_service_manager(control_);
  auto stopped = manager->stop_service(200ms);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "the service supervisor did not answer \"stop\" within 200 ms");
  auto started = manager->start_service(30s);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(lines_with(*supervisor,
                       "the service has not stopped within 1000 ms: killing its process group", 1),
            1);
  EXPECT_EQ(lines_with(*supervisor, "service killed by signal 9", 1), 1);
  ASSERT_EQ(pids().size(), 2u);
  ASSERT_EQ(pids(".helpers").size(), 2u);
  EXPECT_TRUE(ends(pids(".helpers").front())) << "the service's helper outlived the kill";

  stopped = manager->stop_service(30s);
  EXPECT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(lines_with(*supervisor, "service killed by signal 9", 2), 2);
  started = manager->start_service(30s);
  EXPECT_TRUE(started.has_value()) << started.error();

  supervisor->signal(SIGTERM);
  ASSERT_EQ(lines_with(*supervisor, "service killed by signal 9", 3), 3);
  EXPECT_EQ(supervisor->wait(), 128 + SIGKILL);
  EXPECT_EQ(pids().size(), 3u);
}

// Two installers' stops: the service runs again only once neither holds
// one, whichever way the other ends (its start, or its end without one), and
// the start that waits for it is answered then.
TEST_F(ServiceSupervisorTest, TheServiceRunsOnlyWhenNoStopIsHeld) {
  auto supervisor = supervise("obedient");
  const struct {
    const char* name;
    bool starts;
  } cases[] = {{"the other starts", true}, {"the other installer is gone", false}};
  std::size_t runs = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = platform::supervisor_service_manager(control_);
    auto manager = platform::supervisor_service_manager(control_);
    ASSERT_TRUE(other->stop_service(30s).has_value());
    ASSERT_TRUE(manager->stop_service(30s).has_value());
    auto started = std::async(std::launch::async, [&] { return manager->start_service(30s); });
    EXPECT_EQ(started.wait_for(300ms), std::future_status::timeout)
        << "started while another stop was held";
    EXPECT_EQ(pids().size(), runs);
    if (c.starts)
      EXPECT_TRUE(other->start_service(30s).has_value());
    else
      other.reset();
    const auto result = started.get();
    EXPECT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(pids().size(), ++runs);
  }
}

// Each command of a write is run once the one before has been answered.
TEST_F(ServiceSupervisorTest, AStopAndItsStartInOneWrite) {
  auto supervisor = supervise("obedient");
  const int connection = connect_control();
  ASSERT_EQ(::send(connection, "stop\nstart\n", 11, MSG_NOSIGNAL), 11);
  const timeval limit{10, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answers;
  char buffer[64];
  for (ssize_t got; (got = ::recv(connection, buffer, sizeof buffer, 0)) > 0;)
    answers.append(buffer, std::size_t(got));
  ::close(connection);
  EXPECT_EQ(answers, "stopped\nrunning\n");
  EXPECT_EQ(pids().size(), 2u);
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
