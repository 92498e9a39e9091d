// The real tessaryn-updater in its --install-staged mode, on a private machine
// root whose System32 holds recording doubles of PowerShell and msiexec: what
// it checks before the wait, what after, and exactly what it starts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/datetime.h"
#include "crypto/hex.h"
#include "crypto/sha.h"
#include "json/record.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "release_signer.h"
#include "temporary_folder.h"
#include "temporary_machine.h"
#include "test_packages.h"
#include "update_manifest/authenticode_script.h"
#include "update_manifest/release_channel.h"
#include "update_manifest/records.h"
#include "test_files.h"
#include "updater_run.h"

namespace tessaryn::testing {
namespace {

namespace fs = std::filesystem;
using update_manifest::ArtifactTrust;
using update_manifest::ReleaseUpdatePayload;

// A child that lives for a while: the process the updater must wait for.
class Sleeper {
 public:
  explicit Sleeper(std::string seconds)
      : process_(platform::spawn({.program = "/bin/sleep", .arguments = {std::move(seconds)}})) {}
  std::uint32_t pid() const { return static_cast<std::uint32_t>(process_->id()); }
  ~Sleeper() {
    if (running()) {
      (void)process_->kill();
      (void)process_->wait();
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  bool running() { return process_ && process_->try_wait().value_or(std::nullopt) == std::nullopt; }

 private:
  Result<platform::Process, platform::OsError> process_;
};

// A stage of 0.5.41 as the service or the elevated updater leaves it: the
// MSI, the signed manifest and a copy of this build's updater.
class StagedUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TESSARYN_TEST_ANCHORS
    GTEST_SKIP() << "this build does not carry the test trust anchors";
#endif
    stage_ = machine_.root() / "var/lib/Tessaryn/updates/0.5.41";
    fs::create_directories(stage_);
    msi_ = stage_ / "Tessaryn-0.5.41-x64.msi";
    manifest_ = stage_ / "stable-v1.json";
    updater_ = stage_ / "tessaryn-updater.exe";
    record_ = machine_.root() / "tool-record";
    write_file(msi_, msi_bytes_);
    fs::copy_file(TESSARYN_UPDATER_PROGRAM, updater_);
    fs::permissions(updater_, fs::perms(0755));
    install_doubles(0);
    write_manifest(ArtifactTrust::public_authenticode);
  }

  // Each double appends its arguments (one per line) and the two variables
  // of the Authenticode script to the record, then ends as told.
  void install_doubles(int msiexec_exit, bool msiexec_segfault = false) {
    const std::string record = "{ echo \"tool=$0\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; "
                               "echo \"path=$TESSARYN_VERIFY_PATH\"; "
                               "echo \"digest=$TESSARYN_VERIFY_CERT_SHA256\"; } >> '" +
                               record_.string() + "'";
    machine_.install_script("WindowsPowerShell/v1.0/powershell.exe", record + "\nexit 0");
    machine_.install_script("msiexec.exe", record + (msiexec_segfault ? "\nkill -SEGV $$"
                                                                      : "\nexit " + std::to_string(msiexec_exit)));
  }

  ReleaseUpdatePayload release(ArtifactTrust trust) const {
    ReleaseUpdatePayload p;
    p.version = "0.5.41";
    p.msi_url = update_manifest::release_msi_prefix() + "0.5.41-x64.msi";
    p.sha256 = crypto::to_lower_hex(crypto::compute_sha256(msi_bytes_));
    p.size = msi_bytes_.size();
    p.artifact_trust = trust;
    p.authenticode_certificate_sha256 = certificate_digest_;
    p.published_at = update_timestamp(-3600);
    p.expires_at = update_timestamp(86400);
    p.minimum_version = "0.5.0";
    return p;
  }

  void write_manifest(ArtifactTrust trust) {
    write_file(manifest_, signer_.envelope(json::write_compact(release(trust))));
  }

  ProgramRun install(const fs::path& program, const fs::path& msi, const fs::path& manifest,
                     std::uint32_t pid) {
    return run_program(program, {"--install-staged", msi.string(), manifest.string(), std::to_string(pid)});
  }
  ProgramRun install(std::uint32_t pid = 0) { return install(updater_, msi_, manifest_, pid); }

