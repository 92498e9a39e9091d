#pragma once

// What the system tests share: child programs with their output captured line
// by line, and the status reports the supervisor prints.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "another_account.h"
#include "base/result.h"
#include "built_program.h"

extern char** environ;

namespace tessaryn::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service reports RUNNING before its first pipe instance exists (as on
// Windows, where a client retries for 3 s). A sanitizer build on a loaded
// machine takes longer than that to lay out the pipe (its icacls.exe runs),
// so a test waits for the socket before its first request.
inline bool wait_for_socket(const fs::path& socket, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(socket)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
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
  // A sanitizer build of the service on a loaded machine takes over 20 s to
  // start (each start runs about twenty icacls.exe stand-ins); a start that
  // goes well ends the wait at once.
  bool wait_for(std::string_view text, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& line : out_lines_) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }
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
inline std::vector<std::string> read_log(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);)
    lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

// The fields of the status reports the supervisor printed, one string each.
inline std::vector<std::string> report_summaries(const std::vector<std::string>& lines) {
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

// Whether the machine has a default IPv4 route, which the network context of
// a connect is read from.
inline bool has_default_route() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // the header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name, destination;
    fields >> name >> destination;
    if (destination == "00000000") return true;
  }
  return false;
}

// Lays out the product tree with the doubles in a machine root
// (scripts/install-product, from this build tree); answers the product
// folder, or the script's error output.
inline Result<fs::path> install_product(const fs::path& machine_root) {
  Child install({"/bin/bash", (source_folder() / "scripts/install-product").string(),
                 "--doubles", "--no-build", "--build", build_folder().string(),
                 machine_root.string()},
                environment_with({}));
  const int code = install.wait();
  const auto out = install.out();
  if (code != 0 || out.size() != 1) return fail(fmt::format("{}", fmt::join(install.err(), "\n")));
  return fs::path(out.front());
}

}  // namespace tessaryn::testing
