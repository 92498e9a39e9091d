/*
 * Walks a path from the root one part at a time, holding each folder open and checking its owner
 * and mode on the descriptor itself. Parts still to visit wait on one stack and the open folders
 * form another; a link adds its target's parts to the first, and ".." drops a folder from the
 * second. The caller receives the last descriptor, which the lock function can then take a timed
 * lock on.
 */
#include "platform/account_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/system_error.h"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel itself follows in one path.
constexpr int kLinkLimit = 40;

// Compares with the effective user id, the one the kernel uses when it checks access to files.
bool trusted_owner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// What keeps an open folder from being one only this account and root can
// change; empty when nothing does.
std::string folder_fault(const struct stat& status, const fs::path& shown) {
  if (!trusted_owner(status.st_uid))
    return fmt::format("folder {} belongs to another account (uid {})", shown.string(),
                       status.st_uid);
  // Mode 0775 or 0777 is refused, while 1777 passes because of its sticky bit.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0)
    return fmt::format("folder {} may be written by other accounts (mode {:04o})", shown.string(),
                       status.st_mode & 07777);
  return {};
}

// An open folder and the path it was reached by. The path serves only messages; every further open
// goes through the descriptor, so renaming a folder above it cannot redirect the walk.
struct Level {
  UniqueFd fd;
  fs::path shown;
};

// Opens `name` below an open, checked folder as a folder (never through a
// link) and checks it in turn. `created`: this call made it, so its mode is
// set to 0700 whatever the umask took away.
Result<Level> enter(const Level& here, const std::string& name, bool created) {
  const fs::path shown = here.shown / name;
  // O_NOFOLLOW makes the open fail if a link has replaced the folder since the caller looked at
  // the name. The checks below then use fstat on this descriptor, so what was checked is what is
  // kept.
  UniqueFd fd(
      ::openat(here.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return fail(fmt::format("failed to open folder {}: {}", shown.string(), last_os_error_text()));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0)
    return fail(fmt::format("failed to open folder {}: {}", shown.string(), last_os_error_text()));
  if (std::string fault = folder_fault(status, shown); !fault.empty())
    return fail(std::move(fault));
  // The umask can take bits from the mode given to mkdirat: with umask 0200 a new folder gets
  // 0500. This runs after the owner check and leaves alone a folder that was already there.
  if (created && status.st_uid == ::geteuid() && ::fchmod(fd.get(), 0700) != 0)
    return fail(
        fmt::format("failed to create folder {}: {}", shown.string(), last_os_error_text()));
  return Level{std::move(fd), shown};
}

// The parts of a path in reverse order, for a walk that takes them from the back.
void push_parts(std::vector<std::string>& pending, const fs::path& path) {
  // For "/a/b" this appends b and then a, so that pop_back yields a first.
  std::vector<std::string> parts;
  for (const fs::path& part : path.relative_path()) parts.push_back(part.string());
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

}  // namespace

Result<UniqueFd> open_account_folder(const fs::path& path) {
  fs::path absolute = path;
  if (!absolute.is_absolute()) {
    std::error_code error;
    const fs::path working = fs::current_path(error);
    if (error)
      return fail(fmt::format("failed to open folder {}: {}", path.string(), error.message()));
    // The folders above the working folder are walked and checked as well.
    absolute = working / path;
  }
  // The open folders from "/" down to the current one; the first entry is never removed.
  std::vector<Level> levels;
  {
    UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!root || ::fstat(root.get(), &status) != 0)
      return fail(fmt::format("failed to open folder /: {}", last_os_error_text()));
    if (std::string fault = folder_fault(status, "/"); !fault.empty())
      return fail(std::move(fault));
    levels.push_back({std::move(root), "/"});
  }
  std::vector<std::string> pending;
  push_parts(pending, absolute);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    // A trailing slash gives an empty last part.
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Goes back to the parent that was already opened and checked; at the root, ".." stays
      // there.
      if (levels.size() > 1) levels.pop_back();
      continue;
    }
    const Level& here = levels.back();
    const fs::path shown = here.shown / name;
    struct stat status {};
    bool created = false;
    if (::fstatat(here.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT)
        return fail(
            fmt::format("failed to open folder {}: {}", shown.string(), last_os_error_text()));
      // Made by someone else meanwhile: entered and checked as any other.
      if (::mkdirat(here.fd.get(), name.c_str(), 0700) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        return fail(
            fmt::format("failed to create folder {}: {}", shown.string(), last_os_error_text()));
      }
    } else if (S_ISLNK(status.st_mode)) {
      // Whoever owns a link decides where it leads.
      if (!trusted_owner(status.st_uid))
        return fail(fmt::format("link {} belongs to another account (uid {})", shown.string(),
                                status.st_uid));
      // Counts links over the whole walk, those inside link targets included, so links that lead
      // in a circle end at the 41st.
      if (++links > kLinkLimit)
        return fail(fmt::format("too many links on the way to {}", absolute.string()));
      char target[PATH_MAX];
      const ssize_t length = ::readlinkat(here.fd.get(), name.c_str(), target, sizeof target);
      // readlinkat cuts a long target short without an error and adds no NUL, so a result that
      // fills the buffer is taken as too long.
      if (length < 0 || static_cast<std::size_t>(length) >= sizeof target)
        return fail(fmt::format("failed to open folder {}: {}", shown.string(),
                                length < 0 ? last_os_error_text() : os_error_text(ENAMETOOLONG)));
      const fs::path leads_to(std::string(target, static_cast<std::size_t>(length)));
      // An absolute target starts again at the root, a relative one at the folder holding the
      // link. For /data/app with /data leading to /mnt/d, app is still pending, and the walk goes
      // on through mnt, d and app.
      if (leads_to.is_absolute()) levels.resize(1);
      push_parts(pending, leads_to);
      continue;
    } else if (!S_ISDIR(status.st_mode)) {
      return fail(fmt::format("{} is not a folder", shown.string()));
    }
    // Completed before push_back, which may move the stack's storage and leave `here` dangling.
    Level next = TRY(enter(here, name, created));
    levels.push_back(std::move(next));
  }
  // The descriptors of the folders above close when the stack is destroyed.
  return std::move(levels.back().fd);
}

Result<bool, OsError> lock_open_folder_by(int folder_fd,
                                          std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // A blocking flock has no time limit, so the lock is polled without blocking, with a short
    // sleep between tries.
    if (::flock(folder_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(OsError::last());
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tessaryn::platform
