#pragma once

// The engine runtimes' way to the service's protected folders: the run root
// under %ProgramData%\Tessaryn, the run folders and the files in them, all
// protected as the service protects its own.

#include "runtime/engine_services.h"

namespace tessaryn::service {

class EngineRunFiles final : public runtime::ProtectedFiles {
 public:
  Result<std::filesystem::path> prepare_run_directory() override;
  Result<void> ensure_protected_directory_acl(const std::filesystem::path& folder) override;
  Result<void> protect_file_acl(const std::filesystem::path& file) override;
  Result<platform::UniqueFd> create_protected_runtime_file(
      const std::filesystem::path& file) override;
};

}  // namespace tessaryn::service
