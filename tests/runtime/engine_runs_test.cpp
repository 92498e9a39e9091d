/*
 * Tests the helpers beneath the engine runtimes: naming and preparing a run folder, removing it,
 * reading the end of a log, making the job with its limits, and sweeping folders left by other
 * processes. A run's folder name carries the kind of engine, the pid and a time, and the sweep
 * later reads the pid back from that name to decide what to remove. Failures are made with
 * protected-files objects that refuse on demand and with path metadata that presents a plain
 * folder as something else.
 */
#include "runtime/engine_runs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine_test_support.h"
#include "fake_path_metadata.h"
#include "test_files.h"

namespace tessaryn::runtime {
namespace {

using ::tessaryn::testing::read_file;
using ::tessaryn::testing::write_file;

namespace fs = std::filesystem;

using testing::TempFolder;
using testing::TestProtectedFiles;

// The result of lstat is not checked: for a missing path the zeroed struct gives mode 0, which
// equals none of the expected modes.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

TEST(EngineRuns, FolderNameHoldsPrefixPidAndNanoseconds) {
  const std::string name = engine_run_folder_name(kSingBoxRunPrefix, 4321);
  const std::string prefix = "sing-box-run-4321-";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  const std::string nanoseconds = name.substr(prefix.size());
  // 19 digits start at 10^18 nanoseconds, which is 10^9 seconds after 1970 and falls in September
  // 2001.
  EXPECT_GE(nanoseconds.size(), 19u) << name;  // a time after 2001
  EXPECT_NE(nanoseconds.front(), '0');
  EXPECT_EQ(nanoseconds.find_first_not_of("0123456789"), std::string::npos) << name;
}

// Only the folder and the configuration exist after this step. The log paths are filled in, but
// the files are made later in the start.
TEST(EngineRuns, PrepareWritesAProtectedConfigurationInAFreshFolder) {
  TempFolder temp;
  TestProtectedFiles files(temp.path());
  auto run = prepare_engine_run(files, kTrustTunnelRunPrefix, "config.toml", "a = \"b\"\n");
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->directory.parent_path(), files.run_root());
  EXPECT_TRUE(run->directory.filename().string().starts_with("trust-tunnel-run-" +
                                                             std::to_string(::getpid()) + "-"));
  EXPECT_EQ(run->config_path, run->directory / "config.toml");
  EXPECT_EQ(run->stdout_log_path, run->directory / "stdout.log");
  EXPECT_EQ(run->stderr_log_path, run->directory / "stderr.log");
  EXPECT_EQ(read_file(run->config_path), "a = \"b\"\n");
  EXPECT_EQ(mode_of(run->directory), 0700u);
  EXPECT_EQ(mode_of(run->config_path), 0600u);
  EXPECT_FALSE(fs::exists(run->stdout_log_path));
}

// The helper returns the bare cause; the runtimes put their own "failed to write" text in front of
// it. The whole folder has to go, since the configuration in it may hold secrets.
TEST(EngineRuns, AConfigurationThatCannotBeProtectedIsNotLeftBehind) {
  TempFolder temp;
  TestProtectedFiles files(temp.path());
  files.fail_protect_file = true;
  auto run = prepare_engine_run(files, kSingBoxRunPrefix, "config.json", "{\"secret\":1}");
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "protected file ACL update failed");
  EXPECT_TRUE(files.run_folders().empty());
}

// Removing a folder may be repeated, because the wanted state is already there. A missing
// configuration is an error instead: the file was expected to be there until this call removed it.
TEST(EngineRuns, RemovingAGoneFolderSucceedsButAGoneConfigurationFails) {
  TempFolder temp;
  const fs::path folder = temp.path() / "sing-box-run-1-2";
  fs::create_directories(folder / "inner");
  write_file(folder / "inner/file", "x");
  EXPECT_TRUE(remove_engine_run_directory(folder).has_value());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(remove_engine_run_directory(folder).has_value());

  const fs::path config = temp.path() / "config.json";
  write_file(config, "{}");
  EXPECT_TRUE(remove_engine_run_config(config).has_value());
  auto again = remove_engine_run_config(config);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "failed to remove engine temp config " + config.string() +
                               " after startup: No such file or directory (os error 2)");
}

