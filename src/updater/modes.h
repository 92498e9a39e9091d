#pragma once

// The updater's three modes, one per process of the update chain:
//   --wait-and-install <pid> <msi> <manifest>  waits for the outside caller,
//                                              then starts the updater elevated;
//   --elevated-install <msi> <manifest>        stages the update and starts the
//                                              staged copy;
//   --install-staged <msi> <manifest> <pid>    verifies the stage again, waits
//                                              for <pid> and runs the installer.
// Each answers success or the text the entry prints.

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace tessaryn::updater {

Result<void> install_staged_update(const std::filesystem::path& msi,
                                   const std::filesystem::path& manifest,
                                   std::uint32_t parent_pid);
Result<void> stage_elevated_update(const std::filesystem::path& msi,
                                   const std::filesystem::path& manifest);
Result<void> wait_for_parent_exit(std::uint32_t pid);
Result<void> relaunch_updater_elevated(const std::filesystem::path& msi,
                                       const std::filesystem::path& manifest);

}  // namespace tessaryn::updater
