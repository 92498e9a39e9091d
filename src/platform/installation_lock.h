#pragma once

// One installation at a time on a machine root, as the Windows installer
// keeps it: a lock held by an installer from its start to its end, and by
// the installer's waiter while it asks for the service to run again. The
// lock goes with its holder's process, so a holder that is killed leaves
// nothing that holds the next one off.
//
// It is taken on a file of its own (installation_lock_file() below), which
// only its creator (the service account) may open, in the machine root's run
// folder: every account can open Program Files (the desktop application runs
// from it), and one that locked that folder would refuse every installation,
// and every start of the service after a failed one, for as long as it
// liked.

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

struct InstallationLock {
  // The lock file, locked.
  UniqueFd lock;
};

// <root>/run/tessaryn-installation.lock.
Result<std::filesystem::path> installation_lock_file();

// Takes the lock without waiting; none while another holder has it. The
// lock file's folder is made first where it is missing (0755, whatever the
// umask). A file at the lock's name that another account made or may open
// is a failure that says so, not a lock another installation holds.
Result<std::optional<InstallationLock>> try_installation_lock();

}  // namespace tessaryn::platform
