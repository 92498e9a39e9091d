#pragma once

// The release channel this build trusts: its HTTPS base (a build setting), the
// two paths below it, and the Ed25519 key its manifests are signed with.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaryn::update_manifest {

inline constexpr std::string_view kManifestPath = "/downloads/windows/stable-v1.json";
inline constexpr std::string_view kMsiPathPrefix = "/downloads/windows/Tessaryn-";
inline constexpr std::string_view kMsiSuffix = "-x64.msi";

// "https://host[:port]", nothing after.
std::string_view release_base_url();
// The manifest's URL: the base and "/downloads/windows/stable-v1.json".
std::string release_manifest_url();
// What every release's msi_url starts with: the base and
// "/downloads/windows/Tessaryn-".
std::string release_msi_prefix();
// The built-in manifest verification key (32 bytes, as configured; whether it
// is a usable point is the verification's first question about it).
const std::array<std::uint8_t, 32>& release_verification_key();

}  // namespace tessaryn::update_manifest
