#pragma once

// One installation at a time on a machine root, as the Windows installer
// keeps it: a lock on the mapped Program Files folder, held by an installer
// from its start to its end, and by the installer's waiter while it asks for
// the service to run again. The lock goes with its holder's process, so a
// holder that is killed leaves nothing that holds the next one off.

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

struct InstallationLock {
  // Program Files, and the folder opened and locked.
  std::filesystem::path path;
  UniqueFd folder;
};

// Takes the lock without waiting; none while another holder has it. Program
// Files is made first where it is missing (0755, whatever the umask).
Result<std::optional<InstallationLock>> try_installation_lock();

}  // namespace tessaryn::platform
