/*
 * Prepares, fills and removes the folders that hold a staged release. Folders are examined for
 * links before their access is set or their content removed, so that a link is refused instead of
 * followed. A check holds update_stage_lock around these steps, while remove_version_stage takes
 * it for callers that do not hold it. Failures come back as codes, except from the two removal
 * functions, which ignore them.
 */
#include "update/stage_folders.h"

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/file_io.h"
#include "platform/file_security.h"
#include "platform/path_facts.h"
#include "platform/protected_folders.h"
#include "platform/system_paths.h"
#include "platform/system_tool.h"
#include "update_manifest/update_stage.h"

namespace tessaryn::update {

namespace fs = std::filesystem;

namespace {

// Whether the path leads somewhere, links followed.
bool path_exists(const fs::path& path) { return platform::examine_path(path).has_value(); }

// A tool that could not run and one that exited with other than 0 give the same code.
UpdateResult<> run_icacls(const fs::path& icacls, std::span<const std::string> args) {
  auto code = platform::run_system_tool(icacls, args);
  if (!code || *code != 0) return fail(code::kStageAclFailed);
  return {};
}

}  // namespace

StageLock& update_stage_lock() {
  // Never destroyed: check threads that are never joined may hold it while
  // the process ends.
  static auto* lock = new StageLock;
  return *lock;
}

// Also meant for folders that are already there: stage_release passes the product and updates
// folders through it, so their owner and access are set anew.
UpdateResult<> ensure_update_stage_directory(const fs::path& folder) {
  if (!platform::create_folders(folder, 0700)) return fail(code::kStageCreateFailed);
  auto metadata = platform::system_path_metadata().read(folder);
  if (!metadata) return fail(code::kStageMetadataFailed);
  if (platform::is_reparse_point(*metadata)) return fail(code::kStageReparseRejected);
  auto icacls = platform::resolve_system32_path("icacls.exe");
  if (!icacls) return fail(code::kStageAclFailed);
  TRY(run_icacls(*icacls,
                 platform::icacls_owner_arguments(folder, platform::kIcaclsAdministrators)));
  TRY(run_icacls(*icacls, platform::icacls_protect_arguments(folder, true)));
  return {};
}

UpdateResult<fs::path> reset_version_stage_directory(const fs::path& updates,
                                                     std::string_view version) {
  const fs::path folder = updates / version;
  // Links are followed here, so a dangling link counts as absent and is left to
  // ensure_update_stage_directory.
  if (path_exists(folder)) {
    auto metadata = platform::system_path_metadata().read(folder);
    if (!metadata) return fail(code::kStageMetadataFailed);
    if (platform::is_reparse_point(*metadata)) return fail(code::kStageReparseRejected);
    std::error_code error;
    fs::remove_all(folder, error);
    if (error) return fail(code::kStageCleanupFailed);
  }
  TRY(ensure_update_stage_directory(folder));
  return folder;
}

// Leaves locking to the caller because stage_release calls it with the stage lock held, and one
// thread cannot take that mutex twice.
void remove_version_folder(const fs::path& folder) {
  auto metadata = platform::system_path_metadata().read(folder);
  if (!metadata || platform::is_reparse_point(*metadata)) return;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

void remove_version_stage(const fs::path& folder) {
  std::lock_guard lock(update_stage_lock());
  remove_version_folder(folder);
}

// After a failed write a partial file may remain; stage_release then removes the version folder,
// and write_release_floor clears an old side file before it writes.
UpdateResult<> write_stage_file(const fs::path& path, std::string_view bytes) {
  auto folder = platform::open_folder(path.parent_path());
  if (!folder) return fail(code::kStageWriteFailed);
  auto file = platform::create_private_file(folder->get(), path.filename().string());
  if (!file) return fail(code::kStageWriteFailed);
  if (!platform::write_all(file->get(), std::as_bytes(std::span(bytes.data(), bytes.size()))) ||
      !platform::sync_file(file->get()))
    return fail(code::kStageWriteFailed);
  return {};
}

UpdateResult<> verify_artifact_authenticode(const fs::path& file,
                                            std::string_view certificate_sha256) {
  auto code = update_manifest::run_authenticode_check(file, certificate_sha256, {});
  if (!code || *code != 0) return fail(code::kArtifactAuthenticodeRejected);
  return {};
}

}  // namespace tessaryn::update
