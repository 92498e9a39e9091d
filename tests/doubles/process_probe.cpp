// process_probe <mode> [argument]: one observation of its own situation,
// printed on standard output; the exit code says whether the probe held.
//   fds            the open descriptors, space separated
//   env            the environment, one entry a line
//   cwd            the working folder
//   ids            whether it leads its session and its process group
//   state          the capability sets, no_new_privs, seccomp mode, blocked and
//                  ignored signals, CPU and data limits, and control group
//   fork           exit 0 when starting a process fails and a thread still starts
//   alloc <MiB>    exit 0 when the memory could be allocated and touched, 3 when not
//   exit <N>       exit with N
//   signal <N>     raise signal N
//   grandchild <file>  start a child that sleeps, write its pid to <file>, sleep
//   escapee <file>     the same with a child that leaves for a session of its own
//   sleep          sleep until killed
//   spin           burn CPU until killed

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace {

int list_descriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return 2;
  std::string listed;
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == ::dirfd(folder)) continue;
    if (!listed.empty()) listed += ' ';
    listed += entry->d_name;
  }
  ::closedir(folder);
  std::printf("%s\n", listed.c_str());
  return 0;
}

int try_fork() {
  pid_t library = ::fork();
  if (library == 0) ::_exit(0);
  int library_error = errno;
  if (library > 0) ::waitpid(library, nullptr, 0);
  long raw = ::syscall(SYS_fork);
  if (raw == 0) ::_exit(0);
  int raw_error = errno;
  if (raw > 0) ::waitpid(static_cast<pid_t>(raw), nullptr, 0);
  bool thread_ran = false;
  try {
    std::thread([&] { thread_ran = true; }).join();
  } catch (...) {
  }
  std::printf("fork=%s raw_fork=%s thread=%s\n", library < 0 ? std::strerror(library_error) : "ok",
              raw < 0 ? std::strerror(raw_error) : "ok", thread_ran ? "ok" : "failed");
  return library < 0 && raw < 0 && thread_ran ? 0 : 1;
}

int allocate(long mebibytes) {
  const std::size_t size = static_cast<std::size_t>(mebibytes) << 20;
  auto* block = static_cast<char*>(std::malloc(size));
  if (block == nullptr) {
    std::printf("allocation failed\n");
    return 3;
  }
  std::memset(block, 1, size);
  std::printf("allocated %ld MiB\n", static_cast<long>(block[size - 1]) * mebibytes);
  std::free(block);
  return 0;
}

// What a start sets up besides the streams, one "name=value" a line, as
// /proc/self/status and getrlimit tell it.
int print_state() {
  std::ifstream status("/proc/self/status");
  std::string line;
  for (const char* name : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb", "NoNewPrivs",
                           "Seccomp", "SigBlk", "SigIgn"}) {
    status.clear();
    status.seekg(0);
    while (std::getline(status, line)) {
      if (line.rfind(std::string(name) + ":", 0) != 0) continue;
      const auto value = line.find_first_not_of(" \t", line.find(':') + 1);
      std::printf("%s=%s\n", name, line.substr(value).c_str());
    }
  }
  for (auto [name, resource] : {std::pair{"cpu", RLIMIT_CPU}, std::pair{"data", RLIMIT_DATA}}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) < 0) return 2;
    if (limit.rlim_cur == RLIM_INFINITY)
      std::printf("%s=unlimited\n", name);
    else
      std::printf("%s=%llu\n", name, static_cast<unsigned long long>(limit.rlim_cur));
  }
  std::ifstream group("/proc/self/cgroup");
  while (std::getline(group, line)) std::printf("cgroup=%s\n", line.c_str());
  return 0;
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const char* argument = argc > 2 ? argv[2] : nullptr;
  if (mode == "fds") return list_descriptors();
  if (mode == "env") {
    for (char** entry = environ; *entry != nullptr; ++entry) std::printf("%s\n", *entry);
    return 0;
  }
  if (mode == "cwd") {
    char folder[4096];
    if (::getcwd(folder, sizeof folder) == nullptr) return 2;
    std::printf("%s\n", folder);
    return 0;
  }
  if (mode == "ids") {
    std::printf("session_leader=%d group_leader=%d\n", ::getsid(0) == ::getpid(),
                ::getpgrp() == ::getpid());
    return 0;
  }
  if (mode == "state") return print_state();
  if (mode == "fork") return try_fork();
  if (mode == "alloc" && argument) return allocate(std::atol(argument));
  if (mode == "exit" && argument) return std::atoi(argument);
  if (mode == "signal" && argument) {
    ::raise(std::atoi(argument));
    return 2;
  }
  if ((mode == "grandchild" || mode == "escapee") && argument) {
    pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
      if (mode == "escapee") ::setsid();
      sleep_forever();
    }
    // Written whole under a temporary name, so a reader never sees half of it.
    const std::string temporary = std::string(argument) + ".tmp";
    std::ofstream(temporary) << child << '\n';
    std::rename(temporary.c_str(), argument);
    sleep_forever();
  }
  if (mode == "sleep") sleep_forever();
  if (mode == "spin") {
    volatile unsigned long turns = 0;
    for (;;) turns = turns + 1;
  }
  return 2;
}
