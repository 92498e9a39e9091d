#pragma once

// The client side of the service's IPC v3 pipe, shared by the service (its
// health probe and stop wake-ups), the updater and the launcher's relay:
// opening the pipe, reading one reply, and the status probe.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/update_records.h"
#include "platform/named_pipe.h"

namespace tessaryn::local_pipe {

inline constexpr std::string_view kServicePipeName = "\\\\.\\pipe\\tessaryn-vpn-service.v3";
// The name of the service pipe inside the pipe folder.
inline constexpr std::string_view kServicePipeSocketName = "tessaryn-vpn-service.v3";

inline constexpr std::size_t kMaxReplyBytes = 65536;
inline constexpr std::size_t kReplyChunkBytes = 8192;

struct PipeTimings {
  std::chrono::milliseconds watchdog{3000};
  std::chrono::milliseconds open_deadline{3000};
  std::chrono::milliseconds open_retry{25};
};

// Opens the service's pipe, trying again every `open_retry` while there is no
// server, and waiting for room while its queue is full, until
// `open_deadline` has passed.
Result<std::unique_ptr<platform::PipeConnection>> open_local_service_pipe(
    const platform::PipeAddress& address, const PipeTimings& timings = {});

Result<std::string> read_pipe_response_text(platform::PipeConnection& pipe, std::size_t limit,
                                            std::string_view label);

// Sends one status request with this id to the service's own pipe and
// returns the reply text, unparsed.
Result<std::string> probe_local_ipc_status(const platform::PipeAddress& address,
                                           std::string_view request_id,
                                           const PipeTimings& timings = {});

// How long the update pipe's client waits for room in the pipe's queue of
// clients not yet accepted. Any local account can fill it; the server turns
// away one its access list keeps out at once, so room comes within moments.
inline constexpr std::chrono::milliseconds kUpdateProbeRoomWait{1000};

// Sends one update-pipe request {schema_version 1, request_id, command} and
// returns the reply text, unparsed (at most 65536 bytes of UTF-8). The pipe is
// opened once: a full queue is waited on for kUpdateProbeRoomWait at most, a
// missing server not at all. The id is not checked here.
Result<std::string> send_local_update_probe(const platform::PipeAddress& address,
                                            std::string_view request_id,
                                            ipc::UpdateIpcCommand command);
// The same on the machine's update pipe.
Result<std::string> send_local_update_probe(std::string_view request_id,
                                            ipc::UpdateIpcCommand command);

}  // namespace tessaryn::local_pipe
