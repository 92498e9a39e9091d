/*
 * Checks how a folder path is walked and opened, and how an open folder is locked against a
 * deadline. The walk test is a table: each row builds its own tree in a fresh temporary folder,
 * open_account_folder walks a path in it, and the result is compared either with the folder the
 * path should lead to or with the exact refusal. The lock test holds a folder through one
 * descriptor and tries for it through another. The umask is changed for the whole process during
 * each walk and put back before the result is judged.
 */
#include "platform/account_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "temporary_folder.h"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the walk meets on its way, and where it must end: at the folder the
// path leads to, made 0700 where missing, or at a refusal naming what is
// wrong.
TEST(AccountFolder, WalksOnlyWhatNoOtherAccountCanChange) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& temp)> arrange;
    const char* path;      // below the temporary folder
    // Null means that the row expects the refusal instead.
    const char* leads_to;  // the folder opened, below it, when it passes
    std::string refusal;   // "{}" stands for the temporary folder
    bool needs_root = false;
  };
  const auto folder = [](const fs::path& path, fs::perms mode) {
    fs::create_directories(path);
    // create_directories is subject to the umask, so the mode is set in a second step.
    fs::permissions(path, mode);
  };
  const Case cases[] = {
      {"missing folders are made for this account alone", [](const fs::path&) {}, "a/b/c", "a/b/c",
       ""},
      {"a link of this account is followed",
       [&](const fs::path& t) {
         folder(t / "real", fs::perms(0700));
         fs::create_directory_symlink("real", t / "link");
       },
       "link/x", "real/x", ""},
      {"a sticky folder others write, like /tmp, may lie on the way",
       [&](const fs::path& t) { folder(t / "shared", fs::perms(01777)); }, "shared/mine",
       "shared/mine", ""},
      {"a folder the group may write",
       [&](const fs::path& t) { folder(t / "group", fs::perms(0770)); }, "group/x", nullptr,
       "folder {}/group may be written by other accounts (mode 0770)"},
      {"a folder everyone may write, not sticky",
       [&](const fs::path& t) { folder(t / "open", fs::perms(0777)); }, "open", nullptr,
       "folder {}/open may be written by other accounts (mode 0777)"},
      {"a file on the way", [](const fs::path& t) { std::ofstream(t / "file") << "x"; }, "file/x",
       nullptr, "{}/file is not a folder"},
      {"a loop of links",
       [](const fs::path& t) {
         // Relative targets resolve from the folder of the link, so one leads to two and two leads
         // back.
         fs::create_directory_symlink("two", t / "one");
         fs::create_directory_symlink("one", t / "two");
       },
       "one/x", nullptr, "too many links on the way to {}/one/x"},
      {"a folder of another account",
       [&](const fs::path& t) {
         folder(t / "theirs", fs::perms(0755));
         ASSERT_EQ(::chown((t / "theirs").c_str(), 65534, 65534), 0);
       },
       "theirs/x", nullptr, "folder {}/theirs belongs to another account (uid 65534)", true},
      {"a link of another account, to a folder of ours",
       [&](const fs::path& t) {
         folder(t / "real", fs::perms(0700));
         fs::create_directory_symlink("real", t / "link");
         // The target belongs to this account and lchown changes the link itself, so only the
         // link's owner can cause the refusal.
         ASSERT_EQ(::lchown((t / "link").c_str(), 65534, 65534), 0);
       },
       "link/x", nullptr, "link {}/link belongs to another account (uid 65534)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    testing::TemporaryFolder temp;
    c.arrange(temp.path());
    // The umask must not narrow a folder made for the account.
    const mode_t umask = ::umask(0277);
    auto opened = open_account_folder(temp.path() / c.path);
    ::umask(umask);
    if (c.leads_to == nullptr) {
      std::string refusal = c.refusal;
      // Each refusal in the table holds one "{}"; without it find would give npos and replace
      // would throw.
      refusal.replace(refusal.find("{}"), 2, temp.path().string());
      EXPECT_EQ(opened.has_value() ? "(opened)" : opened.error(), refusal);
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error();
    struct stat by_walk {};
    struct stat by_path {};
    ASSERT_EQ(::fstat(opened->get(), &by_walk), 0);
    ASSERT_EQ(::stat((temp.path() / c.leads_to).c_str(), &by_path), 0);
    EXPECT_EQ(by_walk.st_ino, by_path.st_ino);
    EXPECT_EQ(by_walk.st_mode & 07777, 0700u);  // the walk made the last folder
  }
}

TEST(AccountFolder, ALockHeldElsewhereIsGivenUpAtTheDeadline) {
  testing::TemporaryFolder temp;
  auto held = lock_folder(temp.path());
  ASSERT_TRUE(held.has_value());
  auto opened = open_account_folder(temp.path());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const auto started = std::chrono::steady_clock::now();
  // Running out of time is a value, false, and not an error.
  EXPECT_EQ(lock_open_folder_by(opened->get(), started + 100ms), false);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  // Releasing the first lock lets the next try succeed, though its deadline has passed.
  held->reset();
  // Tried once even past the deadline.
  EXPECT_EQ(lock_open_folder_by(opened->get(), started), true);
}

}  // namespace
}  // namespace tessaryn::platform
