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
#include "temporary_machine.h"

extern char** environ;

namespace tessaryn::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("NOTIFY_SOCKET=")) continue;
    env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A child process with its standard output and error captured line by line.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, std::string input = {}) {
    int out[2], err[2], in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    [[maybe_unused]] auto w = ::write(in[1], input.data(), input.size());
    ::close(in[1]);
    out_reader_ = std::thread([this, fd = out[0]] { collect(fd, out_lines_); });
    err_reader_ = std::thread([this, fd = err[0]] { collect(fd, err_lines_); });
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  // Waits (at most a generous bound) for a line of standard output holding text.
  bool wait_for(std::string_view text, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& line : out_lines_) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  void signal(int number) { ::kill(pid_, number); }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::vector<std::string> out() {
    std::lock_guard lock(mutex_);
    return out_lines_;
  }
  std::vector<std::string> err() {
    std::lock_guard lock(mutex_);
    return err_lines_;
  }

 private:
  void collect(int fd, std::vector<std::string>& lines) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      pending.append(buffer, std::size_t(got));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        changed_.notify_all();
      }
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_lines_, err_lines_;
  std::thread out_reader_, err_reader_;
};

// The messages of the log's lines, without their time stamps.
std::vector<std::string> read_log(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);)
    lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

// The fields of the status reports the supervisor printed, one string each.
std::vector<std::string> report_summaries(const std::vector<std::string>& lines) {
  std::vector<std::string> summaries;
  auto field = [](const std::string& line, std::string_view name) {
    std::size_t at = line.find(fmt::format(" {}=", name));
    if (at == std::string::npos) return std::string("?");
    at += name.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
  };
  for (const auto& line : lines) {
    if (!line.starts_with("status report:")) continue;
    summaries.push_back(fmt::format(
        "{} hint={} win32={} service={} controls={}", field(line, "X_TESSARYN_STATE"),
        field(line, "X_TESSARYN_WAIT_HINT_MS"), field(line, "X_TESSARYN_WIN32_EXIT_CODE"),
        field(line, "X_TESSARYN_SERVICE_EXIT_CODE"), field(line, "X_TESSARYN_CONTROLS_ACCEPTED")));
  }
  return summaries;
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
