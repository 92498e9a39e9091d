#pragma once

// Starting the desktop application: its Java runtime beside the launcher,
// the class path from the jars of the app folder, a fixed list of Java
// options, an environment without Java's own option variables, standard
// error to the launcher log, and a job that ends it and everything it
// started once the relay is over.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "launcher/windows_text.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace tessaryn::launcher {

inline constexpr std::string_view kMainClass = "app.tessaryn.desktop.MainKt";
inline constexpr std::string_view kHealthProbeMainClass =
    "app.tessaryn.desktop.H3RelayHealthProbeKt";
inline constexpr std::string_view kDiagnosticsMainClass =
    "app.tessaryn.desktop.Phase9TargetDiagnosticsKt";
inline constexpr std::string_view kStandProbeMainClass =
    "app.tessaryn.desktop.H3RelayStandProbeKt";

inline constexpr std::string_view kEnvironmentRemovals[] = {"CLASSPATH", "JAVA_TOOL_OPTIONS",
                                                            "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS"};

struct DesktopLaunchSpec {
  std::filesystem::path java_path;
  std::vector<std::string> java_arguments;
  std::vector<EnvironmentEntry> environment_overrides;
  std::filesystem::path working_folder;
};

// The jar paths of the folder, sorted by their bytes; the folder's read error
// when it cannot be listed. An entry that cannot be read is skipped.
Result<std::vector<std::filesystem::path>> collect_application_jars(
    const std::filesystem::path& app_folder);
// The same over the folder's listing.
std::vector<std::filesystem::path> select_application_jars(
    const std::filesystem::path& app_folder, std::span<const platform::FolderEntry> entries);
Result<std::string> join_classpath(std::span<const std::filesystem::path> jars);
bool is_diagnostics_main_class(std::string_view main_class);

// What start_desktop_process computes from the launcher folder and the class
// path before it creates anything.
DesktopLaunchSpec desktop_launch_spec(const std::filesystem::path& launcher_folder,
                                      std::string_view classpath, std::string_view main_class,
                                      std::span<const std::string> extra_arguments);

// %LOCALAPPDATA%\Tessaryn\launcher.log created or emptied; none when that
// cannot be done, which never fails the start.
std::optional<platform::UniqueFd> open_launcher_log();

// Starts the application and relays for it until it ends: success when it
// ended with exit code 0.
Result<void> start_desktop_process(std::string_view main_class,
                                   std::span<const std::string> extra_arguments);

}  // namespace tessaryn::launcher
