/*
 * Finds the lock file under the platform root, opens its folder and tries the lock by file name
 * within that folder, passing each failure up as an error.
 */
#include "platform/installation_lock.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/os_error.h"

namespace tessaryn::platform {

Result<std::filesystem::path> installation_lock_file() {
  return TRY(platform_root()) / "run/tessaryn-installation.lock";
}

Result<std::optional<InstallationLock>> try_installation_lock() {
  const std::filesystem::path lock_path = TRY(installation_lock_file());
  if (auto made = create_folders(lock_path.parent_path(), 0755); !made)
    return fail(fmt::format("failed to create {}: {}", lock_path.parent_path().string(),
                            made.error().text()));
  // O_DIRECTORY makes the open fail if the path is not a folder. This descriptor closes on return.
  UniqueFd run(::open(lock_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!run)
    return fail(fmt::format("failed to open {}: {}", lock_path.parent_path().string(),
                            OsError::last().text()));
  auto lock = try_lock_file(run.get(), lock_path.filename().string());
  if (!lock)
    return fail(fmt::format("failed to lock {}: {}", lock_path.string(), lock.error().text()));
  // Contention is a success with an empty optional, so callers must test both layers.
  if (!*lock) return std::optional<InstallationLock>();
  // The caller now owns the descriptor and must keep it while the lock is needed.
  return std::optional<InstallationLock>(InstallationLock{std::move(**lock)});
}

}  // namespace tessaryn::platform
