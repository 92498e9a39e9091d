#pragma once

// The update runtime as the service host drives it: one coordinator per
// service run, the update-pipe thread's body, the cancellation at stop, and
// the end of the pipe thread's waits that lets it see the stop flag.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "local_pipe/pipe_client.h"
#include "platform/named_pipe.h"
#include "update/coordinator.h"
#include "update/update_check.h"

namespace tessaryn::update {

class UpdateRuntime {
 public:
  virtual ~UpdateRuntime() = default;
  virtual void create_coordinator(std::string_view product_version) = 0;
  // Body of the update-pipe thread: serves until it finds the flag set.
  virtual void run_update_pipe_server(const std::atomic<bool>& stop_requested) = 0;
  virtual void cancel_update() = 0;
  // Ends the update-pipe thread's waits for a client, for good, so that it
  // sees the stop flag, which is set before. It does not block, and may come
  // at any time, even after release_coordinator: the service's control
  // handler calls it.
  virtual void end_update_pipe_waits() = 0;
  virtual void release_coordinator() = 0;
};

struct ServiceUpdateSettings {
  platform::PipeAddress update_pipe;
  // The service's own IPC v3 pipe, asked whether the VPN is idle before an
  // installation.
  platform::PipeAddress ipc_pipe;
  local_pipe::PipeTimings timings{};
  std::chrono::milliseconds failed_turn_pause{100};
  ReleaseChannel channel;
  std::function<void(std::string_view)> log;
};

// The service's update runtime on the machine's update pipe.
std::shared_ptr<UpdateRuntime> make_service_update_runtime(ServiceUpdateSettings settings);

}  // namespace tessaryn::update
