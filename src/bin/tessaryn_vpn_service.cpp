// tessaryn-vpn-service: console modes, or the service under the service
// manager (--windows-service).

#include <iostream>
#include <span>
#include <string_view>

#include "admission/package_identity.h"
#include "ipc/update_records.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/process_inspector.h"
#include "platform/service_control.h"
#include "service/program_entry.h"
#include "service/replies.h"
#include "service/runtime_services.h"
#include "service/service_host.h"
#include "service/service_log.h"
#include "service/service_parts.h"
#include "update/update_runtime.h"

namespace {

using namespace tessaryn;
using namespace tessaryn::service;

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
  auto update_pipe = platform::pipe_address(ipc::kUpdatePipeName);
  if (!update_pipe)
    return fail("failed to start Windows Service dispatcher: " + update_pipe.error());
  auto updates = update::make_service_update_runtime({.update_pipe = *update_pipe,
                                                      .ipc_pipe = *address,
                                                      .channel = update::built_in_release_channel(),
                                                      .log = log});
  ServiceHost host(*control, parts, std::move(updates), *inspector, log, settings);
  return host.run_service_dispatcher();
}

}  // namespace

int main(int argc, char** argv) {
  // The shared entry holds the stop signals first of all, before anything of
  // the service is built.
  const int code = run_service_program(argc, argv, [](std::span<const std::string_view> arguments) {
    // A relative machine root fails here too; the service's own start reports it.
    (void)platform::export_program_data_variable();
    ProgramModes modes{
        [] { return build_ipc_status_response("local-status", {}); },
        [] { return build_ipc_version_response("local-version", kServiceVersion); },
        [] { return admission::read_package_identity(); },
        run_service,
    };
    return service_program_main(arguments, modes, std::cout, std::cerr);
  });
  // Update check and updater-wait threads are never joined and may still be
  // at work: the process ends here without running a static destructor under
  // them.
  std::cout.flush();
  std::cerr.flush();
  platform::exit_process_now(code);
}
