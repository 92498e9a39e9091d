/*
 * Tests how system folders and executable names are resolved below a machine root, how free disk
 * space is queried, and how one file replaces another. Replacement is examined from three sides:
 * its results and error codes, the target's content after a writer process is killed at random
 * moments, and the order of system calls seen by strace. The last two use a child process, because
 * the test must outlive the kill and the trace needs a separate program. Each test works in
 * temporary folders of its own.
 */
#include "platform/system_paths.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.h"
#include "scoped_variable.h"
#include "temporary_folder.h"
#include "temporary_machine.h"
#include "test_files.h"

namespace tessaryn::platform {
namespace {

using ::tessaryn::testing::read_file;
using ::tessaryn::testing::write_file;

namespace fs = std::filesystem;
using testing::error_text;

TEST(SystemPaths, System32NamesArePlainRelativeNames) {
  testing::TemporaryMachine machine;
  fs::path system32 = machine.root() / "usr/lib/tessaryn/System32";
  struct Accepted {
    const char* name;
    const char* relative;
  };
  // Both slashes separate components and come out as a forward slash. A dot is fine inside or at
  // the end of a component, as in v1.0 and "x..".
  const Accepted accepted[] = {
      {"icacls.exe", "icacls.exe"},
      {"WindowsPowerShell\\v1.0\\powershell.exe", "WindowsPowerShell/v1.0/powershell.exe"},
      {"WindowsPowerShell/v1.0/powershell.exe", "WindowsPowerShell/v1.0/powershell.exe"},
      {"a_b-c.d", "a_b-c.d"},
      {"x..", "x.."},
  };
  for (const Accepted& a : accepted)
    EXPECT_EQ(resolve_system32_path(a.name).value(), system32 / a.relative) << a.name;

  // Refused are empty components, which covers leading, trailing and doubled slashes, components
  // that begin with a dot, and characters such as a space, colon, tab, asterisk or non-ASCII byte.
  // No accepted name can therefore climb out of System32 through "..".
  const char* rejected[] = {"",        "a b",  "C:x",         "C:\\x", "..\\x",        "x\\..",
                            ".x",      ".",    "\\x",         "/x",    "x\\",          "a\\\\b",
                            "a\\.\\b", "a\tb", "caf\xc3\xa9", "a*b",   "a\\.hidden\\b"};
  for (const char* name : rejected)
    EXPECT_EQ(error_text(resolve_system32_path(name)), "invalid System32 executable name") << name;
}

TEST(SystemPaths, FoldersFollowTheMachineRoot) {
  {
    testing::TemporaryMachine machine;
    EXPECT_EQ(locate_program_data_directory().value(), machine.root() / "var/lib");
  }
  {
    // A relative root is not resolved against the working directory; both lookups report their
    // folder as unavailable.
    testing::ScopedVariable root("TESSARYN_PLATFORM_ROOT", "not/absolute");
    EXPECT_EQ(error_text(locate_program_data_directory()),
              "Windows ProgramData directory is unavailable");
    EXPECT_EQ(error_text(resolve_system32_path("icacls.exe")),
              "Windows system directory is unavailable");
  }
  {
    // This root is absolute but 32761 characters long, and 32769 with /var/lib added. The two
    // lookups word the failure differently: ProgramData is invalid, the system directory
    // unavailable.
    std::string long_root = "/" + std::string(32760, 'r');
    testing::ScopedVariable root("TESSARYN_PLATFORM_ROOT", long_root.c_str());
    EXPECT_EQ(error_text(locate_program_data_directory()),
              "Windows ProgramData directory is invalid");
    EXPECT_EQ(error_text(resolve_system32_path("icacls.exe")),
              "Windows system directory is unavailable");
  }
}

TEST(SystemPaths, AvailableDiskSpace) {
  testing::TemporaryFolder temp;
  EXPECT_GT(query_available_disk_space(temp.path()).value(), 0u);
  // A path that does not exist must give an error, not a count of zero bytes.
  EXPECT_EQ(error_text(query_available_disk_space(temp.path() / "missing")),
            "available update disk space could not be determined");
}

TEST(ReplaceFileAtomically, ReplacesOrFailsWithItsText) {
  testing::TemporaryFolder temp;
  fs::path from = temp.path() / "new.tmp", to = temp.path() / "file";
  write_file(to, "old");
  write_file(from, "new");
  ASSERT_TRUE(replace_file_atomically(from, to).has_value());
  EXPECT_EQ(read_file(to), "new");
  // The source is moved, not copied, so its name is gone after success. The next checks rely on
  // that.
  EXPECT_FALSE(fs::exists(from));
  // Without a source nothing changes.
  EXPECT_EQ(error_text(replace_file_atomically(from, to)), "atomic file replacement failed");
  EXPECT_EQ(read_file(to), "new");
  // replace_file_atomically has one text for its failures here, while move_file_over also gives
  // the errno value, so the cause is checked through it.
  EXPECT_EQ(move_file_over(from, to).error().code, ENOENT);
  // A link as the source is not followed.
  fs::create_symlink(to, from);
  // The link points at a file that exists, so the refusal is due to the link itself and not to a
  // missing source.
  EXPECT_EQ(error_text(replace_file_atomically(from, temp.path() / "other")),
            "atomic file replacement failed");
  // A folder in the way.
  write_file(temp.path() / "n2", "x");
  fs::create_directory(temp.path() / "dir");
  EXPECT_EQ(error_text(replace_file_atomically(temp.path() / "n2", temp.path() / "dir")),
            "atomic file replacement failed");
  // EISDIR instead of ENOENT also shows that the failed replacement above left n2 in place.
  EXPECT_EQ(move_file_over(temp.path() / "n2", temp.path() / "dir").error().code, EISDIR);
}

// A writer that is killed at any moment leaves the target holding one
// complete version: the old one or a new one, never a mixture or nothing.
TEST(ReplaceFileAtomically, KilledWriterLeavesOldOrNewContent) {
  testing::TemporaryFolder temp;
  const fs::path target = temp.path() / "slot", scratch = temp.path() / "slot.tmp";
  constexpr std::size_t kSize = 64 * 1024;
  // A version is one letter repeated, so any mixture of neighbouring versions shows as unequal
  // bytes. Letters wrap after 26: version 27 is all 'b', like version 1.
  auto version = [&](int k) { return std::string(kSize, static_cast<char>('a' + k % 26)); };
  write_file(target, version(0));

  // The fixed seed repeats the same series of delays in each run, though where a kill lands still
  // depends on scheduling.
  std::mt19937 random(12345);
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int k = 1;; ++k) {
        ::unlink(scratch.c_str());
        // O_EXCL needs the name to be free. A writer killed in an earlier round may have left its
        // scratch file behind, hence the unlink first.
        int fd =
            ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The child leaves through _exit so that it does not flush output buffers copied from the
        // parent by fork. The codes 3, 4 and 5 tell which step failed.
        if (fd < 0) ::_exit(3);
        std::string content = version(k);
        for (std::size_t done = 0; done < content.size();) {  // small writes: more kill points
          ssize_t n = ::write(fd, content.data() + done,
                              std::min<std::size_t>(4096, content.size() - done));
          if (n <= 0) ::_exit(4);
          done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (!replace_file_atomically(scratch, target)) ::_exit(5);
      }
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child loops until it is killed, so a normal exit means one of its steps failed. The
    // number printed is the raw wait status: exit code 3 shows as 768.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    std::string content = read_file(target);
    ASSERT_EQ(content.size(), kSize) << "round " << round;
    // The parent cannot know which version the child had reached, so it takes the first byte as
    // the letter and requires the rest to match. The size check before it catches an empty or
    // shortened file.
    ASSERT_EQ(content, std::string(kSize, content[0])) << "round " << round;
  }
}

TEST(ReplaceFileAtomically, FlushesTheFileBeforeAndTheFolderAfterTheRename) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  testing::TemporaryFolder temp;
  fs::path from = temp.path() / "new.tmp", to = temp.path() / "file", log = temp.path() / "trace";
  write_file(from, "new");
  // LeakSanitizer cannot run under ptrace; the probe has nothing to leak anyway.
  std::string command = "ASAN_OPTIONS=detect_leaks=0 /usr/bin/strace -qq -f -o '" + log.string() +
                        "' -e trace=openat,fsync,fdatasync,rename,renameat,renameat2 '" +
                        TESSARYN_REPLACE_PROBE + "' '" + from.string() + "' '" + to.string() +
                        "' 2>/dev/null";
  int status = std::system(command.c_str());
  // This check comes before the one on the status, because a system that forbids tracing also
  // makes the command fail, and that should skip the test.
  if (!fs::exists(log) || fs::file_size(log) == 0) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(status, 0);

