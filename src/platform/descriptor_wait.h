#pragma once

// Waiting until one of several descriptors is ready, and the event one
// thread signals to end another thread's wait.

#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <utility>

#include "base/result.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

// One descriptor of a wait: `events` asks, `revents` answers.
using DescriptorWait = ::pollfd;
inline constexpr short kReadable = POLLIN;
inline constexpr short kWritable = POLLOUT;
inline constexpr short kHungUp = POLLHUP;
inline constexpr short kFailed = POLLERR;

// Waits until at least one descriptor is ready or `timeout_ms` has passed
// (-1: no limit) and answers how many are ready. A signal that interrupts
// the wait ends it with none ready.
inline Result<std::size_t, OsError> wait_for_descriptors(std::span<DescriptorWait> waits,
                                                         int timeout_ms) {
  const int ready = ::poll(waits.data(), waits.size(), timeout_ms);
  if (ready >= 0) return static_cast<std::size_t>(ready);
  if (errno != EINTR) return fail(OsError::last());
  for (DescriptorWait& wait : waits) wait.revents = 0;
  return 0;
}

// Readable from the first signal() until clear(); any thread may signal.
class WakeEvent {
 public:
  WakeEvent() = default;  // no event: signal() does nothing
  static Result<WakeEvent, OsError> create();

  bool valid() const { return fd_.valid(); }
  // What a wait watches for kReadable.
  int descriptor() const { return fd_.get(); }
  void signal() const noexcept;
  void clear() const noexcept;

 private:
  explicit WakeEvent(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tessaryn::platform
