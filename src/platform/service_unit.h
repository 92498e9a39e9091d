#pragma once

// A child of the service that must outlive the service's stop (the staged
// updater, which waits while the installer stops and replaces the service).
// Under systemd the stop of the service's unit kills every process left in
// the unit's cgroup, so such a child moves into a transient scope unit of its
// own, which systemd collects when the child ends. The child is started gated
// (SpawnOptions::start_gated) and its gate opened only once it has moved: what
// it starts then is started outside the unit. Elsewhere (under
// tessaryn-service-supervisor, or run by hand) a child in a session of its
// own already outlives the service, and nothing is done.

#include <sys/types.h>

#include "base/result.h"

namespace tessaryn::platform {

// Succeeds once `child` no longer belongs to this process's service unit, or
// at once when this process is no systemd service's main process.
Result<void> move_out_of_service_unit(pid_t child);

}  // namespace tessaryn::platform
