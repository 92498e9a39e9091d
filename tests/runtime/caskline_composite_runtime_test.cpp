// The Caskline composite with doubles of both programs: the helper double
// listens where helper.json says (or exits, or stays silent), the engine
// double stands in for sing-box. Readiness goes through the real probe.

#include "runtime/caskline_composite_runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "engine_test_support.h"
#include "fake_path_metadata.h"
#include "json/reader.h"
#include "platform/process_liveness.h"
#include "platform/unique_fd.h"
#include "runtime/engine_executables.h"
#include "runtime/engine_runtime.h"
#include "test_files.h"
#include "test_processes.h"

namespace tessaryn::runtime {
namespace {

using ::tessaryn::testing::free_port;
using ::tessaryn::testing::read_file;

using namespace std::chrono_literals;
using namespace testing;

const fs::path kHelperDouble = TESSARYN_CASKLINE_HELPER_DOUBLE;
const fs::path kEngineDouble = TESSARYN_ENGINE_DOUBLE;

// A listener of the test process itself on 127.0.0.1:port.
platform::UniqueFd squat(std::uint16_t port, bool reuse_port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  if (reuse_port) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
      ::listen(fd.get(), 4) < 0)
    return {};
  return fd;
}

bool process_gone(const fs::path& pid_file) {
  const std::string text = read_file(pid_file);
  if (text.empty()) return true;
  const pid_t pid = std::stoi(text);
  // Reaped by the process layer; a zombie counts as ended too.
  return platform::process_liveness(static_cast<std::uint64_t>(pid)) ==
         platform::ProcessLiveness::ended;
}

// The pid a double wrote to its file once it differs from `previous`: a
// start returns before the engine double has written its own, and a file
// still naming an earlier, reaped process must not send a kill to whatever
// process has its pid now.
pid_t written_pid(const fs::path& pid_file, pid_t previous = 0) {
  for (int i = 0; i < 6000; ++i) {
    const std::string text = read_file(pid_file);
    if (!text.empty() && text.back() == '\n') {
      const pid_t pid = std::stoi(text);
      if (pid != previous) return pid;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << pid_file << " names no new process";
  return -1;
}

// SIGKILL to the process a double's file names; the pid it killed.
pid_t kill_written(const fs::path& pid_file, pid_t previous = 0) {
  const pid_t pid = written_pid(pid_file, previous);
  if (pid > 0) ::kill(pid, SIGKILL);
  return pid;
}

class CasklineCompositeTest : public ::testing::Test {
 protected:
  void SetUp() override { port_ = free_port(); }

  std::string envelope(const std::string& sing_box_directives = "") const {
    const std::string helper = fmt::format(
        R"({{"schema_version":1,"ssh":{{"host":"gw1","port":22,"username":"tunnel",)"
        R"("host_key_policy":"tofu","keep_alive_seconds":15,"auth":{{"mode":"password","password":"pw"}}}},)"
        R"("transport":{{"mode":"direct","direct":{{"host":"gw1","port":443,"use_tls":false,)"
        R"("tls_server_name":"","tls_verification":"system_or_tofu"}}}},)"
        R"("socks":{{"listen_host":"127.0.0.1","listen_port":{}}}}})",
        port_);
    const std::string sing_box = fmt::format(
        R"({{"double_self_pid_file":"{}",)"
        R"("double_copy_config":"{}",{})"
        R"("outbounds":[{{"tag":"caskline","type":"socks","server":"127.0.0.1","server_port":{}}}]}})",
        sing_box_pid_file().string(), sing_box_copy().string(), sing_box_directives, port_);
    return fmt::format(R"({{"schema_version":1,"helper":{},"sing_box":{}}})", helper, sing_box);
  }

  // What the helper double does, besides recording its pid and configuration.
  ScopedVariable helper_does(const std::string& directives) const {
    return ScopedVariable("CASKLINE_HELPER_DOUBLE",
                          (directives + ";pid_file=" + helper_pid_file().string() +
                           ";copy_config=" + helper_copy().string())
                              .c_str());
  }

  std::unique_ptr<CasklineCompositeRuntime> runtime(
      std::optional<fs::path> helper = kHelperDouble,
      std::optional<fs::path> sing_box = kEngineDouble, ReadinessProbe probe = probe_tcp_listener) {
    return std::make_unique<CasklineCompositeRuntime>(helper, sing_box, files_, diagnostics_,
                                                      timings_, std::move(probe));
  }

  fs::path helper_pid_file() const { return temp_.path() / "helper.pid"; }
  fs::path helper_copy() const { return temp_.path() / "helper-copy.json"; }
  fs::path sing_box_pid_file() const { return temp_.path() / "sing-box.pid"; }
  fs::path sing_box_copy() const { return temp_.path() / "sing-box-copy.json"; }

  TempFolder temp_;
  TestProtectedFiles files_{temp_.path()};
  RecordingDiagnostics diagnostics_;
  CasklineTimings timings_{.readiness_limit = 5000ms,
                           .probe_interval = 20ms,
                           .settle_delay = kEngineDoubleStartWait,
                           .kill_wait = 5000ms};
  std::uint16_t port_ = 0;
};

TEST_F(CasklineCompositeTest, StartsBothWithFreshCredentialsAndTearsThemDownTogether) {
  auto helper_env = helper_does("mode=listen");
  auto composite = runtime();
  ASSERT_TRUE(composite->start(EngineKind::caskline, envelope())) << read_file(helper_copy());
  ASSERT_TRUE(composite->running());
  const fs::path folder = *composite->run_directory();
  EXPECT_TRUE(folder.filename().string().starts_with(fmt::format("caskline-run-{}-", ::getpid())));

  // Both configurations were read and are gone; the four logs stay.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"helper-stderr.log", "helper-stdout.log",
                                          "sing-box-stderr.log", "sing-box-stdout.log"}));
  EXPECT_TRUE(read_file(folder / "helper-stdout.log").starts_with("Caskline SOCKS5 ready on"));

