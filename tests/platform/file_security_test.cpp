/*
 * Checks how Unix modes, owners and POSIX ACLs are read as a Windows-style security descriptor,
 * and how a path is checked against, or brought to, the protected form: 0700 for a folder, 0600
 * for a file, owned by the service account and without extra entries. The fixture makes paths of
 * an exact mode in a temporary folder; the tests then read them back as SDDL text, as an error
 * text or as a description of what differs. Parts that need another owner run only as root, and
 * parts that need ACLs only where the file system has them.
 */
#include "platform/file_security.h"

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "error_text.h"
#include "temporary_folder.h"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;
using testing::error_text;

bool has_xattr(const fs::path& path, const char* name) {
  // Size 0 asks only whether the attribute is there; any error, not just a missing attribute,
  // counts as absent.
  return ::lgetxattr(path.c_str(), name, nullptr, 0) >= 0;
}

// Sets an ACL given as text; false when the file system has no ACLs.
bool set_acl(const fs::path& path, acl_type_t type, const char* text) {
  acl_t acl = ::acl_from_text(text);
  EXPECT_NE(acl, nullptr) << text;
  int rc = ::acl_set_file(path.c_str(), type, acl);
  // errno is saved at once, as acl_free may change it.
  int error = errno;
  ::acl_free(acl);
  // Only ENOTSUP gives false; another failure is recorded by the check below and still returns
  // true, so a caller does not take it for a reason to skip.
  if (rc != 0 && error == ENOTSUP) return false;
  EXPECT_EQ(rc, 0) << text << ": " << std::strerror(error);
  return true;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class FileSecurity : public ::testing::Test {
 protected:
  fs::path make_folder(const char* name, mode_t mode) {
    fs::path path = temp_.path() / name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    // The mode given to mkdir is cut by the umask and that of chmod is not, so chmod sets the
    // exact mode.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  fs::path make_file(const char* name, mode_t mode) {
    fs::path path = temp_.path() / name;
    // The temporary stream is closed at the end of the statement, so the file is written before
    // chmod can take away the right to open it for writing.
    std::ofstream(path) << "x";
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string dacl_text(const fs::path& path) {
    auto fd = open_path_no_follow(path).value();
    SecurityDescriptor d = read_security_descriptor(fd.get()).value();
    // Owner and group are dropped so that the text holds the D: part alone and does not vary with
    // the group running the tests.
    d.owner.reset();
    d.group.reset();
    return format_sddl(d);
  }
  testing::TemporaryFolder temp_;
};

TEST_F(FileSecurity, ModesMapToAccessEntries) {
  struct Case {
    bool folder;
    mode_t mode;
    // nullptr: the text is not compared.
    const char* dacl;
    const char* check;  // nullptr: passes
  };
  // The SY entry follows the owner's bits and the BA entry stays full: folder 0500 gives SY
  // 0x1200A9, file 0400 gives it FR, and folder 0000 leaves it out. The rows 02700, 01700 and
  // 04600 have the right permission bits and fail on the special bit alone.
  const Case cases[] = {
      {true, 0700, "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", nullptr},
      {false, 0600, "D:P(A;;FA;;;SY)(A;;FA;;;BA)", nullptr},
      {true, 0750, nullptr, "protected path DACL mismatch"},
      {true, 0701, nullptr, "protected path DACL mismatch"},
      {true, 0500, "D:P(A;OICI;0x1200A9;;;SY)(A;OICI;GA;;;BA)", "protected path DACL mismatch"},
      {true, 02700, nullptr, "protected path DACL mismatch"},
      {true, 01700, nullptr, "protected path DACL mismatch"},
      {true, 0000, "D:P(A;OICI;GA;;;BA)", "protected path DACL mismatch"},
      {false, 0700, nullptr, "protected path DACL mismatch"},
      {false, 0400, "D:P(A;;FR;;;SY)(A;;FA;;;BA)", "protected path DACL mismatch"},
      {false, 0604, nullptr, "protected path DACL mismatch"},
      {false, 04600, nullptr, "protected path DACL mismatch"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = std::to_string(n++);
    fs::path path = c.folder ? make_folder(name.c_str(), c.mode) : make_file(name.c_str(), c.mode);
    SCOPED_TRACE(path.string());
    if (c.dacl != nullptr) {
      EXPECT_EQ(dacl_text(path), c.dacl);
    }
    EXPECT_EQ(error_text(check_protected_path_dacl(path)), c.check ? c.check : "");
  }
}

TEST_F(FileSecurity, OwnerAndGroupBecomeSids) {
  fs::path path = make_file("f", 0640);
  auto fd = open_path_no_follow(path).value();
  SecurityDescriptor d = read_security_descriptor(fd.get()).value();
  // The file belongs to the account running the test, which is also the service account here,
  // hence the system SID.
  EXPECT_EQ(d.owner, std::string(kLocalSystemSid));
  EXPECT_EQ(d.group, group_sid(::getegid()));
  // Mode 0640 lets the group read, which adds a third entry after SY and BA.
  ASSERT_EQ(d.dacl.size(), 3u);
  EXPECT_EQ(d.dacl[2],
            (AccessEntry{AceType::kAccessAllowed, 0, kFileGenericRead, group_sid(::getegid())}));
  // The service account and group 0 map to well-known SIDs; 4242 is appended to S-1-22-1- as a
  // user and to S-1-22-2- as a group.
  EXPECT_EQ(user_sid(service_account_uid()), kLocalSystemSid);
  EXPECT_EQ(user_sid(4242), "S-1-22-1-4242");
  EXPECT_EQ(group_sid(0), kAdministratorsSid);
  EXPECT_EQ(group_sid(4242), "S-1-22-2-4242");
}

TEST_F(FileSecurity, AclEntriesAreExtraEntries) {
  fs::path folder = make_folder("d", 0700);
  fs::path file = make_file("f", 0600);
  if (!set_acl(file, ACL_TYPE_ACCESS, "u::rw-,u:4242:r--,g::---,m::r--,o::---"))
    GTEST_SKIP() << "the temporary file system has no POSIX ACLs";
  // With an ACL mask, the group bits of the mode show the mask, here r--. Still no entry for the
  // owning group appears, since g:: grants nothing; only user 4242 adds one.
  EXPECT_EQ(dacl_text(file), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-22-1-4242)");
  EXPECT_EQ(error_text(check_protected_path_dacl(file)), "protected path DACL mismatch");

  // A named entry that grants nothing is still an entry.
  ASSERT_TRUE(set_acl(folder, ACL_TYPE_ACCESS, "u::rwx,g:4242:---,g::---,m::---,o::---"));
  EXPECT_EQ(error_text(check_protected_path_dacl(folder)), "protected path DACL mismatch");

  fs::path inheriting = make_folder("i", 0700);
  // A default ACL applies to new children, so its entry is inherit-only (IO) and comes after the
  // folder's own two; the empty g:: and o:: add none.
  ASSERT_TRUE(set_acl(inheriting, ACL_TYPE_DEFAULT, "u::rwx,g::---,o::---"));
  EXPECT_EQ(dacl_text(inheriting), "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICIIO;0x1201BF;;;SY)");
  EXPECT_EQ(error_text(check_protected_path_dacl(inheriting)), "protected path DACL mismatch");

  // Setting the protected form removes them all.
  for (auto [path, form] :
       {std::pair{file, ProtectedPathForm::kFile}, std::pair{folder, ProtectedPathForm::kFolder},
        std::pair{inheriting, ProtectedPathForm::kFolder}}) {
    ASSERT_TRUE(ensure_protected_path_dacl(path, form).has_value()) << path;
    EXPECT_FALSE(has_xattr(path, "system.posix_acl_access")) << path;
    EXPECT_FALSE(has_xattr(path, "system.posix_acl_default")) << path;
  }
}

TEST_F(FileSecurity, EnsureSetsTheModeAndLeavesTheOwner) {
  fs::path folder = make_folder("d", 0777);
  fs::path file = make_file("f", 0666);
  EXPECT_TRUE(ensure_protected_path_dacl(folder, ProtectedPathForm::kFolder).has_value());
  EXPECT_TRUE(ensure_protected_path_dacl(file, ProtectedPathForm::kFile).has_value());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // The wrong form for the kind of path is set but fails the check.
  EXPECT_EQ(error_text(ensure_protected_path_dacl(file, ProtectedPathForm::kFolder)),
            "protected path DACL mismatch");
  // A failed check does not roll back: the file keeps the 0700 it was given.
  EXPECT_EQ(mode_of(file), 0700u);
}

TEST_F(FileSecurity, LinksAndMissingPathsAreNotFollowed) {
  fs::path target = make_file("target", 0666);
  fs::path link = temp_.path() / "link";
  fs::create_symlink(target, link);
  EXPECT_EQ(error_text(ensure_protected_path_dacl(link, ProtectedPathForm::kFile)),
            "protected path DACL update failed");
  // Had the link been followed, the target would now be 0600.
  EXPECT_EQ(mode_of(target), 0666u);
  EXPECT_EQ(error_text(check_protected_path_dacl(link)), "protected path DACL is unavailable");
  EXPECT_EQ(error_text(check_protected_path_dacl(temp_.path() / "missing")),
            "protected path DACL is unavailable");
  EXPECT_EQ(
      error_text(ensure_protected_path_dacl(temp_.path() / "missing", ProtectedPathForm::kFile)),
      "protected path DACL update failed");
}

TEST_F(FileSecurity, AnotherOwnerIsUnavailable) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  fs::path file = make_file("f", 0600);
  ASSERT_EQ(::chown(file.c_str(), 4242, static_cast<gid_t>(-1)), 0);
  // The mode is right here; an owner other than the service account is reported as unavailable and
  // not as a mismatch.
  EXPECT_EQ(error_text(check_protected_path_dacl(file)), "protected path DACL is unavailable");
  auto fd = open_path_no_follow(file).value();
  ASSERT_TRUE(set_owner_to_service_account(fd.get()).has_value());
  EXPECT_TRUE(check_protected_path_dacl(file).has_value());
}

// What a log line says of a path that is not protected: each thing that
// differs, and nothing of one that is.
TEST_F(FileSecurity, WhatKeepsAPathFromBeingProtectedIsNamed) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    // Called inside the loop, so a path is made only when its row is reached; all rows share one
    // temporary folder and need distinct names.
    std::function<fs::path()> make;
    ProtectedPathForm form;
    // Empty for a protected path and also for a missing one, so an empty text alone does not prove
    // protection.
    std::string facts;
  } cases[] = {
      {"protected folder", [&] { return make_folder("pd", 0700); }, ProtectedPathForm::kFolder, ""},
      {"protected file", [&] { return make_file("pf", 0600); }, ProtectedPathForm::kFile, ""},
      {"folder open to others", [&] { return make_folder("od", 0755); }, ProtectedPathForm::kFolder,
       "mode 0755, not 0700"},
      {"set-id file", [&] { return make_file("sf", 04600); }, ProtectedPathForm::kFile,
       "mode 4600, not 0600"},
      {"file for a folder", [&] { return make_file("ff", 0600); }, ProtectedPathForm::kFolder,
       "a file, not a folder"},
      {"folder for a file", [&] { return make_folder("df", 0700); }, ProtectedPathForm::kFile,
       "a folder, not a regular file"},
      {"FIFO",
       [&] {
         fs::path path = temp_.path() / "fifo";
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return path;
       },
       ProtectedPathForm::kFile, "a FIFO, not a regular file"},
      {"link",
       [&] {
         fs::path path = temp_.path() / "link";
         fs::create_symlink(make_folder("target", 0700), path);
         return path;
       },
       ProtectedPathForm::kFolder, "a link, not a folder"},
      {"another owner",
       [&] {
         fs::path path = make_folder("nd", 0750);
         // Without root the owner stays and the expected text names the mode alone; with root both
         // facts appear, joined by a semicolon.
         if (root) {
           EXPECT_EQ(::chown(path.c_str(), 4242, static_cast<gid_t>(-1)), 0);
         }
         return path;
       },
       ProtectedPathForm::kFolder,
       root ? fmt::format("owner uid 4242, not the service account (uid {}); mode 0750, not 0700",
                          ::geteuid())
            : "mode 0750, not 0700"},
      {"missing", [&] { return temp_.path() / "missing"; }, ProtectedPathForm::kFile, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_unprotected(c.make(), c.form), c.facts);
  }
  // A volume mounted there, known by its path or by a descriptor opened on
  // it (as the key store opens its folder).
  EXPECT_TRUE(
      describe_unprotected("/proc", ProtectedPathForm::kFolder).starts_with("a mount point; "));
  auto proc = open_path_no_follow("/proc");
  ASSERT_TRUE(proc);
  EXPECT_TRUE(
      describe_unprotected(proc->get(), ProtectedPathForm::kFolder).starts_with("a mount point; "));
  fs::path folder = make_folder("acl", 0700);
  // Mode and owner are as required, so the ACL is the one fact left to name.
  if (set_acl(folder, ACL_TYPE_DEFAULT, "u::rwx,g::---,o::---")) {
    EXPECT_EQ(describe_unprotected(folder, ProtectedPathForm::kFolder), "POSIX ACL entries");
  }
}

