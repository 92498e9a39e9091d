#pragma once

// Texts of I/O failures inside the tunnel client's messages.

#include <string>

#include "caskline/asio.h"

namespace tessaryn::caskline {

// The system's text for an OS error ("... (os error N)"), the library's text
// for others; the end of a stream reads "unexpected end of file".
std::string io_error_text(const error_code& ec);

inline constexpr const char* kWriteZeroText = "failed to write whole buffer";

}  // namespace tessaryn::caskline
