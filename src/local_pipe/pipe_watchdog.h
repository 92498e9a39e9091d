#pragma once

// The bound on one pipe turn: a peer that neither reads nor writes must not
// hold the serving thread.

#include <chrono>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "platform/named_pipe.h"

namespace tessaryn::local_pipe {

inline constexpr std::string_view kPipeTimedOut = "named pipe I/O timed out";

// Runs one pipe operation on the calling thread while the process's one
// watchdog thread (no thread is started per operation) cancels the pipe's
// I/O once the limit has passed. A timed-out operation yields "named pipe
// I/O timed out", whatever it returned itself.
Result<void> run_with_pipe_watchdog(platform::PipeConnection& pipe, std::chrono::milliseconds limit,
                                    const std::function<Result<void>()>& operation);
// The same until a deadline set earlier, for a turn whose steps before the
// operation count against its limit; past the deadline already, the
// operation does not run.
Result<void> run_with_pipe_watchdog(platform::PipeConnection& pipe,
                                    std::chrono::steady_clock::time_point deadline,
                                    const std::function<Result<void>()>& operation);

}  // namespace tessaryn::local_pipe
