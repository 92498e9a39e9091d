/*
 * Provides the process-wide clock and turns wall times into unsigned counts since 1970.
 */
#include "platform/clock.h"

namespace tessaryn::platform {

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::uint64_t unix_seconds(WallTime time) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  // Negative counts are caught before the cast, which would wrap them to huge values; 1.9 s gives
  // 1.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t unix_nanoseconds(WallTime time) {
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  return nanoseconds.count() < 0 ? 0 : static_cast<std::uint64_t>(nanoseconds.count());
}

}  // namespace tessaryn::platform
