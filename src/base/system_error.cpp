#include "base/system_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tessaryn {

std::string os_error_text(int errno_value) {
  char buffer[256];
  // The GNU strerror_r returns either the buffer or a static text; both are
  // safe to read from any thread, unlike strerror's.
  const char* text = ::strerror_r(errno_value, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errno_value);
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace tessaryn
