#include "service/program_entry.h"

#include <signal.h>

#include <vector>

#include "json/writer.h"
#include "platform/service_control.h"
#include "service/console_writer.h"
#include "service/named_pipe.h"

namespace tessaryn::service {
namespace {

// The console writer cannot fail, so a reply is always printed as built.
int print_ipc_response(const ipc::IpcResponse& response, std::ostream& out) {
  out << write_ipc_response_json(response) << '\n';
  return 0;
}

int not_built(std::string_view mode, std::ostream& err) {
  err << mode << " is not available in this build\n";
  return 1;
}

}  // namespace

int service_program_main(std::span<const std::string_view> arguments, const ProgramModes& modes,
                         std::ostream& out, std::ostream& err) {
  std::string_view mode = arguments.size() >= 2 ? arguments[1] : std::string_view();
  // The program holds the stop signals from its first statement on, for the
  // dispatcher; a console mode has none and takes them as any program does.
  if (mode != "--windows-service") platform::release_service_signals();
  int code = 2;
  if (mode == "--pipe-name") {
    out << kServicePipeName << '\n';
    code = 0;
  } else if (mode == "--status-json") {
    code = print_ipc_response(modes.status_reply(), out);
  } else if (mode == "--version-json") {
    code = print_ipc_response(modes.version_reply(), out);
  } else if (mode == "--windows-service") {
    auto ran = modes.run_service_dispatcher();
    if (!ran) err << ran.error() << '\n';
    code = ran ? 0 : 1;
  } else if (mode == "--phase9-package-identity-json") {
    if (!modes.package_identity) {
      code = not_built(mode, err);
    } else if (auto identity = modes.package_identity(); identity) {
      out << json::to_compact_json(*identity) << '\n';
      code = 0;
    } else {
      err << identity.error() << '\n';
      code = 1;
    }
  } else {
    err << kUsageLine << '\n';
  }
  out.flush();
  err.flush();
  return code;
}

int run_service_program(int argc, char** argv,
                        const std::function<int(std::span<const std::string_view>)>& body) {
  platform::hold_service_signals();
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> arguments(argv, argv + argc);
  return body(arguments);
}

}  // namespace tessaryn::service
