#include "platform/process_liveness.h"
#include "updater/modes.h"

namespace tessaryn::updater {

Result<void> wait_for_parent_exit(std::uint32_t pid) {
  platform::wait_for_process_exit(pid);
  return ok();
}

// The elevated half of the chain (staging a package handed in from outside)
// is not part of this build yet.
Result<void> relaunch_updater_elevated(const std::filesystem::path&, const std::filesystem::path&) {
  return fail("elevated installation is not available in this build");
}

Result<void> stage_elevated_update(const std::filesystem::path&, const std::filesystem::path&) {
  return fail("elevated installation is not available in this build");
}

}  // namespace tessaryn::updater
