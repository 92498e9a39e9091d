/*
 * Starts a program for a root process and turns the outcome into one of three numbers. A caller
 * that isn't root is answered before any command line is built or process spawned.
 */
#include "platform/shell_elevation.h"

#include <unistd.h>

#include <string>

#include "platform/process.h"
#include "platform/windows_command_line.h"

namespace tessaryn::platform {

namespace {
constexpr int kShellStarted = 42;
constexpr int kShellFileNotFound = 2;
}  // namespace

int shell_execute_runas(const std::filesystem::path& file, std::string_view parameters) {
  if (::geteuid() != 0) return kShellAccessDenied;
  std::string line;
  append_windows_argument(line, file.string());
  // Appended as it stands, since it is already a command line; only the file name goes through
  // argument quoting.
  line.append(" ").append(parameters);
  auto started = spawn({.program = file,
                        .command_line = std::move(line),
                        .std_in = Stdio::inherit(),
                        .std_out = Stdio::inherit(),
                        .std_err = Stdio::inherit(),
                        .detached = true});
  // Just EACCES maps to 5; every other spawn error becomes 2.
  if (!started) return started.error().code == EACCES ? kShellAccessDenied : kShellFileNotFound;
  return kShellStarted;
}

}  // namespace tessaryn::platform
