/*
 * Checks the service log at two levels: the call that prepares the protected folder and stamps a
 * line, and the rotating writer that takes a path, a byte limit and a number of kept generations.
 * The first tests redirect the machine root to a temporary one and drive the time with a fake
 * clock. The rotation tests share a fixture whose temporary folder holds the log and its numbered
 * generations, and they compare whole file contents after each append. Failures of the rotating
 * writer come back as error text, where an empty text means success, while the service call
 * reports nothing to its caller.
 */
#include "service/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.h"
#include "temporary_folder.h"
#include "temporary_machine.h"
#include "test_files.h"

namespace tessaryn::service {
namespace {

using ::tessaryn::testing::read_file;
using ::tessaryn::testing::write_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::error_text;

// Uses lstat and lgetxattr so that a link is judged itself and not its target. Besides returning
// the permission bits, it expects the effective user as owner and no access ACL, since an ACL
// could grant more than the mode shows. The expectations don't stop the test: if lstat fails, the
// zeroed struct yields mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_uid, ::geteuid()) << path;
  EXPECT_LT(::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0), 0) << path;
  return st.st_mode & 07777;
}

TEST(ServiceLog, OneCallCreatesTheProtectedLogWithItsLine) {
  testing::TemporaryMachine machine;
  machine.install_icacls();
  // The 999 ms must be dropped and not rounded up, so the stamp stays 1700000000.
  platform::FakeClock clock(platform::WallTime(1700000000s + 999ms));
  append_service_log("a\r\nb", clock);
  fs::path product = machine.root() / "var/lib/Tessaryn";
  fs::path log = product / "logs/vpn-service.log";
  EXPECT_EQ(read_file(log), "1700000000 a  b\n");
  EXPECT_EQ(mode_of(product), 0700u);
  EXPECT_EQ(mode_of(product / "logs"), 0700u);
  EXPECT_EQ(mode_of(log), 0600u);

  // A time before the epoch is written as 0. The empty message still gets its own line: stamp,
  // space, newline.
  clock.set_wall(platform::WallTime(-1s));
  append_service_log("", clock);
  EXPECT_EQ(read_file(log), "1700000000 a  b\n0 \n");
}

TEST(ServiceLog, FailuresAreSwallowed) {
  testing::TemporaryMachine machine;  // no icacls.exe: preparation fails
  append_service_log("lost");
  EXPECT_FALSE(fs::exists(machine.root() / "var/lib/Tessaryn/logs/vpn-service.log"));
}

// Each carriage return and line feed becomes one space, so "a\r\nb" gets two, while tabs and other
// control characters pass unchanged. The cut counts characters and not bytes: 4096 euro signs
// survive whole although they take three bytes each. Bytes that aren't valid UTF-8 turn into
// U+FFFD.
TEST(ServiceLog, LinesAreCutAndKeptOnOneLine) {
  const std::string euro = "\xE2\x82\xAC";
  std::string euros;
  for (int i = 0; i < 4096; ++i) euros += euro;
  struct Case {
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"", "7 "},
      {"a\r\nb", "7 a  b"},
      {"\n\r\n", "7    "},
      {"tab\there\x01", "7 tab\there\x01"},
      {std::string(5000, 'x'), "7 " + std::string(4096, 'x')},
      {euros + "tail", "7 " + euros},
      {"bad \xFF\xC0\x80 end", "7 bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"cut \xE2\x82", "7 cut \xEF\xBF\xBD"},  // one replacement, as every lossy decoding
  };
  for (const Case& c : cases) {
    std::string line = format_service_log_line(7, c.message);
    EXPECT_EQ(line, c.expected) << c.message.substr(0, 40);
  }
  // Two bytes of "7 " plus 4096 characters of three bytes each, 12288.
  EXPECT_EQ(format_service_log_line(7, euros + "tail").size(), 2u + 12288u);
  EXPECT_EQ(format_service_log_line(18446744073709551615u, "x"), "18446744073709551615 x");
}

// GoogleTest builds a new fixture object for each test, so each starts with its own temporary
// folder. The "logs" folder isn't made here: a test that places files before the first append must
// create it.
class RotatingLog : public ::testing::Test {
 protected:
  fs::path log() const { return temp_.path() / "logs/vpn-service.log"; }
  fs::path generation(std::uint32_t n) const { return format_rotated_log_path(log(), n); }
  testing::TemporaryFolder temp_;
};

TEST_F(RotatingLog, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  constexpr std::uint64_t kLimit = kServiceLogByteLimit;
  // Leaves 76 bytes free. A line of 75 plus its newline fills the file to exactly the limit and
  // stays, while a line of 76 would end one byte over and forces a rotation first.
  const std::string start(kLimit - 76, 's');
  ASSERT_EQ(error_text(append_rotating_log(log(), "", kLimit, 3)), "");  // creates the folder
  write_file(log(), start);

  ASSERT_EQ(error_text(append_rotating_log(log(), std::string(75, 'a'), kLimit, 3)), "");
  EXPECT_EQ(fs::file_size(log()), kLimit);
  EXPECT_FALSE(fs::exists(generation(1)));

  write_file(log(), start);
  ASSERT_EQ(error_text(append_rotating_log(log(), std::string(76, 'b'), kLimit, 3)), "");
  EXPECT_EQ(read_file(generation(1)), start);
  EXPECT_EQ(read_file(log()), std::string(76, 'b') + "\n");
}

