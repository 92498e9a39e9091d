#pragma once

// Random bytes from the kernel's cryptographic generator.

#include <cstdint>
#include <span>

#include "base/result.h"

namespace tessaryn::crypto {

// Fills every byte of the buffer, or fails with
// "failed to read system random bytes: <os error>"; never reports success
// with a buffer that was not completely filled.
Result<void> fill_system_random(std::span<std::uint8_t> buffer);

}  // namespace tessaryn::crypto
