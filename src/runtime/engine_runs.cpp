/*
 * Makes, lists and deletes the run folders of the engines and creates the jobs they run in. The
 * folder name ties a run to its service process: the pid is written into it when the run is
 * prepared and read back when folders are listed, and the sweep deletes those that carry another
 * pid. Preparing and sweeping get the run root from ProtectedFiles, while the removal functions
 * work on the path they are given. No state is kept between calls, so the names on disk are the
 * only record.
 */
#include "runtime/engine_runs.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "platform/file_io.h"
#include "platform/process.h"

namespace tessaryn::runtime {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& error) {
  return platform::OsError{error.value()}.text();
}

std::uint64_t nanoseconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

Result<void> write_configuration(const fs::path& path, std::string_view configuration) {
  if (!platform::write_new_private_file(path, std::as_bytes(std::span(configuration))))
    return fail("engine run config write failed");
  return {};
}

// The sweep looks for these prefixes only, so a new kind of run folder has to be added here to be
// swept.
constexpr std::string_view kRunPrefixes[] = {kSingBoxRunPrefix, kTrustTunnelRunPrefix,
                                             kCasklineRunPrefix};

}  // namespace

std::string engine_run_folder_name(std::string_view prefix, pid_t pid) {
  return fmt::format("{}-{}-{}", prefix, pid, nanoseconds_since_epoch());
}

Result<EngineRun> prepare_engine_run(ProtectedFiles& files, std::string_view prefix,
                                     std::string_view config_file_name,
                                     std::string_view configuration) {
  const std::string name = engine_run_folder_name(prefix, platform::current_process_id());
  const fs::path root = TRY(files.prepare_run_directory());
  EngineRun run;
  run.directory = root / name;
  run.config_path = run.directory / config_file_name;
  run.stdout_log_path = run.directory / "stdout.log";
  run.stderr_log_path = run.directory / "stderr.log";
  TRY(files.ensure_protected_directory_acl(run.directory));
  // From here on the folder may hold credentials: a failure takes it away.
  auto written = write_configuration(run.config_path, configuration);
  if (written) written = files.protect_file_acl(run.config_path);
  if (!written) {
    (void)remove_engine_run_directory(run.directory);
    return fail(std::move(written).error());
  }
  return run;
}

Result<void> remove_engine_run_directory(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  if (error && error != std::errc::no_such_file_or_directory)
    return fail(fmt::format("failed to remove engine temp directory {}: {}", folder.string(),
                            os_text(error)));
  return {};
}

Result<void> remove_engine_run_config(const fs::path& config) {
  if (auto removed = platform::remove_file(config); !removed)
    return fail(fmt::format("failed to remove engine temp config {} after startup: {}",
                            config.string(), removed.error().text()));
  return {};
}

Result<std::string, platform::OsError> read_engine_log_tail(const fs::path& log) {
  return text::decode_utf8_lossy(TRY(platform::read_file_tail(log, kEngineLogTailBytes)));
}

Result<platform::Job> create_engine_job(bool limited) {
  platform::JobLimits limits;
  if (limited) {
    limits.cpu_time = std::chrono::seconds{20};
    // 512 * 1024 * 1024 bytes.
    limits.data_bytes = 536870912;
    limits.no_new_processes = true;
    limits.no_capabilities = true;
  }
  auto job = platform::Job::create(limits);
  if (!job)
    return fail(
        fmt::format("SetInformationJobObject(KILL_ON_JOB_CLOSE) failed: {}", job.error().code));
  return std::move(*job);
}

// With the prefix "sing-box-run", the name "sing-box-run-412-1700" leaves "412-1700" and gives
// 412. "sing-box-run-412" lacks the second dash and "sing-box-runner-4-1" has no dash right after
// the prefix, so both give nothing. What follows the second dash is not looked at.
std::optional<std::uint32_t> run_folder_pid(std::string_view name, std::string_view prefix) {
  // The length is tested first, which keeps the index of the last test within the name.
  if (name.size() <= prefix.size() || !name.starts_with(prefix) || name[prefix.size()] != '-')
    return std::nullopt;
  const std::string_view rest = name.substr(prefix.size() + 1);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(0, dash);
  // from_chars does not accept a plus sign, so one is taken off here; "++4" is still refused
  // because the second stays.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // from_chars stops at the first character that is not a digit and reports no error, so without
  // the test of end "41x" would pass as 41. A number above 4294967295 comes back as an error.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

Result<std::vector<RunFolderName>, platform::OsError> list_run_folders(
    const fs::path& run_root, std::span<const std::string_view> prefixes) {
  auto names = platform::list_folder(run_root);
  if (!names) {
    if (names.error().code == ENOENT) return std::vector<RunFolderName>{};
    return fail(names.error());
  }
  std::vector<RunFolderName> folders;
  for (std::string& name : *names) {
    if (!text::is_valid_utf8(name)) continue;
    for (const std::string_view prefix : prefixes) {
      if (auto pid = run_folder_pid(name, prefix)) {
        // The name is moved out here, so the loop over the prefixes must end at once; another
        // round would test a moved-from string.
        folders.push_back({std::move(name), *pid});
        break;
      }
    }
  }
  return folders;
}

bool is_plain_folder(const platform::PathMetadata& metadata) {
  return metadata.kind == platform::PathKind::kFolder && !metadata.name_surrogate &&
         !metadata.plain_reparse_point;
}

Result<std::size_t> sweep_stale_engine_runs(ProtectedFiles& files, pid_t own_pid,
                                            const platform::PathMetadataReader& metadata) {
  const fs::path root = TRY(files.prepare_run_directory());
  auto folders = list_run_folders(root, kRunPrefixes);
  // The failure texts from here on are fixed and leave out the path and the system's error.
  if (!folders) return fail("engine runtime inventory failed");
  std::size_t removed = 0;
  for (const RunFolderName& folder : *folders) {
    // Folders with the service's own pid are kept, as an engine may be running in one. Only the
    // pid is compared, not the time.
    if (folder.pid == static_cast<std::uint32_t>(own_pid)) continue;
    auto status = metadata.read(root / folder.name);
    // The sweep ends at the first entry it cannot handle. Folders deleted before that stay
    // deleted, and their count is not returned.
    if (!status) return fail("engine runtime metadata failed");
    // A link or a mount point stands for a Windows reparse point: never
    // followed, never removed.
    if (!is_plain_folder(*status)) return fail("engine runtime entry type rejected");
    std::error_code error;
    fs::remove_all(root / folder.name, error);
    if (error) return fail("stale engine runtime cleanup failed");
    ++removed;
  }
  return removed;
}

}  // namespace tessaryn::runtime
