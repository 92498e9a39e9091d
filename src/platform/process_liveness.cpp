/*
 * Tells whether a process known by its id has ended, or waits for that end, by opening a pidfd and
 * polling it. Both entry points first drop ids that can name no process; the poll timeout, 0 or
 * unlimited, is what separates a look from a wait.
 */
#include "platform/process_liveness.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/unique_fd.h"

namespace tessaryn::platform {
namespace {

// Ids outside what the kernel hands out name no process.
bool names_no_process(std::uint64_t pid) {
  // Must run before open_process narrows the id: 4294967297 would be cut to 1 and name a different
  // process.
  return pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max());
}

UniqueFd open_process(std::uint64_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
}

// A process descriptor becomes readable once the process has ended.
int poll_for_end(int handle, int timeout_ms) {
  pollfd waiting{handle, POLLIN, 0};
  int ready;
  do {
    // A signal may interrupt the unlimited wait, which would otherwise return while the process
    // still runs.
    ready = ::poll(&waiting, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

}  // namespace

ProcessLiveness process_liveness(std::uint64_t pid) {
  if (names_no_process(pid)) return ProcessLiveness::ended;
  UniqueFd handle = open_process(pid);
  // Only ESRCH shows that the process is gone; another failure, such as running out of
  // descriptors, leaves the question open.
  if (!handle) return errno == ESRCH ? ProcessLiveness::ended : ProcessLiveness::unknown;
  return poll_for_end(handle.get(), 0) == 0 ? ProcessLiveness::running : ProcessLiveness::ended;
}

void wait_for_process_exit(std::uint32_t pid) {
  if (names_no_process(pid)) return;
  UniqueFd handle = open_process(pid);
  if (!handle) return;
  (void)poll_for_end(handle.get(), -1);
}

}  // namespace tessaryn::platform
