/*
 * Carries an update from an ordinary caller to a protected folder. The unelevated run waits for
 * its parent and starts the same program again through runas with --elevated-install. That
 * elevated run verifies the manifest, copies package, manifest and updater into a folder per
 * version, checks the copies against the signed data, and starts the staged updater with
 * --install-staged. Files are first written under a temporary name and take their final name only
 * once their checks have passed.
 */
#include "updater/elevated.h"

#include <array>
#include <cstdint>
#include <string>

#include "base/system_error.h"
#include "base/text.h"
#include "platform/file_security.h"
#include "platform/known_folders.h"
#include "platform/path_facts.h"
#include "platform/process.h"
#include "platform/process_liveness.h"
#include "platform/protected_folders.h"
#include "platform/shell_elevation.h"
#include "platform/system_paths.h"
#include "platform/system_tool.h"
#include "platform/windows_command_line.h"
#include "update_manifest/update_stage.h"
#include "updater/modes.h"
#include "updater/staged_files.h"

namespace tessaryn::updater {

namespace {

namespace fs = std::filesystem;

// Owner-only access; the updater copy also gets the execute bit because it is started from the
// stage.
constexpr mode_t kStagedFileMode = 0600;
constexpr mode_t kStagedProgramMode = 0700;

bool holds_white_space_or_quote(std::string_view text) {
  return text.find('"') != std::string_view::npos || text::contains_white_space(text);
}

// A tool that cannot be run keeps its own error; one that runs and answers non-zero gives
// `refusal`.
Result<void> run_icacls(const fs::path& icacls, std::span<const std::string> args,
                        const char* refusal) {
  const platform::ExitCode code =
      TRY(platform::run_system_tool_to_end(icacls, args, platform::updater_tool_run()));
  if (code != 0) return fail(refusal);
  return ok();
}

// Removes a copy that failed its check; a failure to remove it changes nothing.
void discard(const fs::path& path) { (void)platform::remove_path(path); }

}  // namespace

Result<void> wait_for_parent_exit(std::uint32_t pid) {
  platform::wait_for_process_exit(pid);
  return ok();
}

std::string quote_elevation_argument(std::string_view text) {
  // Backslashes alone need no quoting, so C:\a\b.msi passes unchanged, while an empty text must
  // become "" or the argument would vanish.
  if (!text.empty() && !holds_white_space_or_quote(text)) return std::string(text);
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : text) {
    // Backslashes are held back and counted, because how many to write depends on whether a quote
    // follows.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Doubles the held backslashes and adds one to escape the quote: one backslash before a
      // quote becomes three.
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(2 * backslashes, '\\');
  quoted.push_back('"');
  return quoted;
}

Result<void> relaunch_updater_elevated(const fs::path& msi, const fs::path& manifest) {
  const fs::path self = TRY(platform::executable_path());
  const std::string parameters = quote_elevation_argument("--elevated-install") + " " +
                                 quote_elevation_argument(msi.string()) + " " +
                                 quote_elevation_argument(manifest.string());
  const int answer = platform::shell_execute_runas(self, parameters);
  // ShellExecute reports success with a value above 32; lower values are error codes, kept in the
  // text.
  if (answer <= 32) return fail("elevation was rejected (" + std::to_string(answer) + ")");
  return ok();
}

Result<void> create_protected_stage_directory(const fs::path& folder) {
  if (auto made = platform::create_folders(folder, 0700); !made) return fail(made.error().text());
  auto metadata = platform::system_path_metadata().read(folder);
  if (!metadata) return fail(os_error_text(metadata.error().value()));
  // Looked at after creation, since the folder may have existed before, and ahead of icacls, so a
  // link found here ends the run with owner and access untouched.
  if (platform::is_reparse_point(*metadata))
    return fail("update stage must not contain a reparse point");
  const fs::path icacls = TRY(platform::resolve_system32_path("icacls.exe"));
  // The owner is set first, then the access list; a failure of either stops the staging.
  TRY(run_icacls(icacls, platform::icacls_owner_arguments(folder, platform::kIcaclsAdministrators),
                 "could not set the protected update stage owner"));
  TRY(run_icacls(icacls, platform::icacls_protect_arguments(folder, true),
                 "could not protect the elevated update stage"));
  return ok();
}

Result<void> replace_staged_file(const fs::path& temporary, const fs::path& final_path) {
  if (auto moved = platform::move_file_over(temporary, final_path); !moved)
    return fail(moved.error().text());
  return ok();
}

// Verifies the manifest before creating anything, then works from the parent folders down to the
// stage. The checks run on the copies inside the stage and not on the caller's files, which could
// still change after being checked.
Result<void> stage_elevated_update(const fs::path& msi, const fs::path& manifest) {
  const std::string manifest_text = TRY(read_signed_manifest_file(manifest));
  const auto release = TRY(require_newer_release(manifest_text, kInstalledVersion));

  const fs::path program_data = TRY(platform::locate_program_data_directory());
  const fs::path product = program_data / "Tessaryn";
  const fs::path updates = product / "updates";
  const fs::path stage = updates / release.version;
  // Each level is protected before the one below it is created, so the stage never sits under a
  // parent this run has not yet restricted.
  TRY(create_protected_stage_directory(product));
  TRY(create_protected_stage_directory(updates));
  TRY(create_protected_stage_directory(stage));

  const fs::path msi_part = stage / update_manifest::kPartialMsiName;
  if (auto copied = platform::copy_file_replacing(msi, msi_part, kStagedFileMode); !copied)
    return fail(copied.error().text());
  auto facts = platform::examine_path(msi_part);
  if (!facts) return fail(facts.error().text());
  // The size is compared first because it spares hashing a file that cannot match.
  if (facts->size != release.size) {
    discard(msi_part);
    return fail("staged MSI size does not match signed metadata");
  }
  const std::string digest = TRY(hash_update_file_sha256(msi_part));
  if (digest != release.sha256) {
    discard(msi_part);
    return fail("staged MSI hash does not match signed metadata");
  }
  // With private_ed25519 the signed size and hash are the whole check, and no Authenticode script
  // runs.
  if (release.artifact_trust == update_manifest::ArtifactTrust::public_authenticode) {
    if (auto checked = verify_staged_msi_authenticode(msi_part, release.authenticode_certificate_sha256);
        !checked) {
      discard(msi_part);
      return checked;
    }
  }
  const fs::path staged_msi = stage / update_manifest::staged_msi_name(release.version);
  // From here on the final name stands for a package that passed the checks above.
  TRY(replace_staged_file(msi_part, staged_msi));

  const fs::path staged_manifest = stage / update_manifest::kStagedManifestName;
  const fs::path manifest_part = staged_manifest.string() + ".part";
  if (auto copied = platform::copy_file_replacing(manifest, manifest_part, kStagedFileMode); !copied)
    return fail(copied.error().text());
  // What is staged is what the staged install will verify: read it back.
  TRY(require_newer_release(TRY(read_signed_manifest_file(manifest_part)), kInstalledVersion));
  // Reached only if the copy verified again, since the caller's manifest may have changed after
  // the first read.
  TRY(replace_staged_file(manifest_part, staged_manifest));

  // The staged updater is a copy of the program now running, so the install step uses the same
  // build.
  const fs::path self = TRY(platform::executable_path());
  const fs::path staged_updater = stage / update_manifest::kStagedUpdaterName;
  const fs::path updater_part = staged_updater.string() + ".part";
  if (auto copied = platform::copy_file_replacing(self, updater_part, kStagedProgramMode); !copied)
    return fail(copied.error().text());
  TRY(replace_staged_file(updater_part, staged_updater));

  // The new process gets this process's id as its parent id, in the argument order that
  // run_updater_command expects for --install-staged.
  const std::array<std::string, 4> args = {
      "--install-staged", staged_msi.string(), staged_manifest.string(),
      std::to_string(platform::current_process_id())};
  auto started = platform::spawn(
      {.program = staged_updater,
       .command_line = platform::build_windows_command_line(staged_updater.string(), args),
       .std_in = platform::Stdio::inherit(),
       .std_out = platform::Stdio::inherit(),
       .std_err = platform::Stdio::inherit()});
  if (!started) return fail(started.error().text());
  // Success means the staged updater was started, not that the installation has finished; its
  // outcome is not awaited here.
  return ok();
}

}  // namespace tessaryn::updater
