// The service host run end to end: the program under the supervisor, status
// reports over the notify protocol, requests over the real pipe.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "ipc/update_records.h"
#include "service/named_pipe.h"
#include "system_test_support.h"
#include "temporary_machine.h"
#include "test_files.h"

extern char** environ;

namespace tessaryn::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::bytes_of;
using testing::Child;
using testing::environment_with;
using testing::read_log;
using testing::report_summaries;

const std::string kStartPending = "START_PENDING hint=30000 win32=0 service=0 controls=0";
const std::string kRunning = "RUNNING hint=0 win32=0 service=0 controls=5";
const std::string kStopPending = "STOP_PENDING hint=5000 win32=0 service=0 controls=0";
const std::string kStopped = "STOPPED hint=0 win32=0 service=0 controls=0";

// Whether the signal waits in the process (sent to it and held), or the
// process has ended.
bool held_or_ended(pid_t process, int signal) {
  std::ifstream status(fmt::format("/proc/{}/status", process));
  const unsigned long long bit = 1ULL << (signal - 1);
  bool found = false;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:") && line.find('Z') != std::string::npos) return true;
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
      found = true;
      if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
    }
  }
  return !found;
}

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

  std::unique_ptr<Child> start(std::vector<std::string> extra_env = {},
                               const char* program = TESSARYN_SERVICE_UNDER_TEST) {
    extra_env.push_back(fmt::format("TESSARYN_PLATFORM_ROOT={}", root_.string()));
    std::vector<std::string> argv = launcher_;
    argv.insert(argv.end(), {TESSARYN_SUPERVISOR, program, "--windows-service"});
    return std::make_unique<Child>(argv, environment_with(extra_env));
  }

  // The supervisor's end once it was told to stop a running service.
  static void expect_ran_and_stopped(Child& supervisor) {
    EXPECT_EQ(supervisor.wait(), 0);
    EXPECT_EQ(report_summaries(supervisor.out()),
              (std::vector<std::string>{kStartPending, kRunning, kStopPending, kStopped}));
    EXPECT_EQ(supervisor.out().back(), "service exited with code 0");
  }

  // Starts the service held at a FIFO (TESSARYN_TEST_HOLD_START or _LOAD names
  // it), lets `send` send its signals while the service holds there, and once
  // a SIGTERM waits in it lets it go on: the service must take that stop as
  // the first thing it does, and nothing else.
  void expect_stop_taken_after_hold(std::string_view variable,
                                    const std::function<void(Child& supervisor, pid_t)>& send) {
    const fs::path hold = root_ / "hold";
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    auto supervisor = start({fmt::format("{}={}", variable, hold.string())});
    // The writing end opens once the service has opened the reading end.
    int go = -1;
    ASSERT_TRUE(testing::wait_until(
        [&] { return (go = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 60s));
    const std::vector<pid_t> children = testing::ChildProcess::children_of(supervisor->pid());
    ASSERT_EQ(children.size(), 1u);
    send(*supervisor, children.front());
    EXPECT_TRUE(testing::wait_until([&] { return held_or_ended(children.front(), SIGTERM); }, 20s));
    ::close(go);

    EXPECT_EQ(supervisor->wait(), 0);
    EXPECT_EQ(report_summaries(supervisor->out()),
              (std::vector<std::string>{kStartPending, kStopped}));
    EXPECT_EQ(supervisor->out().back(), "service exited with code 0");
  }

  Result<std::string> request(std::string_view text) {
    auto pipe = TRY(open_local_service_pipe(pipe_));
    if (!pipe->write_message(bytes_of(text))) return fail("write failed");
    return read_pipe_response_text(*pipe, kMaxReplyBytes, "test");
  }

  testing::TemporaryMachine machine_;
  fs::path root_;
  // What the supervisor is started through, when not directly.
  std::vector<std::string> launcher_;
  platform::PipeAddress pipe_;
  fs::path log_;
};

TEST_F(ServiceRunTest, ServesThePipeAndStopsInOrder) {
  auto supervisor = start();
  ASSERT_TRUE(supervisor->wait_for("X_TESSARYN_STATE=RUNNING"));
  ASSERT_TRUE(testing::wait_for_socket(pipe_.folder / pipe_.name));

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
    fs::copy_file(TESSARYN_PIPE_CLIENT, root_ / "pipe_client");
    fs::permissions(root_ / "pipe_client", fs::perms(0755));
    auto as = [&](std::string_view group) {
      return std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534",
                                   "--regid=" + std::string(group), "--clear-groups",
                                   (root_ / "pipe_client").string(), pipe_.folder.string(),
                                   pipe_.name},
          environment_with({}), R"({"command":"status"})");
    };
    // Another account, outside any session: the access list keeps it out,
    // so it is closed unread and unanswered (its write may find the
    // connection closed already).
    auto other = as("65534");
    EXPECT_EQ(other->wait(), 1);
    EXPECT_EQ(other->out(), std::vector<std::string>{});
    for (const std::string& line : other->err())
      EXPECT_TRUE(line.starts_with("failed to read test response: ")) << line;
    // An administrator outside any session is admitted: not interactive.
    auto administrator = as("0");
    EXPECT_EQ(administrator->wait(), 0);
    EXPECT_EQ(administrator->out(),
              (std::vector<std::string>{R"(verdict=1 request={"command":"status"})"}));
    EXPECT_EQ(administrator->err(), std::vector<std::string>{});
  }

  supervisor->signal(SIGINT);
  expect_ran_and_stopped(*supervisor);
  auto log = read_log(log_);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "service running");
  EXPECT_NE(std::find(log.begin(), log.end(), "ipc request failed: named pipe I/O timed out"),
            log.end());
  EXPECT_EQ(log.back(), "service stopped");
  EXPECT_FALSE(fs::exists(pipe_.folder / pipe_.name));
}

