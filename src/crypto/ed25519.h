#pragma once

// Ed25519 signature verification in the strict form of RFC 8032 (libsodium):
// S must be below the group order, R and the public key must be canonical
// points that are not of small order, and [S]B - [k]A must encode to R.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessaryn::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// True only for a valid signature; a key or signature of the wrong length is
// simply invalid.
bool verify_ed25519_signature(std::span<const std::uint8_t> public_key,
                              std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> signature);

// True when the bytes are a canonically encoded curve point of the prime-order
// subgroup that is not of small order: a key that can verify anything at all.
bool is_valid_ed25519_public_key(std::span<const std::uint8_t> public_key);

// True when the 32 bytes decode as a curve point (RFC 8032, 5.1.3): y below
// the field prime, an x that solves the curve equation, no sign bit on x = 0.
// Small order and the subgroup are left to the verification.
bool decodes_as_ed25519_point(std::span<const std::uint8_t> bytes);

}  // namespace tessaryn::crypto
