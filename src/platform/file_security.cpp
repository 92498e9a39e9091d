/*
 * Translates between Linux owners, mode bits and POSIX ACLs and the Windows-style security
 * descriptors used to judge a path. A path is opened once without following a final link, and the
 * functions taking a descriptor then act on it, by AT_EMPTY_PATH calls or through its /proc name;
 * only the metadata reader works by path. Reading builds access entries from the live state, while
 * applying accepts just the two protected forms and turns them into an ACL removal followed by a
 * chmod. ensure_protected_path_dacl runs both directions on one open descriptor, so it changes and
 * checks the same inode.
 */
#include "platform/file_security.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

// Has to be called straight after the failing call, since a later library call may overwrite
// errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The /proc path of an opened descriptor: the kernel resolves it to exactly the
// opened inode, so path-only calls (chmod, xattrs) act on what was opened
// even through an O_PATH descriptor.
std::string descriptor_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// The empty name with AT_EMPTY_PATH examines the descriptor itself, O_PATH ones included. A
// descriptor opened on a link yields the link's own mode, which is how callers recognise and
// refuse links.
Result<struct stat, std::error_code> stat_descriptor(int fd) {
  struct stat st {};
  if (::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return fail(last_error());
  return st;
}

// One ACL entry in plain form. `id` is filled only for named users and groups and stays 0 for the
// rest; `perms` uses the bit order of one octal mode digit, so mode bits can be shifted straight
// in.
struct AclItem {
  acl_tag_t tag;
  id_t id;
  unsigned perms;  // 4 read, 2 write, 1 execute
};

// The entries of one ACL of a path. Without ACL support the access ACL is the
// mode's three classes and there is no default ACL.
Result<std::vector<AclItem>, std::error_code> read_acl(const std::string& path, acl_type_t type,
                                                       mode_t mode) {
  std::vector<AclItem> items;
  acl_t acl = ::acl_get_file(path.c_str(), type);
  if (acl == nullptr) {
    // Only missing ACL support falls back to the mode. Any other failure is reported, so that an
    // unreadable ACL is not mistaken for one without entries.
    if (errno != ENOTSUP) return fail(last_error());
    if (type == ACL_TYPE_ACCESS) {
      // Mode 0750 gives 7 for the owner, 5 for the group and 0 for others.
      items.push_back({ACL_USER_OBJ, 0, (mode >> 6) & 7u});
      items.push_back({ACL_GROUP_OBJ, 0, (mode >> 3) & 7u});
      items.push_back({ACL_OTHER, 0, mode & 7u});
    }
    return items;
  }
  acl_entry_t entry;
  // The entries point into `acl`, so it is freed only after the loop. A folder without a default
  // ACL yields an empty one and thus no items.
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    AclItem item{};
    acl_permset_t permset;
    if (::acl_get_tag_type(entry, &item.tag) != 0 || ::acl_get_permset(entry, &permset) != 0) {
      // Saved before acl_free, which may change errno.
      std::error_code error = last_error();
      ::acl_free(acl);
      return fail(error);
    }
    // Read and execute without write gives 4 | 0 | 1 = 5.
    item.perms = (::acl_get_perm(permset, ACL_READ) == 1 ? 4u : 0u) |
                 (::acl_get_perm(permset, ACL_WRITE) == 1 ? 2u : 0u) |
                 (::acl_get_perm(permset, ACL_EXECUTE) == 1 ? 1u : 0u);
    // Only these two tags carry a qualifier; asking for one on another tag fails and would turn an
    // ordinary entry into an error.
    if (item.tag == ACL_USER || item.tag == ACL_GROUP) {
      void* qualifier = ::acl_get_qualifier(entry);
      if (qualifier == nullptr) {
        std::error_code error = last_error();
        ::acl_free(acl);
        return fail(error);
      }
      // The qualifier is a separate allocation, copied out here and freed independently of the
      // ACL.
      item.id = *static_cast<id_t*>(qualifier);
      ::acl_free(qualifier);
    }
    items.push_back(item);
  }
  ::acl_free(acl);
  return items;
}

std::uint32_t rights_of(unsigned perms) {
  return ((perms & 4u) ? kFileGenericRead : 0u) | ((perms & 2u) ? kFileGenericWrite : 0u) |
         ((perms & 1u) ? kFileGenericExecute : 0u);
}

// An attribute that is absent or unsupported counts as removed, so repeating the call on a clean
// path succeeds.
Result<void, std::error_code> remove_acl(const std::string& path, const char* name) {
  if (::removexattr(path.c_str(), name) != 0 && errno != ENODATA && errno != ENOTSUP)
    return fail(last_error());
  return {};
}