// A child that takes `signal` with its default action and ends with 0 when
// it outlives it. It runs in the test's memory until it ends (see below): it
// only makes system calls, and carries no sanitizer checks.
__attribute__((no_sanitize("address", "undefined"))) int take_with_default_action(void* argument) {
  const int signal = *static_cast<const int*>(argument);
  // A session of its own: its process group is orphaned, where the stops of
  // job control do nothing, so that no stop holds the test with it.
  ::setsid();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signal, &action, nullptr);
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, signal);
  ::sigprocmask(SIG_UNBLOCK, &taken, nullptr);
  ::raise(signal);
  ::_exit(0);
}

// Whether a process that leaves `signal` to its default action ends when
// the signal comes: asked of a child that takes it, so that no list of the
// service's is copied here. The child shares the test's memory while the
// test waits for it to end (CLONE_VM | CLONE_VFORK), as the platform's spawn
// does: copying that memory for each signal took most of a second.
bool default_action_ends_a_process(int signal) {
  alignas(16) static char stack[64 * 1024];
  // No handler of the test may run in the child; it unblocks its signal
  // once that has its default action.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t child = ::clone(take_with_default_action, stack + sizeof stack,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &signal);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) {
    ADD_FAILURE() << "clone: " << std::strerror(error);
    return false;
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    return false;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// The asynchronous signals whose default action would end the process and
// that the service has no use for, each a control it does not take: every
// signal that ends a process, less the stop and shutdown controls and those
// the service leaves alone (SIGKILL and SIGSTOP, the fault signals, SIGABRT,
// SIGPIPE and the C library's reserved real-time signals).
const std::vector<int>& refused_signals() {
  static const std::vector<int> refused = [] {
    const std::set<int> taken_or_left = {SIGTERM, SIGINT, SIGKILL, SIGSTOP, SIGSEGV, SIGBUS,
                                         SIGFPE,  SIGILL, SIGTRAP, SIGSYS,  SIGABRT, SIGPIPE};
    // No core file from the actions that write one: the children share the
    // test's memory, and with it whether it may be dumped.
    const int dumpable = ::prctl(PR_GET_DUMPABLE);
    ::prctl(PR_SET_DUMPABLE, 0);
    std::vector<int> signals;
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
      // The real-time signals the C library keeps for itself, below SIGRTMIN.
      if (signal >= __SIGRTMIN && signal < SIGRTMIN) continue;
      if (!taken_or_left.contains(signal) && default_action_ends_a_process(signal))
        signals.push_back(signal);
    }
    ::prctl(PR_SET_DUMPABLE, dumpable);
    return signals;
  }();
  return refused;
}

// A stop sent while the program still builds its objects, before its
// dispatcher runs, is held for the dispatcher: the service stops as from
// any stop instead of being killed by the signal. The signals it refuses are
// held as well, and change nothing once it runs. The program shares the
// product's main() up to the hold.
TEST_F(ServiceRunTest, AStopBeforeTheDispatcherRunsIsHeldForIt) {
  const std::vector<int>& refused = refused_signals();
  expect_stop_taken_after_hold("TESSARYN_TEST_HOLD_START", [&](Child&, pid_t service) {
    for (int signal : refused) ::kill(service, signal);
    ::kill(service, SIGTERM);
  });
}

// A stop sent through the supervisor while the program still loads (its
// static objects are built before main()) waits for the dispatcher too: the
// supervisor starts it with the stop signals blocked.
TEST_F(ServiceRunTest, AStopWhileTheProgramLoadsIsTaken) {
  expect_stop_taken_after_hold("TESSARYN_TEST_HOLD_LOAD",
                               [](Child& supervisor, pid_t) { supervisor.signal(SIGTERM); });
}

