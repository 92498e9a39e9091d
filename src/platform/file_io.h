#pragma once

// Files, folders and plain descriptor I/O as the layers above need them.
// Every descriptor is opened close-on-exec; an error is the errno of the call
// that failed.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

// Writes every byte, repeating short and interrupted writes.
Result<void, OsError> write_all(int fd, std::span<const std::byte> bytes);

// One read: the bytes it gave (0 at end of stream), repeating an interrupted one.
Result<std::size_t, OsError> read_some(int fd, std::span<std::byte> buffer);

// The same two, waiting no later than `deadline` (ETIMEDOUT past it), for a
// peer that may never read or write again. write_all_by wants a non-blocking
// descriptor: a blocking one could still block inside a write.
Result<void, OsError> write_all_by(int fd, std::span<const std::byte> bytes,
                                   std::chrono::steady_clock::time_point deadline);
Result<std::size_t, OsError> read_some_by(int fd, std::span<std::byte> buffer,
                                          std::chrono::steady_clock::time_point deadline);

// Reads until end of stream. `over_limit` is set, and reading stops, when the
// stream holds more than `limit` bytes; `bytes` then holds the first `limit`.
struct ReadResult {
  std::vector<std::byte> bytes;
  bool over_limit = false;
};
Result<ReadResult, OsError> read_to_limit(int fd, std::size_t limit);

// Opens a file for reading; a link is followed.
Result<UniqueFd, OsError> open_file_for_reading(const std::filesystem::path& path);

// Opens a regular file for reading without following a link at its name and
// without waiting for a writer (a FIFO or a device fails with EINVAL rather
// than blocking or being read).
Result<UniqueFd, OsError> open_regular_file_for_reading(const std::filesystem::path& path);

// At most the last `limit` bytes of a regular file, opened as above.
Result<std::string, OsError> read_file_tail(const std::filesystem::path& path, std::size_t limit);

// Fails with EINVAL unless the open descriptor is a regular file; a
// descriptor opened non-blocking (so that a planted FIFO could not hold the
// open) is made blocking again, as its users expect.
Result<void, OsError> require_regular_file(int fd);

// Opens a file for writing from its start, creating it (0600) when missing and
// cutting it to zero length when it exists; a link is followed.
Result<UniqueFd, OsError> open_file_emptied(const std::filesystem::path& path);

// Creates `name` in an open folder and opens it for writing: always a new
// file, never an existing one or a link, readable and writable by its owner
// only (0600).
Result<UniqueFd, OsError> create_private_file(int folder_fd, const std::string& name);

// Removes the file `name` from an open folder.
Result<void, OsError> remove_file(int folder_fd, const std::string& name);

// Removes a file by its path; a link is removed, not followed.
Result<void, OsError> remove_file(const std::filesystem::path& path);

