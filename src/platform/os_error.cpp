/*
 * Captures errno as a value before later calls overwrite it, and words it.
 */
#include "platform/os_error.h"

#include <cerrno>

#include "base/system_error.h"

namespace tessaryn::platform {

std::string OsError::text() const { return os_error_text(code); }

OsError OsError::last() { return OsError{errno}; }

}  // namespace tessaryn::platform
