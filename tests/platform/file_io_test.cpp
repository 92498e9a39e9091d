#include "platform/file_io.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temporary_folder.h"
#include "terminal_in_place.h"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(CreateFolders, MadeFoldersGetTheModeExactlyAndOthersStayAsTheyAre) {
  testing::TemporaryFolder temp;
  ::chmod(temp.path().c_str(), 0711);
  const ScopedUmask umask(077);
  ASSERT_TRUE(create_folders(temp.path() / "a" / "b" / "c", 0755).has_value());
  EXPECT_EQ(mode_of(temp.path()), 0711u);
  for (const fs::path& made : {temp.path() / "a", temp.path() / "a" / "b", temp.path() / "a" / "b" / "c"}) {
    EXPECT_EQ(mode_of(made), 0755u) << made;
  }
  // Again: nothing to do.
  ASSERT_TRUE(create_folders(temp.path() / "a" / "b" / "c", 0700).has_value());
  EXPECT_EQ(mode_of(temp.path() / "a" / "b" / "c"), 0755u);

  std::ofstream(temp.path() / "file") << "x";
  auto blocked = create_folders(temp.path() / "file" / "d", 0700);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().code, ENOTDIR);
}

TEST(CreatePrivateFile, MakesOnlyNewFilesOwnerOnlyAndRemoveFileTakesThemAway) {
  testing::TemporaryFolder temp;
  const ScopedUmask umask(0);
  auto folder = lock_folder(temp.path());
  ASSERT_TRUE(folder.has_value());

  auto file = create_private_file(folder->get(), "new");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(mode_of(temp.path() / "new"), 0600u);
  ASSERT_TRUE(write_all(file->get(), std::as_bytes(std::span("old", 3))).has_value());

  // Neither an existing file nor a link (even a dangling one) is opened.
  auto again = create_private_file(folder->get(), "new");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, EEXIST);
  fs::create_symlink(temp.path() / "target", temp.path() / "link");
  auto through_link = create_private_file(folder->get(), "link");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().code, EEXIST);
  EXPECT_FALSE(fs::exists(temp.path() / "target"));

  ASSERT_TRUE(remove_file(folder->get(), "new").has_value());
  EXPECT_FALSE(fs::exists(temp.path() / "new"));
  auto gone = remove_file(folder->get(), "new");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, ENOENT);
}

TEST(PathFileOperations, NewPrivateFilesTailsStatusRenameAndRemove) {
  testing::TemporaryFolder temp;
  const ScopedUmask umask(0);
  const fs::path file = temp.path() / "config";
  const std::string body = std::string(10, 'a') + "tail";
  ASSERT_TRUE(write_new_private_file(file, std::as_bytes(std::span(body))).has_value());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(write_new_private_file(file, {}).error().code, EEXIST);
  fs::create_symlink(file, temp.path() / "link");
  EXPECT_EQ(write_new_private_file(temp.path() / "link", {}).error().code, EEXIST);

  EXPECT_EQ(read_file_tail(file, 4).value(), "tail");
  EXPECT_EQ(read_file_tail(file, 100).value(), body);
  EXPECT_EQ(read_file_tail(file, 0).value(), "");
  EXPECT_EQ(file_status(file).value().size, body.size());
  EXPECT_TRUE(file_status(file).value().regular);
  EXPECT_FALSE(file_status(temp.path()).value().regular);

  ASSERT_TRUE(rename_file(file, temp.path() / "moved").has_value());
  EXPECT_EQ(read_file_tail(file, 4).error().code, ENOENT);
  EXPECT_EQ(file_status(temp.path() / "link").error().code, ENOENT);  // the link is followed
  ASSERT_TRUE(remove_file(temp.path() / "link").has_value());          // the link itself goes
  ASSERT_TRUE(remove_file(temp.path() / "moved").has_value());
  EXPECT_EQ(remove_file(temp.path() / "moved").error().code, ENOENT);
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(ListFolder, NamesEveryEntryOnceAndFailsWithTheSystemError) {
  testing::TemporaryFolder temp;
  fs::create_directories(temp.path() / "folder");
  std::ofstream(temp.path() / "file") << "x";
  fs::create_symlink("nowhere", temp.path() / "link");
  auto names = list_folder(temp.path());
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"file", "folder", "link"}));
  EXPECT_TRUE(list_folder(temp.path() / "folder").value().empty());
  EXPECT_EQ(list_folder(temp.path() / "missing").error().code, ENOENT);
  EXPECT_EQ(list_folder(temp.path() / "file").error().code, ENOTDIR);
}

