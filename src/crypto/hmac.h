#pragma once

// HMAC-SHA256 (RFC 2104, FIPS 198-1).

#include <array>
#include <cstdint>
#include <span>

namespace tessaryn::crypto {

using HmacSha256 = std::array<std::uint8_t, 32>;

// Any key length is valid (keys longer than 64 bytes are hashed first), so
// this cannot fail short of the crypto library breaking, which aborts.
HmacSha256 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

}  // namespace tessaryn::crypto