// Signals that map to no control change nothing, as a Windows service
// answers a control it does not implement: the service serves on, and stops
// as ever.
TEST_F(ServiceRunTest, SignalsThatAreNoControlLeaveItRunning) {
  auto supervisor = start();
  ASSERT_TRUE(supervisor->wait_for("X_TESSARYN_STATE=RUNNING"));
  ASSERT_TRUE(testing::wait_for_socket(pipe_.folder / pipe_.name));
  const std::vector<pid_t> children = testing::ChildProcess::children_of(supervisor->pid());
  ASSERT_EQ(children.size(), 1u);
  for (int signal : refused_signals()) {
    SCOPED_TRACE(fmt::format("signal {} ({})", signal, ::strsignal(signal)));
    ::kill(children.front(), signal);
    ASSERT_EQ(request("still there"), "verdict=0 request=still there");
  }
  EXPECT_EQ(testing::ChildProcess::children_of(supervisor->pid()), children);

  supervisor->signal(SIGINT);
  expect_ran_and_stopped(*supervisor);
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

// The product's own program: the real dispatcher, connection state and
// diagnostics store behind the pipe.
class ProductServiceTest : public ServiceRunTest {
 protected:
  // The product's program as it is installed: in a product tree with the
  // doubles, whose installation it verifies at start-up.
  std::unique_ptr<Child> start_product() {
    if (product_.empty()) {
      auto product = testing::install_product(root_);
      EXPECT_TRUE(product.has_value()) << product.error();
      if (!product) return start();
      product_ = *product;
    }
    return start({}, (product_ / "service/tessaryn-vpn-service.exe").c_str());
  }

  // A request of the given command with an id and a payload.
  Result<std::string> command(std::string_view id, std::string_view name,
                              std::string_view payload = "{}") {
    return request(fmt::format(
        R"({{"schema_version":3,"message_type":"request","request_id":"{}","command":"{}","payload":{}}})",
        id, name, payload));
  }

  fs::path run_root() const { return root_ / "var/lib/Tessaryn/run"; }

  fs::path product_;

  // One exchange on the bare socket: a 4-byte little-endian length and the
  // bytes each way.
  std::string framed_exchange(std::string_view text) {
    // The pipe appears with the first accept turn, just after "running"; a
    // loaded machine running a sanitizer build can take seconds to get
    // there, so the wait only guards that it comes at all.
    // It is named through its folder's descriptor: the temporary root is too
    // deep for sun_path.
    int fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
      const int folder = ::open(pipe_.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      fmt::format("/proc/self/fd/{}/{}", folder, pipe_.name)
          .copy(address.sun_path, sizeof address.sun_path - 1);
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (folder < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
        std::this_thread::sleep_for(25ms);
      }
      if (folder >= 0) ::close(folder);
    }
    if (fd < 0) return "no connection";
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = char((text.size() >> (8 * i)) & 0xFF);
    frame += text;
    EXPECT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
    std::string received;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, got);
    ::close(fd);
    if (received.size() < 4) return "short reply: " + received;
    std::size_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | std::uint8_t(received[i]);
    if (received.size() != 4 + length) return "bad frame length: " + received;
    return received.substr(4);
  }
};

// Error replies carry a fresh correlation id; the rest is fixed.
std::string without_correlation_id(std::string reply) {
  static const std::regex id(R"("cor_[A-Za-z0-9_-]{22}")");
  return std::regex_replace(reply, id, R"("cor_")");
}

