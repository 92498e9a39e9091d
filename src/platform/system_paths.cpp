/*
 * Locates Windows system folders, replaces files durably and measures free disk space. A copy that
 * is to take over an existing name goes in two steps: copy_file_replacing writes it under another
 * name, then move_file_over flushes it, renames it and flushes the folders. The copy step alone
 * gives no promise about what survives a crash. replace_file_atomically runs the same move but
 * swaps the system's error for a fixed text. The functions share no state and report failures as
 * results.
 */
#include "platform/system_paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "platform/known_folders.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

// Windows paths of these folders end within 32768 UTF-16 units.
constexpr std::size_t kMaxSystemPath = 32767;

bool is_plain_name(std::string_view component) {
  // Refusing a leading dot also shuts out "." and "..", so a joined name cannot climb out of its
  // folder.
  if (component.empty() || component.front() == '.') return false;
  for (char c : component) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

Result<void, OsError> sync_path(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return fail(OsError::last());
  return {};
}

// A bare name such as "a.bin" has an empty parent, which open would reject, so the current folder
// stands in for it.
fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

Result<fs::path> locate_program_data_directory() {
  auto folder = program_data_folder();
  if (!folder || folder->empty()) return fail("Windows ProgramData directory is unavailable");
  if (folder->native().size() > kMaxSystemPath)
    return fail("Windows ProgramData directory is invalid");
  return *folder;
}

Result<fs::path> resolve_system32_path(std::string_view name) {
  if (name.empty()) return fail("invalid System32 executable name");
  std::string relative;
  for (std::size_t start = 0;;) {
    std::size_t end = name.find_first_of("\\/", start);
    // For the last component end is npos, and substr cuts the huge length down to what is left.
    // "a/" yields an empty second component, which is refused.
    std::string_view component = name.substr(start, end - start);
    if (!is_plain_name(component)) return fail("invalid System32 executable name");
    relative += component;
    if (end == std::string_view::npos) break;
    relative += '/';
    start = end + 1;
  }
  auto folder = system32_folder();
  if (!folder || folder->empty() || folder->native().size() > kMaxSystemPath)
    return fail("Windows system directory is unavailable");
  return *folder / relative;
}

Result<void, OsError> copy_file_replacing(const fs::path& from, const fs::path& to, mode_t mode) {
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return fail(OsError::last());
  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  // open applies the umask to a new file and leaves an existing file's mode alone; fchmod gives
  // the exact mode in both cases.
  if (!target.valid() || ::fchmod(target.get(), mode) != 0) return fail(OsError::last());
  std::vector<char> block(1 << 16);
  for (;;) {
    const ssize_t got = ::read(source.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(OsError::last());
    if (got == 0) break;
    // write may take less than asked: if 40000 of 65536 bytes go out, the next round offers the
    // remaining 25536.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(target.get(), block.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return fail(OsError::last());
      done += put;
    }
  }
  return {};
}

Result<void, OsError> move_file_over(const fs::path& from, const fs::path& to) {
  // The data must be on disk before the new name can point at it.
  TRY(sync_path(from, O_NOFOLLOW));
  // A rename cannot cross file systems; that case comes back as an error, with no fallback to
  // copying.
  if (::renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) return fail(OsError::last());
  fs::path to_folder = folder_of(to);
  fs::path from_folder = folder_of(from);
  TRY(sync_path(to_folder, O_DIRECTORY));
  if (from_folder != to_folder) TRY(sync_path(from_folder, O_DIRECTORY));
  return {};
}

Result<void> replace_file_atomically(const fs::path& from, const fs::path& to) {
  if (!move_file_over(from, to)) return fail("atomic file replacement failed");
  return ok();
}

Result<std::uint64_t> query_available_disk_space(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0)
    return fail("available update disk space could not be determined");
  std::uint64_t blocks = info.f_bavail;
  std::uint64_t size = info.f_frsize;
  // Caps the result instead of letting the product wrap: with 4096-byte units, 2^52 blocks or more
  // answer the largest 64-bit value.
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * size;
}

}  // namespace tessaryn::platform
