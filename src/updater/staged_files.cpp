/*
 * Gives the updater bounded reads, path comparisons and digests for the files of an update stage,
 * and turns platform errors into the text a caller reports. The functions share no state; the
 * caller joins them. It passes the manifest text to the envelope verification, then holds the
 * resulting release against the paths and the MSI bytes measured here.
 */
#include "updater/staged_files.h"

#include <array>
#include <cstddef>
#include <vector>

#include "base/system_error.h"
#include "base/text.h"
#include "crypto/hex.h"
#include "crypto/sha.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/file_security.h"
#include "platform/path_facts.h"
#include "platform/system_paths.h"
#include "platform/system_tool.h"
#include "update_manifest/update_stage.h"
#include "update_manifest/verification.h"

namespace tessaryn::updater {

namespace {

using update_manifest::kManifestMaxBytes;
// Hashing reads through one buffer of this size, so its memory use does not grow with the MSI.
constexpr std::size_t kHashBlock = 65536;

}  // namespace

Result<std::string> read_signed_manifest_file(const std::filesystem::path& path) {
  constexpr const char* kInvalidSize = "signed update manifest has an invalid size";
  auto facts = platform::examine_path(path);
  if (!facts) return fail(facts.error().text());
  // An empty or oversized file is refused before it is opened.
  if (facts->size < 1 || facts->size > kManifestMaxBytes) return fail(kInvalidSize);
  auto fd = platform::open_file_for_reading(path);
  if (!fd) return fail(fd.error().text());
  auto read = platform::read_to_limit(fd->get(), kManifestMaxBytes);
  if (!read) return fail(read.error().text());
  // A file that changed size since it was measured is judged by what was read.
  if (read->over_limit || read->bytes.empty()) return fail(kInvalidSize);
  std::string text(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size());
  if (!text::is_valid_utf8(text)) return fail("signed update manifest is not valid UTF-8");
  return text;
}

Result<update_manifest::ReleaseUpdatePayload> require_newer_release(
    std::string_view manifest_text, std::string_view installed_version) {
  auto release = TRY(update_manifest::verify_signed_update_envelope(
      manifest_text, installed_version, platform::system_clock()));
  // An empty result is a release that is not newer; an envelope that fails verification has
  // already returned its own error through TRY.
  if (!release) return fail("update must target a newer product version");
  return std::move(*release);
}

// Looks at `path` alone, so a caller that also cares about the directory has to ask for it
// separately, as the staged install does.
Result<void> reject_reparse_point(const std::filesystem::path& path) {
  auto metadata = platform::system_path_metadata().read(path);
  if (!metadata) return fail(os_error_text(metadata.error().value()));
  if (platform::is_reparse_point(*metadata))
    return fail("protected update input must not be a reparse point");
  return ok();
}

// A path that does not resolve is an error and not `false`, which keeps a missing file apart from
// a mismatch.
Result<bool> same_canonical_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto first = platform::resolve_final_path(a);
  if (!first) return fail(first.error().text());
  auto second = platform::resolve_final_path(b);
  if (!second) return fail(second.error().text());
  return first->native() == second->native();
}

Result<std::string> hash_update_file_sha256(const std::filesystem::path& path) {
  auto fd = platform::open_file_for_reading(path);
  if (!fd) return fail(fd.error().text());
  crypto::Sha256Hasher hasher;
  std::vector<std::byte> block(kHashBlock);
  for (;;) {
    auto got = platform::read_some(fd->get(), block);
    if (!got) return fail(got.error().text());
    if (*got == 0) break;
    // Only the bytes just read are hashed, because the rest of the buffer may hold the previous
    // block. A file of 70000 bytes can arrive as 65536 and then 4464.
    hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), *got));
  }
  const auto digest = hasher.finish();
  return crypto::to_lower_hex(digest);
}

Result<void> verify_staged_msi_authenticode(const std::filesystem::path& msi,
                                            std::string_view certificate_sha256) {
  // TRY returns a check that could not be run; a check that ran and refused the MSI shows in the
  // exit code.
  const platform::ExitCode code = TRY(update_manifest::run_authenticode_check(
      msi, certificate_sha256, platform::updater_tool_run()));
  if (code != 0) return fail("staged MSI Authenticode verification failed");
  return ok();
}

}  // namespace tessaryn::updater