  std::vector<std::string> record_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TemporaryMachine machine_;
  ReleaseSigner signer_;
  std::string msi_bytes_ = std::string("MSI package stand-in\n") + std::string(70000, 'x');
  std::string certificate_digest_ = std::string(64, 'c');
  fs::path stage_, msi_, manifest_, updater_, record_;
};

TEST_F(StagedUpdateTest, ChecksTheSignerThenRunsTheInstallerWithExactArguments) {
  const ProgramRun run = install();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
  ASSERT_EQ(run.code, 0);
  const std::vector<std::string> expected = {
      "tool=" + (machine_.system32() / "WindowsPowerShell/v1.0/powershell.exe").string(),
      "arg=-NoProfile",
      "arg=-NonInteractive",
      "arg=-Command",
      // The script is one argument; the record splits it at its line ends.
  };
  const std::vector<std::string> lines = record_lines();
  ASSERT_GE(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
  // printf wrote "arg=" + the script + a line end, which the record splits at
  // every line end.
  std::string recorded;
  std::size_t i = expected.size();
  for (; i < lines.size() && lines[i].rfind("path=", 0) != 0; ++i) recorded += lines[i] + "\n";
  EXPECT_EQ(recorded, "arg=" + std::string(update_manifest::kAuthenticodeScript) + "\n");
  ASSERT_LT(i + 1, lines.size());
  EXPECT_EQ(lines[i], "path=" + msi_.string());
  EXPECT_EQ(lines[i + 1], "digest=" + std::string(64, 'c'));
  const std::vector<std::string> msiexec(lines.begin() + static_cast<std::ptrdiff_t>(i + 2), lines.end());
  const std::vector<std::string> expected_msiexec = {
      "tool=" + (machine_.system32() / "msiexec.exe").string(),
      "arg=/i",
      "arg=" + msi_.string(),
      "arg=/passive",
      "arg=/norestart",
      "arg=/l*v",
      "arg=" + (stage_ / "install.log").string(),
      "path=",
      "digest=",
  };
  EXPECT_EQ(msiexec, expected_msiexec);
}

TEST_F(StagedUpdateTest, APackageTrustedByTheManifestAloneStartsNoPowerShell) {
  write_manifest(ArtifactTrust::private_ed25519);
  const ProgramRun run = install();
  ASSERT_EQ(run.code, 0) << run.err;
  const std::vector<std::string> lines = record_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "tool=" + (machine_.system32() / "msiexec.exe").string());
}

TEST_F(StagedUpdateTest, PathFaultsFailBeforeWaitingForTheParent) {
  const fs::path elsewhere = machine_.root() / "elsewhere/0.5.41";
  fs::create_directories(elsewhere);
  fs::copy(stage_, elsewhere, fs::copy_options::recursive);
  const fs::path linked = machine_.root() / "var/lib/Tessaryn/updates/linked";
  fs::create_directory_symlink(stage_, linked);
  const fs::path lower = stage_ / "tessaryn-0.5.41-x64.msi";
  fs::copy_file(msi_, lower);
  const fs::path msi_link = stage_ / "msi-link";
  fs::create_symlink(msi_, msi_link);
  const fs::path manifest_link = machine_.root() / "manifest-link.json";
  fs::create_symlink(manifest_, manifest_link);
  const fs::path installed = machine_.root() / "opt/Tessaryn/service/tessaryn-updater.exe";
  fs::create_directories(installed.parent_path());
  fs::copy_file(updater_, installed);

  struct Row {
    const char* name;
    fs::path program, msi, manifest;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"linked stage", updater_, linked / msi_.filename(), linked / "stable-v1.json",
       "protected update input must not be a reparse point"},
      {"linked MSI", updater_, msi_link, manifest_, "protected update input must not be a reparse point"},
      {"linked manifest", updater_, msi_, manifest_link, "protected update input must not be a reparse point"},
      {"stage outside ProgramData", elsewhere / "tessaryn-updater.exe", elsewhere / msi_.filename(),
       elsewhere / "stable-v1.json", "update stage is outside the protected ProgramData path"},
      {"lower-case MSI name", updater_, lower, manifest_, "protected MSI path does not match signed metadata"},
      {"installed updater", installed, msi_, manifest_,
       "staged install must run from the protected update directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // It outlives any refusal, however loaded the machine (an ASan+UBSan
    // updater took more than 3 s to refuse there), so it can have ended only
    // if the updater waited for it.
    Sleeper parent("60");
    const ProgramRun run = install(row.program, row.msi, row.manifest, parent.pid());
    EXPECT_TRUE(parent.running()) << "the updater waited for its parent";
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Tessaryn update failed: " + row.error + "\n");
  }
  EXPECT_TRUE(record_lines().empty()) << "a tool was started";
}

TEST_F(StagedUpdateTest, PackageFaultsFailAfterTheParentEndedAndStartNoTool) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string error;
  };
  std::string changed = msi_bytes_;
  changed[100] ^= 1;
  const std::vector<Row> rows = {
      {"short MSI", msi_bytes_.substr(1), "protected MSI size does not match signed metadata"},
      {"changed byte", changed, "protected MSI hash does not match signed metadata"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(msi_, row.bytes);
    Sleeper parent("0.5");
    const ProgramRun run = install(parent.pid());
    EXPECT_FALSE(parent.running()) << "the updater did not wait for its parent";
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "Tessaryn update failed: " + row.error + "\n");
  }
  EXPECT_TRUE(record_lines().empty()) << "a tool was started";
}

