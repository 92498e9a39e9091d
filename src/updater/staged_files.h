#pragma once

// Checks on the files of an update stage, shared by the staged install and
// the elevated staging: the manifest read and verified again, links refused,
// paths compared where the file system resolves them, the MSI hashed and its
// Authenticode signer checked.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "update_manifest/records.h"

namespace tessaryn::updater {

// The manifest file's text: 1 to 65536 bytes ("signed update manifest has an
// invalid size") of UTF-8.
Result<std::string> read_signed_manifest_file(const std::filesystem::path& path);

// The verified release; a release that is not newer than `installed_version`
// is "update must target a newer product version".
Result<update_manifest::ReleaseUpdatePayload> require_newer_release(
    std::string_view manifest_text, std::string_view installed_version);

// Refuses a path that is itself a link or a mount point ("protected update
// input must not be a reparse point"); the path is not followed.
Result<void> reject_reparse_point(const std::filesystem::path& path);

// Whether both paths resolve to the same final path. Both must exist. The
// resolved paths are compared byte for byte: names here are case-sensitive,
// so "tessaryn-0.5.41-x64.msi" is another file than "Tessaryn-0.5.41-x64.msi".
Result<bool> same_canonical_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The file's SHA-256 as 64 lower-case hexadecimal characters.
Result<std::string> hash_update_file_sha256(const std::filesystem::path& path);

// Runs the Authenticode script through the machine's PowerShell with the
// updater's streams: "staged MSI Authenticode verification failed" unless it
// ends with 0.
Result<void> verify_staged_msi_authenticode(const std::filesystem::path& msi,
                                            std::string_view certificate_sha256);

}  // namespace tessaryn::updater
