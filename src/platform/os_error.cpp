#include "platform/os_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace tessaryn::platform {

std::string OsError::text() const {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in buffer.
  const char* message = ::strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, code);
}

OsError OsError::last() { return OsError{errno}; }

}  // namespace tessaryn::platform
