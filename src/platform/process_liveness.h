#pragma once

// Whether a process that is not our child still runs, known only by its id,
// and waiting for it to end.

#include <cstdint>

namespace tessaryn::platform {

enum class ProcessLiveness {
  running,
  ended,    // no such process, or it has ended and waits to be reaped
  unknown,  // the question could not be asked
};

ProcessLiveness process_liveness(std::uint64_t pid);

// Waits without a time limit until the process has ended. A process that
// cannot be watched (ended already, id 0 or not valid) returns at once; the
// wait never fails.
void wait_for_process_exit(std::uint32_t pid);

}  // namespace tessaryn::platform
