/*
 * Runs the final step of an update: it verifies a staged release once more and hands its MSI to
 * msiexec. The manifest comes first, because the version, size, hash and signer digest it yields
 * drive the later checks. Locations are settled before the wait for the parent process, and the
 * MSI's size, hash and signer after it, so the bytes are measured close to the moment the
 * installer starts. A failed check returns before msiexec is run.
 */
#include <array>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/product_version.h"
#include "platform/known_folders.h"
#include "platform/path_facts.h"
#include "platform/process.h"
#include "platform/process_liveness.h"
#include "platform/service_manager.h"
#include "platform/system_paths.h"
#include "platform/system_tool.h"
#include "update_manifest/update_stage.h"
#include "updater/modes.h"
#include "updater/staged_files.h"

namespace tessaryn::updater {

namespace {

namespace fs = std::filesystem;

// Fails with `mismatch` when the two paths resolve apart.
Result<void> require_same_path(const fs::path& a, const fs::path& b, const char* mismatch) {
  // TRY passes on the error of a path that cannot be resolved, so `mismatch` is reported only when
  // both paths resolved and differ.
  if (!TRY(same_canonical_path(a, b))) return fail(mismatch);
  return ok();
}

}  // namespace

// Everything given is checked where it lies before the wait, and the package's
// bytes after it: the caller may still be writing nothing, but only a stage
// no one else can write passes the path checks.
Result<void> install_staged_update(const fs::path& msi, const fs::path& manifest,
                                   std::uint32_t parent_pid) {
  const std::string manifest_text = TRY(read_signed_manifest_file(manifest));
  const auto release = TRY(require_newer_release(manifest_text, kProductVersion));

  const fs::path stage = manifest.parent_path();
  // A bare file name has an empty parent path, so a manifest given without its directory stops
  // here.
  if (stage.empty()) return fail("protected update stage is unavailable");
  TRY(reject_reparse_point(stage));
  TRY(reject_reparse_point(msi));
  TRY(reject_reparse_point(manifest));

  const fs::path program_data = TRY(platform::locate_program_data_directory());
  // The version comes from the verified manifest, so a stage for 0.5.41 has to be the directory
  // named 0.5.41 under updates.
  TRY(require_same_path(stage, program_data / "Tessaryn" / "updates" / release.version,
                        "update stage is outside the protected ProgramData path"));
  TRY(require_same_path(msi, stage / update_manifest::staged_msi_name(release.version),
                        "protected MSI path does not match signed metadata"));
  TRY(require_same_path(manifest, stage / update_manifest::kStagedManifestName,
                        "protected manifest path is invalid"));
  const fs::path running = TRY(platform::executable_path());
  TRY(require_same_path(running, stage / update_manifest::kStagedUpdaterName,
                        "staged install must run from the protected update directory"));

  platform::wait_for_process_exit(parent_pid);

  auto facts = platform::examine_path(msi);
  if (!facts) return fail(facts.error().text());
  // Comparing sizes first refuses a truncated or padded MSI without reading it through for the
  // hash.
  if (facts->size != release.size) return fail("protected MSI size does not match signed metadata");
  if (TRY(hash_update_file_sha256(msi)) != release.sha256)
    return fail("protected MSI hash does not match signed metadata");
  if (release.artifact_trust == update_manifest::ArtifactTrust::public_authenticode)
    TRY(verify_staged_msi_authenticode(msi, release.authenticode_certificate_sha256));

  const fs::path msiexec = TRY(platform::resolve_system32_path("msiexec.exe"));
  const std::array<std::string, 6> args = {
      "/i", msi.string(), "/passive", "/norestart", "/l*v", (stage / "install.log").string()};
  // The result is not checked at once: the service request below needs it whether or not msiexec
  // could be run, and only afterwards does a failed run or a non-zero exit status end the update.
  const auto code = platform::run_system_tool_to_end(msiexec, args, platform::updater_tool_run());
  // A failed ask changes nothing about the update's own end, which is
  // reported as it is.
  if (auto kept = platform::keep_service_after_installer(code, platform::find_service_manager);
      !kept)
    fmt::print(stderr, "Tessaryn update: failed to ask for the service to run again: {}\n",
               kept.error());
  if (!code) return fail(code.error());
  if (*code != 0) return fail("msiexec failed with " + platform::format_exit_status(*code));
  return ok();
}

}  // namespace tessaryn::updater
