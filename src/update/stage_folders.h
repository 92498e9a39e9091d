#pragma once

// The update stage on disk: the protected folders under
// %ProgramData%\Tessaryn\updates, the version folder of a release, the files
// written into it, and the Authenticode check of a staged package.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/file_security.h"
#include "update/error_codes.h"

namespace tessaryn::update {

// Held by a check from its first file step through its clean-up, and by a
// cancellation's removal of a ready stage: a cancelled check still running
// must not reset or remove the folder of a newer check of the same version.
// Never taken while the coordinator or the cancellation lock is held.
class StageLock {
 public:
  void lock() {
    waiting_.fetch_add(1);
    mutex_.lock();
    waiting_.fetch_sub(1);
  }
  void unlock() { mutex_.unlock(); }
  // How many threads are in lock(): lets a test catch a check at the lock
  // without guessing how long it takes to get there.
  int waiting() const { return waiting_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<int> waiting_{0};
};
StageLock& update_stage_lock();

// Creates the folder (and missing parents), refuses a link, and gives it to
// Administrators with full control for LocalSystem and Administrators only.
UpdateResult<> ensure_update_stage_directory(const std::filesystem::path& folder);

// The version folder under `updates`: a folder left by an earlier attempt is
// removed first (not when it is a link), then it is made anew as above.
UpdateResult<std::filesystem::path> reset_version_stage_directory(
    const std::filesystem::path& updates, std::string_view version);

// Removes a version folder with everything in it, unless it is a link or
// cannot be examined; failures are ignored. The caller holds the stage lock.
void remove_version_folder(const std::filesystem::path& folder);
// The same, taking the stage lock.
void remove_version_stage(const std::filesystem::path& folder);

// Creates the file as new (never an existing one or a link), writes all of
// `bytes`, and flushes it to disk.
UpdateResult<> write_stage_file(const std::filesystem::path& path, std::string_view bytes);

// The machine's PowerShell runs the Authenticode script on the file; only an
// exit code of 0 passes.
UpdateResult<> verify_artifact_authenticode(const std::filesystem::path& file,
                                            std::string_view certificate_sha256);

}  // namespace tessaryn::update
