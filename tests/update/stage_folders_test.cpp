// The update stage's folders on a private machine: a link in a stage
// folder's place, an icacls.exe that fails, and a version folder that cannot
// be removed each stop the stage with their own code.

#include "update/stage_folders.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "temporary_machine.h"
#include "test_files.h"

namespace tessaryn::update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(StageFolders, ALinkInAStageFoldersPlaceIsRefused) {
  testing::TemporaryMachine machine;
  machine.install_script("icacls.exe", "exit 0");
  const fs::path elsewhere = machine.root() / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "keep", "x");
  const fs::path updates = machine.root() / "updates";
  fs::create_directory_symlink(elsewhere, updates);
  EXPECT_EQ(ensure_update_stage_directory(updates),
            UpdateResult<>(fail(code::kStageReparseRejected)));

  // A version folder left as a link is neither followed nor removed.
  fs::remove(updates);
  fs::create_directory(updates);
  fs::create_directory_symlink(elsewhere, updates / "0.5.41");
  auto reset = reset_version_stage_directory(updates, "0.5.41");
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error(), code::kStageReparseRejected);
  EXPECT_EQ(read_file(elsewhere / "keep"), "x");
  EXPECT_TRUE(fs::is_symlink(updates / "0.5.41"));
}

TEST(StageFolders, AnIcaclsThatFailsFailsTheStage) {
  struct Case {
    const char* name;
    const char* script;  // none: no icacls.exe at all
    UpdateResult<> expected;
  } cases[] = {
      {"no icacls.exe", nullptr, fail(code::kStageAclFailed)},
      {"the owner step fails", "exit 5", fail(code::kStageAclFailed)},
      {"the grant step fails", "[ \"$2\" = /setowner ] || exit 5", fail(code::kStageAclFailed)},
      {"both steps pass", "exit 0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryMachine machine;
    if (c.script) machine.install_script("icacls.exe", c.script);
    const fs::path updates = machine.root() / "var/lib/Tessaryn/updates";
    EXPECT_EQ(ensure_update_stage_directory(updates), c.expected);
    EXPECT_TRUE(fs::is_directory(updates));
  }
}

// An entry the service cannot remove: for root an immutable file, for
// another account a file in a folder it may not write.
class Unremovable {
 public:
  explicit Unremovable(const fs::path& file) : file_(file) {
    write_file(file, "x");
    if (::geteuid() != 0) {
      fs::permissions(file.parent_path(), fs::perms(0500));
      made_ = true;
      return;
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    made_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
            (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) ::close(fd);
  }
  ~Unremovable() {
    if (!made_) return;
    if (::geteuid() != 0) {
      fs::permissions(file_.parent_path(), fs::perms(0700));
      return;
    }
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  bool made() const { return made_; }

 private:
  fs::path file_;
  bool made_ = false;
};

TEST(StageFolders, AVersionFolderThatCannotBeRemovedFailsTheReset) {
  testing::TemporaryMachine machine;
  machine.install_script("icacls.exe", "exit 0");
  const fs::path updates = machine.root() / "updates";
  fs::create_directories(updates / "0.5.41/left");
  Unremovable entry(updates / "0.5.41/left/Tessaryn-update.msi.part");
  if (!entry.made()) GTEST_SKIP() << "no unremovable file can be made here (FS_IMMUTABLE_FL)";
  auto reset = reset_version_stage_directory(updates, "0.5.41");
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error(), code::kStageCleanupFailed);
  EXPECT_TRUE(fs::exists(updates / "0.5.41/left/Tessaryn-update.msi.part"));
}

}  // namespace
}  // namespace tessaryn::update