TEST(EngineRuns, LogTailIsTheLast4096BytesAsText) {
  TempFolder temp;
  const fs::path log = temp.path() / "stderr.log";
  write_file(log, "short\n");
  EXPECT_EQ(read_engine_log_tail(log).value(), "short\n");

  // The log has 5000 + 4095 + 1 = 9096 bytes, so the last 4096 start at offset 5000, right at the
  // first b. A tail one byte too long would show an a.
  const std::string body = std::string(5000, 'a') + std::string(4095, 'b') + "!";
  write_file(log, body);
  EXPECT_EQ(read_engine_log_tail(log).value(), body.substr(body.size() - 4096));

  // A three-byte character cut by the boundary leaves two stray continuation
  // bytes: a U+FFFD for each.
  const std::string euro = "\xE2\x82\xAC";
  // The file has 3 + 4094 = 4097 bytes, so the cut drops only the first byte of the character.
  // Each stray byte grows to three, which makes the text 4100 bytes long: the limit holds for the
  // bytes read, not for the result.
  write_file(log, euro + std::string(4094, 'c'));
  const std::string tail = read_engine_log_tail(log).value();
  EXPECT_TRUE(tail == "\xEF\xBF\xBD\xEF\xBF\xBD" + std::string(4094, 'c'));
  write_file(log, "");
  EXPECT_EQ(read_engine_log_tail(log).value(), "");

  // An empty log gives an empty tail, but a log that cannot be opened is a failure.
  EXPECT_FALSE(read_engine_log_tail(temp.path() / "missing.log").has_value());
}

// The flag switches all three limits together. With false a job may start further processes, so an
// engine that needs children must not get the limited kind.
TEST(EngineRuns, JobsCarryTheirLimits) {
  auto engine = create_engine_job(false);
  ASSERT_TRUE(engine.has_value());
  EXPECT_FALSE(engine->limits().cpu_time.has_value());
  EXPECT_FALSE(engine->limits().data_bytes.has_value());
  EXPECT_FALSE(engine->limits().no_new_processes);
  auto limited = create_engine_job(true);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->limits().cpu_time, std::chrono::seconds{20});
  // 536870912 is 512 times 1024 times 1024, so 512 MiB.
  EXPECT_EQ(limited->limits().data_bytes, 536870912u);
  EXPECT_TRUE(limited->limits().no_new_processes);
}

struct SweepFixture : ::testing::Test {
  // files is declared after temp because it is built from its path. The root must exist before
  // folder() puts anything into it.
  SweepFixture() : files(temp.path()) { root = files.prepare_run_directory().value(); }
  void folder(const std::string& name) {
    // The nested folder with a file in it makes sure that a removal has to work through the whole
    // tree.
    fs::create_directories(root / name / "inner");
    write_file(root / name / "inner/stderr.log", "x");
  }
  TempFolder temp;
  TestProtectedFiles files;
  fs::path root;
  // A fixed number stands in for our own pid, so the names in the tests can be written out in
  // full.
  const pid_t own = 4242;
};

// The text between the prefix and the next "-" must be an unsigned 32-bit number, with an optional
// plus sign: 4294967295 still fits, 4294967296 does not. What follows that "-" is not examined. A
// name that does not parse is left alone without failing the sweep, so unknown folders are kept.
TEST_F(SweepFixture, RemovesFoldersOfOtherProcessesOnly) {
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {"sing-box-run-17-1", true},
      {"sing-box-run-+17-99", true},
      {"sing-box-run-4294967295-5", true},
      {"trust-tunnel-run-18-1", true},
      {"caskline-run-19-not-examined", true},
      {"sing-box-run-4242-1", false},  // our own
      {"trust-tunnel-run-+4242-1", false},
      {"sing-box-run--1", false},    // empty number
      {"sing-box-run-+-1", false},   // lone sign
      {"sing-box-run--5-1", false},  // negative
      {"sing-box-run-12x-1", false},
      {"sing-box-run-4294967296-1", false},  // above 32 bits
      {"sing-box-run-17", false},            // no "-" after the number
      {"sing-box-run17-1", false},
      {"renderer", false},
      {"something-else-17-1", false},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    folder(c.name);
    expected += c.removed ? 1 : 0;
  }
  auto swept = sweep_stale_engine_runs(files, own);
  ASSERT_TRUE(swept.has_value()) << swept.error();
  // The first five cases are removed, so the count is 5.
  EXPECT_EQ(*swept, expected);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.name), !c.removed) << c.name;
  // The kept folders are still there, and a second sweep neither counts nor removes them.
  EXPECT_EQ(sweep_stale_engine_runs(files, own).value(), 0u);
}

