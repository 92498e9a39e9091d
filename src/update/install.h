#pragma once

// The install hand-over: a staged release and an idle VPN are required, the
// staged updater is started detached with the update-pipe client's process
// id (under systemd outside this service's unit, whose stop would kill it),
// and a thread waits for it. The installation stops and replaces this
// service, so any end of the updater seen while the service still runs is a
// failure.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "update/coordinator.h"

namespace tessaryn::update {

inline constexpr std::string_view kVpnProbeRequestId = "update-install-vpn-state";

enum class VpnVerdict { idle, active, undetermined };

// Judges the service's IPC v3 status reply.
VpnVerdict check_vpn_idle_for_install(std::string_view reply, std::string_view expected_request_id);

// Sends the status request with the given id to the service's own IPC v3
// pipe and returns the reply text.
using VpnStateProbe = std::function<Result<std::string>(std::string_view request_id)>;

// The install command; the only failure is a poisoned lock.
Result<UpdateIpcResponse> handle_install(const UpdateCoordinator& coordinator,
                                         const std::string& request_id, std::uint32_t client_pid,
                                         const VpnStateProbe& probe);

}  // namespace tessaryn::update
