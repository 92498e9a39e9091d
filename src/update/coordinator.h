#pragma once

// The update coordinator: the one shared object of the update runtime. It
// holds the installed version, the update state and the cancellation flag of
// the most recent check. Copies of the handle share all three; every thread
// that uses them (the update pipe, check threads, updater-wait threads) holds
// a copy, so none of them outlives what it uses.
//
// Two locks, never held at the same time and never across network, file or
// process work: the coordinator lock guards the state, the cancellation lock
// the slot of the current check's flag.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "ipc/update_records.h"

namespace tessaryn::update {

using ipc::UpdateIpcResponse;
using ipc::UpdateState;

inline constexpr std::string_view kCoordinatorPoisoned = "update coordinator mutex poisoned";
inline constexpr std::string_view kCancellationPoisoned = "update cancellation mutex poisoned";

struct StagedUpdate {
  std::string version;
  std::filesystem::path msi_path;
  std::filesystem::path manifest_path;
  std::filesystem::path updater_path;
  std::uint64_t size = 0;

  bool operator==(const StagedUpdate&) const = default;
};

struct UpdateCoordinatorState {
  UpdateState state = UpdateState::idle;
  std::uint64_t generation = 0;
  std::optional<std::string> target_version;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error_code;
  std::optional<StagedUpdate> staged;
};

// Raised at most once, never lowered.
using CancellationFlag = std::atomic<bool>;

// A mutex that remembers a holder that left it by an exception: whatever it
// guarded may be half-changed, so every later lock fails with `poisoned`.
class PoisonableMutex {
 public:
  explicit PoisonableMutex(std::string_view poisoned) : poisoned_text_(poisoned) {}

  // Runs `body` under the lock and returns what it returns.
  template <class F>
  auto with(F&& body) -> Result<std::invoke_result_t<F&>> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return fail(std::string(poisoned_text_));
    struct Poisoner {
      bool& poisoned;
      int exceptions = std::uncaught_exceptions();
      ~Poisoner() {
        if (std::uncaught_exceptions() > exceptions) poisoned = true;
      }
    } poisoner{poisoned_};
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      body();
      return {};
    } else {
      return body();
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::string_view poisoned_text_;
};

class UpdateCoordinator {
 public:
  struct SharedState {
    PoisonableMutex lock{kCoordinatorPoisoned};
    UpdateCoordinatorState state;  // guarded by `lock`
  };
  struct CancellationSlot {
    PoisonableMutex lock{kCancellationPoisoned};
    std::shared_ptr<CancellationFlag> flag;  // guarded by `lock`
  };

  explicit UpdateCoordinator(std::string installed_version);

  const std::string& installed_version() const { return *installed_version_; }

  // Runs `body` on the state under the coordinator lock.
  template <class F>
  auto with_state(F&& body) const {
    return state_->lock.with([&] { return body(state_->state); });
  }
  // Runs `body` on the slot's flag under the cancellation lock.
  template <class F>
  auto with_cancellation(F&& body) const {
    return cancellation_->lock.with([&] { return body(cancellation_->flag); });
  }

 private:
  std::shared_ptr<const std::string> installed_version_;
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<CancellationSlot> cancellation_;
};

UpdateCoordinator new_update_coordinator(std::string installed_version);

// The transitions, run by their callers under the coordinator lock; none does
// I/O, and a refused one changes nothing.
std::optional<std::uint64_t> begin_update_check(UpdateCoordinatorState& s);
bool start_update_download(UpdateCoordinatorState& s, std::uint64_t generation,
                           std::string_view version, std::uint64_t size);
bool record_download_progress(UpdateCoordinatorState& s, std::uint64_t generation,
                              std::uint64_t received);
bool mark_update_ready(UpdateCoordinatorState& s, std::uint64_t generation, StagedUpdate staged);
bool mark_update_up_to_date(UpdateCoordinatorState& s, std::uint64_t generation);
bool fail_update_check(UpdateCoordinatorState& s, std::uint64_t generation, std::string_view code);
// The staged update, or the refusal "update_not_ready".
Result<StagedUpdate> begin_update_install(UpdateCoordinatorState& s);
bool fail_update_install(UpdateCoordinatorState& s, std::string_view code);
bool cancel_update_state(UpdateCoordinatorState& s);
std::optional<StagedUpdate> clone_staged_update(const UpdateCoordinatorState& s);

UpdateIpcResponse build_update_status_response(const UpdateCoordinatorState& s,
                                               std::optional<std::string> request_id,
                                               std::optional<std::string> service_version);
// The current state's reply without a service version.
Result<UpdateIpcResponse> answer_update_status(const UpdateCoordinator& coordinator,
                                               std::optional<std::string> request_id);
// A refusal reporting `state`: ok false, no target, counters 0, the code.
UpdateIpcResponse build_update_refusal(UpdateState state, std::optional<std::string> request_id,
                                       std::string_view code);
// The same reporting the current state.
Result<UpdateIpcResponse> build_update_error_response(const UpdateCoordinator& coordinator,
                                                      std::optional<std::string> request_id,
                                                      std::string_view code);

// Raises the running check's flag and turns checking, downloading or ready
// into cancelled; a ready update's version folder is removed. The only
// failure is a poisoned lock.
Result<void> cancel_update(const UpdateCoordinator& coordinator);

}  // namespace tessaryn::update
