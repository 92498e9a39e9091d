#pragma once

// Runs journal_probe and small shell checks on the test's private machine
// (TESSARYN_PLATFORM_ROOT, inherited from the test process).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "test_files.h"

namespace tessaryn::testing {

struct CommandRun {
  int exit_code = -1;
  std::string out;
};

// The command's standard output and exit code; standard error is dropped,
// or with `errors` read with the output (of the command's last program).
inline CommandRun run_command(const std::string& command, bool errors = false) {
  CommandRun run;
  FILE* pipe = ::popen((command + (errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
  int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline CommandRun run_probe(const std::string& args) {
  return run_command(std::string(TESSARYN_JOURNAL_PROBE) + " " + args);
}

// Starts the probe and kills it with SIGKILL after `delay` (or lets it end
// first); answers whether it was still running when killed.
inline bool kill_probe_after(const std::vector<std::string>& args, std::chrono::microseconds delay) {
  std::vector<std::string> argv = {TESSARYN_JOURNAL_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  std::this_thread::sleep_for(delay);
  int status = 0;
  bool running = ::waitpid(pid, &status, WNOHANG) == 0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return running;
}

}  // namespace tessaryn::testing
