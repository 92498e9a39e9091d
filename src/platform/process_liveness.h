#pragma once

// Whether a process that is not our child still runs, known only by its id.

#include <cstdint>

namespace tessaryn::platform {

enum class ProcessLiveness {
  running,
  ended,    // no such process, or it has ended and waits to be reaped
  unknown,  // the question could not be asked
};

ProcessLiveness process_liveness(std::uint64_t pid);

}  // namespace tessaryn::platform
