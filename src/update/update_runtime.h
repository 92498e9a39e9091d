#pragma once

// The update runtime as the service host drives it: one coordinator per
// service run, the update-pipe thread's body, the cancellation at stop, and
// the wake-up requests that let the pipe thread see the stop flag.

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
  // The stop's wake-up of the update-pipe thread (`request_id` names which
  // one): ends its wait for a client so that it sees the stop flag, which
  // is set before. Called by the stop wake-up thread too, which nobody waits
  // for: it may come at any time, even after release_coordinator.
  virtual void send_local_update_probe(std::string_view request_id) = 0;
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
