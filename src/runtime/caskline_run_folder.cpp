#include "runtime/caskline_run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_liveness.h"
#include "platform/unique_fd.h"
#include "runtime/engine_runs.h"

namespace tessaryn::runtime {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& error) {
  return platform::OsError{error.value()}.text();
}

Result<void, platform::OsError> write_file(const fs::path& path, std::string_view content) {
  platform::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail(platform::OsError::last());
  return platform::write_all(file.get(), std::as_bytes(std::span(content)));
}

// The pid of "caskline-run-<pid>-...": decimal, an optional "+", 32 bits,
// followed by a "-".
std::optional<std::uint32_t> run_folder_pid(std::string_view name) {
  constexpr std::string_view prefix = "caskline-run-";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(0, dash);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

// A folder of its own, not a link or a mount point (the reparse points that
// stand for other places).
bool is_plain_folder(int root, const char* name) {
  struct statx status {};
  if (::statx(root, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) < 0) return false;
  const bool mount_root = (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                          (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return S_ISDIR(status.stx_mode) && !mount_root;
}

}  // namespace

Result<CasklineRunFolder> create_caskline_run_folder(ProtectedFiles& files,
                                                     const PreparedCasklineEnvelope& prepared) {
  const std::string name = engine_run_folder_name(kCasklineRunPrefix, ::getpid());
  const fs::path root = TRY(files.prepare_run_directory());
  CasklineRunFolder folder;
  folder.directory = root / name;
  folder.helper_config_file = folder.directory / "helper.json";
  folder.sing_box_config_file = folder.directory / "sing-box.json";
  folder.helper_stdout_log = folder.directory / "helper-stdout.log";
  folder.helper_stderr_log = folder.directory / "helper-stderr.log";
  folder.sing_box_stdout_log = folder.directory / "sing-box-stdout.log";
  folder.sing_box_stderr_log = folder.directory / "sing-box-stderr.log";
  TRY(files.ensure_protected_directory_acl(folder.directory));

  auto written = write_file(folder.helper_config_file, prepared.helper_json.view());
  if (written) written = write_file(folder.sing_box_config_file, prepared.sing_box_json.view());
  if (!written) {
    (void)remove_caskline_run_folder(folder.directory);
    return fail(fmt::format("failed to write Caskline run configs: {}", written.error().text()));
  }
  // Both files already hold the credentials: a folder that cannot be
  // protected does not stay behind until some later sweep.
  auto protected_files = files.protect_file_acl(folder.helper_config_file);
  if (protected_files) protected_files = files.protect_file_acl(folder.sing_box_config_file);
  if (!protected_files) {
    (void)remove_caskline_run_folder(folder.directory);
    return fail(std::move(protected_files).error());
  }
  return folder;
}

Result<void> remove_caskline_run_folder(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  if (error && error != std::errc::no_such_file_or_directory)
    return fail(fmt::format("failed to remove Caskline run directory {}: {}", folder.string(),
                            os_text(error)));
  return {};
}

Result<std::size_t> sweep_stale_caskline_runs(const fs::path& run_root) {
  platform::UniqueFd root(::open(run_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    if (errno == ENOENT) return 0;
    return fail(fmt::format("failed to inspect Caskline runtime directory {}: {}",
                            run_root.string(), platform::OsError::last().text()));
  }

  // The whole listing first: removing entries while reading it could make
  // the listing skip or repeat names.
  std::vector<std::string> stale;
  {
    platform::UniqueFd copy(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    DIR* listing = copy ? ::fdopendir(copy.get()) : nullptr;
    if (listing == nullptr)
      return fail(fmt::format("failed to inspect Caskline runtime directory {}: {}",
                              run_root.string(), platform::OsError::last().text()));
    copy.release();
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        const int error = errno;
        ::closedir(listing);
        if (error != 0)
          return fail(fmt::format("failed to inspect a Caskline runtime entry in {}: {}",
                                  run_root.string(), platform::OsError{error}.text()));
        break;
      }
      const std::string_view name = entry->d_name;
      if (utf8_lossy(name) != name) continue;
      const auto pid = run_folder_pid(name);
      if (!pid || !is_plain_folder(root.get(), entry->d_name)) continue;
      if (platform::process_liveness(*pid) == platform::ProcessLiveness::ended)
        stale.emplace_back(name);
    }
  }

  std::size_t removed = 0;
  for (const std::string& name : stale) {
    const fs::path folder = run_root / name;
    std::error_code error;
    fs::remove_all(folder, error);
    if (error)
      return fail(fmt::format("failed to remove stale Caskline runtime directory {}: {}",
                              folder.string(), os_text(error)));
    ++removed;
  }
  return removed;
}

}  // namespace tessaryn::runtime
