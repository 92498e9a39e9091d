#pragma once

// Acting as another account than the test's: nobody (uid and gid 65534),
// which owns nothing of the test's. Needs root to become it.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tessaryn::testing {

// Runs `body` in a child process of another account (nobody, 65534) and
// answers its result, or -1 when the child could not become that account.
// The child runs only `body` and exits: keep it to system calls.
template <class Body>
int as_another_account(Body body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(255);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}

}  // namespace tessaryn::testing
