#pragma once

// Files, folders and plain descriptor I/O as the layers above need them.
// Every descriptor is opened close-on-exec; an error is the errno of the call
// that failed.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// Reads until end of stream. `over_limit` is set, and reading stops, when the
// stream holds more than `limit` bytes; `bytes` then holds the first `limit`.
struct ReadResult {
  std::vector<std::byte> bytes;
  bool over_limit = false;
};
Result<ReadResult, OsError> read_to_limit(int fd, std::size_t limit);

// Opens a file for reading; a link is followed.
Result<UniqueFd, OsError> open_file_for_reading(const std::filesystem::path& path);

// Creates `name` in an open folder and opens it for writing: always a new
// file, never an existing one or a link, readable and writable by its owner
// only (0600).
Result<UniqueFd, OsError> create_private_file(int folder_fd, const std::string& name);

// Removes the file `name` from an open folder.
Result<void, OsError> remove_file(int folder_fd, const std::string& name);

// Creates a folder and every missing folder above it. Each one it creates
// gets exactly `mode` (the umask does not narrow it); folders that exist are
// left as they are.
Result<void, OsError> create_folders(const std::filesystem::path& folder, mode_t mode);

// Opens a folder and takes an exclusive lock on it, waiting while another
// process holds it. The lock lasts as long as the returned descriptor; the
// descriptor also names the folder for create_private_file and remove_file.
Result<UniqueFd, OsError> lock_folder(const std::filesystem::path& folder);

// Opens a folder (not through a link) to name files in it.
Result<UniqueFd, OsError> open_folder(const std::filesystem::path& folder);

// The same lock without waiting: EWOULDBLOCK when another process holds it.
Result<UniqueFd, OsError> try_lock_folder(const std::filesystem::path& folder);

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

}  // namespace tessaryn::platform
