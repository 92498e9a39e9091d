#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaryn::platform {

Result<void, OsError> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(OsError::last());
    }
    if (written == 0) return fail(OsError{EIO});
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::size_t, OsError> read_some(int fd, std::span<std::byte> buffer) {
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(OsError::last());
  }
}

namespace {

// Waits until `fd` is ready for `events` or the deadline has passed.
Result<void, OsError> wait_ready_by(int fd, short events,
                                    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(OsError{ETIMEDOUT});
    pollfd wait{fd, events, 0};
    const int ready =
        ::poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return fail(OsError::last());
  }
}

}  // namespace

Result<void, OsError> write_all_by(int fd, std::span<const std::byte> bytes,
                                   std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    TRY(wait_ready_by(fd, POLLOUT, deadline));
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(OsError::last());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::size_t, OsError> read_some_by(int fd, std::span<std::byte> buffer,
                                          std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // A hang-up or an error is readable too: the read then reports it.
    TRY(wait_ready_by(fd, POLLIN, deadline));
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR && errno != EAGAIN) return fail(OsError::last());
  }
}

Result<ReadResult, OsError> read_to_limit(int fd, std::size_t limit) {
  ReadResult result;
  std::byte buffer[8192];
  for (;;) {
    const std::size_t got = TRY(read_some(fd, buffer));
    if (got == 0) return result;
    auto chunk = std::span<const std::byte>(buffer, got);
    if (result.bytes.size() + chunk.size() > limit) {
      chunk = chunk.first(limit - result.bytes.size());
      result.bytes.insert(result.bytes.end(), chunk.begin(), chunk.end());
      result.over_limit = true;
      return result;
    }
    result.bytes.insert(result.bytes.end(), chunk.begin(), chunk.end());
  }
}

Result<UniqueFd, OsError> open_file_for_reading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(OsError::last());
  return fd;
}

Result<void, OsError> require_regular_file(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(OsError::last());
  if (!S_ISREG(status.st_mode)) return fail(OsError{EINVAL});
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(OsError::last());
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(OsError::last());
  return {};
}

Result<UniqueFd, OsError> open_regular_file_for_reading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(OsError::last());
  TRY(require_regular_file(fd.get()));
  return fd;
}

Result<std::string, OsError> read_file_tail(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd = TRY(open_regular_file_for_reading(path));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fail(OsError::last());
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t start = size > limit ? size - limit : 0;
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const std::size_t n = TRY(read_at(
        fd.get(), std::as_writable_bytes(std::span(bytes).subspan(got)), start + got));
    if (n == 0) break;  // the file shrank meanwhile
    got += n;
  }
  bytes.resize(got);
  return bytes;
}

Result<UniqueFd, OsError> open_file_emptied(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail(OsError::last());
  return fd;
}

Result<UniqueFd, OsError> create_private_file(int folder_fd, const std::string& name) {
  UniqueFd fd(::openat(folder_fd, name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(OsError::last());
  return fd;
}

Result<void, OsError> remove_file(int folder_fd, const std::string& name) {
  if (::unlinkat(folder_fd, name.c_str(), 0) != 0) return fail(OsError::last());
  return {};
}

Result<void, OsError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(OsError::last());
  return {};
}

Result<void, OsError> rename_file(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(OsError::last());
  return {};
}

Result<UniqueFd, OsError> open_file_for_appending(const std::filesystem::path& path) {
  // Non-blocking only for the open: a FIFO in the file's place must not hold
  // the caller.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     0600));
  if (!fd) return fail(OsError::last());
  TRY(require_regular_file(fd.get()));
  return fd;
}

Result<void, OsError> write_new_private_file(const std::filesystem::path& path,
                                             std::span<const std::byte> bytes) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(OsError::last());
  return write_all(fd.get(), bytes);
}

Result<std::size_t, OsError> read_at(int fd, std::span<std::byte> buffer, std::uint64_t offset) {
  for (;;) {
    ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(OsError::last());
  }
}

namespace {
FileStatus status_of(const struct stat& st) {
  return {S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}
}  // namespace

Result<FileStatus, OsError> file_status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(OsError::last());
  return status_of(st);
}

Result<FileStatus, OsError> file_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(OsError::last());
  return status_of(st);
}

namespace {

// Reads the listing whole and closes it.
Result<std::vector<std::string>, OsError> list_names(DIR* listing) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return fail(OsError{error});
  return names;
}

}  // namespace

Result<std::vector<std::string>, OsError> list_folder(const std::filesystem::path& folder) {
  DIR* listing = ::opendir(folder.c_str());  // close-on-exec, as glibc opens it
  if (listing == nullptr) return fail(OsError::last());
  return list_names(listing);
}