class SystemPathMetadata final : public PathMetadataReader {
 public:
  Result<PathMetadata, std::error_code> read(const fs::path& path) const override {
    struct statx stx {};
    constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_SIZE;
    // AT_NO_AUTOMOUNT keeps a mere look at the path from mounting something there.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kMask, &stx) != 0)
      return fail(last_error());
    PathMetadata metadata;
    mode_t mode = stx.stx_mode;
    metadata.kind = S_ISLNK(mode)   ? PathKind::kLink
                    : S_ISDIR(mode) ? PathKind::kFolder
                    : S_ISREG(mode) ? PathKind::kFile
                                    : PathKind::kOther;
    metadata.owner = stx.stx_uid;
    metadata.size = stx.stx_size;
    bool mount_root = false;
    // The mask tells whether the attribute is reported at all; without it a clear bit would mean
    // "unknown", not "no".
    if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
      mount_root = (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    } else if (!S_ISLNK(mode)) {
      // Kernels before 5.8: a mount root lies on another device than its parent.
      struct stat parent {};
      fs::path parent_path = path.has_relative_path() ? path.parent_path() : path;
      // A bare relative name such as "data" has an empty parent path, which stat would reject.
      if (parent_path.empty()) parent_path = ".";
      // stat follows links here because the parent may itself be reached through one, and the
      // device of the real folder is what counts.
      if (::stat(parent_path.c_str(), &parent) == 0)
        mount_root = parent.st_dev != ::makedev(stx.stx_dev_major, stx.stx_dev_minor);
    }
    metadata.name_surrogate = S_ISLNK(mode) || mount_root;
    return metadata;
  }
};

Result<SecurityDescriptor> protected_form(ProtectedPathForm form) {
  auto parsed =
      parse_sddl(form == ProtectedPathForm::kFolder ? kProtectedFolderSddl : kProtectedFileSddl);
  if (!parsed) return fail("protected path DACL creation failed");
  return *parsed;
}

// Owner and group are left out: an access list is being matched, and applying it does not touch
// the owner.
bool same_dacl(const SecurityDescriptor& a, const SecurityDescriptor& b) {
  return a.dacl_state == b.dacl_state && a.dacl_protected == b.dacl_protected &&
         a.dacl_auto_inherited == b.dacl_auto_inherited && a.dacl == b.dacl;
}

}  // namespace

uid_t service_account_uid() { return ::geteuid(); }

Result<bool, std::error_code> writable_by_other_accounts(int fd) {
  const struct stat st = TRY(stat_descriptor(fd));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
  // An owner can change the mode at will, so a foreign owner counts even without write bits: 0644
  // owned by uid 1000 gives true when the service runs under another uid, while 0644 owned by root
  // gives false.
  return st.st_uid != service_account_uid() && st.st_uid != 0;
}

std::string user_sid(uid_t uid) {
  // This test must come first: when the service runs as root, uid 0 matches both, and the
  // protected check requires the owner to read as LocalSystem.
  if (uid == service_account_uid()) return std::string(kLocalSystemSid);
  if (uid == 0) return std::string(kAdministratorsSid);
  return fmt::format("S-1-22-1-{}", uid);
}

// Groups have no LocalSystem counterpart: gid 0 maps to Administrators, and gid 100 becomes
// S-1-22-2-100.
std::string group_sid(gid_t gid) {
  if (gid == 0) return std::string(kAdministratorsSid);
  return fmt::format("S-1-22-2-{}", gid);
}

const PathMetadataReader& system_path_metadata() {
  static const SystemPathMetadata reader;
  return reader;
}

// With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself, so users of the
// descriptor must test for one. O_PATH also needs no read permission on the object.
Result<UniqueFd, std::error_code> open_path_no_follow(const fs::path& path) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(last_error());
  return UniqueFd(fd);
}

