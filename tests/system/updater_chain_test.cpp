// The updater's outside chain on a private machine root: --wait-and-install
// waits for its caller and elevates, --elevated-install builds the protected
// stage and starts the staged copy, which installs through the doubles of
// PowerShell and msiexec. Elevation here is "already root": the tests that
// start the chain need root and skip without it.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/datetime.h"
#include "crypto/hex.h"
#include "crypto/sha.h"
#include "json/record.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "release_signer.h"
#include "temporary_folder.h"
#include "temporary_machine.h"
#include "update_manifest/release_channel.h"
#include "update_manifest/records.h"
#include "test_files.h"
#include "updater_run.h"

namespace tessaryn::testing {
namespace {

namespace fs = std::filesystem;
using update_manifest::ArtifactTrust;
using update_manifest::ReleaseUpdatePayload;

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

class UpdaterChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TESSARYN_TEST_ANCHORS
    GTEST_SKIP() << "this build does not carry the test trust anchors";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated updater needs root here";
    downloads_ = machine_.root() / "downloads/a \"quoted\" folder";
    fs::create_directories(downloads_);
    msi_ = downloads_ / "package.msi";
    manifest_ = downloads_ / "manifest.json";
    record_ = machine_.root() / "tool-record";
    write_file(msi_, msi_bytes_);
    write_manifest("0.5.41", msi_bytes_.size());
    machine_.install_icacls();
    const std::string record = "{ echo \"tool=$0\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; } >> '" +
                               record_.string() + "'";
    machine_.install_script("WindowsPowerShell/v1.0/powershell.exe", record + "\nexit 0");
    machine_.install_script("msiexec.exe", record + "\nexit 0");
    stage_ = machine_.root() / "var/lib/Tessaryn/updates/0.5.41";
  }

  void write_manifest(const std::string& version, std::uint64_t size) {
    ReleaseUpdatePayload p;
    p.version = version;
    p.msi_url = update_manifest::release_msi_prefix() + version + "-x64.msi";
    p.sha256 = crypto::to_lower_hex(crypto::compute_sha256(msi_bytes_));
    p.size = size;
    p.artifact_trust = ArtifactTrust::public_authenticode;
    p.authenticode_certificate_sha256 = std::string(64, 'c');
    p.published_at = update_timestamp(-3600);
    p.expires_at = update_timestamp(86400);
    p.minimum_version = "0.5.0";
    write_file(manifest_, signer_.envelope(json::write_compact(p)));
  }

  ProgramRun elevated_install() {
    return run_program(TESSARYN_UPDATER_PROGRAM, {"--elevated-install", msi_.string(), manifest_.string()});
  }

  std::string record() const { return read_file(record_); }

  TemporaryMachine machine_;
  ReleaseSigner signer_;
  std::string msi_bytes_ = "new package\n" + std::string(100000, 'n');
  fs::path downloads_, msi_, manifest_, record_, stage_;
};

TEST_F(UpdaterChainTest, WaitsForTheCallerElevatesStagesAndInstalls) {
  platform::Process caller = platform::spawn({.program = "/bin/sleep", .arguments = {"1"}}).value();
  const ProgramRun run = run_program(TESSARYN_UPDATER_PROGRAM, {"--wait-and-install",
                                      std::to_string(caller.id()), msi_.string(), manifest_.string()});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.code, 0);
  EXPECT_TRUE(caller.try_wait().value().has_value()) << "the updater did not wait for its caller";

  const std::string install_log_argument = "arg=" + (stage_ / "install.log").string() + "\n";
  ASSERT_TRUE(eventually([&] { return record().find(install_log_argument) != std::string::npos; }))
      << record();
  for (const fs::path& folder : {stage_.parent_path().parent_path(), stage_.parent_path(), stage_}) {
    struct stat status {};
    ASSERT_EQ(::lstat(folder.c_str(), &status), 0) << folder;
    EXPECT_EQ(status.st_uid, 0u) << folder;
    EXPECT_EQ(status.st_gid, 0u) << folder;
    EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
  }
  EXPECT_EQ(read_file(stage_ / "Tessaryn-0.5.41-x64.msi"), msi_bytes_);
  EXPECT_EQ(read_file(stage_ / "stable-v1.json"), read_file(manifest_));
  EXPECT_EQ(read_file(stage_ / "tessaryn-updater.exe"), read_file(TESSARYN_UPDATER_PROGRAM));
  for (const char* part : {"Tessaryn-update.msi.part", "stable-v1.json.part", "tessaryn-updater.exe.part"})
    EXPECT_FALSE(fs::exists(stage_ / part)) << part;
  const std::string expected_msiexec = "tool=" + (machine_.system32() / "msiexec.exe").string() +
                                       "\narg=/i\narg=" + (stage_ / "Tessaryn-0.5.41-x64.msi").string() +
                                       "\narg=/passive\narg=/norestart\narg=/l*v\n" + install_log_argument;
  const std::string log = record();
  EXPECT_NE(log.find(expected_msiexec), std::string::npos) << log;
}

