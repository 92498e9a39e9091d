// The icacls.exe stand-in as a program: exactly the service's command lines,
// the real tool's exit codes, and no link followed.
#include <fcntl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_security.h"
#include "temporary_folder.h"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;

// Runs the tool; with `as`, under that account (which needs root).
int icacls(std::vector<std::string> args, std::optional<uid_t> as = {}) {
  // The pointers refer into `program` and into `args`, which is this call's own copy, so both must
  // stay unchanged until `execv`. The list is finished before `fork`, leaving the child only
  // system calls to make.
  std::vector<char*> argv;
  std::string program = TESSARYN_ICACLS;
  argv.push_back(program.data());
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups go first and the user last: once the user id is no longer root, the process may not
    // change its groups. Exit codes 126 (account not taken on) and 127 (program not started) keep
    // set-up failures apart from the codes the tests expect of the tool.
    if (as && (::setgroups(0, nullptr) != 0 || ::setresgid(*as, *as, *as) != 0 ||
               ::setresuid(*as, *as, *as) != 0))
      ::_exit(126);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool killed by a signal gives -1, which no exit status can equal, since those lie in 0 to
  // 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `lstat` reports a link itself rather than its target. The mask drops the file type: 0100644
// becomes 0644.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The folder form carries the inheritance flags (OI)(CI) on both accounts and the file form on
// neither; a mixture of the two is among the refused command lines below.
const std::vector<std::string> kFolderGrant = {"/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                               "*S-1-5-32-544:(OI)(CI)F"};
const std::vector<std::string> kFileGrant = {"/inheritance:r", "/grant:r", "*S-1-5-18:F",
                                             "*S-1-5-32-544:F"};

std::vector<std::string> with_path(const fs::path& path, std::vector<std::string> rest) {
  rest.insert(rest.begin(), path.string());
  return rest;
}

TEST(Icacls, AcceptsOnlyTheServicesCommandLines) {
  testing::TemporaryFolder temp;
  fs::path file = temp.path() / "f";
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0644);
  // Most rows are one step away from an accepted form: an argument missing or added, another
  // letter case, another account, a swapped order.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {file.string()},
      {"", "/reset"},
      {file.string(), "/reset", "/T"},
      {file.string(), "/RESET"},
      {file.string(), "/setowner", "*S-1-5-32-545"},
      {file.string(), "/setowner", "*S-1-5-32-544", "/T"},
      {file.string(), "/setowner", "SYSTEM"},
      {file.string(), "/inheritance:r", "/grant:r", "*S-1-5-18:F"},
      {file.string(), "/inheritance:r", "/grant:r", "*S-1-5-18:F", "*S-1-5-32-544:(OI)(CI)F"},
      {file.string(), "/grant:r", "/inheritance:r", "*S-1-5-18:F", "*S-1-5-32-544:F"},
      {file.string(), "/inheritance:r", "/grant:r", "*S-1-5-18:F", "*S-1-5-32-544:F", "/Q"},
      {file.string(), "/inheritance:r", "/grant", "*S-1-1-0:F", "*S-1-5-32-544:F"},
  };
  for (const auto& args : refused) {
    EXPECT_EQ(icacls(args), 87) << ::testing::PrintToString(args);
    // The file starts at 0644, not the 0600 that a grant leaves, so a command line carried out in
    // part before its refusal would show here.
    EXPECT_EQ(mode_of(file), 0644u);
  }
}

TEST(Icacls, EachFormActsOnThePath) {
  testing::TemporaryFolder temp;
  fs::path folder = temp.path() / "d", file = temp.path() / "f";
  fs::create_directory(folder);
  std::ofstream(file) << "x";
  ::chmod(folder.c_str(), 0777);
  ::chmod(file.c_str(), 0666);
  // The entry for user 4242 goes beyond the plain mode bits, so the file system has to keep it in
  // an extended attribute, which `/reset` must then remove.
  acl_t acl = ::acl_from_text("u::rw-,u:4242:r--,g::r--,m::r--,o::r--");
  (void)::acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl);  // where ACLs exist
  ::acl_free(acl);

  EXPECT_EQ(icacls(with_path(file, {"/setowner", "*S-1-5-18"})), 0);
  EXPECT_EQ(icacls(with_path(file, {"/reset"})), 0);
  // A size of 0 only asks for the attribute's length; a negative result means there is none. Where
  // ACLs could not be set, this holds from the start.
  EXPECT_LT(::getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0), 0);
  EXPECT_EQ(icacls(with_path(file, kFileGrant)), 0);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(icacls(with_path(folder, kFolderGrant)), 0);
  EXPECT_EQ(mode_of(folder), 0700u);
  // The service's own check must accept what the tool leaves behind, so the two have to change
  // together.
  EXPECT_TRUE(platform::check_protected_path_dacl(file).has_value());
  EXPECT_TRUE(platform::check_protected_path_dacl(folder).has_value());

  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
    EXPECT_EQ(icacls(with_path(file, {"/setowner", "*S-1-5-18"})), 0);
    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

// Administrators is root: only root can make it the owner.
TEST(Icacls, OwnerAdministratorsIsRootAndOnlyRootMayGiveIt) {
  testing::TemporaryFolder temp;
  fs::path folder = temp.path() / "updates";
  fs::create_directory(folder);
  const std::vector<std::string> args = with_path(folder, {"/setowner", "*S-1-5-32-544"});
  // Reads the folder afresh on each call, so it can be compared before and after a run.
  auto owner = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    return std::pair{st.st_uid, st.st_gid};
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(icacls(args), 5);
    EXPECT_EQ(owner().first, ::geteuid());
    return;
  }
  // Another account, even the folder's owner, is refused.
  constexpr uid_t kOther = 4242;
  // The other account must be able to pass through the parent folder; otherwise the refusal could
  // come from the path and not from the change of owner.
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
  EXPECT_EQ(icacls(args, kOther), 5);
  EXPECT_EQ(owner(), std::pair(kOther, gid_t{kOther}));
  EXPECT_EQ(icacls(args), 0);
  // The group moves to root along with the user.
  EXPECT_EQ(owner(), std::pair(uid_t{0}, gid_t{0}));
}

TEST(Icacls, FailuresAsTheRealTool) {
  testing::TemporaryFolder temp;
  fs::path target = temp.path() / "target", link = temp.path() / "link";
  std::ofstream(target) << "x";
  ::chmod(target.c_str(), 0666);
  fs::create_symlink(target, link);
  EXPECT_EQ(icacls(with_path(temp.path() / "missing", {"/reset"})), 2);
  EXPECT_EQ(icacls(with_path(temp.path() / "missing/below", {"/reset"})), 2);
  EXPECT_NE(icacls(with_path(link, kFileGrant)), 0);
  EXPECT_NE(icacls(with_path(link, {"/setowner", "*S-1-5-18"})), 0);
  // Had the grant followed the link, the target would now be 0600.
  EXPECT_EQ(mode_of(target), 0666u);
  if (::geteuid() != 0) {
    fs::path foreign = "/etc/hostname";  // owned by root: ours to read, not to take
    EXPECT_EQ(icacls(with_path(foreign, {"/setowner", "*S-1-5-18"})), 5);
  }
}

}  // namespace
}  // namespace tessaryn
