#pragma once

// The program entry of tessaryn-vpn-service: the first argument picks one
// console action or hands the process to the service host.

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/envelope.h"
#include "json/value.h"

namespace tessaryn::service {

inline constexpr std::string_view kUsageLine =
    "tessaryn-vpn-service: use --version-json, --status-json, --pipe-name, or --windows-service";

// What each mode does, supplied by the program. Every mode is part of the
// build except the package identity, which comes with rollout admission:
// without its function that mode says so on standard error and fails.
struct ProgramModes {
  // The locally built idle status reply ("local-status") and version reply
  // ("local-version").
  std::function<ipc::IpcResponse()> status_reply;
  std::function<ipc::IpcResponse()> version_reply;
  // The package identity, or its failure code text; may be empty.
  std::function<Result<json::JsonValue>()> package_identity;
  // Returns once the service has stopped; the error is the whole line.
  std::function<Result<void>()> run_service_dispatcher;
};

// arguments[0] is the program name. Returns the process exit code.
int service_program_main(std::span<const std::string_view> arguments, const ProgramModes& modes,
                         std::ostream& out, std::ostream& err);

// The service program's main(), shared by the product and the programs that
// test its host, so that their tests hold the product's own start. Its
// first statement holds the signals the dispatcher takes: a stop sent while
// the process still builds its objects waits for the dispatcher instead of
// ending the process. SIGPIPE is ignored. Then `body` builds the program's
// objects and modes and runs them on the arguments (the program name
// first); its result is the exit code.
int run_service_program(int argc, char** argv,
                        const std::function<int(std::span<const std::string_view>)>& body);

}  // namespace tessaryn::service
