#include "crypto/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/system_error.h"

namespace tessaryn::crypto {

Result<void> fill_system_random(std::span<std::uint8_t> buffer) {
  // Without flags getrandom waits for the pool to be seeded once at boot and
  // then never blocks; it may still return fewer bytes than asked (requests
  // above 256 bytes can be cut short by a signal), so keep reading.
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed to read system random bytes: " + last_os_error_text());
    }
    filled += static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace tessaryn::crypto
