#include "runtime/engine_runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tessaryn::runtime {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& error) {
  return platform::OsError{error.value()}.text();
}

std::uint64_t nanoseconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

Result<void> write_configuration(const fs::path& path, std::string_view configuration) {
  platform::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail("engine run config write failed");
  if (!platform::write_all(file.get(), std::as_bytes(std::span(configuration))))
    return fail("engine run config write failed");
  return {};
}

// The number of a run folder name after its prefix: decimal, an optional
// leading "+", unsigned 32 bits, and a "-" after it.
std::optional<std::uint32_t> run_folder_pid(std::string_view rest) {
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(0, dash);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_stale_run_name(std::string_view name, pid_t own_pid) {
  for (std::string_view prefix : {kSingBoxRunPrefix, kTrustTunnelRunPrefix, kCasklineRunPrefix}) {
    if (name.size() <= prefix.size() || !name.starts_with(prefix) || name[prefix.size()] != '-')
      continue;
    auto pid = run_folder_pid(name.substr(prefix.size() + 1));
    return pid && *pid != static_cast<std::uint32_t>(own_pid);
  }
  return false;
}

// One code point of well-formed UTF-8 at the front of `bytes`: its length, or
// the length of the maximal invalid subpart (at least 1) as a negative number.
int utf8_sequence(std::string_view bytes, char32_t* code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  int length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    const unsigned char next = byte(static_cast<std::size_t>(i));
    if (next < low || next > high) return -i;
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (next & 0x3F);
  }
  *code_point = value;
  return length;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t code_point;
    const int length = utf8_sequence(bytes, &code_point);
    if (length > 0) {
      text.append(bytes.substr(0, static_cast<std::size_t>(length)));
      bytes.remove_prefix(static_cast<std::size_t>(length));
    } else {
      text.append("\xEF\xBF\xBD");
      bytes.remove_prefix(static_cast<std::size_t>(-length));
    }
  }
  return text;
}

bool is_blank_text(std::string_view utf8) {
  while (!utf8.empty()) {
    char32_t code_point;
    const int length = utf8_sequence(utf8, &code_point);
    if (length < 0 || !is_white_space(code_point)) return false;
    utf8.remove_prefix(static_cast<std::size_t>(length));
  }
  return true;
}

std::string engine_run_folder_name(std::string_view prefix, pid_t pid) {
  return fmt::format("{}-{}-{}", prefix, pid, nanoseconds_since_epoch());
}

Result<EngineRun> prepare_engine_run(ProtectedFiles& files, std::string_view prefix,
                                     std::string_view config_file_name,
                                     std::string_view configuration) {
  const std::string name = engine_run_folder_name(prefix, ::getpid());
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
  if (::unlink(config.c_str()) < 0)
    return fail(fmt::format("failed to remove engine temp config {} after startup: {}",
                            config.string(), platform::OsError::last().text()));
  return {};
}

Result<std::string, platform::OsError> read_engine_log_tail(const fs::path& log) {
  return utf8_lossy(TRY(platform::read_file_tail(log, kEngineLogTailBytes)));
}

Result<platform::Job> create_engine_job(bool limited) {
  platform::JobLimits limits;
  if (limited) {
    limits.cpu_time = std::chrono::seconds{20};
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

Result<std::size_t> sweep_stale_engine_runs(ProtectedFiles& files, pid_t own_pid) {
  const fs::path root = TRY(files.prepare_run_directory());
  platform::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT) return 0;
    return fail("engine runtime inventory failed");
  }

  // Read the whole listing first: removing entries while reading it could
  // make the listing skip or repeat names.
  std::vector<std::string> stale;
  {
    platform::UniqueFd copy(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    DIR* listing = copy ? ::fdopendir(copy.get()) : nullptr;
    if (listing == nullptr) return fail("engine runtime inventory failed");
    copy.release();  // the listing owns it now
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        const int error = errno;
        ::closedir(listing);
        if (error != 0) return fail("engine runtime inventory failed");
        break;
      }
      const std::string_view name = entry->d_name;
      if (utf8_lossy(name) != name) continue;  // not valid UTF-8
      if (is_stale_run_name(name, own_pid)) stale.emplace_back(name);
    }
  }

  std::size_t removed = 0;
  for (const std::string& name : stale) {
    struct statx status {};
    if (::statx(folder.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) < 0)
      return fail("engine runtime metadata failed");
    // A link, or a folder that is a mount point, stands for a Windows
    // reparse point: never followed, never removed.
    const bool mount_root = (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                            (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    if (!S_ISDIR(status.stx_mode) || mount_root) return fail("engine runtime entry type rejected");
    std::error_code error;
    fs::remove_all(root / name, error);
    if (error) return fail("stale engine runtime cleanup failed");
    ++removed;
  }
  return removed;
}

}  // namespace tessaryn::runtime