Result<std::vector<std::string>, OsError> list_open_folder(int folder_fd) {
  // A descriptor of its own: one shared with the caller's would share its
  // reading position too.
  UniqueFd own(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return fail(OsError::last());
  DIR* listing = ::fdopendir(own.get());
  if (listing == nullptr) return fail(OsError::last());
  own.release();  // the listing owns it now
  return list_names(listing);
}

Result<std::vector<FolderEntry>, OsError> list_folder_entries(const std::filesystem::path& folder) {
  DIR* listing = ::opendir(folder.c_str());  // close-on-exec, as glibc opens it
  if (listing == nullptr) return fail(OsError::last());
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) entries.emplace_back(fail(OsError::last()));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.emplace_back(std::string(name));
  }
  ::closedir(listing);
  return entries;
}

Result<void, OsError> create_folders(const std::filesystem::path& folder, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) == 0) {
      if (::chmod(partial.c_str(), mode) != 0) return fail(OsError::last());
    } else if (errno != EEXIST) {
      return fail(OsError::last());
    }
  }
  return {};
}

Result<UniqueFd, OsError> lock_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(OsError::last());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(OsError::last());
  }
  return fd;
}

Result<UniqueFd, OsError> open_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(OsError::last());
  return fd;
}

Result<std::optional<UniqueFd>, OsError> try_lock_folder(const std::filesystem::path& folder) {
  UniqueFd fd = TRY(open_folder(folder));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    if (errno != EINTR) return fail(OsError::last());
  }
  return std::optional<UniqueFd>(std::move(fd));
}

std::string LockFileError::text() const { return detail.empty() ? os.text() : detail; }

