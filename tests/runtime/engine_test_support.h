#pragma once

// Shared pieces of the engine runtime tests: a private run root with the
// protected modes and steps that can be made to fail, and diagnostics that
// remember what they were told.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "runtime/engine_services.h"
#include "scoped_variable.h"
#include "temporary_folder.h"

namespace tessaryn::runtime::testing {

namespace fs = std::filesystem;

using TempFolder = tessaryn::testing::TemporaryFolder;
using tessaryn::testing::ScopedVariable;

// How long the tests let a started engine run before its start counts as
// good. The configuration is removed when the wait ends, so the engine
// double must have read it by then; with three tests to a processor its
// start took longer than 300 ms, and it found no configuration.
inline constexpr std::chrono::milliseconds kEngineDoubleStartWait{2000};

// The pid an engine double wrote to its file, once it is there (at most
// about 5 s): a start can return before the double has written it, on a
// loaded machine well before. 0 when none came.
inline pid_t wait_for_pid_file(const fs::path& file) {
  pid_t pid = 0;
  for (int i = 0; i < 500 && pid == 0; ++i) {
    std::ifstream(file) >> pid;
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

// Protection as the service account gives it (owner us, 0700 / 0600), with
// steps that a test can make fail.
class TestProtectedFiles final : public ProtectedFiles {
 public:
  explicit TestProtectedFiles(fs::path root) : run_root_(std::move(root) / "run") {}

  Result<fs::path> prepare_run_directory() override {
    TRY(ensure_protected_directory_acl(run_root_));
    return run_root_;
  }
  Result<void> ensure_protected_directory_acl(const fs::path& folder) override {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail("protected directory creation failed");
    if (::chmod(folder.c_str(), 0700) < 0) return fail("protected directory ACL update failed");
    return {};
  }
  Result<void> protect_file_acl(const fs::path& file) override {
    if (fail_protect_file) return fail("protected file ACL update failed");
    if (::chmod(file.c_str(), 0600) < 0) return fail("protected file metadata is unavailable");
    return {};
  }
  Result<platform::UniqueFd> create_protected_runtime_file(const fs::path& file) override {
    if (fail_runtime_file_named && file.filename() == *fail_runtime_file_named)
      return fail("protected runtime file creation failed");
    platform::UniqueFd fd(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail("protected runtime file creation failed");
    return fd;
  }

  const fs::path& run_root() const { return run_root_; }
  std::vector<std::string> run_folders() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(run_root_, error))
      names.push_back(entry.path().filename().string());
    return names;
  }

  bool fail_protect_file = false;
  std::optional<std::string> fail_runtime_file_named;

 private:
  fs::path run_root_;
};

class RecordingDiagnostics final : public EngineDiagnostics {
 public:
  struct Exit {
    EngineKind engine;
    std::optional<std::int32_t> code;
    std::string tail;
  };
  void record_exit_diagnostic(EngineKind engine, std::optional<std::int32_t> code,
                              std::string_view tail) override {
    exits.push_back({engine, code, std::string(tail)});
  }
  void scan_engine_logs(EngineKind engine, const fs::path& log) override {
    scans.emplace_back(engine, log);
  }
  void log_start_cause(std::string_view line) override { causes.emplace_back(line); }
  std::vector<Exit> exits;
  std::vector<std::pair<EngineKind, fs::path>> scans;
  std::vector<std::string> causes;
};

// Sets or clears the immutable flag; false where that cannot be done (not
// root, or a file system without the flag).
inline bool set_immutable(const fs::path& file, bool on) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) < 0) return false;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace tessaryn::runtime::testing
