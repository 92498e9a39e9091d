#pragma once

// The error of one failed system call: its errno, and the system's text for it
// in the one form every message of the system uses.

#include <string>

#include "base/system_error.h"

namespace tessaryn::platform {

struct OsError {
  int code = 0;

  // "<strerror text> (os error N)".
  std::string text() const;

  // The error of the call that just failed (errno).
  static OsError last();
};

}  // namespace tessaryn::platform