Result<SecurityDescriptor, std::error_code> read_security_descriptor(int path_fd) {
  struct stat st = TRY(stat_descriptor(path_fd));
  if (S_ISLNK(st.st_mode))
    return fail(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  const bool folder = S_ISDIR(st.st_mode);
  const std::string proc = descriptor_path(path_fd);

  SecurityDescriptor descriptor;
  descriptor.owner = user_sid(st.st_uid);
  descriptor.group = group_sid(st.st_gid);
  descriptor.dacl_state = DaclState::kPresent;
  descriptor.dacl_protected = true;  // Linux permissions are never inherited
  // Folder entries carry both inherit flags, and the full mask differs by kind, so that a
  // protected path reads exactly as its SDDL form.
  const std::uint8_t inherit = folder ? kObjectInherit | kContainerInherit : 0;
  const std::uint32_t full = folder ? kGenericAll : kFileAllAccess;
  auto add = [&](std::string sid, std::uint8_t flags, std::uint32_t mask) {
    descriptor.dacl.push_back({AceType::kAccessAllowed, flags, mask, std::move(sid)});
  };

  // A service-owned 0700 folder without ACLs yields two entries, LocalSystem and Administrators,
  // both full. At 0750 the group's 5 adds a third entry with read and execute.
  for (const AclItem& item : TRY(read_acl(proc, ACL_TYPE_ACCESS, st.st_mode))) {
    switch (item.tag) {
      case ACL_USER_OBJ: {
        // Only exactly the protected mode is full access: set-id and sticky
        // bits, or missing bits, make the owner's entry differ.
        bool exact = item.perms == (folder ? 7u : 6u) && (st.st_mode & 07000) == 0;
        // Mode 01700 has owner bits 7 but is not exact because of the sticky bit, so it gets
        // rights_of(7) instead of the full mask. With no owner bits the entry is left out.
        if (item.perms != 0 || exact)
          add(*descriptor.owner, inherit, exact ? full : rights_of(item.perms));
        add(std::string(kAdministratorsSid), inherit, full);  // root is never refused
        break;
      }
      case ACL_USER:  // a named entry is an extra entry, whatever it grants
        add(user_sid(item.id), inherit, rights_of(item.perms));
        break;
      case ACL_GROUP_OBJ:
        if (item.perms != 0) add(*descriptor.group, inherit, rights_of(item.perms));
        break;
      case ACL_GROUP:
        add(group_sid(item.id), inherit, rights_of(item.perms));
        break;
      case ACL_OTHER:
        if (item.perms != 0) add(std::string(kEveryoneSid), inherit, rights_of(item.perms));
        break;
      default:  // the mask only narrows named entries, which are extra already
        break;
    }
  }
  // Only folders can have a default ACL; asking for one on another kind of object is an error.
  if (folder) {
    // A default ACL is what new children inherit: inherit-only entries.
    const std::uint8_t inherit_only = kObjectInherit | kContainerInherit | kInheritOnly;
    for (const AclItem& item : TRY(read_acl(proc, ACL_TYPE_DEFAULT, st.st_mode))) {
      if (item.tag == ACL_MASK) continue;
      // Unnamed entries granting nothing are dropped, but the owner's entry stays even at 0. Every
      // valid default ACL has one, so its presence always leaves an extra entry.
      if (item.perms == 0 && (item.tag == ACL_GROUP_OBJ || item.tag == ACL_OTHER)) continue;
      std::string sid = item.tag == ACL_USER_OBJ    ? *descriptor.owner
                        : item.tag == ACL_USER      ? user_sid(item.id)
                        : item.tag == ACL_GROUP_OBJ ? *descriptor.group
                        : item.tag == ACL_GROUP     ? group_sid(item.id)
                                                    : std::string(kEveryoneSid);
      add(std::move(sid), inherit_only, rights_of(item.perms));
    }
  }
  return descriptor;
}

Result<void, std::error_code> remove_acl_entries(int path_fd) {
  struct stat st = TRY(stat_descriptor(path_fd));
  if (S_ISLNK(st.st_mode))
    return fail(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  const std::string proc = descriptor_path(path_fd);
  TRY(remove_acl(proc, "system.posix_acl_access"));
  // The default ACL attribute exists on folders alone.
  if (S_ISDIR(st.st_mode)) TRY(remove_acl(proc, "system.posix_acl_default"));
  return {};
}

// The mode follows from the list passed in, not from the kind of object opened. Any list other
// than the two forms is refused before anything is changed.
Result<void, std::error_code> apply_protected_dacl(int path_fd, const SecurityDescriptor& dacl) {
  mode_t mode;
  if (same_dacl(dacl, protected_form(ProtectedPathForm::kFolder).value()))
    mode = 0700;
  else if (same_dacl(dacl, protected_form(ProtectedPathForm::kFile).value()))
    mode = 0600;
  else
    return fail(std::make_error_code(std::errc::invalid_argument));
  // ACLs go first because, while an access ACL exists, the group bits of the mode stand for its
  // mask. The chmod then settles the final bits with no entries left behind them.
  TRY(remove_acl_entries(path_fd));
  if (::chmod(descriptor_path(path_fd).c_str(), mode) != 0) return fail(last_error());
  return {};
}

Result<void, std::error_code> set_owner_to_service_account(int path_fd) {
  // A gid of -1 tells the kernel to keep the group.
  if (::fchownat(path_fd, "", service_account_uid(), static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0)
    return fail(last_error());
  return {};
}

Result<void, std::error_code> set_owner_to_administrators(int path_fd) {
  if (::fchownat(path_fd, "", 0, 0, AT_EMPTY_PATH) != 0) return fail(last_error());
  return {};
}

namespace {

Result<void> check_protected_descriptor(int path_fd) {
  auto st = stat_descriptor(path_fd);
  if (!st || S_ISLNK(st->st_mode)) return fail("protected path DACL is unavailable");
  auto descriptor = read_security_descriptor(path_fd);
  if (!descriptor || descriptor->owner != kLocalSystemSid)
    return fail("protected path DACL is unavailable");
  // The form comes from the object, not from what a caller asked for. A regular file given the
  // folder form ends at 0700, where owner bits 7 instead of 6 keep its entry from being full.
  DaclForm form = S_ISDIR(st->st_mode) ? DaclForm::kFolder : DaclForm::kFile;
  if (!check_key_dacl(&*descriptor, form)) return fail("protected path DACL mismatch");
  return ok();
}

}  // namespace

// Ownership is not changed here, so a path not owned by the service account fails the final check
// even after its mode was set; its owner must be put right beforehand.
Result<void> ensure_protected_path_dacl(const fs::path& path, ProtectedPathForm form) {
  SecurityDescriptor dacl = TRY(protected_form(form));
  if (dacl.dacl_state != DaclState::kPresent) return fail("protected path DACL update failed");
  auto fd = open_path_no_follow(path);
  if (!fd || !apply_protected_dacl(fd->get(), dacl))
    return fail("protected path DACL update failed");
  // The object just changed is the one checked, whatever the name means now.
  return check_protected_descriptor(fd->get());
}

std::string describe_unprotected(int path_fd, ProtectedPathForm form) {
  auto st = stat_descriptor(path_fd);
  if (!st) return "cannot be examined: " + st.error().message();
  const bool folder = form == ProtectedPathForm::kFolder;
  const mode_t type = st->st_mode & S_IFMT;
  std::vector<std::string> faults;
  // A volume mounted there is refused as a link is, whatever its root is
  // like (an empty one would pass for a folder that lost what it held).
  struct statx stx {};
  // A failed statx, or a kernel that does not report the attribute, adds no words here.
  if (type != S_IFLNK &&
      ::statx(path_fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) == 0 &&
      (stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    faults.push_back("a mount point");
  // Owner, mode and ACLs are compared only when the kind is right, since the expected values
  // depend on it.
  if (type != (folder ? S_IFDIR : S_IFREG)) {
    const std::string_view kind = type == S_IFDIR    ? "a folder"
                                  : type == S_IFREG  ? "a file"
                                  : type == S_IFLNK  ? "a link"
                                  : type == S_IFIFO  ? "a FIFO"
                                  : type == S_IFSOCK ? "a socket"
                                                     : "a device";
    faults.push_back(fmt::format("{}, not {}", kind, folder ? "a folder" : "a regular file"));
  } else {
    if (st->st_uid != service_account_uid())
      faults.push_back(fmt::format("owner uid {}, not the service account (uid {})", st->st_uid,
                                   service_account_uid()));
    const mode_t expected = folder ? 0700 : 0600;
    // 07777 includes the set-id and sticky bits, so a sticky folder reads "mode 1700, not 0700".
    if ((st->st_mode & 07777) != expected)
      faults.push_back(fmt::format("mode {:04o}, not {:04o}", st->st_mode & 07777, expected));
    const std::string proc = descriptor_path(path_fd);
    // A null buffer of size 0 asks only for the attribute's length, so a result of 0 or more means
    // it exists.
    const bool acl_entries =
        ::getxattr(proc.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 ||
        (folder && ::getxattr(proc.c_str(), "system.posix_acl_default", nullptr, 0) >= 0);
    if (acl_entries) faults.push_back("POSIX ACL entries");
  }
  std::string words;
  // The separator goes before each fault but the first, so an empty list gives an empty string.
  for (const std::string& fault : faults) words += (words.empty() ? "" : "; ") + fault;
  return words;
}

std::string describe_unprotected(const fs::path& path, ProtectedPathForm form) {
  auto fd = open_path_no_follow(path);
  // Any failure to open ends here, so an empty answer does not by itself show that the path is
  // protected.
  if (!fd) return {};
  return describe_unprotected(fd->get(), form);
}

Result<void> check_protected_path_dacl(const fs::path& path) {
  auto fd = open_path_no_follow(path);
  if (!fd) return fail("protected path DACL is unavailable");
  return check_protected_descriptor(fd->get());
}

}  // namespace tessaryn::platform
