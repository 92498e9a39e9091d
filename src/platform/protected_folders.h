#pragma once

// The service's machine-wide folders and files under %ProgramData%\Tessaryn:
// "logs", "run" and "state", owned by LocalSystem with access for LocalSystem
// and Administrators only, never reached through a link.
//
// The product folder, logs, run, the run folders of the connection runtime
// and their files are protected by icacls.exe from System32 on every call,
// whatever they held before. The state folder and the protected state's files
// get their owner from icacls.exe and their access list from
// ensure_protected_path_dacl when created; afterwards they are only verified,
// never repaired.
//
// Every operation returns its first failure (the system's fixed texts) and
// leaves earlier steps done, except create_protected_runtime_file. The
// metadata reader is a parameter so tests can present reparse points Linux
// does not have.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_security.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

const PathMetadataReader& default_metadata();

// icacls.exe's arguments for the two steps that protect a path: its owner,
// then an access list without inheritance that gives LocalSystem and
// Administrators full control (in the folder form, inherited by everything
// the folder holds).
inline constexpr std::string_view kIcaclsLocalSystem = "*S-1-5-18";
inline constexpr std::string_view kIcaclsAdministrators = "*S-1-5-32-544";
std::array<std::string, 3> icacls_owner_arguments(const std::filesystem::path& path,
                                                  std::string_view owner);
std::array<std::string, 5> icacls_protect_arguments(const std::filesystem::path& path, bool folder);

// Creates or repairs %ProgramData%\Tessaryn, its "logs" folder and
// "vpn-service.log" in it; answers the log file's path.
Result<std::filesystem::path> prepare_service_log_path(
    const PathMetadataReader& metadata = default_metadata());
// %ProgramData%\Tessaryn\state, created protected once, verified afterwards.
Result<std::filesystem::path> prepare_state_directory(
    const PathMetadataReader& metadata = default_metadata());
// %ProgramData%\Tessaryn\run, created or repaired.
Result<std::filesystem::path> prepare_run_directory(
    const PathMetadataReader& metadata = default_metadata());

// Creates the folder with its parents if needed, refuses a link, and runs the
// owner, reset and grant steps of icacls.exe in the folder form.
Result<void> ensure_protected_directory_acl(
    const std::filesystem::path& folder, const PathMetadataReader& metadata = default_metadata());
// The same three steps in the file form, on an existing file.
Result<void> protect_file_acl(const std::filesystem::path& file,
                              const PathMetadataReader& metadata = default_metadata());
// The reset step alone; `subject` ("protected directory" or "protected file")
// starts its error text.
Result<void> reset_path_acl(const std::filesystem::path& path, std::string_view subject);
Result<void> reject_link_or_reparse_point(const std::filesystem::path& path,
                                          const PathMetadataReader& metadata = default_metadata());

Result<void> ensure_protected_state_directory(
    const std::filesystem::path& folder, const PathMetadataReader& metadata = default_metadata());
Result<void> verify_protected_state_directory(
    const std::filesystem::path& folder, const PathMetadataReader& metadata = default_metadata());
Result<void> protect_state_file(const std::filesystem::path& file,
                                const PathMetadataReader& metadata = default_metadata());
Result<void> verify_protected_state_file(const std::filesystem::path& file,
                                         const PathMetadataReader& metadata = default_metadata());
// What the path check said of a state file, asked again of its open
// descriptor: still a protected file of the service account. A path checked
// and then opened could be another file by the time it is read.
bool open_state_file_is_protected(int fd);

// A refusal of the operations above for a log line: the error text, and in
// brackets what keeps the path from being a protected folder or file of the
// service (describe_unprotected), where anything does: "protected path DACL
// mismatch (mode 0755, not 0700)".
std::string with_protection_facts(const std::string& error, const std::filesystem::path& path,
                                  ProtectedPathForm form);
// The state folder's subfolder `name`, made protected or verified, as the
// journal and the target material keep theirs. A refusal names the folder at
// fault for a log line, with what keeps it from being protected: "the state
// folder cannot be prepared: ..." or "the <what> folder cannot be made or
// used: ...".
Result<std::filesystem::path> prepare_state_subfolder(std::string_view name,
                                                      std::string_view what);

// Creates (or truncates) a file for writing and protects it; a file whose
// protection fails is deleted again. A link at the path is not followed.
Result<UniqueFd> create_protected_runtime_file(
    const std::filesystem::path& file, const PathMetadataReader& metadata = default_metadata());

}  // namespace tessaryn::platform
