#pragma once

// Correlation ids: short texts that label one error (or one run of the
// service) for a client to show and quote. "cor_" followed by the unpadded
// base64url of the first 16 bytes of SHA-256 over
// "<process id>:<Unix time in ns, in 100 ns steps>:<counter>"; the counter is
// process-wide and starts at 1, so no two ids of one process hash the same
// text.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace tessaryn::ipc {

inline constexpr std::string_view kCorrelationIdPrefix = "cor_";
inline constexpr std::size_t kCorrelationIdLength = 26;

// The hashed text: decimal numbers joined by ":", nothing else.
std::string correlation_input(std::uint32_t process_id, std::uint64_t unix_nanoseconds,
                              std::uint64_t counter);
// The id of one input text.
std::string correlation_id_of(std::string_view input);
// Nanoseconds since 1970 at the clock's 100 ns resolution; 0 before 1970.
std::uint64_t correlation_time(platform::WallTime time);

// A sequence of ids over a clock and a process id (both injectable).
class CorrelationIdSource {
 public:
  CorrelationIdSource(const platform::Clock& clock, std::uint32_t process_id)
      : clock_(clock), process_id_(process_id) {}
  // Any thread may call it; two calls never use the same counter value.
  std::string next();

 private:
  const platform::Clock& clock_;
  std::uint32_t process_id_;
  std::atomic<std::uint64_t> counter_{1};
};

// The process's own source: the system clock and this process's id.
std::string new_correlation_id();

}  // namespace tessaryn::ipc
