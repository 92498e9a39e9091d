#pragma once

// The program entry of tessaryn-vpn-service: the first argument picks one
// console action or hands the process to the service host.

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaryn::service {

inline constexpr std::string_view kUsageLine =
    "tessaryn-vpn-service: use --version-json, --status-json, --pipe-name, or --windows-service";

// What each mode does, supplied by the program.
struct ProgramModes {
  // The locally built replies, encoded compactly; an error means the reply
  // could not be encoded.
  std::function<Result<std::string>()> status_reply;
  std::function<Result<std::string>()> version_reply;
  // The "local-error" reply that replaces a reply that cannot be encoded.
  std::function<Result<std::string>()> encoding_error_reply;
  // The package identity as compact JSON, or its failure code text.
  std::function<Result<std::string>()> package_identity;
  // Returns once the service has stopped; the error is the whole line.
  std::function<Result<void>()> run_service_dispatcher;
};

// arguments[0] is the program name. Returns the process exit code.
int service_program_main(std::span<const std::string_view> arguments, const ProgramModes& modes,
                         std::ostream& out, std::ostream& err);

}  // namespace tessaryn::service