TEST_F(RotatingLog, GenerationsShift) {
  fs::create_directories(log().parent_path());
  write_file(log(), "current\n");
  write_file(generation(1), "one\n");
  write_file(generation(2), "two\n");
  // The 8 bytes of "current\n" already fill the limit, so adding "new\n" rotates: two moves to 3,
  // one to 2, current to 1. The next append needs 4 + 6 = 10 bytes and shifts everything again,
  // which pushes "two" out.
  ASSERT_EQ(error_text(append_rotating_log(log(), "new", 8, 3)), "");
  EXPECT_EQ(read_file(log()), "new\n");
  EXPECT_EQ(read_file(generation(1)), "current\n");
  EXPECT_EQ(read_file(generation(2)), "one\n");
  EXPECT_EQ(read_file(generation(3)), "two\n");
  ASSERT_EQ(error_text(append_rotating_log(log(), "newer", 8, 3)), "");
  EXPECT_EQ(read_file(generation(3)), "one\n");  // the oldest fell off
  EXPECT_FALSE(fs::exists(generation(4)));
  EXPECT_EQ(generation(12), fs::path(log().string() + ".12"));
}

// A limit must leave room for a newline and at least one byte of text, so 2 is the smallest
// accepted, and at least one generation must be kept. The check comes before any folder is
// created.
TEST_F(RotatingLog, InvalidLimitsTouchNothing) {
  EXPECT_EQ(error_text(append_rotating_log(log(), "x", 1, 3)), "rotating log limits are invalid");
  EXPECT_EQ(error_text(append_rotating_log(log(), "x", 0, 3)), "rotating log limits are invalid");
  EXPECT_EQ(error_text(append_rotating_log(log(), "x", 100, 0)), "rotating log limits are invalid");
  EXPECT_FALSE(fs::exists(log().parent_path()));
}

TEST_F(RotatingLog, LongLinesAreCutAtACharacterBoundary) {
  // Limit 6: at most 5 bytes of line; the euro sign would straddle byte 5.
  ASSERT_EQ(error_text(append_rotating_log(log(), "abcd\xE2\x82\xAC", 6, 1)), "");
  // "abcd" takes 4 bytes and the euro sign would end at byte 7, so it's dropped whole, leaving no
  // partial sequence behind.
  EXPECT_EQ(read_file(log()), "abcd\n");
  // An empty file is never rotated, whatever comes.
  write_file(log(), "");
  // Limit 2 leaves one byte beside the newline, so only "0" is kept.
  ASSERT_EQ(error_text(append_rotating_log(log(), "0123456789", 2, 1)), "");
  EXPECT_EQ(read_file(log()), "0\n");
  EXPECT_FALSE(fs::exists(generation(1)));
  // An empty line still costs its newline: 2 + 1 exceeds 2, so the file rotates.
  ASSERT_EQ(error_text(append_rotating_log(log(), "", 2, 1)), "");
  EXPECT_EQ(read_file(generation(1)), "0\n");
  EXPECT_EQ(read_file(log()), "\n");
}

TEST_F(RotatingLog, LinksAreNotFollowed) {
  fs::create_directories(log().parent_path());
  fs::path victim = temp_.path() / "victim";
  write_file(victim, "precious");
  fs::create_symlink(victim, log());
  EXPECT_NE(error_text(append_rotating_log(log(), "x", 1000, 3)), "");
  EXPECT_EQ(read_file(victim), "precious");
}

// A FIFO or a device in the log's place is no log: the writer neither waits
// for a reader nor feeds one.
TEST_F(RotatingLog, OnlyARegularFileIsWritten) {
  fs::create_directories(log().parent_path());
  ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0);
  // A reader is there, so the old writer would have opened it and written.
  const int reader = ::open(log().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // O_NONBLOCK lets the reading end open at once although no writer exists yet.
  ASSERT_GE(reader, 0);
  EXPECT_NE(error_text(append_rotating_log(log(), "secret line", 1000, 3)), "");
  char buffer[64];
  // Zero means end of file: no writer holds the FIFO and nothing is buffered. A line written
  // earlier would still be readable here, because this reader stayed open.
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0) << "the line went into the FIFO";
  ::close(reader);
  // Without a reader it fails at once instead of blocking.
  EXPECT_NE(error_text(append_rotating_log(log(), "x", 1000, 3)), "");
}

TEST_F(RotatingLog, FailedRotationLosesTheLine) {
  fs::create_directories(log().parent_path());
  write_file(log(), "current\n");
  fs::create_directories(generation(1) / "blocker");  // a full folder cannot be deleted
  // 8 + 9 bytes exceed the limit of 10, so rotation is required. When it fails, the writer returns
  // an error and doesn't append past the limit.
  EXPECT_NE(error_text(append_rotating_log(log(), "new line", 10, 1)), "");
  EXPECT_EQ(read_file(log()), "current\n");
}

TEST_F(RotatingLog, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string line = std::string(100, static_cast<char>('a' + t));
      // Results are dropped here because a lost line shows up in the total below.
      for (int i = 0; i < kLines; ++i) (void)append_rotating_log(log(), line, 8192, 100);
    });
  }
  for (std::thread& thread : threads) thread.join();
  int total = 0;
  // Each line takes 101 bytes, so 81 fit into 8192 and 800 lines fill about ten files. That's far
  // below 100 generations, so none falls off and the total must be exact.
  for (std::uint32_t n = 0; n <= 100; ++n) {
    fs::path file = n == 0 ? log() : generation(n);
    if (!fs::exists(file)) continue;
    EXPECT_LE(fs::file_size(file), 8192u);
    std::istringstream lines(read_file(file));
    // Every line must be 100 copies of its own first letter. A mixed, torn or empty line fails
    // this.
    for (std::string line; std::getline(lines, line); ++total)
      ASSERT_EQ(line, std::string(100, line[0]));
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace tessaryn::service