TEST_F(ProductServiceTest, ServesIpcV3AndStopsInOrder) {
  // What a service process before this one left behind: a diagnostic event
  // in the log and the run folder of an engine it started.
  fs::create_directories(log_.parent_path());
  std::ofstream(log_)
      << "1700000000 service running\n"
         R"(1700000001 runtime_diagnostic {"sequence":9,"unix_time":1700000001,)"
         R"("engine":"sing_box","phase":"exit","causes":["dns_failed"],"exit_code":1})"
         "\n1700000002 service stopped\n";
  const fs::path stale = run_root() / "sing-box-run-4294967295-1";
  fs::create_directories(stale);

  auto supervisor = start_product();
  ASSERT_TRUE(supervisor->wait_for("X_TESSARYN_STATE=RUNNING"));
  EXPECT_FALSE(fs::exists(stale));
  ASSERT_TRUE(testing::wait_for_socket(pipe_.folder / pipe_.name));

  EXPECT_EQ(framed_exchange(R"({"schema_version":3,"message_type":"request","request_id":"v-1",)"
                            R"("command":"version","payload":{}})"),
            R"({"schema_version":3,"message_type":"response","request_id":"v-1","ok":true,)"
            R"("data":{"ipc_schema_version":3,"kind":"version","service_version":"0.5.40"}})");
  const std::string idle = R"("ok":true,"data":{"kind":"status","rx_bytes":"0","state":"idle",)"
                           R"("traffic_available":false,"tx_bytes":"0"}})";
  EXPECT_EQ(command("s-1", "status"),
            R"({"schema_version":3,"message_type":"response","request_id":"s-1",)" + idle);
  // Disconnect while idle stops nothing and answers the idle status.
  EXPECT_EQ(command("d-1", "disconnect"),
            R"({"schema_version":3,"message_type":"response","request_id":"d-1",)" + idle);

  auto invalid = request("not json");
  ASSERT_TRUE(invalid.has_value()) << invalid.error();
  EXPECT_EQ(without_correlation_id(*invalid),
            R"({"schema_version":3,"message_type":"response","request_id":"invalid-request",)"
            R"("ok":false,"error":{"code":"IPC_INVALID_COMMAND","message":"VPN service request )"
            R"(is invalid","retryable":false,"recovery":"NONE","correlation_id":"cor_"}})");

  // The store is rebuilt from the log of the earlier process.
  auto events = command("e-1", "diagnostic_events", R"({"after_sequence":0})");
  ASSERT_TRUE(events.has_value()) << events.error();
  EXPECT_EQ(without_correlation_id(*events),
            R"({"schema_version":3,"message_type":"response","request_id":"e-1","ok":true,)"
            R"("data":{"events":[{"causes":["dns_failed"],"engine":"sing_box","exit_code":1,)"
            R"("phase":"exit","sequence":1,"unix_time":1700000001}],"instance_id":"cor_",)"
            R"("kind":"diagnostic_events","last_sequence":1,"oldest_sequence":1}})");
  auto after = command("e-2", "diagnostic_events", R"({"after_sequence":1})");
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->find(R"("events":[],)"), std::string::npos) << *after;
  auto no_cursor = command("e-3", "diagnostic_events");
  ASSERT_TRUE(no_cursor.has_value());
  EXPECT_NE(no_cursor->find(R"("code":"IPC_INVALID_COMMAND")"), std::string::npos) << *no_cursor;
  // A connect that the renderer refuses (or whose network context cannot be
  // read on this machine) starts nothing.
  auto connect = command("c-1", "connect_user_local",
                         R"({"origin":"user_local","transport":"naive",)"
                         R"("profile":{"password":"user secret",)"
                         R"("renderer_double_error":"INVALID_PROFILE"},"local_policy":{}})");
  ASSERT_TRUE(connect.has_value());
  EXPECT_TRUE(connect->find(R"("code":"IPC_USER_LOCAL_PROFILE_INVALID")") != std::string::npos ||
              connect->find(R"("code":"IPC_RENDERER_UNAVAILABLE")") != std::string::npos)
      << *connect;
  EXPECT_EQ(command("s-2", "status"),
            R"({"schema_version":3,"message_type":"response","request_id":"s-2",)" + idle);
  // The protected-state backend answers from the journal the service opened.
  auto keys = command("k-1", "credential_key_status");
  ASSERT_TRUE(keys.has_value());
  EXPECT_NE(keys->find(R"("inventory_state":"absent")"), std::string::npos) << *keys;

  supervisor->signal(SIGINT);
  expect_ran_and_stopped(*supervisor);
  auto log = read_log(log_);
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[3], "service running");
  EXPECT_EQ(log.back(), "service stopped");
  EXPECT_FALSE(fs::exists(pipe_.folder / pipe_.name));
}

TEST_F(ProductServiceTest, AStaleRunThatIsNoFolderEndsTheStartup) {
  fs::create_directories(run_root());
  std::ofstream(run_root() / "trust-tunnel-run-4294967295-1") << "not a run folder";

  auto supervisor = start_product();
  EXPECT_EQ(supervisor->wait(), 0);
  EXPECT_EQ(report_summaries(supervisor->out()),
            (std::vector<std::string>{"START_PENDING hint=30000 win32=0 service=0 controls=0",
                                      "STOPPED hint=0 win32=1066 service=1 controls=0"}));
  EXPECT_EQ(read_log(log_),
            (std::vector<std::string>{
                "service startup failed: runtime startup failed: engine runtime entry type "
                "rejected",
                "service terminated with error: runtime startup failed: engine runtime entry "
                "type rejected"}));
  EXPECT_TRUE(fs::exists(run_root() / "trust-tunnel-run-4294967295-1"));
}

TEST_F(ProductServiceTest, ASecondServiceOnTheSameRootFailsItsStartAndTouchesNothing) {
  auto first = start_product();
  ASSERT_TRUE(first->wait_for("X_TESSARYN_STATE=RUNNING"));
  ASSERT_TRUE(testing::wait_for_socket(pipe_.folder / pipe_.name));
  // What the running instance works with: the run folder of an engine it
  // started (another process's id) and a file in the renderer's work folder.
  const fs::path live = run_root() / fmt::format("sing-box-run-{}-1", ::getpid());
  fs::create_directories(live);
  std::ofstream(live / "config.json") << "{}";
  const fs::path rendering = run_root() / "renderer/request.bin";
  std::ofstream(rendering) << "in use";

  auto second = start_product();
  const bool ended = second->wait_for("X_TESSARYN_STATE=STOPPED");
  if (!ended) second->signal(SIGTERM);
  EXPECT_EQ(second->wait(), 0);
  EXPECT_TRUE(ended);
  EXPECT_EQ(report_summaries(second->out()),
            (std::vector<std::string>{"START_PENDING hint=30000 win32=0 service=0 controls=0",
                                      "STOPPED hint=0 win32=1066 service=1 controls=0"}));
  EXPECT_TRUE(fs::exists(live / "config.json"));
  EXPECT_TRUE(fs::exists(rendering));
  auto log = read_log(log_);
  EXPECT_NE(
      std::find(log.begin(), log.end(), "service startup failed: CreateNamedPipeW failed: 98"),
      log.end());

  // The first instance serves on, undisturbed.
  auto status = command("s-1", "status");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_NE(status->find(R"("state":"idle")"), std::string::npos) << *status;
  first->signal(SIGINT);
  EXPECT_EQ(first->wait(), 0);
}

