#include "platform/descriptor_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tessaryn::platform {

Result<WakeEvent, OsError> WakeEvent::create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return fail(OsError::last());
  return WakeEvent(std::move(fd));
}

void WakeEvent::signal() const noexcept {
  if (!fd_) return;
  // Only an overflow of the counter could refuse this, and the event is
  // readable then anyway.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

void WakeEvent::clear() const noexcept {
  if (!fd_) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const auto got = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace tessaryn::platform
