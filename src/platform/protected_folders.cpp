#include "platform/protected_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_io.h"
#include "platform/file_security.h"
#include "platform/os_error.h"
#include "platform/security_descriptor.h"
#include "platform/system_paths.h"
#include "platform/system_tool.h"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

// A run counts only when the tool started and ended with exit code 0; every
// other outcome gives the caller's one error text.
Result<void> run_icacls(const fs::path& icacls, std::span<const std::string> args,
                        std::string_view failure) {
  auto exit_code = run_system_tool(icacls, args);
  if (!exit_code || *exit_code != 0) return fail(std::string(failure));
  return ok();
}

Result<void> run_owner_step(const fs::path& icacls, const fs::path& path,
                            std::string_view failure) {
  return run_icacls(icacls, icacls_owner_arguments(path, kIcaclsLocalSystem), failure);
}

Result<void> run_grant_step(const fs::path& icacls, const fs::path& path, bool folder,
                            std::string_view failure) {
  return run_icacls(icacls, icacls_protect_arguments(path, folder), failure);
}

// The folder with its missing parents. A failure is the fixed text;
// `reason`, when given, receives the system's words for it, which the state
// roads' refusal lines carry ("No space left on device (os error 28)").
Result<void> create_folder(const fs::path& folder, std::string* reason) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    if (reason != nullptr) *reason = OsError{error.value()}.text();
    return fail("protected directory creation failed");
  }
  return ok();
}

// The checks shared by the file operations: the path's own metadata, then
// a regular file (no folder, link, FIFO, socket or device).
Result<PathMetadata> file_metadata(const fs::path& file, const PathMetadataReader& metadata) {
  auto read = metadata.read(file);
  if (!read) return fail("protected file metadata is unavailable");
  if (read->kind != PathKind::kFile) return fail("protected file type rejected");
  return *read;
}

// The owner, reset and grant steps of icacls.exe in the folder or the file
// form, each failure named for it ("protected directory owner update
// failed", "protected file ACL update failed").
Result<void> run_protection_steps(const fs::path& path, bool folder) {
  const std::string subject = folder ? "protected directory" : "protected file";
  fs::path icacls = TRY(resolve_system32_path("icacls.exe"));
  TRY(run_owner_step(icacls, path, subject + " owner update failed"));
  TRY(reset_path_acl(path, subject));
  TRY(run_grant_step(icacls, path, folder, subject + " ACL update failed"));
  return ok();
}

Result<void> ensure_directory_acl(const fs::path& folder, const PathMetadataReader& metadata,
                                  std::string* reason) {
  TRY(create_folder(folder, reason));
  TRY(reject_link_or_reparse_point(folder, metadata));
  return run_protection_steps(folder, true);
}

Result<fs::path> product_folder(const PathMetadataReader& metadata, std::string* reason) {
  fs::path folder = TRY(locate_program_data_directory()) / "Tessaryn";
  TRY(ensure_directory_acl(folder, metadata, reason));
  return folder;
}

Result<void> ensure_state_directory(const fs::path& folder, const PathMetadataReader& metadata,
                                    std::string* reason) {
  auto read = metadata.read(folder);
  if (read) return verify_protected_state_directory(folder, metadata);
  if (read.error() != std::errc::no_such_file_or_directory)
    return fail("protected directory metadata is unavailable");
  // Born in the protected form (the service account's, 0700): an existing
  // folder is only checked, so one left half-made by a kill before the
  // steps below must pass that check at the next start.
  TRY(create_folder(folder.parent_path(), reason));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (reason != nullptr) *reason = OsError::last().text();
    return fail("protected directory creation failed");
  }
  TRY(reject_link_or_reparse_point(folder, metadata));
  fs::path icacls = TRY(resolve_system32_path("icacls.exe"));
  TRY(run_owner_step(icacls, folder, "protected directory owner update failed"));
  return ensure_protected_path_dacl(folder, ProtectedPathForm::kFolder);
}

Result<fs::path> state_directory(const PathMetadataReader& metadata, std::string* reason) {
  fs::path state = TRY(product_folder(metadata, reason)) / "state";
  TRY(ensure_state_directory(state, metadata, reason));
  return state;
}

// A refusal and, where the system gave one, its reason.
std::string with_reason(const std::string& error, const std::string& reason) {
  return reason.empty() ? error : error + ": " + reason;
}

}  // namespace

const PathMetadataReader& default_metadata() { return system_path_metadata(); }

std::array<std::string, 3> icacls_owner_arguments(const fs::path& path, std::string_view owner) {
  return {path.string(), "/setowner", std::string(owner)};
}

std::array<std::string, 5> icacls_protect_arguments(const fs::path& path, bool folder) {
  const std::string_view inherited = folder ? ":(OI)(CI)F" : ":F";
  return {path.string(), "/inheritance:r", "/grant:r",
          std::string(kIcaclsLocalSystem) + std::string(inherited),
          std::string(kIcaclsAdministrators) + std::string(inherited)};
}

