#include "local_pipe/pipe_watchdog.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/threads.h"

namespace tessaryn::local_pipe {

Result<void> run_with_pipe_watchdog(platform::PipeConnection& pipe, std::chrono::milliseconds limit,
                                    const std::function<Result<void>()>& operation) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::atomic<bool> timed_out{false};
  } shared;

  std::thread watchdog = spawn_thread([&] {
    std::unique_lock lock(shared.mutex);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!shared.done) {
      if (shared.wake.wait_until(lock, deadline) == std::cv_status::timeout && !shared.done) {
        shared.timed_out.exchange(true);
        // Shutting the socket down makes the blocked call return; the turn
        // closes the connection once it has it back.
        pipe.cancel();
        return;
      }
    }
  });

  Result<void> result = operation();
  {
    std::lock_guard lock(shared.mutex);
    shared.done = true;
  }
  shared.wake.notify_all();
  watchdog.join();
  if (shared.timed_out.load()) return fail(std::string(kPipeTimedOut));
  return result;
}

}  // namespace tessaryn::local_pipe
