#pragma once

// Running the stand-ins of Windows tools that live in the mapped System32
// (icacls.exe and friends). They act with the service's rights, so a tool is
// only started when nobody but the service account or root could have placed
// or changed it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace tessaryn::platform {

// Windows sets no limit on a tool run; one that never ends would hang the
// service's main thread, so a run is bounded and the tool killed after this.
inline constexpr std::chrono::milliseconds kSystemToolTimeout = std::chrono::seconds(60);
// How long a killed tool may take to end before it is left to the background reaper.
inline constexpr std::chrono::milliseconds kSystemToolKillWait = std::chrono::seconds(5);

// The tool must lie inside the mapped System32, and the tool and every folder
// from it up to System32 (inclusive) must be no link, owned by the service
// account or root, and not writable by others (the "other" class, a group
// other than root's, or an ACL entry).
Result<void> check_system_tool_trust(const std::filesystem::path& tool);

// The same rule for a program the service starts with its rights (the engines):
// the program and every folder from it up to `top` (inclusive) when `top`
// holds it; otherwise the program, its folder, and every folder above up to
// the file system root, where a folder others write to passes only when it is
// sticky.
Result<void> check_program_trust(const std::filesystem::path& program,
                                 const std::optional<std::filesystem::path>& top);

// How a tool runs. The service's form: its streams on the null device (its
// output is not read) and the bound above. The updater's form: the updater's
// own streams and no bound, since an installation takes minutes and the
// updater has nothing else to do meanwhile.
struct SystemToolRun {
  // Set in the tool's environment on top of ours (replacing a variable of
  // the same name).
  std::vector<std::pair<std::string, std::string>> environment{};
  bool inherit_streams = false;
  std::optional<std::chrono::milliseconds> timeout = kSystemToolTimeout;
  // A tool that cannot be examined or started: "failed to start <tool>: "
  // and the system's text for the service's log, or the system's text alone,
  // as the updater prints it.
  bool system_text_only = false;
};

inline SystemToolRun updater_tool_run() {
  return {.inherit_streams = true, .timeout = {}, .system_text_only = true};
}

// Checks the tool, starts it with each argument quoted into one Windows
// command line (which the tool's start splits again) and standard input
// inherited, and waits for it to end. Answers its exit code; a tool that
// cannot be checked or started, is killed by a signal or outlives the
// timeout is an error.
Result<int> run_system_tool(const std::filesystem::path& tool, std::span<const std::string> args,
                            const SystemToolRun& run = {});

// The same, answering the tool's exit code as it ended, a signal included
// (0x80000000 | N, see format_exit_status), for callers that report it.
Result<ExitCode> run_system_tool_to_end(const std::filesystem::path& tool,
                                        std::span<const std::string> args,
                                        const SystemToolRun& run = {});

// A run whose output the caller reads: standard input empty, both output
// streams captured (read concurrently, so neither can fill and stall the
// tool), the tool started in a job of its own. A run that outlives `timeout`
// or writes more than `output_limit` bytes to either stream is an error, and
// the job, with whatever the tool started, is killed.
struct CapturedToolRun {
  std::vector<std::pair<std::string, std::string>> environment{};
  std::chrono::milliseconds timeout = kSystemToolTimeout;
  std::size_t output_limit = 64 * 1024;
};

struct CapturedToolOutput {
  ExitCode exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

Result<CapturedToolOutput> run_system_tool_captured(const std::filesystem::path& tool,
                                                    std::span<const std::string> args,
                                                    const CapturedToolRun& run);

}  // namespace tessaryn::platform