  // The tunnel client and sing-box were handed the same generated pair.
  auto helper = json::parse_json(read_file(helper_copy()));
  auto sing_box = json::parse_json(read_file(sing_box_copy()));
  ASSERT_TRUE(helper && sing_box);
  const json::JsonValue* socks = helper->find("socks");
  const json::JsonValue& outbound = sing_box->find("outbounds")->as_array()[0];
  EXPECT_TRUE(socks->find("username")->as_string().starts_with("local_"));
  EXPECT_EQ(socks->find("username")->as_string(), outbound.find("username")->as_string());
  EXPECT_EQ(socks->find("password")->as_string().size(), 64u);
  EXPECT_EQ(socks->find("password")->as_string(), outbound.find("password")->as_string());

  EXPECT_TRUE(composite->poll());
  EXPECT_EQ(composite->start(EngineKind::caskline, envelope()).error(),
            "Caskline composite runtime is already running");
  EXPECT_TRUE(composite->stop());
  EXPECT_FALSE(composite->running());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(process_gone(helper_pid_file()));
  EXPECT_TRUE(process_gone(sing_box_pid_file()));
  EXPECT_TRUE(composite->stop()) << "an idle runtime stops without a word";
  EXPECT_TRUE(diagnostics_.exits.empty());
}

TEST_F(CasklineCompositeTest, HelperThatEndsDuringStartupFailsTheStartAndLeavesNothing) {
  struct Case {
    std::string directives;
    std::string error;
  };
  const Case cases[] = {
      {"mode=exit;exit_code=1;stderr=tessaryn-caskline-client: SSH handshake failed\n",
       "Caskline helper exited during startup with exit code: 1; stderr_tail="
       "tessaryn-caskline-client: SSH handshake failed\n"},
      {"mode=exit;exit_code=3;stderr= \n",
       "Caskline helper exited during startup with exit code: 3"},
  };
  for (const Case& c : cases) {
    auto helper_env = helper_does(c.directives);
    auto composite = runtime();
    EXPECT_EQ(composite->start(EngineKind::caskline, envelope()).error(), c.error);
    EXPECT_FALSE(composite->running());
    EXPECT_TRUE(files_.run_folders().empty());
    EXPECT_TRUE(process_gone(helper_pid_file()));
    EXPECT_FALSE(fs::exists(sing_box_pid_file())) << "sing-box was never started";
    ASSERT_FALSE(diagnostics_.exits.empty());
    EXPECT_EQ(diagnostics_.exits.back().engine, EngineKind::caskline);
  }
  EXPECT_EQ(diagnostics_.exits.front().code, 1);
  EXPECT_EQ(diagnostics_.exits.front().tail, "tessaryn-caskline-client: SSH handshake failed\n");
  EXPECT_EQ(diagnostics_.causes, std::vector<std::string>{}) << "the port was free";
}

