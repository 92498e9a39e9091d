#pragma once

// The service's own process inspector, watched by a test: it counts the
// proofs that a caller's process is the client (the one query whose cost the
// caller sets), by the caller's account, and can make every proof outlast
// its deadline, as a caller holding more descriptors than the time limit
// lets the service look through would, or one account's first questions.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process_inspector.h"

namespace tessaryn::testing {

class WatchedInspector final : public platform::ProcessInspector {
 public:
  Result<std::unique_ptr<platform::CallerProcess>> open_process(
      const platform::ClientIdentity& client) override {
    if (client.user_id == slow_account) std::this_thread::sleep_for(slow_by.load());
    auto process = TRY(inner_->open_process(client));
    return std::make_unique<Process>(*this, client.user_id, std::move(process));
  }
  bool is_session_active(const std::string& session_id) override {
    return inner_->is_session_active(session_id);
  }

  int proofs_of(std::uint32_t user_id) {
    std::lock_guard lock(mutex_);
    return proofs_[user_id];
  }

  std::atomic<bool> outlast_deadlines{false};
  // The account whose process takes `slow_by` to open, as on a machine too
  // loaded to answer the first questions in the connection's time.
  std::atomic<std::uint32_t> slow_account{UINT32_MAX};
  std::atomic<std::chrono::milliseconds> slow_by{std::chrono::milliseconds(0)};

 private:
  class Process final : public platform::CallerProcess {
   public:
    Process(WatchedInspector& owner, std::uint32_t user_id,
            std::unique_ptr<platform::CallerProcess> inner)
        : owner_(owner), user_id_(user_id), inner_(std::move(inner)) {}
    Result<std::unique_ptr<platform::CallerToken>> open_token() override {
      return inner_->open_token();
    }
    Result<std::string> image_path() override { return inner_->image_path(); }
    Result<platform::UniqueFd> open_image() override { return inner_->open_image(); }
    bool is_the_client(std::chrono::steady_clock::time_point deadline) override {
      {
        std::lock_guard lock(owner_.mutex_);
        ++owner_.proofs_[user_id_];
      }
      if (owner_.outlast_deadlines) std::this_thread::sleep_until(deadline);
      return inner_->is_the_client(deadline);
    }

   private:
    WatchedInspector& owner_;
    std::uint32_t user_id_;
    std::unique_ptr<platform::CallerProcess> inner_;
  };

  std::mutex mutex_;
  std::map<std::uint32_t, int> proofs_;
  std::unique_ptr<platform::ProcessInspector> inner_ = platform::make_process_inspector();
};

}  // namespace tessaryn::testing
