#pragma once

// Texts of operating system errors, appended to "failed to ..." messages:
// the system's description followed by " (os error N)", for example
// "No such file or directory (os error 2)".

#include <string>

namespace tessaryn {

std::string os_error_text(int errno_value);

// The text of the calling thread's current errno.
std::string last_os_error_text();

}  // namespace tessaryn
