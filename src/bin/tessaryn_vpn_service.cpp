// tessaryn-vpn-service: console modes, or the service under the service
// manager (--windows-service).

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/process_inspector.h"
#include "platform/service_control.h"
#include "service/program_entry.h"
#include "service/replies.h"
#include "service/service_host.h"
#include "service/service_log.h"

namespace {

using namespace tessaryn;
using namespace tessaryn::service;

// The protected state, the connection runtime, the request dispatcher and the
// update runtime are not part of this build yet: the service reports its
// protected state unavailable at start-up and ends, as it would without one.
class ServicePartsNotBuilt final : public ServiceParts {
 public:
  Result<void> open_protected_state() override { return fail("PROTECTED_STATE_UNAVAILABLE"); }
  Result<void> prepare_runtime() override { return fail("runtime is not built"); }
  void release_startup() override {}
  void build_service_context() override {}
  RequestHandler& requests() override { return handler_; }
  Result<void> check_caller_executable(std::string_view) override {
    return fail("named-pipe caller executable path rejected");
  }
  void stop_engine_for_shutdown() override {}
  void release_service() override {}

 private:
  class NoHandler final : public RequestHandler {
   public:
    Result<std::string> handle(std::string_view, CallerVerdict) override {
      return fail("request handling is not built");
    }
    Result<std::string> reject(std::string_view, std::string_view) override {
      return fail("request handling is not built");
    }
  } handler_;
};

class UpdateRuntimeNotBuilt final : public UpdateRuntime {
 public:
  void create_coordinator(std::string_view) override {}
  void run_update_pipe_server(const std::atomic<bool>&) override {}
  void cancel_update() override {}
  void send_local_update_probe(std::string_view) override {}
  void release_coordinator() override {}
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> arguments(argv, argv + argc);

  auto control = platform::make_notify_service_control();
  auto inspector = platform::make_process_inspector();
  ServicePartsNotBuilt parts;
  ServiceHostSettings settings;
  auto address = platform::pipe_address(kServicePipeName);
  if (address) settings.ipc_pipe = *address;
  ServiceHost host(
      *control, parts, std::make_shared<UpdateRuntimeNotBuilt>(), *inspector,
      [](std::string_view line) { append_service_log(line); }, settings);

  // The package identity comes with rollout admission, which this build does
  // not have yet.
  ProgramModes modes{
      [] { return build_ipc_status_response("local-status", {}); },
      [] { return build_ipc_version_response("local-version", kServiceVersion); },
      {},
      [&]() -> Result<void> {
        if (!address) {
          return fail("failed to start Windows Service dispatcher: " + address.error());
        }
        return host.run_service_dispatcher();
      },
  };
  return service_program_main(arguments, modes, std::cout, std::cerr);
}