TEST_F(StagedUpdateTest, TheInstallersEndIsReportedInTheWindowsForm) {
  install_doubles(1);
  EXPECT_EQ(install().err, "Tessaryn update failed: msiexec failed with exit code: 1\n");
  install_doubles(0, true);
  EXPECT_EQ(install().err, "Tessaryn update failed: msiexec failed with exit code: 0x8000000b\n");
}

// Whatever ends the installer's run without success (it may have left the
// service stopped), the service's manager is asked to run the service; an
// ask that fails is said before the update's own failure. An installer
// refused because another installation runs (1618, whose exit status keeps
// 82 here) touched nothing: no manager is looked for.
TEST_F(StagedUpdateTest, AnInstallerThatDidNotSucceedLeavesTheServiceToItsManager) {
  // A supervisor's folder that others may enter: no manager can be asked.
  const fs::path control_folder = machine_.root() / "run/tessaryn-service-supervisor";
  fs::create_directories(control_folder);
  fs::permissions(control_folder, fs::perms(0755));
  const std::string not_asked = fmt::format(
      "Tessaryn update: failed to ask for the service to run again: the service supervisor's "
      "folder {} is not protected\n",
      control_folder.string());
  install_doubles(1);
  EXPECT_EQ(install().err,
            not_asked + "Tessaryn update failed: msiexec failed with exit code: 1\n");
  install_doubles(1618 % 256);
  EXPECT_EQ(install().err, "Tessaryn update failed: msiexec failed with exit code: 82\n");
  fs::remove(machine_.system32() / "msiexec.exe");
  EXPECT_EQ(install().err,
            not_asked + "Tessaryn update failed: No such file or directory (os error 2)\n");
}

// A tool that cannot be started is reported with the system's text alone.
TEST_F(StagedUpdateTest, AToolThatCannotStartGivesTheSystemsTextAlone) {
  const fs::path powershell = machine_.system32() / "WindowsPowerShell/v1.0/powershell.exe";
  fs::permissions(powershell, fs::perms(0600));
  EXPECT_EQ(install().err, "Tessaryn update failed: Permission denied (os error 13)\n");
  write_manifest(ArtifactTrust::private_ed25519);
  fs::remove(machine_.system32() / "msiexec.exe");
  EXPECT_EQ(install().err, "Tessaryn update failed: No such file or directory (os error 2)\n");
  EXPECT_TRUE(record_lines().empty()) << "a tool was started";
}

TEST_F(StagedUpdateTest, TheManifestFileMustHoldOneToSixtyFourKibibytes) {
  const std::string valid = read_file(manifest_);
  struct Row {
    std::string bytes;
    std::string error;  // empty: installs
  };
  const std::vector<Row> rows = {
      {"", "signed update manifest has an invalid size"},
      {valid + std::string(65536 - valid.size(), ' '), ""},
      {valid + std::string(65537 - valid.size(), ' '), "signed update manifest has an invalid size"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes.size());
    write_file(manifest_, row.bytes);
    const ProgramRun run = install();
    EXPECT_EQ(run.err, row.error.empty() ? "" : "Tessaryn update failed: " + row.error + "\n");
    EXPECT_EQ(run.code, row.error.empty() ? 0 : 1);
  }
}

TEST_F(StagedUpdateTest, AManifestOfTheInstalledVersionIsNoUpdate) {
  ReleaseUpdatePayload same = release(ArtifactTrust::private_ed25519);
  same.version = "0.5.40";
  same.msi_url = update_manifest::release_msi_prefix() + "0.5.40-x64.msi";
  write_file(manifest_, signer_.envelope(json::write_compact(same)));
  EXPECT_EQ(install().err, "Tessaryn update failed: update must target a newer product version\n");
}

