#include "service/program_entry.h"

#include "service/named_pipe.h"

namespace tessaryn::service {
namespace {

// A reply that cannot be encoded is replaced by the encoding error reply, and
// the mode then fails.
int print_ipc_response(const Result<std::string>& reply, const ProgramModes& modes,
                       std::ostream& out) {
  if (reply) {
    out << *reply << '\n';
    return 0;
  }
  if (auto error_reply = modes.encoding_error_reply(); error_reply) out << *error_reply << '\n';
  return 1;
}

}  // namespace

int service_program_main(std::span<const std::string_view> arguments, const ProgramModes& modes,
                         std::ostream& out, std::ostream& err) {
  std::string_view mode = arguments.size() >= 2 ? arguments[1] : std::string_view();
  int code = 2;
  if (mode == "--pipe-name") {
    out << kServicePipeName << '\n';
    code = 0;
  } else if (mode == "--status-json") {
    code = print_ipc_response(modes.status_reply(), modes, out);
  } else if (mode == "--version-json") {
    code = print_ipc_response(modes.version_reply(), modes, out);
  } else if (mode == "--windows-service") {
    auto ran = modes.run_service_dispatcher();
    if (!ran) err << ran.error() << '\n';
    code = ran ? 0 : 1;
  } else if (mode == "--phase9-package-identity-json") {
    auto identity = modes.package_identity();
    if (identity) {
      out << *identity << '\n';
    } else {
      err << identity.error() << '\n';
    }
    code = identity ? 0 : 1;
  } else {
    err << kUsageLine << '\n';
  }
  out.flush();
  err.flush();
  return code;
}

}  // namespace tessaryn::service