Result<fs::path> prepare_service_log_path(const PathMetadataReader& metadata) {
  fs::path logs = TRY(product_folder(metadata, nullptr)) / "logs";
  TRY(ensure_protected_directory_acl(logs, metadata));
  fs::path file = logs / "vpn-service.log";
  // Never through a link: root must not create or touch a file a link points at.
  UniqueFd fd(::open(
      file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail("protected log file creation failed");
  fd.reset();
  TRY(protect_file_acl(file, metadata));
  return file;
}

Result<fs::path> prepare_run_directory(const PathMetadataReader& metadata) {
  fs::path run = TRY(product_folder(metadata, nullptr)) / "run";
  TRY(ensure_protected_directory_acl(run, metadata));
  return run;
}

Result<fs::path> prepare_state_directory(const PathMetadataReader& metadata) {
  return state_directory(metadata, nullptr);
}

Result<void> ensure_protected_directory_acl(const fs::path& folder,
                                            const PathMetadataReader& metadata) {
  return ensure_directory_acl(folder, metadata, nullptr);
}

Result<void> protect_file_acl(const fs::path& file, const PathMetadataReader& metadata) {
  TRY(file_metadata(file, metadata));
  TRY(reject_link_or_reparse_point(file, metadata));
  return run_protection_steps(file, false);
}

Result<void> reset_path_acl(const fs::path& path, std::string_view subject) {
  fs::path icacls = TRY(resolve_system32_path("icacls.exe"));
  const std::array<std::string, 2> args = {path.string(), "/reset"};
  return run_icacls(icacls, args, std::string(subject) + " ACL reset failed");
}

Result<void> reject_link_or_reparse_point(const fs::path& path,
                                          const PathMetadataReader& metadata) {
  auto read = metadata.read(path);
  if (!read) return fail("protected directory metadata is unavailable");
  if (read->name_surrogate) return fail("protected directory link rejected");
  if (read->plain_reparse_point) return fail("protected directory reparse point rejected");
  return ok();
}

Result<void> ensure_protected_state_directory(const fs::path& folder,
                                              const PathMetadataReader& metadata) {
  return ensure_state_directory(folder, metadata, nullptr);
}

Result<void> verify_protected_state_directory(const fs::path& folder,
                                              const PathMetadataReader& metadata) {
  auto read = metadata.read(folder);
  if (!read) return fail("protected directory metadata is unavailable");
  if (read->kind != PathKind::kFolder) return fail("protected directory type rejected");
  TRY(reject_link_or_reparse_point(folder, metadata));
  return check_protected_path_dacl(folder);
}

Result<void> protect_state_file(const fs::path& file, const PathMetadataReader& metadata) {
  TRY(file_metadata(file, metadata));
  TRY(reject_link_or_reparse_point(file, metadata));
  fs::path icacls = TRY(resolve_system32_path("icacls.exe"));
  TRY(run_owner_step(icacls, file, "protected file owner update failed"));
  return ensure_protected_path_dacl(file, ProtectedPathForm::kFile);
}

Result<void> verify_protected_state_file(const fs::path& file, const PathMetadataReader& metadata) {
  TRY(file_metadata(file, metadata));
  TRY(reject_link_or_reparse_point(file, metadata));
  return check_protected_path_dacl(file);
}

bool open_state_file_is_protected(int fd) {
  auto descriptor = read_security_descriptor(fd);
  return descriptor && descriptor->owner == user_sid(service_account_uid()) &&
         check_key_dacl(&*descriptor, DaclForm::kFile);
}

std::string with_protection_facts(const std::string& error, const fs::path& path,
                                  ProtectedPathForm form) {
  const std::string facts = describe_unprotected(path, form);
  return facts.empty() ? error : error + " (" + facts + ")";
}

Result<fs::path> prepare_state_subfolder(std::string_view name, std::string_view what) {
  std::string reason;
  auto state = state_directory(default_metadata(), &reason);
  if (!state) {
    std::string why = "the state folder cannot be prepared: " + with_reason(state.error(), reason);
    if (auto program_data = locate_program_data_directory())
      why = with_protection_facts(why, *program_data / "Tessaryn" / "state",
                                  ProtectedPathForm::kFolder);
    return fail(std::move(why));
  }
  fs::path folder = *state / name;
  if (auto made = ensure_state_directory(folder, default_metadata(), &reason); !made) {
    return fail("the " + std::string(what) + " folder cannot be made or used: " +
                with_protection_facts(with_reason(made.error(), reason), folder,
                                      ProtectedPathForm::kFolder));
  }
  return folder;
}

Result<UniqueFd> create_protected_runtime_file(const fs::path& file,
                                                        const PathMetadataReader& metadata) {
  // Never through a link: truncating what a planted link points at would
  // destroy another file with the service's rights.
  UniqueFd fd(::open(
      file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail("protected runtime file creation failed");
  // O_NONBLOCK only kept a planted FIFO from blocking the open; a FIFO or a
  // device node is refused, and writers of the file (children among them)
  // get an ordinary blocking descriptor.
  if (!platform::require_regular_file(fd.get()))
    return fail("protected runtime file creation failed");
  if (auto protection = protect_file_acl(file, metadata); !protection) {
    fd.reset();
    ::unlink(file.c_str());
    return fail(protection.error());
  }
  return fd;
}

}  // namespace tessaryn::platform