TEST_F(StagedUpdateTest, TheRealStandInsInstallASignedPackageIntoTheProductFolder) {
  if (package_tools_missing()) GTEST_SKIP() << "osslsigncode, wixl or msiextract is not installed";
  TemporaryFolder scratch;
  ASSERT_TRUE(build_msi(scratch.path() / "build", scratch.path() / "unsigned.msi", "0.5.41"));
  ASSERT_TRUE(sign_msi(scratch.path() / "unsigned.msi", scratch.path() / "signed.msi", "signer"));
  msi_bytes_ = read_file(scratch.path() / "signed.msi");
  certificate_digest_ = certificate_sha256(test_ca_folder() / "signer.pem");
  write_file(msi_, msi_bytes_);
  write_manifest(ArtifactTrust::public_authenticode);
  machine_.install_tool("WindowsPowerShell/v1.0/powershell.exe", TESSARYN_POWERSHELL);
  machine_.install_tool("msiexec.exe", TESSARYN_MSIEXEC);
  trust_ca(machine_.root(), test_ca_folder() / "ca.pem");

  const ProgramRun run = install();
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(read_file(machine_.root() / "opt/Tessaryn/service/tessaryn-vpn-service.exe"), "service 0.5.41");
  EXPECT_NE(read_file(stage_ / "install.log").find("Installation completed successfully"), std::string::npos);

  // Another signer than the manifest names: refused before msiexec runs.
  certificate_digest_ = certificate_sha256(test_ca_folder() / "other-signer.pem");
  write_manifest(ArtifactTrust::public_authenticode);
  fs::remove_all(machine_.root() / "opt/Tessaryn");
  EXPECT_EQ(install().err, "Tessaryn update failed: staged MSI Authenticode verification failed\n");
  EXPECT_FALSE(fs::exists(machine_.root() / "opt/Tessaryn"));
}

// The service starts the staged updater gated, to move it out of its own
// unit first: the updater does nothing until the gate opens, and a gate
// closed unopened (the move failed, or the service died) ends it without a
// word.
TEST(UpdaterStartGate, TheUpdaterRunsOnlyOnceItsGateOpens) {
  for (const bool opened : {true, false}) {
    SCOPED_TRACE(opened ? "opened" : "closed");
    std::optional<platform::Process> updater;
    {
      auto started = platform::spawn({.program = TESSARYN_UPDATER_PROGRAM,
                                      .std_err = platform::Stdio::pipe(),
                                      .start_gated = true});
      ASSERT_TRUE(started.has_value()) << started.error().text();
      updater.emplace(std::move(*started));
    }
    platform::UniqueFd errors = updater->take_stderr();
    auto early = updater->wait_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(*early, std::nullopt) << "the updater ran before its gate opened";
    if (opened) {
      ASSERT_TRUE(updater->open_start_gate().has_value());
      auto ended = updater->wait_for(std::chrono::seconds(60));
      ASSERT_TRUE(ended.has_value() && ended->has_value());
      EXPECT_EQ(**ended, 1u);
      EXPECT_EQ(drain_output(std::move(errors)), "Tessaryn update failed: invalid updater command\n");
    } else {
      updater.reset();
      EXPECT_EQ(drain_output(std::move(errors)), "");
    }
  }
}

TEST(UpdaterCommandLine, EveryMisuseEndsWithOneLineAndExitOne) {
  testing::TemporaryMachine machine;
  const fs::path file = machine.root() / "file";
  write_file(file, "x");
  const fs::path folder = machine.root();
  const std::string f = file.string();
  const std::string missing = (machine.root() / "missing").string();
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{}, "invalid updater command"},
      {{"--install-staged", f, f}, "invalid updater command"},
      {{"--install-staged", f, f, "1", "2"}, "invalid updater command"},
      {{"--INSTALL-STAGED", f, f, "1"}, "invalid updater command"},
      {{"--elevated-install", f}, "invalid updater command"},
      {{"--wait-and-install", "1", f}, "invalid updater command"},
      {{"--install-staged", missing, missing, "-42"}, "invalid updater parent process id"},
      {{"--install-staged", f, f, ""}, "invalid updater parent process id"},
      {{"--install-staged", f, f, "+"}, "invalid updater parent process id"},
      {{"--install-staged", f, f, " 1"}, "invalid updater parent process id"},
      {{"--install-staged", f, f, "1a"}, "invalid updater parent process id"},
      {{"--install-staged", f, f, "4294967296"}, "invalid updater parent process id"},
      {{"--install-staged", f, f, "++1"}, "invalid updater parent process id"},
      {{"--wait-and-install", "-42", missing, missing}, "invalid parent process id"},
      {{"--wait-and-install", "4294967296", f, f}, "invalid parent process id"},
      {{"--install-staged", missing, missing, "+42"}, "source MSI is missing"},
      {{"--install-staged", folder.string(), f, "4294967295"}, "source MSI is missing"},
      {{"--install-staged", f, missing, "0"}, "signed update manifest is missing"},
      {{"--elevated-install", f, folder.string()}, "signed update manifest is missing"},
      {{"--install-staged", f, f, std::string("\xff")}, "updater argument is not valid UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const ProgramRun run = run_program(TESSARYN_UPDATER_PROGRAM, row.args);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Tessaryn update failed: " + row.error + "\n");
  }
}

}  // namespace
}  // namespace tessaryn::testing
