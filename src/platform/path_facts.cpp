/*
 * Answers each question about a path with one system call and reports a failure as the errno it
 * left.
 */
#include "platform/path_facts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace tessaryn::platform {

Result<PathFacts, OsError> examine_path(const std::filesystem::path& path) {
  struct stat status {};
  // A link whose target is missing fails here, because stat follows it.
  if (::stat(path.c_str(), &status) != 0) return fail(OsError::last());
  return PathFacts{.regular_file = S_ISREG(status.st_mode),
                   .folder = S_ISDIR(status.st_mode),
                   .size = static_cast<std::uint64_t>(status.st_size)};
}

Result<std::filesystem::path, OsError> resolve_final_path(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(OsError::last());
  return std::filesystem::path(resolved.get());
}

Result<void, OsError> remove_path(const std::filesystem::path& path) {
  // Removes a link itself, not its target.
  if (::unlink(path.c_str()) != 0) return fail(OsError::last());
  return {};
}

}  // namespace tessaryn::platform