TEST_F(CasklineCompositeTest, HelperThatNeverListensTimesOut) {
  timings_.readiness_limit = 400ms;
  auto helper_env = helper_does("mode=silent");
  auto composite = runtime();
  EXPECT_EQ(composite->start(EngineKind::caskline, envelope()).error(),
            "Caskline helper SOCKS readiness timed out");
  EXPECT_TRUE(files_.run_folders().empty());
  EXPECT_TRUE(process_gone(helper_pid_file()));
  EXPECT_FALSE(fs::exists(sing_box_pid_file()));
  EXPECT_EQ(diagnostics_.causes, std::vector<std::string>{}) << "the port was free";
}

// A kernel without socket diagnostics cannot tell whose listener it is: the
// start fails at the first probe with that cause, not at the readiness limit
// with the tunnel client's.
TEST_F(CasklineCompositeTest, AProbeThatCannotLookFailsTheStartAtOnce) {
  auto helper_env = helper_does("mode=listen");
  int probes = 0;
  auto composite = runtime(kHelperDouble, kEngineDouble,
                           [&](const platform::IpEndpoint&, pid_t) -> Result<bool> {
                             ++probes;
                             return fail(
                                 "failed to probe Caskline helper SOCKS listener: Protocol not "
                                 "supported (os error 93)");
                           });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(composite->start(EngineKind::caskline, envelope()).error(),
            "failed to probe Caskline helper SOCKS listener: Protocol not supported (os error 93)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, timings_.readiness_limit);
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(files_.run_folders().empty());
  EXPECT_TRUE(process_gone(helper_pid_file()));
  EXPECT_FALSE(fs::exists(sing_box_pid_file()));
}

// A program that holds the listener address before the start must not get
// sing-box's traffic and credentials: only a listener of the started tunnel
// client counts, and no other may share its address. The start fails, and
// its one line of cause says what the failure cannot: a tunnel client that
// could not bind exits, one that shares the address times out.
TEST_F(CasklineCompositeTest, ForeignListenerOnTheAddressIsNotReadiness) {
  timings_.readiness_limit = 400ms;
  struct Row {
    const char* helper;
    bool squatter_shares;
    std::string error;
  };
  const Row rows[] = {
      {"mode=silent", true, "Caskline helper SOCKS readiness timed out"},
      {"mode=listen;reuse_port=1", true, "Caskline helper SOCKS readiness timed out"},
      {"mode=listen", false, "Caskline helper exited during startup with exit code: 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.helper);
    diagnostics_.causes.clear();
    platform::UniqueFd squatter = squat(port_, row.squatter_shares);
    ASSERT_TRUE(squatter);
    auto helper_env = helper_does(row.helper);
    auto composite = runtime();
    EXPECT_TRUE(composite->start(EngineKind::caskline, envelope()).error().starts_with(row.error));
    EXPECT_EQ(diagnostics_.causes,
              std::vector<std::string>{fmt::format("Caskline helper could not listen on "
                                                   "127.0.0.1:{}: the port is held by another "
                                                   "program",
                                                   port_)});
    EXPECT_FALSE(fs::exists(sing_box_pid_file()));
    EXPECT_TRUE(files_.run_folders().empty());
    EXPECT_TRUE(process_gone(helper_pid_file()));
  }
}

TEST_F(CasklineCompositeTest, SingBoxEndingWhileSettlingTakesTheHelperDown) {
  auto helper_env = helper_does("mode=listen");
  auto composite = runtime();
  EXPECT_EQ(composite
                ->start(EngineKind::caskline,
                        envelope(R"("double_mode":"exit","double_stderr":"FATAL bad config\n",)"))
                .error(),
            "Caskline sing-box exited during startup with exit code: 1; stderr_tail=FATAL bad "
            "config\n");
  EXPECT_TRUE(files_.run_folders().empty());
  EXPECT_TRUE(process_gone(helper_pid_file()));
  EXPECT_TRUE(process_gone(sing_box_pid_file()));
  ASSERT_EQ(diagnostics_.exits.size(), 1u);
  EXPECT_EQ(diagnostics_.exits[0].tail, "FATAL bad config\n");
}

// A tunnel client that ends once it answered, while sing-box starts or
// settles, has sing-box killed by the watch: the start names the tunnel
// client's exit and its log, where its session error stands, not the kill
// of sing-box. The settle delay is long, so that only the kill can end it.
TEST_F(CasklineCompositeTest, HelperEndingWhileSingBoxSettlesIsWhatTheStartReports) {
  timings_.settle_delay = 1min;
  const std::string ends[] = {"end_when=" + sing_box_pid_file().string(), "end_after_accept=1"};
  for (const std::string& end : ends) {
    SCOPED_TRACE(end);
    fs::remove(sing_box_pid_file());
    diagnostics_.exits.clear();
    auto helper_env = helper_does(
        "mode=listen;exit_code=1;stderr=tessaryn-caskline-client: SSH session "
        "lost\n;" +
        end);
    auto composite = runtime();
    EXPECT_EQ(composite->start(EngineKind::caskline, envelope()).error(),
              "Caskline helper exited during startup with exit code: 1; stderr_tail="
              "tessaryn-caskline-client: SSH session lost\n");
    EXPECT_FALSE(composite->running());
    EXPECT_TRUE(files_.run_folders().empty());
    EXPECT_TRUE(process_gone(helper_pid_file()));
    EXPECT_TRUE(process_gone(sing_box_pid_file()));
    ASSERT_EQ(diagnostics_.exits.size(), 1u);
    EXPECT_EQ(diagnostics_.exits[0].code, 1);
    EXPECT_EQ(diagnostics_.exits[0].tail, "tessaryn-caskline-client: SSH session lost\n");
  }
}

// Makes every later thread of this process fail to start as when the system
// has none to spare, while new processes still start.
bool refuse_threads() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return false;
  // clone3 passes its flags in memory, out of a filter's reach: refused as
  // unknown, it leaves the C library to fall back to clone.
  const bool refused =
      seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone), 1,
                       SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) == 0 &&
      seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0 &&
      seccomp_load(filter) == 0;
  seccomp_release(filter);
  return refused;
}