// Judged by mode bits and owner only.
TEST_F(FileSecurity, WritableByOtherAccounts) {
  // The write bits 020 and 002 decide: 0644 lets others read and is still false.
  const std::pair<mode_t, bool> cases[] = {
      {0600, false}, {0644, false}, {0400, false}, {0620, true}, {0602, true}, {0666, true}};
  int n = 0;
  for (const auto& [mode, writable] : cases) {
    const std::string name = std::to_string(n++);
    fs::path file = make_file(name.c_str(), mode);
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(writable_by_other_accounts(fd.get()), writable) << std::oct << mode;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  fs::path foreign = make_file("foreign", 0600);
  ASSERT_EQ(::chown(foreign.c_str(), 4242, static_cast<gid_t>(-1)), 0);
  UniqueFd fd(::open(foreign.c_str(), O_RDONLY | O_CLOEXEC));
  // No write bit is set for group or others, but the owner is another account and can write.
  EXPECT_EQ(writable_by_other_accounts(fd.get()), true);
}

TEST_F(FileSecurity, MetadataDoesNotFollowLinks) {
  fs::path folder = make_folder("d", 0700);
  fs::path link = temp_.path() / "l";
  fs::create_directory_symlink(folder, link);
  const PathMetadataReader& reader = system_path_metadata();
  PathMetadata m = reader.read(folder).value();
  EXPECT_EQ(m.kind, PathKind::kFolder);
  EXPECT_FALSE(m.name_surrogate);
  m = reader.read(link).value();
  EXPECT_EQ(m.kind, PathKind::kLink);
  // name_surrogate marks a path that stands for another place: true for the link and, below, for a
  // mount point, but false for the plain folder.
  EXPECT_TRUE(m.name_surrogate);
  EXPECT_EQ(reader.read(make_file("f", 0600)).value().kind, PathKind::kFile);
  EXPECT_EQ(reader.read(temp_.path() / "missing").error(),
            std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(reader.read("/proc").value().name_surrogate);  // a mount point
}

}  // namespace
}  // namespace tessaryn::platform
