/*
 * Answers the install command: tests the client id and the state, asks the service whether the VPN
 * is idle, claims the staged update and starts its updater. The probe runs with no lock held, so
 * the state is tested once before it to refuse early and again by begin_update_install, which
 * decides. A detached thread then waits for the updater and turns its end into an error through
 * fail_update_install. Refusals come back as ordinary replies with a code.
 */
#include "update/install.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "base/threads.h"
#include "ipc/envelope.h"
#include "platform/process.h"
#include "platform/service_unit.h"
#include "platform/windows_command_line.h"
#include "update/error_codes.h"

namespace tessaryn::update {

namespace {

// The replies of the two VPN refusals report the state seen before the probe.
UpdateIpcResponse vpn_refusal(const std::string& request_id, UpdateErrorCode code) {
  return build_update_refusal(UpdateState::ready, request_id, code);
}

// Maps how the updater ended to a code: no exit status is updater_wait_failed, 0 is
// install_did_not_replace_service, and any other, say 3, is updater_failed.
void wait_for_updater_exit(platform::Process& process, const UpdateCoordinator& coordinator) {
  auto ended = process.wait();
  const UpdateErrorCode code = !ended        ? code::kUpdaterWaitFailed
                               : *ended == 0 ? code::kInstallDidNotReplaceService
                                             : code::kUpdaterFailed;
  (void)coordinator.with_state([&](UpdateCoordinatorState& s) { fail_update_install(s, code); });
}

// The thread is never joined: it ends with the process when the installation
// replaces the service.
void spawn_updater_wait_thread(platform::Process process, const UpdateCoordinator& coordinator) {
  // The captured copy of the coordinator shares ownership of the state, so the detached thread can
  // still use it after handle_install has returned.
  spawn_thread([process = std::make_shared<platform::Process>(std::move(process)), coordinator] {
    wait_for_updater_exit(*process, coordinator);
  }).detach();
}

// Its own session and no job: the updater outlives the service it replaces.
// Under systemd it also leaves the service's unit, whose stop would kill it
// and everything it started there: it is started gated and runs only once it
// is out. An updater that cannot leave the unit is ended at its gate, having
// started nothing, and counts as not started.
std::optional<platform::Process> start_staged_updater(const StagedUpdate& staged,
                                                      std::uint32_t client_pid) {
  const std::array<std::string, 4> args = {"--install-staged", staged.msi_path.string(),
                                           staged.manifest_path.string(),
                                           std::to_string(client_pid)};
  auto updater = platform::spawn(
      {.program = staged.updater_path,
       .command_line = platform::build_windows_command_line(staged.updater_path.string(), args),
       .std_in = platform::Stdio::inherit(),
       .std_out = platform::Stdio::inherit(),
       .std_err = platform::Stdio::inherit(),
       .detached = true,
       .start_gated = true});
  if (!updater) return std::nullopt;
  // The order matters: the gate is tried only once the move has succeeded.
  if (!platform::move_out_of_service_unit(updater->id()) || !updater->open_start_gate()) {
    (void)updater->kill();
    (void)updater->wait();
    return std::nullopt;
  }
  return std::move(*updater);
}

}  // namespace

// Idle needs a reply that is well formed, matches the request and shows no trace of a connection.
// What cannot be read is undetermined, what shows a connection is active, and handle_install
// refuses both.
VpnVerdict check_vpn_idle_for_install(std::string_view reply,
                                      std::string_view expected_request_id) {
  auto response = ipc::read_ipc_response_bytes(reply);
  if (!response) return VpnVerdict::undetermined;
  if (response->schema_version != 3 || response->request_id != expected_request_id ||
      !response->ok || response->error || !response->data || !response->data->is_object())
    return VpnVerdict::undetermined;
  const json::JsonValue& data = *response->data;
  const json::JsonValue* kind = data.find("kind");
  if (!kind || !kind->is_string() || kind->as_string() != "status") return VpnVerdict::undetermined;
  const json::JsonValue* state_value = data.find("state");
  if (!state_value) return VpnVerdict::undetermined;
  auto state = ipc::read_service_state(*state_value);
  if (!state) return VpnVerdict::undetermined;
  if (*state != ipc::ServiceState::idle) return VpnVerdict::active;
  // An idle state alone is not enough: the mere presence of one of these members counts as active,
  // whatever its value.
  for (std::string_view member : {"active_connection_id", "active_member_id", "active_transport"}) {
    if (data.find(member)) return VpnVerdict::active;
  }
  return VpnVerdict::idle;
}

Result<UpdateIpcResponse> handle_install(const UpdateCoordinator& coordinator,
                                         const std::string& request_id, std::uint32_t client_pid,
                                         const VpnStateProbe& probe) {
  if (client_pid == 0)
    return build_update_error_response(coordinator, request_id, code::kClientIdentityUnavailable);
  const bool ready = TRY(coordinator.with_state(
      [](const UpdateCoordinatorState& s) { return s.state == UpdateState::ready; }));
  if (!ready) return build_update_error_response(coordinator, request_id, code::kUpdateNotReady);

  auto reply = probe(kVpnProbeRequestId);
  if (!reply) return vpn_refusal(request_id, code::kVpnStateUnavailable);
  switch (check_vpn_idle_for_install(*reply, kVpnProbeRequestId)) {
    case VpnVerdict::active:
      return vpn_refusal(request_id, code::kVpnActive);
    case VpnVerdict::undetermined:
      return vpn_refusal(request_id, code::kVpnStateUnavailable);
    case VpnVerdict::idle:
      break;
  }

  // Two results are nested here: TRY passes on a poisoned lock, and the inner one may still
  // refuse, for instance when the update was cancelled during the probe.
  auto staged = TRY(
      coordinator.with_state([](UpdateCoordinatorState& s) { return begin_update_install(s); }));
  if (!staged) return build_update_error_response(coordinator, request_id, staged.error());

  if (auto updater = start_staged_updater(*staged, client_pid); updater) {
    spawn_updater_wait_thread(std::move(*updater), coordinator);
  } else {
    // The state is already installing, and neither a new check nor a cancellation leaves it, so a
    // failed start has to end it here.
    TRY(coordinator.with_state(
        [](UpdateCoordinatorState& s) { fail_update_install(s, code::kUpdaterStartFailed); }));
  }
  // Reads the state afresh: installing after a start, or error with its code if the updater did
  // not start or has already ended.
  return answer_update_status(coordinator, request_id);
}

}  // namespace tessaryn::update
