#include "local_pipe/pipe_watchdog.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/threads.h"

namespace tessaryn::local_pipe {
namespace {

// One thread for the life of the process watches the deadline of every
// guarded pipe operation, so that no turn starts a thread of its own. An
// operation arms it before its I/O and disarms it after; a deadline that
// passes first cancels the pipe's I/O (shutting the socket down makes the
// blocked call return, and the turn closes the connection once it has it
// back).
class PipeWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  static PipeWatchdog& instance() {
    static PipeWatchdog watchdog;
    return watchdog;
  }

  std::uint64_t arm(platform::PipeConnection& pipe, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    const std::uint64_t ticket = ++last_ticket_;
    guarded_.push_back(Guarded{ticket, &pipe, deadline, false});
    // A thread already sleeping until an earlier moment sees this deadline
    // when it wakes; only an idle one, or one sleeping longer, needs a call.
    if (deadline < sleeping_until_) wake_.notify_one();
    return ticket;
  }

  // Whether the deadline passed (and the pipe was cancelled) before this.
  bool disarm(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(guarded_.begin(), guarded_.end(),
                                 [&](const Guarded& g) { return g.ticket == ticket; });
    const bool fired = it->fired;
    guarded_.erase(it);
    return fired;
  }

  ~PipeWatchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  struct Guarded {
    std::uint64_t ticket;
    platform::PipeConnection* pipe;
    Clock::time_point deadline;
    bool fired;
  };

  PipeWatchdog() : thread_(spawn_thread([this] { run(); })) {}

  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      const auto now = Clock::now();
      sleeping_until_ = Clock::time_point::max();
      for (Guarded& g : guarded_) {
        if (g.fired) continue;
        if (g.deadline <= now) {
          g.fired = true;
          g.pipe->cancel();
        } else {
          sleeping_until_ = std::min(sleeping_until_, g.deadline);
        }
      }
      if (sleeping_until_ == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, sleeping_until_);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Guarded> guarded_;
  std::uint64_t last_ticket_ = 0;
  // min() until the thread first looks: it reads the list before sleeping.
  Clock::time_point sleeping_until_ = Clock::time_point::min();
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

Result<void> watch_until(platform::PipeConnection& pipe, PipeWatchdog::Clock::time_point deadline,
                         const std::function<Result<void>()>& operation) {
  PipeWatchdog& watchdog = PipeWatchdog::instance();
  const std::uint64_t ticket = watchdog.arm(pipe, deadline);
  Result<void> result = operation();
  if (watchdog.disarm(ticket)) return fail(std::string(kPipeTimedOut));
  return result;
}

}  // namespace

Result<void> run_with_pipe_watchdog(platform::PipeConnection& pipe, std::chrono::milliseconds limit,
                                    const std::function<Result<void>()>& operation) {
  return watch_until(pipe, PipeWatchdog::Clock::now() + limit, operation);
}

Result<void> run_with_pipe_watchdog(platform::PipeConnection& pipe,
                                    std::chrono::steady_clock::time_point deadline,
                                    const std::function<Result<void>()>& operation) {
  if (PipeWatchdog::Clock::now() >= deadline) return fail(std::string(kPipeTimedOut));
  return watch_until(pipe, deadline, operation);
}

}  // namespace tessaryn::local_pipe
