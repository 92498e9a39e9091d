#pragma once

// What a path names once links are followed, and where it really lies: the
// questions an installer asks of files handed to it by path.

#include <cstdint>
#include <filesystem>

#include "base/result.h"
#include "platform/os_error.h"

namespace tessaryn::platform {

struct PathFacts {
  bool regular_file = false;
  bool folder = false;
  std::uint64_t size = 0;
};

// The facts of what the path names, links followed.
Result<PathFacts, OsError> examine_path(const std::filesystem::path& path);

// The path the file system resolves an existing path to: absolute, every link
// followed, no "." or ".." left.
Result<std::filesystem::path, OsError> resolve_final_path(const std::filesystem::path& path);

// Removes the file (or link) a path names.
Result<void, OsError> remove_path(const std::filesystem::path& path);

}  // namespace tessaryn::platform
