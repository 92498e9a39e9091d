#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

Result<UniqueFd, OsError> try_lock_folder(const std::filesystem::path& folder) {
  UniqueFd fd = TRY(open_folder(folder));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return fail(OsError::last());
  }
  return fd;
}

Result<UniqueFd, OsError> open_in_folder_for_reading(int folder_fd, const std::string& name) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open.
  UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

}  // namespace tessaryn::platform