TEST(LockFolder, ASecondHolderWaitsForTheFirst) {
  testing::TemporaryFolder temp;
  auto first = lock_folder(temp.path());
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> locked{false};
  std::thread second([&] {
    auto lock = lock_folder(temp.path());
    locked = lock.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(locked.load());
  first->reset();
  second.join();
  EXPECT_TRUE(locked.load());

  std::ofstream(temp.path() / "file") << "x";
  auto not_a_folder = lock_folder(temp.path() / "file");
  ASSERT_FALSE(not_a_folder.has_value());
  EXPECT_EQ(not_a_folder.error().code, ENOTDIR);
}

TEST(LockFolder, TryingAnswersAtOnceWhileAnotherHolds) {
  testing::TemporaryFolder temp;
  auto first = lock_folder(temp.path());
  ASSERT_TRUE(first.has_value());
  auto busy = try_lock_folder(temp.path());
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(busy->has_value());
  first->reset();
  auto free = try_lock_folder(temp.path());
  ASSERT_TRUE(free.has_value());
  EXPECT_TRUE(free->has_value());
  EXPECT_EQ(try_lock_folder(temp.path() / "missing").error().code, ENOENT);
}

// A regular file of this account at `path`, of `mode`.
bool regular_file(const fs::path& path, mode_t mode) {
  std::ofstream(path) << "";
  return ::chmod(path.c_str(), mode) == 0;
}

// Whoever can open a lock file can hold its lock, so a lock file is taken
// only when it is a regular file of this account that no other account may
// open, and that has no other name (a hard link to another file of this
// account would make that file's lock this one's); anything else at its name
// is a failure that says so, never a lock another holder has (which callers
// answer with "try later", for as long as the other account likes).
TEST(TryLockFile, OnlyARegularFileThatNoOtherAccountMayOpenIsALock) {
  struct Case {
    const char* name;
    // Puts something at the lock's name in the folder; false: not here.
    bool (*plant)(const fs::path& lock);
    // What the failure says; empty: the lock is taken.
    std::string_view failure;
  };
  const Case cases[] = {
      {"missing: made 0600", [](const fs::path&) { return true; }, ""},
      {"one this account made before",
       [](const fs::path& lock) { return regular_file(lock, 0600); }, ""},
      {"readable by its owner alone", [](const fs::path& lock) { return regular_file(lock, 0400); },
       ""},
      {"another account's",
       [](const fs::path& lock) {
         return ::geteuid() == 0 && regular_file(lock, 0600) &&
                ::chown(lock.c_str(), 65534, 65534) == 0;
       },
       "the lock file belongs to another account (uid 65534)"},
      {"others may read it", [](const fs::path& lock) { return regular_file(lock, 0604); },
       "other accounts may open the lock file (mode 0604)"},
      {"its group may write it", [](const fs::path& lock) { return regular_file(lock, 0620); },
       "other accounts may open the lock file (mode 0620)"},
      {"a FIFO", [](const fs::path& lock) { return ::mkfifo(lock.c_str(), 0600) == 0; },
       "the lock file is not a regular file"},
      {"a folder", [](const fs::path& lock) { return ::mkdir(lock.c_str(), 0700) == 0; },
       "Is a directory (os error 21)"},
      {"a link to a lock file",
       [](const fs::path& lock) {
         return regular_file(lock.string() + ".target", 0600) &&
                ::symlink((lock.string() + ".target").c_str(), lock.c_str()) == 0;
       },
       "Too many levels of symbolic links (os error 40)"},
      {"a second name of another file of this account",
       [](const fs::path& lock) {
         return regular_file(lock.string() + ".other", 0600) &&
                ::link((lock.string() + ".other").c_str(), lock.c_str()) == 0;
       },
       "the lock file has other names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryFolder temp;
    const fs::path lock = temp.path() / "name.lock";
    if (!c.plant(lock)) {
      // Only the other account's row needs root.
      EXPECT_NE(::geteuid(), 0u) << "cannot plant it";
      continue;
    }
    auto folder = open_folder(temp.path());
    ASSERT_TRUE(folder.has_value());
    auto taken = try_lock_file(folder->get(), "name.lock");
    if (!c.failure.empty()) {
      ASSERT_FALSE(taken.has_value());
      EXPECT_EQ(taken.error().text(), c.failure);
      continue;
    }
    ASSERT_TRUE(taken.has_value()) << taken.error().text();
    ASSERT_TRUE(taken->has_value());
    EXPECT_EQ(mode_of(lock) & 0077, 0u);
    // Held, it is held: another try finds it so, and takes it once it goes.
    auto busy = try_lock_file(folder->get(), "name.lock");
    ASSERT_TRUE(busy.has_value());
    EXPECT_FALSE(busy->has_value());
    taken->reset();
    auto free = try_lock_file(folder->get(), "name.lock");
    ASSERT_TRUE(free.has_value());
    EXPECT_TRUE(free->has_value());
  }
}

// A terminal at the lock's name is refused, and its open does not make it
// the controlling terminal of a process that has none (a service).
TEST(TryLockFile, ATerminalAtItsNameIsNoLockAndNotTakenAsControllingTerminal) {
  testing::TemporaryFolder temp;
  std::ofstream(temp.path() / "name.lock") << "";
  auto opened = testing::open_terminal_in_place(temp.path() / "name.lock", [&] {
    auto folder = open_folder(temp.path());
    if (!folder) return false;
    auto taken = try_lock_file(folder->get(), "name.lock");
    return !taken && taken.error().text() == "the lock file is not a regular file";
  });
  if (!opened) GTEST_SKIP() << "no terminal can be mounted here (needs root)";
  EXPECT_TRUE(opened->refused) << "the terminal was not refused as no lock file";
  EXPECT_FALSE(opened->controlling) << "it became the controlling terminal";
}

// The mount table is read whole or not at all: mounts past a cut would go
// unseen, and a product folder holding one would pass for one that holds
// none. A failure names the table (without /proc, "No such file or
// directory" alone would seem to be about the folder looked in).
TEST(MountPointsWithin, ATableNotReadWholeIsAFailureThatNamesIt) {
  const UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  auto whole = mount_points_within(root.get());
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->front(), fs::path("/"));

  auto cut = mount_points_within(root.get(), 16);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "failed to read /proc/self/mountinfo: it is longer than 16 bytes");

  // Without /proc: in a child of a mount namespace of its own, /proc unmounted.
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(said[0]);
    std::string text = "skipped";
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::umount2("/proc", MNT_DETACH) == 0) {
      auto looked = mount_points_within(root.get());
      text = looked ? "found" : looked.error();
    }
    [[maybe_unused]] auto w = ::write(said[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(said[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(said[0]);
  ::waitpid(child, nullptr, 0);
  if (text == "skipped") GTEST_SKIP() << "/proc cannot be unmounted here (needs root)";
  EXPECT_EQ(text, "failed to read /proc/self/mountinfo: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tessaryn::platform
