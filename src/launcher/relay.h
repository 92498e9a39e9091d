#pragma once

// The stdio relay between the desktop application and the service: the
// application writes each IPC v3 request as a frame (4-byte little-endian
// length, then UTF-8 text) on its standard output; each is forwarded over a
// connection of its own to the service pipe, and the reply goes back as a
// frame on its standard input. A reply frame of length 0 says that the
// request was not forwarded or not answered.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "local_pipe/pipe_client.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tessaryn::launcher {

inline constexpr std::size_t kMaxRelayRequestBytes = 1048576;
inline constexpr std::size_t kMaxRelayReplyBytes = 65536;

// Runs until the application closes its standard output, then waits for it:
// success when it ended with exit code 0. On every failure the application
// is killed (if still running) and waited for before the text is returned.
// Owns and closes both pipe ends; the process stays with the caller.
Result<void> run_desktop_relay(platform::UniqueFd request_reader,
                               platform::UniqueFd reply_writer, platform::Process& application,
                               const local_pipe::PipeTimings& timings = {});

Result<void> write_relay_frame(int reply_writer, std::span<const std::byte> payload,
                               std::size_t max_length);

// One connection to the service pipe: the request out, one reply back.
Result<std::string> send_service_ipc_request(std::string_view request,
                                             const local_pipe::PipeTimings& timings = {});

}  // namespace tessaryn::launcher
