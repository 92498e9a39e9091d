/*
 * Moves one shared update state through checking, downloading, ready and installing, and turns it
 * into replies. The transitions test the bare state before they change it, so callers run them
 * inside with_state. A check gets a generation number from begin_update_check and passes it back
 * with its later reports; cancelling or beginning again raises the number, so a late report from
 * an older check is refused. Installing goes by the state alone. cancel_update adds the work
 * outside that lock: raising the check's flag and removing a staged folder.
 */
#include "update/coordinator.h"

#include "update/stage_folders.h"

namespace tessaryn::update {

namespace {

bool same_generation(const UpdateCoordinatorState& s, std::uint64_t generation) {
  return s.generation == generation;
}

// A new generation in `state`, with nothing of the previous one left.
void start_generation(UpdateCoordinatorState& s, UpdateState state) {
  // The number is raised, not cleared like the other fields: it starts at 0, so the first check
  // gets 1, and cancelling that check makes it 2.
  s.generation += 1;
  s.state = state;
  s.target_version.reset();
  s.error_code.reset();
  s.staged.reset();
  s.downloaded_bytes = 0;
  s.total_bytes = 0;
}

}  // namespace

UpdateCoordinator::UpdateCoordinator(std::string installed_version)
    : installed_version_(std::make_shared<const std::string>(std::move(installed_version))),
      state_(std::make_shared<SharedState>()),
      cancellation_(std::make_shared<CancellationSlot>()) {}

UpdateCoordinator new_update_coordinator(std::string installed_version) {
  return UpdateCoordinator(std::move(installed_version));
}

// Returns the new generation, or nothing while a check, a download, a ready update or an
// installation occupies the state. A ready update thus has to be installed or cancelled before
// another check.
std::optional<std::uint64_t> begin_update_check(UpdateCoordinatorState& s) {
  switch (s.state) {
    case UpdateState::idle:
    case UpdateState::up_to_date:
    case UpdateState::cancelled:
    case UpdateState::error:
      break;
    default:
      return std::nullopt;
  }
  start_generation(s, UpdateState::checking);
  return s.generation;
}

bool start_update_download(UpdateCoordinatorState& s, std::uint64_t generation,
                           std::string_view version, std::uint64_t size) {
  if (!same_generation(s, generation) || s.state != UpdateState::checking) return false;
  s.state = UpdateState::downloading;
  s.target_version = std::string(version);
  s.total_bytes = size;
  return true;
}

bool record_download_progress(UpdateCoordinatorState& s, std::uint64_t generation,
                              std::uint64_t received) {
  if (!same_generation(s, generation) || s.state != UpdateState::downloading) return false;
  // Capped so that a reply cannot show more than the total: 120 received of 100 is stored as 100.
  s.downloaded_bytes = std::min(s.total_bytes, received);
  return true;
}

bool mark_update_ready(UpdateCoordinatorState& s, std::uint64_t generation, StagedUpdate staged) {
  if (!same_generation(s, generation) || s.state != UpdateState::downloading) return false;
  s.state = UpdateState::ready;
  // Copied before the move into s.staged below takes the text away.
  s.target_version = staged.version;
  s.downloaded_bytes = staged.size;
  s.total_bytes = staged.size;
  s.error_code.reset();
  s.staged = std::move(staged);
  return true;
}

bool mark_update_up_to_date(UpdateCoordinatorState& s, std::uint64_t generation) {
  if (!same_generation(s, generation) || s.state != UpdateState::checking) return false;
  s.state = UpdateState::up_to_date;
  return true;
}

// Target version and counters stay as they were, so a download that fails at 40 of 100 bytes still
// reports 40 of 100 beside its error.
bool fail_update_check(UpdateCoordinatorState& s, std::uint64_t generation, std::string_view code) {
  if (!same_generation(s, generation)) return false;
  if (s.state != UpdateState::checking && s.state != UpdateState::downloading) return false;
  s.state = UpdateState::error;
  s.error_code = std::string(code);
  s.staged.reset();
  return true;
}

// Handing out the staged update and entering installing are one locked step, so a second install
// request finds installing and is refused. The state keeps its own copy.
Result<StagedUpdate> begin_update_install(UpdateCoordinatorState& s) {
  if (s.state != UpdateState::ready || !s.staged) return fail("update_not_ready");
  s.state = UpdateState::installing;
  return *s.staged;
}

// Needs no generation: installing can be neither cancelled nor replaced by a new check, so it
// still belongs to the installation that entered it.
bool fail_update_install(UpdateCoordinatorState& s, std::string_view code) {
  if (s.state != UpdateState::installing) return false;
  s.state = UpdateState::error;
  s.error_code = std::string(code);
  return true;
}

bool cancel_update_state(UpdateCoordinatorState& s) {
  switch (s.state) {
    case UpdateState::checking:
    case UpdateState::downloading:
    case UpdateState::ready:
      break;
    default:
      return false;
  }
  start_generation(s, UpdateState::cancelled);
  return true;
}

std::optional<StagedUpdate> clone_staged_update(const UpdateCoordinatorState& s) {
  return s.staged;
}

UpdateIpcResponse build_update_status_response(const UpdateCoordinatorState& s,
                                               std::optional<std::string> request_id,
                                               std::optional<std::string> service_version) {
  return UpdateIpcResponse{.schema_version = 1,
                           .request_id = std::move(request_id),
                           .ok = s.state != UpdateState::error,
                           .state = s.state,
                           .service_version = std::move(service_version),
                           .ipc_schema_version = std::nullopt,
                           .target_version = s.target_version,
                           .downloaded_bytes = s.downloaded_bytes,
                           .total_bytes = s.total_bytes,
                           .error_code = s.error_code};
}

Result<UpdateIpcResponse> answer_update_status(const UpdateCoordinator& coordinator,
                                               std::optional<std::string> request_id) {
  return coordinator.with_state([&](const UpdateCoordinatorState& s) {
    return build_update_status_response(s, std::move(request_id), std::nullopt);
  });
}

UpdateIpcResponse build_update_refusal(UpdateState state, std::optional<std::string> request_id,
                                       std::string_view code) {
  return UpdateIpcResponse{.schema_version = 1,
                           .request_id = std::move(request_id),
                           .ok = false,
                           .state = state,
                           .service_version = std::nullopt,
                           .ipc_schema_version = std::nullopt,
                           .target_version = std::nullopt,
                           .downloaded_bytes = 0,
                           .total_bytes = 0,
                           .error_code = std::string(code)};
}

Result<UpdateIpcResponse> build_update_error_response(const UpdateCoordinator& coordinator,
                                                      std::optional<std::string> request_id,
                                                      std::string_view code) {
  const UpdateState state =
      TRY(coordinator.with_state([](const UpdateCoordinatorState& s) { return s.state; }));
  return build_update_refusal(state, std::move(request_id), code);
}

// The flag goes first, so a running check is told to stop even when the state lock then proves
// poisoned.
Result<void> cancel_update(const UpdateCoordinator& coordinator) {
  TRY(coordinator.with_cancellation([](std::shared_ptr<CancellationFlag>& slot) {
    if (auto flag = std::exchange(slot, nullptr)) flag->exchange(true);
  }));
  std::optional<StagedUpdate> staged;
  const bool changed = TRY(coordinator.with_state([&](UpdateCoordinatorState& s) {
    // Copied before the transition, which clears s.staged.
    staged = clone_staged_update(s);
    return cancel_update_state(s);
  }));
  // Both conditions hold just for an update that was ready: checking and downloading have nothing
  // staged, and an installing or failed one is not changed. The removal is file work and takes the
  // stage lock, so it waits until the coordinator lock is released.
  if (changed && staged) remove_version_stage(staged->manifest_path.parent_path());
  return ok();
}

}  // namespace tessaryn::update