// Something other than a real folder under a foreign run name stops the sweep with an error, and a
// link is not followed to its target.
TEST_F(SweepFixture, AFileOrLinkWhereARunFolderBelongsFailsTheSweep) {
  write_file(root / "sing-box-run-17-1", "not a folder");
  auto file = sweep_stale_engine_runs(files, own);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), "engine runtime entry type rejected");
  // Left in place, this file would fail the next sweep with the same text, and the link would not
  // be tested.
  fs::remove(root / "sing-box-run-17-1");

  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "keep", "x");
  fs::create_directory_symlink(elsewhere, root / "caskline-run-17-1");
  auto link = sweep_stale_engine_runs(files, own);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), "engine runtime entry type rejected");
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));

  // A file of our own pid, or of another name, is not looked at.
  fs::remove(root / "caskline-run-17-1");
  write_file(root / "sing-box-run-4242-1", "ours");
  write_file(root / "notes", "x");
  EXPECT_EQ(sweep_stale_engine_runs(files, own).value(), 0u);
}

// The folder on disk is an ordinary one; only the metadata passed to the sweep presents it as
// something else. Nothing inside may be deleted, since behind a mount point the contents belong to
// another file system.
TEST_F(SweepFixture, AMountPointOrReparsePointWhereARunFolderBelongsFailsTheSweep) {
  using Presented = tessaryn::testing::FakePathMetadata::Presented;
  for (const Presented as : {Presented::kMountPoint, Presented::kPlainReparsePoint}) {
    folder("sing-box-run-17-1");
    tessaryn::testing::FakePathMetadata metadata;
    metadata.present(root / "sing-box-run-17-1", as);
    auto swept = sweep_stale_engine_runs(files, own, metadata);
    ASSERT_FALSE(swept.has_value());
    EXPECT_EQ(swept.error(), "engine runtime entry type rejected");
    EXPECT_TRUE(fs::exists(root / "sing-box-run-17-1/inner/stderr.log"));
  }
}

// A run root that does not exist (the protected-folder step made none) is an empty sweep.
class MissingRootFiles final : public ProtectedFiles {
 public:
  explicit MissingRootFiles(fs::path root) : root_(std::move(root)) {}
  // Returns the path without making or checking it, so the sweep itself has to deal with whatever
  // is there.
  Result<fs::path> prepare_run_directory() override { return root_; }
  Result<void> ensure_protected_directory_acl(const fs::path&) override { return {}; }
  Result<void> protect_file_acl(const fs::path&) override { return {}; }
  Result<platform::UniqueFd> create_protected_runtime_file(const fs::path&) override {
    return fail("unused");
  }

 private:
  fs::path root_;
};

// Only a root that does not exist counts as empty. A root that is there but cannot be listed, here
// a plain file, must be reported, or leftover runs could go unnoticed.
TEST(EngineRunSweep, AMissingRootIsEmptyAndAFailedRootIsPassedOn) {
  TempFolder temp;
  MissingRootFiles missing(temp.path() / "no-such-run");
  EXPECT_EQ(sweep_stale_engine_runs(missing, 1).value(), 0u);
  write_file(temp.path() / "a-file", "x");
  MissingRootFiles not_a_folder(temp.path() / "a-file");
  auto failed = sweep_stale_engine_runs(not_a_folder, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "engine runtime inventory failed");
}

}  // namespace
}  // namespace tessaryn::runtime