Result<std::optional<UniqueFd>, LockFileError> try_lock_file(int folder_fd,
                                                             const std::string& name) {
  // O_NONBLOCK keeps a planted FIFO from holding the open, O_NOCTTY a planted
  // terminal from becoming our controlling terminal.
  UniqueFd fd(::openat(folder_fd, name.c_str(),
                       O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return fail(LockFileError{OsError::last(), {}});
  // Whoever can open the file can take its lock, which a read-only open
  // allows: a file another account made, or may open, is no lock of ours.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fail(LockFileError{OsError::last(), {}});
  if (!S_ISREG(status.st_mode))
    return fail(LockFileError{OsError{EPERM}, "the lock file is not a regular file"});
  if (status.st_uid != ::geteuid())
    return fail(LockFileError{
        OsError{EPERM},
        fmt::format("the lock file belongs to another account (uid {})", status.st_uid)});
  if ((status.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0)
    return fail(LockFileError{OsError{EPERM},
                              fmt::format("other accounts may open the lock file (mode {:04o})",
                                          status.st_mode & 07777)});
  // A second name makes it another file's too: a link at the lock's name to
  // some other file of this account would pass every check above, and that
  // file's lock, held for its own sake, be taken for this one's.
  if (status.st_nlink > 1)
    return fail(LockFileError{OsError{EPERM}, "the lock file has other names"});
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    if (errno != EINTR) return fail(LockFileError{OsError::last(), {}});
  }
  return std::optional<UniqueFd>(std::move(fd));
}

Result<UniqueFd, OsError> open_in_folder_for_reading(int folder_fd, const std::string& name) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open, O_NOCTTY a
  // planted terminal from becoming the service's controlling terminal.
  UniqueFd fd(
      ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(OsError::last());
  return fd;
}

Result<std::uint64_t, OsError> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(OsError::last());
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void, OsError> sync_file(int fd) {
  if (::fsync(fd) != 0) return fail(OsError::last());
  return {};
}

Result<void, OsError> replace_in_folder(int folder_fd, const std::string& from,
                                        const std::string& to) {
  if (::renameat(folder_fd, from.c_str(), folder_fd, to.c_str()) != 0) return fail(OsError::last());
  return sync_file(folder_fd);
}

namespace {

// Whether an open folder is the root of a mount, seen from the folder it was
// opened from.
bool is_mount_root(int folder_fd, int parent_fd) {
  struct statx stx {};
  if (::statx(folder_fd, "", AT_EMPTY_PATH, STATX_TYPE, &stx) == 0 &&
      (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Kernels before 5.8: a mount root lies on another device than its parent.
  struct stat own {};
  struct stat parent {};
  return ::fstat(folder_fd, &own) != 0 || ::fstat(parent_fd, &parent) != 0 ||
         own.st_dev != parent.st_dev;
}

// A mount point as the mount table writes it: space, tab, newline and
// backslash as three octal digits after a backslash.
std::string unescape_mount_point(std::string_view field) {
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at, char highest) {
      return at < field.size() && field[at] >= '0' && field[at] <= highest;
    };
    if (field[i] == '\\' && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
      path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

}  // namespace

Result<std::vector<std::filesystem::path>> mount_points_within(int folder_fd,
                                                               std::size_t table_limit) {
  constexpr const char* kTable = "/proc/self/mountinfo";
  auto table = open_file_for_reading(kTable);
  if (!table) return fail(fmt::format("failed to read {}: {}", kTable, table.error().text()));
  const auto read = read_to_limit(table->get(), table_limit);
  if (!read) return fail(fmt::format("failed to read {}: {}", kTable, read.error().text()));
  if (read->over_limit)
    return fail(fmt::format("failed to read {}: it is longer than {} bytes", kTable, table_limit));

  // The folder's path as this process sees it, in the terms of its mount
  // table: both are relative to the process's root.
  char link[PATH_MAX + 1];
  const std::string self = "/proc/self/fd/" + std::to_string(folder_fd);
  const ssize_t size = ::readlink(self.c_str(), link, PATH_MAX);
  if (size < 0) return fail(fmt::format("failed to read {}: {}", self, OsError::last().text()));
  const std::string folder(link, static_cast<std::size_t>(size));
  // Gone, or out of this process's reach.
  if (folder.empty() || folder.front() != '/')
    return fail(fmt::format("failed to find {}: {}", self, OsError{ENOENT}.text()));
  const std::string below = folder == "/" ? folder : folder + "/";

  std::vector<std::filesystem::path> found;
  const UniqueFd parent(::openat(folder_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return fail(fmt::format("failed to open {}/..: {}", folder, OsError::last().text()));
  if (is_mount_root(folder_fd, parent.get())) found.emplace_back(folder);

  const std::string_view text(reinterpret_cast<const char*>(read->bytes.data()),
                              read->bytes.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    // ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS ...
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    for (int skipped = 0; skipped < 4 && !line.empty(); ++skipped) {
      const std::size_t space = line.find(' ');
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    const std::string mount_point = unescape_mount_point(line.substr(0, line.find(' ')));
    if (!mount_point.starts_with(below) && mount_point != folder) continue;
    if (std::ranges::find(found, std::filesystem::path(mount_point)) == found.end())
      found.emplace_back(mount_point);
  }
  return found;
}

Result<std::size_t, OsError> empty_open_folder(int folder_fd) {
  // The tree is walked down by descriptors alone, never by a path a link
  // could redirect. A level keeps its names until each is gone; the folder at
  // `next` is removed once its own level is empty. Whoever filled the folder
  // chose its depth, so at most kDeepest levels are held open: a folder met
  // below them is moved up into the caller's folder under a fresh name and
  // emptied from there later, and no depth runs the process out of
  // descriptors.
  constexpr std::size_t kDeepest = 32;
  struct Level {
    UniqueFd owned;  // none for the caller's folder
    int fd;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  levels.push_back({UniqueFd(), folder_fd, TRY(list_open_folder(folder_fd))});
  const std::size_t held = levels.front().names.size();
  std::size_t moved_up = 0;
  for (;;) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      if (levels.size() == 1) return held;
      levels.pop_back();
      Level& parent = levels.back();
      if (::unlinkat(parent.fd, parent.names[parent.next].c_str(), AT_REMOVEDIR) != 0)
        return fail(OsError::last());
      ++parent.next;
      continue;
    }
    const char* name = level.names[level.next].c_str();
    struct stat st {};
    if (::fstatat(level.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(OsError::last());
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(level.fd, name, 0) != 0) return fail(OsError::last());
      ++level.next;
      continue;
    }
    UniqueFd below(::openat(level.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below) return fail(OsError::last());
    if (is_mount_root(below.get(), level.fd)) return fail(OsError{EBUSY});
    if (levels.size() == kDeepest) {
      below.reset();
      std::string up;
      for (;;) {
        up = ".deep-" + std::to_string(moved_up++);
        if (::renameat2(level.fd, name, folder_fd, up.c_str(), RENAME_NOREPLACE) == 0) break;
        if (errno != EEXIST) return fail(OsError::last());
      }
      levels.front().names.push_back(std::move(up));
      ++level.next;
      continue;
    }
    std::vector<std::string> names = TRY(list_open_folder(below.get()));
    const int fd = below.get();
    levels.push_back({std::move(below), fd, std::move(names)});
  }
}

}  // namespace tessaryn::platform
