#include "update_manifest/release_channel.h"

#include "update_manifest/release_settings.h"

namespace tessaryn::update_manifest {

namespace {

// Configure has checked the text: 64 lower-case hex digits.
constexpr std::array<std::uint8_t, 32> decode_key(std::string_view hex) {
  auto nibble = [](char c) -> std::uint8_t {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return key;
}

constexpr std::array<std::uint8_t, 32> kReleaseKey = decode_key(settings::kReleasePublicKeyHex);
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
