/*
 * Forwards each protected file operation of the engine runtimes to the platform function of the
 * same name. It keeps no state and passes results and errors back unchanged.
 */
#include "service/engine_run_files.h"

#include "platform/protected_folders.h"

namespace tessaryn::service {

Result<std::filesystem::path> EngineRunFiles::prepare_run_directory() {
  return platform::prepare_run_directory();
}

Result<void> EngineRunFiles::ensure_protected_directory_acl(const std::filesystem::path& folder) {
  return platform::ensure_protected_directory_acl(folder);
}

Result<void> EngineRunFiles::protect_file_acl(const std::filesystem::path& file) {
  return platform::protect_file_acl(file);
}

// The caller becomes the owner of the returned descriptor.
Result<platform::UniqueFd> EngineRunFiles::create_protected_runtime_file(
    const std::filesystem::path& file) {
  return platform::create_protected_runtime_file(file);
}

}  // namespace tessaryn::service