// A supervisor or installer may start the service again as soon as the old
// instance's socket has gone. The old one, held in STOP_PENDING by an update
// client that sends nothing, keeps its pipe name until it has released the
// protected state: the new start, once the socket has gone, finds the
// journal free.
TEST_F(ProductServiceTest, AStartOnceTheOldSocketHasGoneFindsTheStateFree) {
  auto first = start_product();
  ASSERT_TRUE(first->wait_for("X_TESSARYN_STATE=RUNNING"));
  ASSERT_TRUE(testing::wait_for_socket(pipe_.folder / pipe_.name));
  const platform::PipeAddress update_pipe{pipe_.folder, std::string(ipc::kUpdatePipeSocketName)};
  // The socket file is there once bound, a moment before the service
  // listens on it.
  std::unique_ptr<platform::PipeConnection> silent;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto connected = platform::connect_pipe(update_pipe);
        if (connected) silent = std::move(*connected);
        return silent != nullptr;
      },
      60s));

  first->signal(SIGTERM);
  ASSERT_TRUE(first->wait_for("X_TESSARYN_STATE=STOP_PENDING"));
  ASSERT_TRUE(testing::wait_until([&] { return !fs::exists(pipe_.folder / pipe_.name); }, 60s));
  auto second = start_product();
  auto started = [&] { return report_summaries(second->out()).size() >= 2; };
  EXPECT_TRUE(testing::wait_until(started, 60s));
  EXPECT_EQ(report_summaries(second->out()), (std::vector<std::string>{kStartPending, kRunning}))
      << fmt::format("{}", fmt::join(read_log(log_), "\n"));
  EXPECT_EQ(first->wait(), 0);
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(), 0);
}

// Whoever can remove the pipes' socket files (root, the service account)
// keeps no stop from the service: the stop ends the pipes' waits for a
// client through their listening sockets, as a Windows pipe's name cannot be
// removed under its server.
TEST_F(ProductServiceTest, AStopReachesItWithItsSocketFilesRemoved) {
  auto supervisor = start_product();
  ASSERT_TRUE(supervisor->wait_for("X_TESSARYN_STATE=RUNNING"));
  const fs::path sockets[] = {pipe_.folder / pipe_.name, pipe_.folder / ipc::kUpdatePipeSocketName};
  for (const fs::path& socket : sockets) {
    ASSERT_TRUE(testing::wait_for_socket(socket));
    ASSERT_TRUE(fs::remove(socket));
  }
  supervisor->signal(SIGTERM);
  expect_ran_and_stopped(*supervisor);
  const auto log = read_log(log_);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "service stopped");
}

// The ids of a running process's threads.
std::set<std::string> threads_of(pid_t process) {
  std::set<std::string> ids;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/task", process), error))
    ids.insert(entry.path().filename().string());
  return ids;
}

// A pipe turn of the product's program starts no thread (the program-wide
// count over an echo handler is tests/service/turn_threads_test.cpp): over a
// few hundred version and status requests its threads stay the ones it had.
// Seen from outside, a thread a turn started and ended again before its reply
// would go unseen; one that outlives the reply, or one per turn that ends
// with a later turn, would not.
TEST_F(ProductServiceTest, ItsPipeTurnsStartNoThread) {
  auto supervisor = start_product();
  ASSERT_TRUE(supervisor->wait_for("X_TESSARYN_STATE=RUNNING"));
  // The supervisor's one child is the service.
  const std::vector<pid_t> children = testing::ChildProcess::children_of(supervisor->pid());
  ASSERT_EQ(children.size(), 1u);
  const pid_t service = children.front();

  // The pipe appears with the first accept turn, just after "running".
  ASSERT_TRUE(testing::wait_for_socket(pipe_.folder / pipe_.name));
  // The first turns bring the program's one watchdog thread.
  for (const char* name : {"version", "status", "version", "status"})
    ASSERT_TRUE(command("warm-up", name).has_value());
  const std::set<std::string> before = threads_of(service);
  ASSERT_FALSE(before.empty());
  constexpr int kTurns = 200;
  int answered = 0;
  std::set<std::string> seen = before;
  for (int i = 0; i < kTurns; ++i) {
    auto reply = command(fmt::format("t-{}", i), i % 2 == 0 ? "version" : "status");
    if (reply && reply->find(R"("ok":true)") != std::string::npos) ++answered;
    const std::set<std::string> now = threads_of(service);
    seen.insert(now.begin(), now.end());
  }
  EXPECT_EQ(answered, kTurns);
  EXPECT_EQ(seen, before) << "threads that came up during the turns";
  EXPECT_EQ(threads_of(service), before);

  supervisor->signal(SIGINT);
  EXPECT_EQ(supervisor->wait(), 0);
}

