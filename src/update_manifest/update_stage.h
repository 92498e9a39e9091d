#pragma once

// What the service and the updater both know of an update stage,
// %ProgramData%\Tessaryn\updates\<version>: the names of its files, the
// largest manifest either of them reads, and the Authenticode check of the
// staged package.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/system_tool.h"

namespace tessaryn::update_manifest {

inline constexpr std::size_t kManifestMaxBytes = 65536;
inline constexpr std::string_view kStagedManifestName = "stable-v1.json";
inline constexpr std::string_view kStagedUpdaterName = "tessaryn-updater.exe";
// The package while it is written and checked, before it takes its final name.
inline constexpr std::string_view kPartialMsiName = "Tessaryn-update.msi.part";

// "Tessaryn-<version>-x64.msi".
std::string staged_msi_name(std::string_view version);

// Runs the Authenticode script on `msi` through the machine's PowerShell
// (its streams and bound as `run` says) and answers its exit code: 0 for the
// expected signer.
Result<platform::ExitCode> run_authenticode_check(const std::filesystem::path& msi,
                                                  std::string_view certificate_sha256,
                                                  platform::SystemToolRun run);

}  // namespace tessaryn::update_manifest