// Renames a file, replacing what `to` names.
Result<void, OsError> rename_file(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Opens a regular file for appending, creating it (0600) when it is not
// there; a link, a FIFO or a device is refused.
Result<UniqueFd, OsError> open_file_for_appending(const std::filesystem::path& path);

// Creates a new file (never an existing one or a link), 0600, and writes all
// of `bytes` into it.
Result<void, OsError> write_new_private_file(const std::filesystem::path& path,
                                             std::span<const std::byte> bytes);

// One read at a position, leaving the descriptor's offset alone (it may be
// shared); repeats an interrupted one. 0 at end of file.
Result<std::size_t, OsError> read_at(int fd, std::span<std::byte> buffer, std::uint64_t offset);

// What an open file is, or what a path leads to (links followed).
struct FileStatus {
  bool regular = false;
  std::uint64_t size = 0;
};
Result<FileStatus, OsError> file_status(int fd);
Result<FileStatus, OsError> file_status(const std::filesystem::path& path);

// The names in a folder, without "." and "..", read whole before anything
// is done with them: removing entries while a listing is read could make it
// skip or repeat names.
Result<std::vector<std::string>, OsError> list_folder(const std::filesystem::path& folder);
// The same for a folder opened before (open_folder): the names of that
// folder, whatever its path names by now.
Result<std::vector<std::string>, OsError> list_open_folder(int folder_fd);

// One entry of a folder listing: its name, or the error of reading it.
using FolderEntry = Result<std::string, OsError>;
// The entries of a folder, without "." and "..", for a caller that goes on
// past an entry it cannot read: a failed read is an entry of its own. Linux
// reads a folder in batches and cannot read past a batch that failed, so
// there such an entry is the last one.
Result<std::vector<FolderEntry>, OsError> list_folder_entries(const std::filesystem::path& folder);

// Creates a folder and every missing folder above it. Each one it creates
// gets exactly `mode` (the umask does not narrow it); folders that exist are
// left as they are.
Result<void, OsError> create_folders(const std::filesystem::path& folder, mode_t mode);

// Opens a folder and takes an exclusive lock on it, waiting while another
// process holds it. The lock lasts as long as the returned descriptor; the
// descriptor also names the folder for create_private_file and remove_file.
Result<UniqueFd, OsError> lock_folder(const std::filesystem::path& folder);
// The same without waiting (and never through a link): none while another
// process holds the lock.
Result<std::optional<UniqueFd>, OsError> try_lock_folder(const std::filesystem::path& folder);

// Opens a folder (not through a link) to name files in it.
Result<UniqueFd, OsError> open_folder(const std::filesystem::path& folder);

// Why a lock file's lock was not taken: a failed call, or (EPERM, with
// `detail` saying which) a file at the lock's name that is no lock of ours.
struct LockFileError {
  OsError os;
  std::string detail;

  std::string text() const;
};

// Opens the lock file `name` of an open folder (never through a link, never
// as a controlling terminal), made 0600 where it is missing, and takes an
// exclusive lock on it without waiting: none while another process holds
// it. A file there that is not a regular file of this account that only it
// may open is a failure, not a lock held: another account could hold it; so
// is one with other names (hard links), whose lock may be another file's.
// The lock lasts as long as the returned descriptor.
Result<std::optional<UniqueFd>, LockFileError> try_lock_file(int folder_fd,
                                                             const std::string& name);

// Opens the file `name` of an open folder for reading; a link is refused.
Result<UniqueFd, OsError> open_in_folder_for_reading(int folder_fd, const std::string& name);

// The size of an open file.
Result<std::uint64_t, OsError> file_size(int fd);

// Flushes an open file's data and metadata to the disk.
Result<void, OsError> sync_file(int fd);

// Renames `from` over `to` inside one open folder, then flushes the folder,
// so after a crash `to` holds its old or its new content.
Result<void, OsError> replace_in_folder(int folder_fd, const std::string& from,
                                        const std::string& to);

// Removes everything an open folder holds, never following a link: a link
// is removed itself, and each folder below is opened from the one above it
// without following one, so no link, whenever it was put in place, leads the
// removal out of the folder. A mount point inside fails with EBUSY, what it
// holds left alone. However deep the tree, a few descriptors suffice: a
// folder far down is moved up into the folder under a fresh ".deep-" name
// and emptied from there. Answers how many entries the folder itself held
// before the call.
Result<std::size_t, OsError> empty_open_folder(int folder_fd);

// The mount points at or below an open folder, as paths this process sees:
// the folder itself when the kernel says it is the root of a mount, and every
// mount the process's mount table places below it (read from the table, so
// that a large tree is not walked). None when the folder holds no mount. A
// table longer than `table_limit` fails, as one that cannot be read does:
// the mounts past the cut would go unseen. The error names what could not be
// read.
inline constexpr std::size_t kMountTableLimit = std::size_t{64} << 20;
Result<std::vector<std::filesystem::path>> mount_points_within(
    int folder_fd, std::size_t table_limit = kMountTableLimit);

}  // namespace tessaryn::platform
