#pragma once

// The launcher's command line and modes: the desktop start with one of four
// main classes, the guarded test-stand start, and the relaunch after an
// update. Every failure ends in the error box and exit code 1.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tessaryn::launcher {

struct DesktopApp {
  std::string main_class;
  std::vector<std::string> extra_arguments;
  bool operator==(const DesktopApp&) const = default;
};
struct StandRelay {
  std::string command;
  std::string first_argument;
  std::string second_argument;
  bool operator==(const StandRelay&) const = default;
};
struct RelaunchAfterUpdate {
  std::string target_version;
  bool operator==(const RelaunchAfterUpdate&) const = default;
};
using LauncherCommand = std::variant<DesktopApp, StandRelay, RelaunchAfterUpdate>;

Result<LauncherCommand> parse_launcher_command(std::span<const std::string> arguments);

// The test stand's guard, from the launcher's own path (as the path below the
// platform root), the marker file of its product folder and the command.
Result<void> check_stand_relay_guard(std::string_view command);
// The same checks on given values: the launcher's Windows path text, the
// marker file and the access text the build carries.
Result<void> check_stand_relay_guard(std::string_view windows_path,
                                     const std::filesystem::path& marker_file,
                                     std::string_view access_text, std::string_view command);

// A path's Windows text: "C:" and the path below the platform root with
// backslashes; none for a path outside the root.
Result<std::string> windows_path_text(const std::filesystem::path& path);

Result<void> run_launcher_command(std::span<const std::string> arguments);
void show_launcher_error(std::string_view error);

// The process entry: 0 on success, else the error box and 1.
int launcher_main(int argc, char** argv);

}  // namespace tessaryn::launcher
