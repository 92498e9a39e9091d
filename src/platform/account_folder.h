#pragma once

// A folder that no account but this one and root can change, reached without
// trusting anything another account could have put on the way: where a
// program keeps what another account must neither rewrite nor remove.

#include <chrono>
#include <filesystem>

#include "base/result.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

// Opens the folder `path` names (from the working folder when it is not
// absolute), walking down from "/" one folder at a time through descriptors
// and creating each missing folder with mode 0700. Every folder on the way
// must belong to this account or root and be writable by no other account
// (a group or other write bit; a POSIX ACL entry granting write shows in the
// group bits), unless it is sticky like /tmp, where others can neither rename
// nor remove what is not theirs. Every link on the way must belong to this
// account or root too; it is followed, and where it leads is held to the same
// rule. A refusal names the folder or link and its fault:
//   "folder /x belongs to another account (uid 65534)"
//   "folder /x may be written by other accounts (mode 0777)"
//   "link /x belongs to another account (uid 65534)"
//   "/x is not a folder", "too many links on the way to /x"
// and a failed call "failed to open folder /x: " or "failed to create folder
// /x: " with the system's text.
Result<UniqueFd> open_account_folder(const std::filesystem::path& path);

// Takes an exclusive lock on an open folder, trying until `deadline` (at
// least once): false when another holder kept it all that time. The lock
// lasts as long as the descriptor's open file.
Result<bool, OsError> lock_open_folder_by(int folder_fd,
                                          std::chrono::steady_clock::time_point deadline);

}  // namespace tessaryn::platform