TEST_F(UpdaterChainTest, ElevatedStagingRefusals) {
  {
    SCOPED_TRACE("a manifest of the installed version");
    write_manifest("0.5.40", msi_bytes_.size());
    EXPECT_EQ(elevated_install().err, "Tessaryn update failed: update must target a newer product version\n");
    EXPECT_FALSE(fs::exists(machine_.root() / "var/lib/Tessaryn"));
  }
  {
    SCOPED_TRACE("an MSI one byte longer than signed");
    write_manifest("0.5.41", msi_bytes_.size());
    write_file(msi_, msi_bytes_ + "x");
    EXPECT_EQ(elevated_install().err, "Tessaryn update failed: staged MSI size does not match signed metadata\n");
    EXPECT_FALSE(fs::exists(stage_ / "Tessaryn-update.msi.part"));
    EXPECT_FALSE(fs::exists(stage_ / "Tessaryn-0.5.41-x64.msi"));
    write_file(msi_, msi_bytes_);
  }
  {
    SCOPED_TRACE("a stage folder that is a link");
    const fs::path target = machine_.root() / "somewhere";
    fs::create_directories(target);
    fs::remove_all(stage_);
    fs::create_directory_symlink(target, stage_);
    EXPECT_EQ(elevated_install().err, "Tessaryn update failed: update stage must not contain a reparse point\n");
    EXPECT_TRUE(fs::is_empty(target));
    fs::remove(stage_);
  }
  {
    SCOPED_TRACE("icacls refusing the owner");
    fs::remove_all(machine_.root() / "var/lib/Tessaryn");
    machine_.install_script("icacls.exe", "exit 5");
    EXPECT_EQ(elevated_install().err,
              "Tessaryn update failed: could not set the protected update stage owner\n");
    machine_.install_icacls();
  }
  EXPECT_EQ(record(), "") << "a tool other than icacls was started";
}

