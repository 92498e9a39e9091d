#pragma once

// What the engine runtimes use of the rest of the service: the protected
// folders and files of the service host, and the runtime diagnostics. They
// reach both through these interfaces, so that the runtimes sit below the
// service host and tests can make any step fail.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/unique_fd.h"
#include "runtime/engine_kind.h"

namespace tessaryn::runtime {

class ProtectedFiles {
 public:
  virtual ~ProtectedFiles() = default;
  // The protected run root (%ProgramData%\Tessaryn\run), made when missing.
  virtual Result<std::filesystem::path> prepare_run_directory() = 0;
  // Creates the folder when missing and protects it.
  virtual Result<void> ensure_protected_directory_acl(const std::filesystem::path& folder) = 0;
  // Protects an existing regular file.
  virtual Result<void> protect_file_acl(const std::filesystem::path& file) = 0;
  // Creates or truncates a file for writing and protects it.
  virtual Result<platform::UniqueFd> create_protected_runtime_file(
      const std::filesystem::path& file) = 0;
};

class EngineDiagnostics {
 public:
  virtual ~EngineDiagnostics() = default;
  // An engine process was found ended; `stderr_tail` is the end of its log.
  virtual void record_exit_diagnostic(EngineKind engine, std::optional<std::int32_t> exit_code,
                                      std::string_view stderr_tail) = 0;
  // Called on every poll for each engine log the runtime watches.
  virtual void scan_engine_logs(EngineKind engine, const std::filesystem::path& log) = 0;
  // One line for the service log that names what made a start fail, where
  // the failure's class cannot (its text is never logged). The runtime words
  // it itself: it carries nothing an engine or a profile wrote.
  virtual void log_start_cause(std::string_view line) = 0;
};

// Diagnostics that keep nothing.
class NoEngineDiagnostics final : public EngineDiagnostics {
 public:
  void record_exit_diagnostic(EngineKind, std::optional<std::int32_t>, std::string_view) override {}
  void scan_engine_logs(EngineKind, const std::filesystem::path&) override {}
  void log_start_cause(std::string_view) override {}
};

}  // namespace tessaryn::runtime