// The helper's watch is a thread: a start that cannot make one fails like
// any other, taking down what it started, rather than ending the service.
// The start runs in a child of the test, which alone cannot make threads.
TEST_F(CasklineCompositeTest, AWatchThatCannotStartFailsTheStartAndLeavesNothing) {
  auto helper_env = helper_does("mode=listen");
  auto composite = runtime();
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  platform::UniqueFd report_read(report[0]);
  platform::UniqueFd report_write(report[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string seen = "threads were not refused";
    if (refuse_threads()) {
      auto started = composite->start(EngineKind::caskline, envelope());
      seen = fmt::format("{}; run folders: {}; helper gone: {}; sing-box gone: {}",
                         started ? "started" : started.error(), files_.run_folders().size(),
                         process_gone(helper_pid_file()), process_gone(sing_box_pid_file()));
    }
    const bool written =
        ::write(report_write.get(), seen.data(), seen.size()) == static_cast<ssize_t>(seen.size());
    ::_exit(written ? 0 : 1);
  }
  report_write.reset();
  std::string seen;
  char buffer[512];
  for (ssize_t got; (got = ::read(report_read.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    ASSERT_GT(got, 0);
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(seen,
            "failed to watch Caskline helper: Resource temporarily unavailable (os error 11); "
            "run folders: 0; helper gone: true; sing-box gone: true");
  EXPECT_TRUE(files_.run_folders().empty());
}

TEST_F(CasklineCompositeTest, ProcessKilledFromOutsideIsReportedByPollThenANewStartProceeds) {
  auto helper_env = helper_does("mode=listen");
  auto composite = runtime();
  ASSERT_TRUE(composite->start(EngineKind::caskline, envelope()));
  const fs::path folder = *composite->run_directory();
  kill_written(helper_pid_file());
  // The helper's exit is noticed by the next poll (the kill needs a moment).
  Result<void> polled;
  for (int i = 0; i < 2000 && (polled = composite->poll()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), "Caskline helper exited with exit code: 0x80000009");
  EXPECT_FALSE(composite->running());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(process_gone(sing_box_pid_file()));
  ASSERT_GE(diagnostics_.scans.size(), 2u);
  EXPECT_EQ(diagnostics_.scans[0].second, folder / "helper-stderr.log");
  EXPECT_EQ(diagnostics_.scans[1].second, folder / "sing-box-stderr.log");

  const pid_t first_sing_box = written_pid(sing_box_pid_file());
  ASSERT_TRUE(composite->start(EngineKind::caskline, envelope()));
  kill_written(sing_box_pid_file(), first_sing_box);
  for (int i = 0; i < 2000 && (polled = composite->poll()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), "Caskline sing-box exited with exit code: 0x80000009");
  EXPECT_TRUE(process_gone(helper_pid_file()));
  EXPECT_TRUE(files_.run_folders().empty());
}

// The tunnel client's port is free the moment it dies, and any local account
// may bind it: sing-box must not keep sending flows and the run's credentials
// there until the next poll (the service's probe comes once a second, and
// not at all while a request holds the service). Nothing polls here.
TEST_F(CasklineCompositeTest, SingBoxEndsWithTheHelperWithoutWaitingForAPoll) {
  auto helper_env = helper_does("mode=listen");
  auto composite = runtime();
  ASSERT_TRUE(composite->start(EngineKind::caskline, envelope()));
  const pid_t sing_box = written_pid(sing_box_pid_file());
  ASSERT_GT(sing_box, 0);
  auto ended = [](pid_t pid) {
    return platform::process_liveness(static_cast<std::uint64_t>(pid)) ==
           platform::ProcessLiveness::ended;
  };
  const pid_t helper = kill_written(helper_pid_file());
  ASSERT_GT(helper, 0);
  while (!ended(helper)) std::this_thread::sleep_for(1ms);
  const auto helper_gone = std::chrono::steady_clock::now();
  // Bounded well past the bound asserted below, so that a slow machine
  // shows how late sing-box ended rather than a hang.
  while (!ended(sing_box) && std::chrono::steady_clock::now() - helper_gone < 5s)
    std::this_thread::sleep_for(1ms);
  const auto late = std::chrono::steady_clock::now() - helper_gone;
  EXPECT_TRUE(ended(sing_box));
  // Half the probe's period: a wake-up of a thread, even on a loaded machine
  // under the sanitizers, takes a small part of it.
  EXPECT_LT(late, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
                         << " ms";

  // The runtime itself learns of it at its next poll, from the tunnel client.
  auto polled = composite->poll();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), "Caskline helper exited with exit code: 0x80000009");
  EXPECT_FALSE(composite->running());
  EXPECT_TRUE(files_.run_folders().empty());
}

TEST_F(CasklineCompositeTest, StartAfterTheHelperDiedReportsThatExitAndTheNextStartProceeds) {
  auto helper_env = helper_does("mode=listen");
  auto composite = runtime();
  ASSERT_TRUE(composite->start(EngineKind::caskline, envelope()));
  const pid_t helper = kill_written(helper_pid_file());
  ASSERT_GT(helper, 0);
  while (platform::process_liveness(static_cast<std::uint64_t>(helper)) ==
         platform::ProcessLiveness::running)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(composite->start(EngineKind::caskline, envelope()).error(),
            "Caskline helper exited with exit code: 0x80000009");
  EXPECT_FALSE(composite->running());
  EXPECT_TRUE(composite->start(EngineKind::caskline, envelope()));
}

TEST_F(CasklineCompositeTest, StopAfterBothWereKilledFromOutsideSucceeds) {
  auto helper_env = helper_does("mode=listen");
  auto composite = runtime();
  ASSERT_TRUE(composite->start(EngineKind::caskline, envelope()));
  const fs::path folder = *composite->run_directory();
  for (const fs::path& pid_file : {helper_pid_file(), sing_box_pid_file()}) kill_written(pid_file);
  EXPECT_TRUE(composite->stop());
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(CasklineCompositeTest, RefusalsBeforeAnyProcessLeaveNoFolder) {
  auto helper_env = helper_does("mode=listen");
  struct Case {
    std::optional<fs::path> helper;
    std::optional<fs::path> sing_box;
    EngineKind kind;
    std::string text;
    std::string error;
  };
  const std::string good = envelope();
  const Case cases[] = {
      {kHelperDouble, kEngineDouble, EngineKind::sing_box, good,
       "unsupported engine for Caskline runtime: SingBox"},
      {kHelperDouble, kEngineDouble, EngineKind::trust_tunnel, good,
       "unsupported engine for Caskline runtime: TrustTunnel"},
      {std::nullopt, kEngineDouble, EngineKind::caskline, good,
       "TESSARYN_CASKLINE_EXE is not set and no bundled Caskline helper was found"},
      {kHelperDouble, std::nullopt, EngineKind::caskline, good,
       "no bundled sing-box was found for Caskline"},
      {kHelperDouble, kEngineDouble, EngineKind::caskline,
       R"({"schema_version":3,"helper":{},"sing_box":{}})",
       "unsupported Caskline engine schema version: 3"},
  };
  for (const Case& c : cases) {
    auto composite = runtime(c.helper, c.sing_box);
    EXPECT_EQ(composite->start(c.kind, c.text).error(), c.error);
    EXPECT_TRUE(files_.run_folders().empty()) << c.error;
    EXPECT_FALSE(fs::exists(helper_pid_file()));
  }
}

TEST_F(CasklineCompositeTest, FailedStartsRemoveTheFolderThatHoldsTheCredentials) {
  auto helper_env = helper_does("mode=listen");
  struct Case {
    std::optional<std::string> failing_log;
    bool fail_protect = false;
    std::string error;
  };
  const Case cases[] = {
      {"helper-stdout.log", false,
       "failed to create Caskline helper stdout log: protected runtime file creation failed"},
      {"helper-stderr.log", false,
       "failed to create Caskline helper stderr log: protected runtime file creation failed"},
      {"sing-box-stderr.log", false,
       "failed to create Caskline sing-box stderr log: protected runtime file creation failed"},
      {std::nullopt, true, "protected file ACL update failed"},
  };
  for (const Case& c : cases) {
    files_.fail_runtime_file_named = c.failing_log;
    files_.fail_protect_file = c.fail_protect;
    auto composite = runtime();
    EXPECT_EQ(composite->start(EngineKind::caskline, envelope()).error(), c.error);
    EXPECT_TRUE(files_.run_folders().empty()) << c.error;
    EXPECT_TRUE(process_gone(helper_pid_file()));
  }
  files_.fail_runtime_file_named.reset();
  files_.fail_protect_file = false;
  EXPECT_TRUE(runtime()->start(EngineKind::caskline, envelope()));
}

// A failed start whose folder cannot be removed reports that, not the
// failure that started the clean-up.
TEST_F(CasklineCompositeTest, FolderThatCannotBeRemovedIsWhatAFailedStartReports) {
  const fs::path probe = temp_.path() / "probe";
  std::ofstream(probe) << "x";
  if (!set_immutable(probe, true))
    GTEST_SKIP() << "immutable files need root and a file system that has them";
  set_immutable(probe, false);
  auto helper_env = helper_does("mode=exit;pin_file=pinned");
  auto composite = runtime();
  auto started = composite->start(EngineKind::caskline, envelope());
  const auto folders = files_.run_folders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = files_.run_root() / folders[0];
  ASSERT_TRUE(set_immutable(folder / "pinned", false));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "failed to remove Caskline run directory " + folder.string() +
                                 ": Operation not permitted (os error 1)");
  EXPECT_FALSE(composite->running());
  EXPECT_TRUE(process_gone(helper_pid_file()));
}

TEST_F(CasklineCompositeTest, DestroyingTheRuntimeEndsTheRun) {
  auto helper_env = helper_does("mode=listen");
  auto composite = runtime();
  ASSERT_TRUE(composite->start(EngineKind::caskline, envelope()));
  composite.reset();
  EXPECT_TRUE(files_.run_folders().empty());
  EXPECT_TRUE(process_gone(helper_pid_file()));
  EXPECT_TRUE(process_gone(sing_box_pid_file()));
}

TEST_F(CasklineCompositeTest, TheRuntimeSetForwardsToTheComposite) {
  auto helper_env = helper_does("mode=listen");
  EngineRuntimeSet set(
      std::make_unique<MissingEngineRuntime>("no sing-box", EngineKind::sing_box),
      std::make_unique<MissingEngineRuntime>("no client", EngineKind::trust_tunnel), runtime());
  ASSERT_TRUE(set.start(EngineKind::caskline, envelope()));
  EXPECT_EQ(set.active(), EngineKind::caskline);
  kill_written(sing_box_pid_file());
  Result<void> polled;
  for (int i = 0; i < 2000 && (polled = set.poll()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(polled.error(), "Caskline sing-box exited with exit code: 0x80000009");
  EXPECT_EQ(set.active(), std::nullopt);
  EXPECT_TRUE(files_.run_folders().empty());
}

// The sweep keeps what it cannot prove stale.
TEST(CasklineSweepTest, RemovesOnlyFoldersOfEndedProcesses) {
  TempFolder temp;
  const fs::path root = temp.path() / "run";
  fs::create_directories(root);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string self = std::to_string(::getpid());
  const std::string dead = std::to_string(child);
  struct Entry {
    std::string name;
    bool folder;
    bool kept;
  };
  const Entry entries[] = {
      {"caskline-run-" + dead + "-1", true, false},
      {"caskline-run-+" + dead + "-1", true, false},
      {"caskline-run-4294967295-1", true, false},  // no such process can exist
      {"caskline-run-" + self + "-1", true, true},
      {"caskline-run-+" + self + "-7", true, true},
      {"caskline-run-4294967296-1", true, true},
      {"caskline-run-abc-1", true, true},
      {"caskline-run--1", true, true},
      {"caskline-run-+-1", true, true},
      {"caskline-run-" + dead, true, true},
      {"caskline-run-" + dead + "x-1", true, true},
      {"sing-box-run-" + dead + "-1", true, true},
      {"renderer", true, true},
      {"caskline-run-" + dead + "-2", false, true},  // a file, not a folder
  };
  for (const Entry& e : entries) {
    if (e.folder) {
      fs::create_directories(root / e.name / "inner");
    } else {
      std::ofstream(root / e.name) << "x";
    }
  }
  fs::create_directory_symlink(root / ("caskline-run-" + self + "-1"),
                               root / ("caskline-run-" + dead + "-3"));

  auto removed = sweep_stale_caskline_runs(root);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 3u);
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(root / e.name), e.kept) << e.name;
  EXPECT_TRUE(fs::is_symlink(root / ("caskline-run-" + dead + "-3")));

  EXPECT_EQ(sweep_stale_caskline_runs(temp.path() / "absent"), 0u);
  const fs::path file = temp.path() / "plain";
  std::ofstream(file) << "x";
  EXPECT_TRUE(sweep_stale_caskline_runs(file).error().starts_with(
      "failed to inspect Caskline runtime directory " + file.string() + ": "));
}

// A mount point or another reparse point is never followed into, whatever
// its name says.
TEST(CasklineSweepTest, KeepsMountPointsAndReparsePoints) {
  TempFolder temp;
  const fs::path root = temp.path() / "run";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child);
  const fs::path mount = root / ("caskline-run-" + dead + "-1");
  const fs::path placeholder = root / ("caskline-run-" + dead + "-2");
  const fs::path plain = root / ("caskline-run-" + dead + "-3");
  for (const fs::path& folder : {mount, placeholder, plain}) fs::create_directories(folder / "in");
  tessaryn::testing::FakePathMetadata metadata;
  metadata.present(mount, tessaryn::testing::FakePathMetadata::Presented::kMountPoint)
      .present(placeholder, tessaryn::testing::FakePathMetadata::Presented::kPlainReparsePoint);
  EXPECT_EQ(sweep_stale_caskline_runs(root, metadata), 1u);
  EXPECT_TRUE(fs::exists(mount / "in"));
  EXPECT_TRUE(fs::exists(placeholder / "in"));
  EXPECT_FALSE(fs::exists(plain));
}

TEST(CasklineSweepTest, TheRuntimeSweepsWhenMade) {
  TempFolder temp;
  TestProtectedFiles files(temp.path());
  RecordingDiagnostics diagnostics;
  const fs::path stale = files.run_root() / "caskline-run-4294967295-5";
  fs::create_directories(stale);
  CasklineCompositeRuntime composite(std::nullopt, std::nullopt, files, diagnostics);
  EXPECT_FALSE(fs::exists(stale));
}

TEST(CasklineExecutableTest, VariableNamingAFileWinsAndAnythingElseFallsBack) {
  TempFolder temp;
  const fs::path program = temp.path() / "client";
  std::ofstream(program) << "x";
  {
    ScopedVariable named(kCasklineExeVariable, program.c_str());
    EXPECT_EQ(find_caskline_helper_executable(), program);
  }
  // Beside this test program there is no engines folder to fall back to.
  for (const fs::path& other : {temp.path(), temp.path() / "missing"}) {
    ScopedVariable named(kCasklineExeVariable, other.c_str());
    EXPECT_EQ(find_caskline_helper_executable(), std::nullopt) << other;
  }
  const fs::path bundled = temp.path() / "service" / "engines" / "caskline";
  fs::create_directories(bundled);
  std::ofstream(bundled / "tessaryn-caskline-client.exe") << "x";
  EXPECT_EQ(find_engine_executable(temp.path().string(), temp.path() / "service",
                                   {"caskline/tessaryn-caskline-client.exe"}),
            bundled / "tessaryn-caskline-client.exe");
}

}  // namespace
}  // namespace tessaryn::runtime
