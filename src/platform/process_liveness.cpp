#include "platform/process_liveness.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/unique_fd.h"

namespace tessaryn::platform {

ProcessLiveness process_liveness(std::uint64_t pid) {
  // Ids outside what the kernel hands out name no process.
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
    return ProcessLiveness::ended;
  UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!handle) return errno == ESRCH ? ProcessLiveness::ended : ProcessLiveness::unknown;
  // A process descriptor becomes readable once the process has ended.
  pollfd waiting{handle.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0 ? ProcessLiveness::running : ProcessLiveness::ended;
}

}  // namespace tessaryn::platform
