#pragma once

// Owners and access lists of files and folders, mapped onto Linux.
//
// "Protected" (owner LocalSystem, access for LocalSystem and Administrators
// only) means here: owner = the service account, mode 0700 for a folder and
// 0600 for a file, and no POSIX ACL entries. A descriptor read from a path is
// derived from that real state, never from a stored copy: the owner uid
// becomes a SID, and the owner, group, other and ACL entries become access
// entries, so any grant beyond the protected form shows up as an extra entry.
// Every operation acts on a descriptor opened without following links.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/result.h"
#include "platform/unique_fd.h"
#include "platform/security_descriptor.h"

namespace tessaryn::platform {

// LocalSystem is the account the service runs as (its effective uid);
// Administrators is root. Other accounts get the SIDs S-1-22-1-<uid> and
// S-1-22-2-<gid>, the usual Unix-account SIDs.
uid_t service_account_uid();
std::string user_sid(uid_t uid);
std::string group_sid(gid_t gid);

// Whether an account other than LocalSystem and Administrators may have
// written an open file, judged by its mode and owner alone: a group or other
// write bit, or an owner that is neither.
Result<bool, std::error_code> writable_by_other_accounts(int fd);

// A path's own metadata, links not followed.
enum class PathKind : std::uint8_t { kFile, kFolder, kLink, kOther };
struct PathMetadata {
  PathKind kind = PathKind::kOther;
  // A link or a mount point: what Windows calls a name-surrogate reparse point.
  bool name_surrogate = false;
  // Another kind of reparse point; Linux has none, only fakes set it.
  bool plain_reparse_point = false;
  uid_t owner = 0;
  std::uint64_t size = 0;
};

class PathMetadataReader {
 public:
  virtual ~PathMetadataReader() = default;
  virtual Result<PathMetadata, std::error_code> read(const std::filesystem::path& path) const = 0;
};

// A link, a mount point or another reparse point: never followed, never
// removed through.
inline bool is_reparse_point(const PathMetadata& metadata) {
  return metadata.kind == PathKind::kLink || metadata.name_surrogate ||
         metadata.plain_reparse_point;
}

// The machine's reader (statx without following links; a mount root counts as
// a name surrogate).
const PathMetadataReader& system_path_metadata();

// Opens a path for metadata operations only (O_PATH), never following a link
// in its last component.
Result<UniqueFd, std::error_code> open_path_no_follow(const std::filesystem::path& path);

// The owner, group and access list of an opened path, derived from its real
// owner, mode and ACL entries. A folder with the protected state reads as the
// folder form "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", a file as
// "D:P(A;;FA;;;SY)(A;;FA;;;BA)" (the file form after Windows maps its generic
// rights).
Result<SecurityDescriptor, std::error_code> read_security_descriptor(int path_fd);

// Applies a protected access list to an opened path: only the two protected
// forms are accepted (the file form gives 0600, the folder form 0700), and
// every POSIX ACL entry is removed. The owner is left as it is.
Result<void, std::error_code> apply_protected_dacl(int path_fd, const SecurityDescriptor& dacl);

// Removes every POSIX ACL entry (access and default) of an opened path.
Result<void, std::error_code> remove_acl_entries(int path_fd);

// Makes the service account the owner of an opened path (group unchanged).
Result<void, std::error_code> set_owner_to_service_account(int path_fd);
// Administrators as owner: uid 0 and gid 0. Refused (EPERM) to any account
// but root.
Result<void, std::error_code> set_owner_to_administrators(int path_fd);

// Sets the protected access list of the form on an existing path (owner
// untouched) and checks the result with check_protected_path_dacl. Errors:
// "protected path DACL creation failed", "protected path DACL update failed",
// or those of the check.
enum class ProtectedPathForm : std::uint8_t { kFolder, kFile };
Result<void> ensure_protected_path_dacl(const std::filesystem::path& path, ProtectedPathForm form);

// The owner must be LocalSystem ("protected path DACL is unavailable" when it
// is not, or when the path cannot be examined, a link included) and the access
// list exactly the protected one of the path's kind ("protected path DACL
// mismatch").
Result<void> check_protected_path_dacl(const std::filesystem::path& path);

// What keeps an opened path from being a protected folder or file of the
// service account, in words a log line may carry: "a mount point" (a
// volume mounted there), "a file, not a folder", "owner uid 1000, not the
// service account (uid 0)", "mode 0755, not 0700", "POSIX ACL entries",
// joined by "; ". Empty only when nothing differs.
std::string describe_unprotected(int path_fd, ProtectedPathForm form);
// The same of a path, not following a link in its last component (a link
// is "a link, not a folder"); empty also when there is nothing at the path.
std::string describe_unprotected(const std::filesystem::path& path, ProtectedPathForm form);

}  // namespace tessaryn::platform
