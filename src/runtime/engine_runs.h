#pragma once

// Engine run folders and jobs. Every engine start gets a protected folder of
// its own under the run root, named "<prefix>-<service pid>-<unix time in ns>",
// holding the configuration only until the engine has read it and the
// engine's two logs while it runs. Folders that outlive a service process are
// swept at the next start.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/job.h"
#include "platform/os_error.h"
#include "runtime/engine_services.h"

namespace tessaryn::runtime {

struct EngineRun {
  std::filesystem::path directory;
  std::filesystem::path config_path;
  std::filesystem::path stdout_log_path;
  std::filesystem::path stderr_log_path;
};

inline constexpr std::string_view kSingBoxRunPrefix = "sing-box-run";
inline constexpr std::string_view kTrustTunnelRunPrefix = "trust-tunnel-run";
inline constexpr std::string_view kCasklineRunPrefix = "caskline-run";

// The last bytes of a log that a failure text carries.
inline constexpr std::size_t kEngineLogTailBytes = 4096;

// "<prefix>-<pid>-<nanoseconds since the Unix epoch, 0 before it>".
std::string engine_run_folder_name(std::string_view prefix, pid_t pid);

// Makes the run folder and writes the configuration into it, protected. A
// configuration that could not be written whole or protected is not left
// behind: it holds credentials.
Result<EngineRun> prepare_engine_run(ProtectedFiles& files, std::string_view prefix,
                                     std::string_view config_file_name,
                                     std::string_view configuration);

// Removes the folder and all it holds; a folder already gone is success.
Result<void> remove_engine_run_directory(const std::filesystem::path& folder);

// Removes the configuration once the engine has read it; a missing file is a
// failure (someone else removed it).
Result<void> remove_engine_run_config(const std::filesystem::path& config);

// The last 4096 bytes of a log as text, every invalid UTF-8 sequence (also
// one cut at the start) replaced by U+FFFD.
Result<std::string, platform::OsError> read_engine_log_tail(const std::filesystem::path& log);

// A job for an engine (kill on close) or, limited, for the renderer: 20 s of
// CPU, 512 MiB of data, no further processes.
Result<platform::Job> create_engine_job(bool limited);

// Removes the run folders of earlier service processes; returns how many.
Result<std::size_t> sweep_stale_engine_runs(ProtectedFiles& files, pid_t own_pid);

// The Unicode white-space test that decides whether a tail is blank.
bool is_blank_text(std::string_view utf8);

// Decodes UTF-8, replacing each maximal invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tessaryn::runtime
