/*
 * Manages the run folders on disk from creation to removal. A start creates its folder, protects
 * it, writes both configurations and then protects the files; a known folder is removed by path,
 * while the sweep looks for leftovers by name. The pid that creation puts into the name is what
 * the sweep later relies on, so the naming and the parsing of names in engine_runs must agree.
 */
#include "runtime/caskline_run_folder.h"

#include <fmt/format.h>

#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_io.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_liveness.h"
#include "runtime/engine_runs.h"

namespace tessaryn::runtime {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& error) {
  return platform::OsError{error.value()}.text();
}

// Views the text as bytes in place, without another copy of content that holds credentials.
Result<void, platform::OsError> write_file(const fs::path& path, std::string_view content) {
  return platform::write_new_private_file(path, std::as_bytes(std::span(content)));
}

}  // namespace

Result<CasklineRunFolder> create_caskline_run_folder(ProtectedFiles& files,
                                                     const PreparedCasklineEnvelope& prepared) {
  const std::string name = engine_run_folder_name(kCasklineRunPrefix, platform::current_process_id());
  const fs::path root = TRY(files.prepare_run_directory());
  CasklineRunFolder folder;
  folder.directory = root / name;
  // These are only paths; the four log files are not created here.
  folder.helper_config_file = folder.directory / "helper.json";
  folder.sing_box_config_file = folder.directory / "sing-box.json";
  folder.helper_stdout_log = folder.directory / "helper-stdout.log";
  folder.helper_stderr_log = folder.directory / "helper-stderr.log";
  folder.sing_box_stdout_log = folder.directory / "sing-box-stdout.log";
  folder.sing_box_stderr_log = folder.directory / "sing-box-stderr.log";
  // The folder is protected before any file goes in, so the credentials are not written into an
  // open one. A failure here returns before any configuration exists.
  TRY(files.ensure_protected_directory_acl(folder.directory));

  // The second write is tried only if the first succeeded, so written holds the first error. The
  // result of the clean-up is ignored on purpose: the caller gets the error that caused it, not a
  // later one.
  auto written = write_file(folder.helper_config_file, prepared.helper_json.view());
  if (written) written = write_file(folder.sing_box_config_file, prepared.sing_box_json.view());
  if (!written) {
    (void)remove_caskline_run_folder(folder.directory);
    return fail(fmt::format("failed to write Caskline run configs: {}", written.error().text()));
  }
  // Both files already hold the credentials: a folder that cannot be
  // protected does not stay behind until some later sweep.
  auto protected_files = files.protect_file_acl(folder.helper_config_file);
  if (protected_files) protected_files = files.protect_file_acl(folder.sing_box_config_file);
  if (!protected_files) {
    (void)remove_caskline_run_folder(folder.directory);
    return fail(std::move(protected_files).error());
  }
  return folder;
}

Result<void> remove_caskline_run_folder(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  // The error_code overload reports failures here instead of throwing. A folder that vanishes in
  // the meantime counts as removed.
  if (error && error != std::errc::no_such_file_or_directory)
    return fail(fmt::format("failed to remove Caskline run directory {}: {}", folder.string(),
                            os_text(error)));
  return {};
}

Result<std::size_t> sweep_stale_caskline_runs(const fs::path& run_root,
                                              const platform::PathMetadataReader& metadata) {
  constexpr std::string_view kPrefixes[] = {kCasklineRunPrefix};
  auto folders = list_run_folders(run_root, kPrefixes);
  if (!folders)
    return fail(fmt::format("failed to inspect Caskline runtime directory {}: {}",
                            run_root.string(), folders.error().text()));
  std::size_t removed = 0;
  for (const RunFolderName& name : *folders) {
    const fs::path folder = run_root / name.name;
    auto status = metadata.read(folder);
    // Metadata that cannot be read is treated like a wrong kind of entry: skipped, with no error,
    // before anything is deleted.
    if (!status || !is_plain_folder(*status)) continue;
    // Only a definite end permits removal. This process's own folders therefore stay, and so does
    // an old folder whose pid now belongs to another process, until a sweep finds that pid ended.
    if (platform::process_liveness(name.pid) != platform::ProcessLiveness::ended) continue;
    std::error_code error;
    fs::remove_all(folder, error);
    // The first failure ends the sweep; folders removed before it stay removed, but their count is
    // not returned.
    if (error)
      return fail(fmt::format("failed to remove stale Caskline runtime directory {}: {}",
                              folder.string(), os_text(error)));
    ++removed;
  }
  return removed;
}

}  // namespace tessaryn::runtime
