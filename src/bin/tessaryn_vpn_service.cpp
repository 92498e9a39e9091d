// tessaryn-vpn-service: console modes, or the service under the service
// manager (--windows-service).

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

#include "admission/package_identity.h"
#include "platform/known_folders.h"
#include "platform/process_inspector.h"
#include "platform/service_control.h"
#include "service/program_entry.h"
#include "service/replies.h"
#include "service/runtime_services.h"
#include "service/service_host.h"
#include "service/service_log.h"
#include "service/service_parts.h"

namespace {

using namespace tessaryn;
using namespace tessaryn::service;

// The update runtime is not part of this build yet: the update pipe is not
// served, and the host's wake-ups of it have nothing to wake.
class UpdateRuntimeNotBuilt final : public UpdateRuntime {
 public:
  void create_coordinator(std::string_view) override {}
  void run_update_pipe_server(const std::atomic<bool>&) override {}
  void cancel_update() override {}
  void send_local_update_probe(std::string_view) override {}
  void release_coordinator() override {}
};

// The service under the service manager: only this mode builds the service
// control, the process inspector and the service parts.
Result<void> run_service() {
  auto address = platform::pipe_address(kServicePipeName);
  if (!address) return fail("failed to start Windows Service dispatcher: " + address.error());
  auto control = platform::make_notify_service_control();
  auto inspector = platform::make_process_inspector();
  ServiceLog log = [](std::string_view line) { append_service_log(line); };
  ProductServiceParts parts(log, std::make_unique<TrustedRendererStartup>());
  ServiceHostSettings settings;
  settings.ipc_pipe = *address;
  ServiceHost host(*control, parts, std::make_shared<UpdateRuntimeNotBuilt>(), *inspector, log,
                   settings);
  return host.run_service_dispatcher();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // A relative machine root fails here too; the service's own start reports it.
  (void)platform::export_program_data_variable();
  std::vector<std::string_view> arguments(argv, argv + argc);

  ProgramModes modes{
      [] { return build_ipc_status_response("local-status", {}); },
      [] { return build_ipc_version_response("local-version", kServiceVersion); },
      [] { return admission::read_package_identity(); },
      run_service,
  };
  return service_program_main(arguments, modes, std::cout, std::cerr);
}
