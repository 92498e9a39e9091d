#pragma once

// Older name of UniqueFd, kept while callers move over.

#include "platform/unique_fd.h"

namespace tessaryn::platform {

using OwnedFd = UniqueFd;

}  // namespace tessaryn::platform
