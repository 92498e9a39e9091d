#pragma once

// The small Windows path operations the service builds on: the ProgramData
// and System32 folders, an atomic file replacement and the free space of a
// disk. Error texts are the system's own.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/os_error.h"

namespace tessaryn::platform {

// %ProgramData% of the machine. Errors: "Windows ProgramData directory is
// unavailable", "Windows ProgramData directory is invalid" (32768 bytes or
// longer).
Result<std::filesystem::path> locate_program_data_directory();

// The System32 folder joined with a relative name whose components (split at
// '\' or '/') are plain names of ASCII letters, digits, '.', '_' and '-', none
// starting with '.'; '\' becomes '/'. Errors: "invalid System32 executable
// name", "Windows system directory is unavailable".
Result<std::filesystem::path> resolve_system32_path(std::string_view name);

// Moves `from` over `to` durably: the file's data is flushed, the rename is
// atomic, and both folders are flushed afterwards, so after a crash `to`
// holds either its old or its new content. A link as `from` is refused.
// The error is the one of the step that failed.
Result<void, OsError> move_file_over(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// Copies a file (a link as `from` is followed, as CopyFile does) to `to`,
// replacing a file of that name (never following a link there); the copy gets
// `mode`. The copy is not flushed: move_file_over does that before the copy
// takes its final name.
Result<void, OsError> copy_file_replacing(const std::filesystem::path& from,
                                          const std::filesystem::path& to, mode_t mode);

// move_file_over with the system's own error: "atomic file replacement
// failed".
Result<void> replace_file_atomically(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// The bytes available to the calling account on the disk of a folder. Error:
// "available update disk space could not be determined".
Result<std::uint64_t> query_available_disk_space(const std::filesystem::path& folder);

}  // namespace tessaryn::platform
