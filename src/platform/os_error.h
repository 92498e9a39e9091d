#pragma once

// The system's text for an errno value, as every platform error carries it:
// the strerror text followed by " (os error N)".

#include <string>

namespace tessaryn::platform {

std::string os_error_text(int error_number);

}  // namespace tessaryn::platform
