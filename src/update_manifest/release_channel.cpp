/*
 * Joins the configured base URL with fixed paths to give the manifest URL and the start of package
 * URLs, and decodes the configured verification key at compile time.
 */
#include "update_manifest/release_channel.h"

#include "crypto/hex.h"
#include "update_manifest/release_settings.h"

namespace tessaryn::update_manifest {

namespace {

// Configure has checked the text: 64 lower-case hex digits.
constexpr std::array<std::uint8_t, 32> kReleaseKey =
    crypto::decode_checked_lower_hex<32>(settings::kReleasePublicKeyHex);
// Two hex digits make one byte, so 32 bytes take 64 digits; another length stops the build.
static_assert(settings::kReleasePublicKeyHex.size() == 64);

}  // namespace

std::string_view release_base_url() { return settings::kReleaseBaseUrl; }

std::string release_manifest_url() {
  return std::string(settings::kReleaseBaseUrl).append(kManifestPath);
}

std::string release_msi_prefix() {
  return std::string(settings::kReleaseBaseUrl).append(kMsiPathPrefix);
}

const std::array<std::uint8_t, 32>& release_verification_key() { return kReleaseKey; }

}  // namespace tessaryn::update_manifest