// Kills land anywhere in a run, and kills aimed at the times a stage file is
// being written (a ".part" file is there) land in the window the flushed
// copy-and-move guards: the final names then hold whole files, the old
// package or the new one. The writing starts after a time that varies from
// run to run by more than it lasts, so an aimed kill waits for the first
// stage file to show, then for a time drawn among those at which the last
// whole run, watched, was seen writing after its own first one. An aimed
// kill that finds no stage file being written (a loaded machine runs slower
// or faster than that run) makes the next round a whole one again, and aimed
// kills go on until enough have landed, up to a bound. The package is large
// enough that its copy and digest take a fair time.
TEST_F(UpdaterChainTest, AStaleStagedPackageIsReplacedAndNeverLostWhenKilled) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::microseconds;
  constexpr int kAnywhere = 16;  // kills drawn within the whole run
  constexpr int kLanded = 8;     // aimed kills that must land while a stage file is written
  constexpr int kMostAimed = 100;
  msi_bytes_ = "new package\n" + std::string(std::size_t(8) << 20, 'n');
  write_file(msi_, msi_bytes_);
  write_manifest("0.5.41", msi_bytes_.size());
  const std::string old_bytes = "old package";
  const std::string manifest_bytes = read_file(manifest_);
  const std::string updater_bytes = read_file(TESSARYN_UPDATER_PROGRAM);
  const fs::path final_msi = stage_ / "Tessaryn-0.5.41-x64.msi";
  auto writing = [&] {
    for (const char* part :
         {"Tessaryn-update.msi.part", "stable-v1.json.part", "tessaryn-updater.exe.part"})
      if (fs::exists(stage_ / part)) return true;
    return false;
  };
  auto start = [&] {
    return platform::spawn({.program = TESSARYN_UPDATER_PROGRAM,
                            .arguments = {"--elevated-install", msi_.string(), manifest_.string()}})
        .value();
  };
  auto since = [](Clock::time_point began) {
    return std::chrono::duration_cast<microseconds>(Clock::now() - began);
  };

  // The last whole run: how long it took, and when (from its start) it was
  // seen writing a stage file.
  struct WholeRun {
    microseconds took{};
    std::vector<microseconds> writing;
  };
  std::optional<WholeRun> aim;
  std::mt19937 random(1214);
  int anywhere = 0, aimed = 0, landed = 0, whole_runs = 0;
  for (int round = 0; anywhere < kAnywhere || landed < kLanded; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ASSERT_LT(aimed, kMostAimed) << fmt::format(
        "only {} of {} aimed kills landed while a stage file was being written", landed, aimed);
    for (const char* file : {"Tessaryn-update.msi.part", "stable-v1.json.part",
                             "tessaryn-updater.exe.part", "stable-v1.json", "tessaryn-updater.exe"})
      fs::remove(stage_ / file);
    write_file(final_msi, old_bytes);

    if (!aim) {
      ++whole_runs;
      WholeRun run;
      std::atomic<bool> over{false};
      const auto began = Clock::now();
      auto process = start();
      std::thread watcher([&] {
        while (!over.load()) {
          if (writing()) run.writing.push_back(since(began));
          std::this_thread::sleep_for(microseconds(100));
        }
      });
      const auto ended = process.wait_for(std::chrono::seconds(60));
      run.took = since(began);
      over = true;
      watcher.join();
      ASSERT_TRUE(ended.has_value() && ended->has_value()) << "the whole run did not end";
      ASSERT_EQ(**ended, 0);
      ASSERT_FALSE(run.writing.empty()) << "no stage file was seen being written";
      EXPECT_EQ(testing::read_file(final_msi), msi_bytes_);
      aim = std::move(run);
      continue;
    }

    // Aimed and drawn kills take turns while both are wanted.
    const bool aiming = landed < kLanded && (anywhere >= kAnywhere || round % 2 == 1);
    auto began = Clock::now();
    auto process = start();
    microseconds delay{};
    if (aiming) {
      while (!writing() && !process.try_wait().value_or(std::nullopt) &&
             Clock::now() - began < std::chrono::seconds(60))
        std::this_thread::sleep_for(microseconds(100));
      began = Clock::now();
      delay = aim->writing[std::uniform_int_distribution<std::size_t>(
                  0, aim->writing.size() - 1)(random)] -
              aim->writing.front();
    } else {
      delay =
          microseconds(std::uniform_int_distribution<std::int64_t>(0, aim->took.count())(random));
    }
    std::this_thread::sleep_until(began + delay);
    (void)process.kill();
    (void)process.wait_for(std::chrono::seconds(10));
    const bool landed_writing = writing();
    if (aiming) {
      ++aimed;
      if (landed_writing)
        ++landed;
      else
        aim.reset();  // missed: the next round runs whole and aims again
    } else {
      ++anywhere;
    }
    const std::string staged = testing::read_file(final_msi);
    ASSERT_TRUE(staged == old_bytes || staged == msi_bytes_)
        << staged.size() << " bytes under the final name";
    if (fs::exists(stage_ / "stable-v1.json")) {
      EXPECT_EQ(read_file(stage_ / "stable-v1.json"), manifest_bytes);
    }
    if (fs::exists(stage_ / "tessaryn-updater.exe")) {
      EXPECT_EQ(read_file(stage_ / "tessaryn-updater.exe"), updater_bytes);
    }
  }
  RecordProperty("aimed_kills", aimed);
  RecordProperty("whole_runs", whole_runs);
  std::printf("%d of %d aimed kills landed while a stage file was being written; %d whole runs\n",
              landed, aimed, whole_runs);
  EXPECT_EQ(elevated_install().code, 0);
  EXPECT_EQ(read_file(final_msi), msi_bytes_);
}

TEST(UpdaterElevation, AnAccountThatMayNotElevateIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the updater as another account";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  TemporaryFolder folder;
  fs::permissions(folder.path(), fs::perms(0755));
  write_file(folder.path() / "package.msi", "x");
  write_file(folder.path() / "manifest.json", "x");
  // The updater in a folder every account may read.
  const fs::path updater = folder.path() / "tessaryn-updater";
  fs::copy_file(TESSARYN_UPDATER_PROGRAM, updater);
  fs::permissions(updater, fs::perms(0755));
  const ProgramRun run = run_program("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                      updater.string(), "--wait-and-install", "0",
                                      (folder.path() / "package.msi").string(),
                                      (folder.path() / "manifest.json").string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Tessaryn update failed: elevation was rejected (5)\n");
}

}  // namespace
}  // namespace tessaryn::testing