// The protected state of the product's own program: the real journal, its
// reconciliation with the machine's key store, the backend on it.
class ProtectedStateStartTest : public ProductServiceTest {
 protected:
  fs::path key_store() const { return root_ / "var/lib/tessaryn-ksp"; }
  std::vector<std::string> key_files() const {
    std::vector<std::string> names;
    if (!fs::exists(key_store())) return names;
    for (const auto& entry : fs::directory_iterator(key_store()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // One journal_probe run on this machine root; its one answer line.
  static std::string probe(const std::string& args) {
    FILE* pipe = ::popen((std::string(TESSARYN_JOURNAL_PROBE) + " " + args).c_str(), "r");
    if (pipe == nullptr) return "not started";
    std::string out;
    char buffer[512];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, got);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Starts the product and expects it to stop at once with the code: the
  // log names the cause on a line of its own, then the two start-up lines
  // carry the code alone, exactly.
  void expect_protected_state_failure(std::string_view code, std::string_view cause) {
    auto supervisor = start_product();
    EXPECT_EQ(supervisor->wait(), 0);
    EXPECT_EQ(report_summaries(supervisor->out()),
              (std::vector<std::string>{"START_PENDING hint=30000 win32=0 service=0 controls=0",
                                        "STOPPED hint=0 win32=1066 service=1 controls=0"}));
    const std::string display = fmt::format("protected state startup failed: {}", code);
    EXPECT_EQ(read_log(log_),
              (std::vector<std::string>{fmt::format("protected state refused: {}", cause),
                                        "service startup failed: " + display,
                                        "service terminated with error: " + display}));
  }
  void serve_and_stop() {
    auto supervisor = start_product();
    ASSERT_TRUE(supervisor->wait_for("X_TESSARYN_STATE=RUNNING"));
    supervisor->signal(SIGINT);
    EXPECT_EQ(supervisor->wait(), 0);
  }
};

TEST_F(ProtectedStateStartTest, AFreshRootStartsAndTheManagedBundleRoadIsRefused) {
  auto supervisor = start_product();
  ASSERT_TRUE(supervisor->wait_for("X_TESSARYN_STATE=RUNNING"));
  ASSERT_TRUE(testing::wait_for_socket(pipe_.folder / pipe_.name));
  EXPECT_TRUE(fs::is_directory(root_ / "var/lib/Tessaryn/state/target-material"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "var/lib/Tessaryn/state/protected-journal/slot-a.json"));
  const struct {
    const char* name;
    const char* payload;
  } refused[] = {
      {"connect_managed",
       R"({"connection_id":"con_AAAAAAAAAAAAAAAAAAAAAA","bundle":{"any":"bundle"},"local_policy":{}})"},
      {"managed_delivery_finalize_rollback", R"({"profile_keyset":{},"rollback_receipt":{}})"},
  };
  for (const auto& c : refused) {
    auto reply = command("m-1", c.name, c.payload);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_NE(reply->find(R"("code":"IPC_INVALID_COMMAND")"), std::string::npos) << *reply;
  }
  supervisor->signal(SIGINT);
  EXPECT_EQ(supervisor->wait(), 0);
}

TEST_F(ProtectedStateStartTest, ATargetMaterialFolderThatIsAFileEndsTheStart) {
  // The state folder as the service makes it (protected), the journal in it.
  const fs::path state = root_ / "var/lib/Tessaryn/state";
  fs::create_directories(state);
  fs::permissions(state, fs::perms::owner_all);
  std::ofstream(state / "target-material") << "not a folder";
  expect_protected_state_failure(
      "MANAGED_TARGET_MATERIAL_UNAVAILABLE",
      "the target-material folder cannot be made or used: protected directory type rejected (a "
      "file, not a folder)");
  EXPECT_TRUE(fs::is_regular_file(root_ / "var/lib/Tessaryn/state/target-material"));
}

// One stray entry in the target-material folder still ends every start,
// and the log line says which entry it is and why. A volume mounted on an
// entry (a file of this test's, bind-mounted in a mount namespace of the
// service's own) is named as such.
TEST_F(ProtectedStateStartTest, AStrayTargetMaterialEntryEndsTheStartAndIsNamed) {
  serve_and_stop();
  const fs::path folder = root_ / "var/lib/Tessaryn/state/target-material";
  const auto protected_file = [](const fs::path& file) {
    std::ofstream(file) << "x";
    ::chmod(file.c_str(), 0600);
  };
  const char* const try_mount =
      "/usr/bin/unshare -m --propagation private /bin/sh -c 'mount -t tmpfs tmpfs /mnt' "
      ">/dev/null 2>&1";
  const bool can_mount = ::geteuid() == 0 && std::system(try_mount) == 0;
  const auto mounted_over = [&](const fs::path& entry) {
    protected_file(entry);
    protected_file(root_ / "volume");
    const std::string mount = "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"";
    launcher_ = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", mount,
                 "sh", (root_ / "volume").string(), entry.string()};
  };
  const struct {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string why;
  } cases[] = {
      {"slot.tmp", protected_file, "is not a container file (<digest>.json)"},
      {"line\nbreak.json.tmp", protected_file, "is not a container file (<digest>.json)"},
      {"sub", [](const fs::path& entry) { fs::create_directory(entry); }, "is a folder"},
      {"link.json",
       [&](const fs::path& entry) { fs::create_symlink(root_ / "elsewhere.json", entry); },
       "is a link"},
      {"other.json",
       [&](const fs::path& entry) {
         protected_file(entry);
         ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
       },
       "belongs to another account (uid 65534)"},
      {"mounted.json", mounted_over, "is a mount point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last row.
    if (c.name == "mounted.json" && !can_mount)
      GTEST_SKIP() << "no file can be mounted here (needs root and unshare -m)";
    c.plant(folder / c.name);
    fs::remove(log_);
    std::string shown;
    for (char ch : c.name) shown += ch == '\n' ? std::string("\\x0a") : std::string(1, ch);
    expect_protected_state_failure("MANAGED_TARGET_MATERIAL_UNAVAILABLE",
                                   fmt::format("target-material entry \"{}\" {}", shown, c.why));
    launcher_.clear();
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder / c.name)));
    fs::remove(folder / c.name);
  }
}

