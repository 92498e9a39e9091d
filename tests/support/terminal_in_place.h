#pragma once

// A terminal where a file should be: it is mounted over `path` in a mount
// namespace of a child's own (a terminal opens only through its own file
// system), and the child, a session leader without a controlling terminal
// as a service is, runs `open_it`. A program that opens the terminal
// without O_NOCTTY makes it its controlling terminal, whose hang-up would
// then stop it.

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tessaryn::testing {

struct TerminalOpened {
  // What `open_it` answered: the terminal was refused as that file.
  bool refused = false;
  // The terminal became the child's controlling terminal.
  bool controlling = false;
};

// None where no terminal can be mounted (it needs root).
inline std::optional<TerminalOpened> open_terminal_in_place(const std::filesystem::path& path,
                                                            const std::function<bool()>& open_it) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) return std::nullopt;
  const std::string far_end = ::ptsname(terminal);
  constexpr int kNoMount = 4;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(far_end.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(kNoMount);
    if (::setsid() < 0) ::_exit(3);
    const bool refused = open_it();
    const bool controlling = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC) >= 0;
    ::_exit((refused ? 1 : 0) | (controlling ? 2 : 0));
  }
  int status = 0;
  const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
  ::close(terminal);
  if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) == kNoMount) return std::nullopt;
  return TerminalOpened{(WEXITSTATUS(status) & 1) != 0, (WEXITSTATUS(status) & 2) != 0};
}

}  // namespace tessaryn::testing
