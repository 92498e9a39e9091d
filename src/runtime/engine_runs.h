#pragma once

// Engine run folders and jobs. Every engine start gets a protected folder of
// its own under the run root, named "<prefix>-<service pid>-<unix time in ns>",
// holding the configuration only until the engine has read it and the
// engine's two logs while it runs. Folders that outlive a service process are
// swept at the next start.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file_security.h"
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

// The run folders of one run root, as both sweeps see them: a name of one
// of `prefixes`, "-", the service pid (decimal, an optional "+", 32 bits) and
// "-". Names that are not UTF-8 or do not parse are left out; a root that
// does not exist holds none.
struct RunFolderName {
  std::string name;
  std::uint32_t pid = 0;
};
std::optional<std::uint32_t> run_folder_pid(std::string_view name, std::string_view prefix);
Result<std::vector<RunFolderName>, platform::OsError> list_run_folders(
    const std::filesystem::path& run_root, std::span<const std::string_view> prefixes);

// A folder of its own: not a link or a mount point (what stands for a
// Windows reparse point), nor another reparse point.
bool is_plain_folder(const platform::PathMetadata& metadata);

// Removes the run folders of earlier service processes; returns how many.
// Anything of theirs that is not a plain folder fails the sweep.
Result<std::size_t> sweep_stale_engine_runs(
    ProtectedFiles& files, pid_t own_pid,
    const platform::PathMetadataReader& metadata = platform::system_path_metadata());

}  // namespace tessaryn::runtime