// A journal key without a slot ends the start with a log line that says
// so; under the marker of a first start cut short, the start finishes that
// first start and says what it did.
TEST_F(ProtectedStateStartTest, AKeyWithoutASlotIsNamedOrItsFirstStartFinished) {
  const fs::path journal = root_ / "var/lib/Tessaryn/state/protected-journal";
  ASSERT_EQ(probe("open"), "opened sequence=1 slot=a");
  fs::remove(journal / "slot-a.json");
  expect_protected_state_failure(
      "PROTECTED_STATE_UNAVAILABLE",
      "the journal key has no journal slot, and no first start was left unfinished");
  std::ofstream(journal / "first-start.pending").close();
  ::chmod((journal / "first-start.pending").c_str(), 0600);
  fs::remove(log_);
  serve_and_stop();
  const auto log = read_log(log_);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(),
            "protected journal: a first start cut short left its key without a slot; the key was "
            "removed and the journal created anew");
  EXPECT_TRUE(fs::is_regular_file(journal / "slot-a.json"));
  EXPECT_FALSE(fs::exists(journal / "first-start.pending"));
}

TEST_F(ProtectedStateStartTest, AnAllocationLeftPendingIsFinishedAtTheNextStart) {
  const std::string suffix = "AllocatedAtLastRun0000";
  ASSERT_EQ(probe("key allocate " + suffix), "allocation_pending");
  const auto before = key_files();
  serve_and_stop();
  auto after = key_files();
  EXPECT_EQ(after.size(), before.size() + 1);
  const std::string key_file = "Tessaryn.Phase9.Credential." + suffix + ".key";
  EXPECT_NE(std::find(after.begin(), after.end(), key_file), after.end());
}

// An active key's file lost, replaced or damaged outside the service: the
// protected state refuses to start, and says which key and what became of
// it (another public key is the reconciliation's tests'). A refusal changes
// nothing: with the key put back, the state starts again.
TEST_F(ProtectedStateStartTest, ACredentialKeyLostOrDamagedEndsEveryStartUntilItIsPutBack) {
  const std::string suffix = "AllocatedAtLastRun0000";
  ASSERT_EQ(probe("key allocate " + suffix), "allocation_pending");
  ASSERT_EQ(probe("key activate " + suffix), "active");
  const fs::path file = key_store() / ("Tessaryn.Phase9.Credential." + suffix + ".key");
  const std::string key = testing::read_file(file);
  const auto replace_with = [](std::string bytes) {
    return [bytes](const fs::path& path) {
      testing::write_file(path, bytes);
      ::chmod(path.c_str(), 0600);
    };
  };
  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
    const char* cause;
  } cases[] = {
      {"removed", [](const fs::path&) {}, "is missing from the key store"},
      {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "is not a regular file in the key store"},
      {"a folder", [](const fs::path& path) { fs::create_directory(path); },
       "is not a regular file in the key store"},
      {"cut short", replace_with(key.substr(0, key.size() / 2)),
       "is damaged: it cannot be read as a key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    c.plant(file);
    fs::remove(log_);
    expect_protected_state_failure(
        "PROTECTED_STATE_UNAVAILABLE",
        fmt::format("the credential key \"Tessaryn.Phase9.Credential.{}\" {}", suffix, c.cause));
    fs::remove_all(file);
    replace_with(key)(file);
  }
  fs::remove(log_);
  serve_and_stop();
  EXPECT_EQ(testing::read_file(file), key);
}

