/*
 * Ties the update pipe's loop to one object the service host can drive. The constructor prepares
 * settings and context once, while the coordinator is created and released separately, so it must
 * exist before the loop or a cancel runs and stay until both have returned.
 */
#include "update/update_runtime.h"

#include "platform/process_inspector.h"
#include "update/update_pipe.h"

namespace tessaryn::update {

namespace {

class ServiceUpdateRuntime final : public UpdateRuntime {
 public:
  explicit ServiceUpdateRuntime(ServiceUpdateSettings settings)
      : pipe_settings_{settings.update_pipe, settings.timings.watchdog, settings.failed_turn_pause,
                       std::move(settings.log), &pipe_stop_} {
    context_.channel = std::make_shared<const ReleaseChannel>(std::move(settings.channel));
    context_.inspector = platform::make_process_inspector();
    // Captures copies, because settings ends with the constructor while the probe is called later.
    context_.probe_vpn_state = [ipc_pipe = settings.ipc_pipe,
                                timings = settings.timings](std::string_view request_id) {
      return local_pipe::probe_local_ipc_status(ipc_pipe, request_id, timings);
    };
  }

  void create_coordinator(std::string_view product_version) override {
    coordinator_.emplace(new_update_coordinator(std::string(product_version)));
  }

  void run_update_pipe_server(const std::atomic<bool>& stop_requested) override {
    // The qualifier is needed: the bare name would find this member function instead.
    update::run_update_pipe_server(stop_requested, *coordinator_, context_, pipe_settings_);
  }

  void cancel_update() override {
    if (auto cancelled = update::cancel_update(*coordinator_); !cancelled)
      pipe_settings_.log(cancelled.error());
  }

  // Through the pipe's listening socket rather than a request to its name:
  // whoever removes the socket file cannot keep the stop from the thread.
  void end_update_pipe_waits() override { pipe_stop_.stop(); }

  // Leaves pipe_stop_ alone, so the waits can still be ended afterwards.
  void release_coordinator() override { coordinator_.reset(); }

 private:
  // Declared before pipe_settings_, which holds its address, and so destroyed after it.
  platform::PipeServerStop pipe_stop_;
  UpdatePipeSettings pipe_settings_;
  UpdatePipeContext context_;
  std::optional<UpdateCoordinator> coordinator_;
};

}  // namespace

std::shared_ptr<UpdateRuntime> make_service_update_runtime(ServiceUpdateSettings settings) {
  return std::make_shared<ServiceUpdateRuntime>(std::move(settings));
}

}  // namespace tessaryn::update
