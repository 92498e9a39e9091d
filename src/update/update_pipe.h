#pragma once

// The update pipe: one UpdateIpcRequest and one UpdateIpcResponse per
// connection, served one connection at a time on the update-pipe thread.
// The socket is open to every local account, so the callers the pipe's
// access list admits on Windows are checked here, before anything is read:
// the service's own account, administrators and interactive users. Beyond
// that there is no caller verification; the client's process id is taken
// for the updater to wait on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "local_pipe/pipe_client.h"
#include "local_pipe/pipe_reply.h"
#include "platform/named_pipe.h"
#include "platform/process_inspector.h"
#include "update/coordinator.h"
#include "update/install.h"
#include "update/update_check.h"

namespace tessaryn::update {

inline constexpr std::size_t kMaxUpdateRequestBytes = 8192;

// What the pipe's commands need beside the coordinator.
struct UpdatePipeContext {
  std::shared_ptr<const ReleaseChannel> channel;
  VpnStateProbe probe_vpn_state;
  UpdateCheckQueue checks{};
  // Who is at the other end of a connection; without it nobody is served.
  std::shared_ptr<platform::ProcessInspector> inspector{};
};

struct UpdatePipeSettings {
  platform::PipeAddress address;
  std::chrono::milliseconds watchdog{3000};
  std::chrono::milliseconds failed_turn_pause{100};
  // The service log.
  std::function<void(std::string_view)> log;
  // Ends the server's waits for a client at the service's stop; it must
  // outlive the server's thread.
  platform::PipeServerStop* stop = nullptr;
};

// Body of the update-pipe thread: serves until it finds the flag raised
// between connections. The pipe is served from the first connection until
// the loop ends.
void run_update_pipe_server(const std::atomic<bool>& stop_requested,
                            const UpdateCoordinator& coordinator, const UpdatePipeContext& context,
                            const UpdatePipeSettings& settings);

// One connection on a served pipe; the error is the text to log. A caller
// the pipe's access list admits (local_pipe/pipe_access.h) is then proven
// to be the client, whose id the updater is given; one the list refuses,
// or whose process is not the client, is closed unread and unanswered.
Result<void> serve_update_pipe_client(platform::PipeServer& server,
                                      const UpdateCoordinator& coordinator,
                                      const UpdatePipeContext& context,
                                      std::chrono::milliseconds watchdog);

// The request text, at most 8192 bytes of UTF-8.
Result<std::string> read_update_pipe_request(platform::PipeConnection& pipe);
// The reply is written as the service's pipe writes its own.
inline constexpr auto& write_update_pipe_reply = local_pipe::write_pipe_reply;

// Every problem of the request becomes a reply; the only failure is a
// poisoned lock.
Result<UpdateIpcResponse> handle_update_request(const UpdateCoordinator& coordinator,
                                                std::string_view text, std::uint32_t client_pid,
                                                const UpdatePipeContext& context);

// Whether a request id is 1 to 128 bytes of [0-9A-Za-z._-].
bool valid_update_request_id(std::string_view id);

}  // namespace tessaryn::update