  // Name each descriptor by the path it was opened with, then list the events.
  std::map<std::string, std::string> opened;
  std::vector<std::string> events;
  std::istringstream lines(read_file(log));
  // Takes what follows the last "= " as the result: "3" for an open that gave descriptor 3, "0"
  // for success. A failed call yields text beginning with -1 and so never equals "0".
  auto result_of = [](const std::string& line) {
    std::size_t equals = line.rfind("= ");
    return equals == std::string::npos ? std::string() : line.substr(equals + 2);
  };
  for (std::string line; std::getline(lines, line);) {
    std::string result = result_of(line);
    if (std::size_t at = line.find("openat(AT_FDCWD, \""); at != std::string::npos) {
      // 18 is the length of the searched text up to and including the quote, so the path starts
      // here. A reused descriptor number takes the name of its latest open.
      std::size_t start = at + 18;
      opened[result] = line.substr(start, line.find('"', start) - start);
    } else if (std::size_t at = line.find("sync("); at != std::string::npos && result == "0") {
      // "sync(" matches both fsync and fdatasync. For "fsync(3) = 0" the text between the brackets
      // is 3, which is looked up in opened; an unknown descriptor gives an empty name and fails
      // the comparison.
      std::size_t start = at + 5;
      events.push_back("sync " + opened[line.substr(start, line.find(')', start) - start)]);
    } else if (line.find("rename") != std::string::npos && result == "0") {
      events.push_back("rename");
    }
  }
  // The content must be on disk before the new name points to it, and the rename itself lasts
  // through a power loss only once the folder is flushed. Comparing whole lists also refuses extra
  // flushes or renames.
  std::vector<std::string> expected = {"sync " + from.string(), "rename",
                                       "sync " + temp.path().string()};
  EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace tessaryn::platform
