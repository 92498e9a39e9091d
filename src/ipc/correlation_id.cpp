/*
 * Builds correlation ids by hashing a text of process id, coarse time and counter.
 * CorrelationIdSource::next gathers the three values and runs them through the free functions,
 * which keep no state; the atomic counter is the only thing that changes between calls.
 */
#include "ipc/correlation_id.h"

#include <unistd.h>

#include <array>
#include <span>

#include <fmt/format.h>

#include "crypto/base64.h"
#include "crypto/sha.h"

namespace tessaryn::ipc {

std::string correlation_input(std::uint32_t process_id, std::uint64_t unix_nanoseconds,
                              std::uint64_t counter) {
  return fmt::format("{}:{}:{}", process_id, unix_nanoseconds, counter);
}

std::string correlation_id_of(std::string_view input) {
  const crypto::Sha256Digest digest = crypto::compute_sha256(input);
  std::string id(kCorrelationIdPrefix);
  // 16 bytes encode to 22 unpadded characters; with the four of the prefix that makes
  // kCorrelationIdLength, 26.
  id += crypto::encode_base64url(std::span<const std::uint8_t>(digest.data(), 16));
  return id;
}

std::uint64_t correlation_time(platform::WallTime time) {
  // The system time is read at 100 ns resolution; the last two digits stay 0.
  return platform::unix_nanoseconds(time) / 100 * 100;
}

std::string CorrelationIdSource::next() {
  const std::uint64_t nanoseconds = correlation_time(clock_.wall_now());
  // fetch_add returns the old value, so calls within one 100 ns step still hash different texts.
  const std::uint64_t counter = counter_.fetch_add(1);
  return correlation_id_of(correlation_input(process_id_, nanoseconds, counter));
}

std::string new_correlation_id() {
  // Static, so that the counter runs on across calls instead of restarting at 1.
  static CorrelationIdSource source(platform::system_clock(),
                                    static_cast<std::uint32_t>(::getpid()));
  return source.next();
}

}  // namespace tessaryn::ipc