// Each fault planted alone on the journal's own roads (its folder, the key
// store's folder, the journal key) ends the start with a cause line that
// names that fault, and nothing else: an operator who believes it mends the
// right thing. Taken away again, each leaves the state as it was.
TEST_F(ProtectedStateStartTest, EachFaultOnTheJournalsRoadsIsNamedForWhatItIs) {
  // A full disk as the first start makes the key store folder.
  // (LeakSanitizer refuses to run under ptrace.)
  if (fs::exists("/usr/bin/strace")) {
    launcher_ = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f", "-o",
                 "/dev/null", "-P", key_store().string(), "-e", "trace=mkdir", "-e",
                 "inject=mkdir:error=ENOSPC"};
    expect_protected_state_failure(
        "PROTECTED_STATE_UNAVAILABLE",
        "the key store folder cannot be made: No space left on device (os error 28)");
    launcher_.clear();
    EXPECT_FALSE(fs::exists(key_store()));
    fs::remove(log_);
  }
  serve_and_stop();
  const fs::path journal = root_ / "var/lib/Tessaryn/state/protected-journal";
  const fs::path key = key_store() / "Tessaryn.Phase9.JournalSigning.v1.key";
  const std::string key_bytes = testing::read_file(key);
  const std::string slot = testing::read_file(journal / "slot-a.json");
  const auto put_key_back = [&] {
    fs::remove(key);
    testing::write_file(key, key_bytes);
    ::chmod(key.c_str(), 0600);
  };
  const fs::path away = root_ / "journal-away";
  int holder = -1;
  const struct {
    const char* what;
    std::function<void()> plant;
    std::function<void()> undo;
    const char* cause;
  } cases[] = {
      {"the key store folder open to others",
       [&] { fs::permissions(key_store(), fs::perms(0755)); },
       [&] { fs::permissions(key_store(), fs::perms(0700)); },
       "the key store folder is not protected: mode 0755, not 0700"},
      {"the journal key a FIFO",
       [&] {
         fs::remove(key);
         ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
       },
       put_key_back, "the journal key is not a regular file in the key store"},
      {"the journal key cut short",
       [&] { testing::write_file(key, key_bytes.substr(0, key_bytes.size() / 2)); }, put_key_back,
       "the journal key is damaged: it cannot be read as a key"},
      {"the state folder open to others",
       [&] { fs::permissions(journal.parent_path(), fs::perms(0755)); },
       [&] { fs::permissions(journal.parent_path(), fs::perms(0700)); },
       "the state folder cannot be prepared: protected path DACL mismatch (mode 0755, not 0700)"},
      {"the journal folder open to others", [&] { fs::permissions(journal, fs::perms(0755)); },
       [&] { fs::permissions(journal, fs::perms(0700)); },
       "the journal folder cannot be made or used: protected path DACL mismatch (mode 0755, not "
       "0700)"},
      {"a file in the journal folder's place",
       [&] {
         fs::rename(journal, away);
         testing::write_file(journal, "not a folder");
         ::chmod(journal.c_str(), 0600);
       },
       [&] {
         fs::remove(journal);
         fs::rename(away, journal);
       },
       "the journal folder cannot be made or used: protected directory type rejected (a file, "
       "not a folder)"},
      {"the journal held by another process",
       [&] {
         holder = ::open(journal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_EQ(::flock(holder, LOCK_EX), 0);
       },
       [&] { ::close(holder); },
       "the journal folder is locked by another process: another service on this machine root, "
       "or a tool that has the journal open"},
      {"a stale temporary slot file open to others",
       [&] {
         testing::write_file(journal / "slot-b.tmp", "left over");
         ::chmod((journal / "slot-b.tmp").c_str(), 0644);
       },
       [&] { fs::remove(journal / "slot-b.tmp"); },
       "the stale temporary slot file slot-b.tmp is not a protected file of the service, so it is "
       "not removed: protected path DACL mismatch (mode 0644, not 0600)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    fs::remove(log_);
    expect_protected_state_failure("PROTECTED_STATE_UNAVAILABLE", c.cause);
    c.undo();
  }
  fs::remove(log_);
  serve_and_stop();
  EXPECT_EQ(testing::read_file(key), key_bytes);
  EXPECT_EQ(testing::read_file(journal / "slot-a.json"), slot);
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
