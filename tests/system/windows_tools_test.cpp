// The powershell.exe and msiexec.exe stand-ins, installed in a private
// machine's System32 and run as the service and the updater run them, on
// MSI packages built with wixl and signed with osslsigncode under the test CA.
#include <openssl/pem.h>
#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/sha.h"
#include "platform/installation_lock.h"
#include "platform/process.h"
#include "platform/system_paths.h"
#include "platform/system_tool.h"
#include "scoped_variable.h"
#include "system_test_support.h"
#include "temporary_folder.h"
#include "temporary_machine.h"
#include "test_packages.h"
#include "update_manifest/authenticode_script.h"
#include "test_files.h"
#include "updater_run.h"

namespace tessaryn {
namespace {

using testing::read_file;
using testing::tree_facts;
using testing::write_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kTestCa = testing::test_ca_folder();
const std::string kPowerShell = "WindowsPowerShell\\v1.0\\powershell.exe";

class WindowsTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::package_tools_missing()) return;
    packages_ = std::make_unique<testing::TemporaryFolder>();
    const fs::path& p = packages_->path();
    ASSERT_TRUE(testing::build_msi(p / "a", p / "unsigned.msi", "0.5.41"));
    ASSERT_TRUE(testing::build_msi(p / "b", p / "other-content.msi", "0.5.42"));
    ASSERT_TRUE(testing::sign_msi(p / "unsigned.msi", p / "signed.msi", "signer"));
    ASSERT_TRUE(testing::sign_msi(p / "unsigned.msi", p / "other-signer.msi", "other-signer"));
    // The signature of signed.msi attached to another package; osslsigncode
    // writes the result and reports the mismatch.
    ASSERT_EQ(testing::run_quietly("/usr/bin/osslsigncode", {"extract-signature", "-in", (p / "signed.msi").string(),
                                            "-out", (p / "signature.p7").string()}),
              0);
    (void)testing::run_quietly("/usr/bin/osslsigncode",
              {"attach-signature", "-sigin", (p / "signature.p7").string(), "-in",
               (p / "other-content.msi").string(), "-out", (p / "reattached.msi").string()});
    ASSERT_TRUE(fs::exists(p / "reattached.msi"));
    std::ofstream(p / "added.jar") << "added";
    ASSERT_TRUE(testing::build_product_msi(p / "c", p / "new-folder.msi", "0.5.41",
                                           {{"Client/app/lib/added.jar", p / "added.jar"}}));
  }
  static void TearDownTestSuite() { packages_.reset(); }

  void SetUp() override {
    if (testing::package_tools_missing()) GTEST_SKIP() << "osslsigncode, wixl or msiextract is not installed";
    machine_.install_tool("WindowsPowerShell/v1.0/powershell.exe", TESSARYN_POWERSHELL);
    machine_.install_tool("msiexec.exe", TESSARYN_MSIEXEC);
    trust(kTestCa / "ca.pem");
  }

  static fs::path package(const char* name) { return packages_->path() / name; }

  void trust(const fs::path& ca) const { testing::trust_ca(machine_.root(), ca); }

  // The Authenticode check as the service runs it.
  Result<int> verify(const fs::path& msi, const std::string& digest,
                     std::string_view script = update_manifest::kAuthenticodeScript) const {
    auto powershell = TRY(platform::resolve_system32_path(kPowerShell));
    std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-Command",
                                     std::string(script)};
    return platform::run_system_tool(
        powershell, args,
        {.environment = {{"TESSARYN_VERIFY_PATH", msi.string()},
                         {"TESSARYN_VERIFY_CERT_SHA256", digest}}});
  }

  static inline std::unique_ptr<testing::TemporaryFolder> packages_;
  testing::TemporaryMachine machine_;
  const std::string signer_ = testing::certificate_sha256(kTestCa / "signer.pem");
};

TEST_F(WindowsTools, TheAuthenticodeScriptAnswersWithItsExitCodes) {
  std::string upper = signer_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    fs::path msi;
    std::string digest;
    int expected;
  } cases[] = {
      {"the expected signer", package("signed.msi"), signer_, 0},
      {"the digest in upper case", package("signed.msi"), upper, 4},
      {"another digest", package("signed.msi"), testing::certificate_sha256(kTestCa / "other-signer.pem"), 4},
      {"another signer", package("other-signer.msi"), signer_, 4},
      {"no digest", package("signed.msi"), "", 4},
      {"unsigned", package("unsigned.msi"), signer_, 3},
      {"a signature of other content", package("reattached.msi"), signer_, 3},
      {"no file", package("missing.msi"), signer_, 1},
      {"a folder", packages_->path(), signer_, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify(c.msi, c.digest), c.expected);
  }

  trust(kTestCa / "untrusted-ca.pem");
  EXPECT_EQ(verify(package("signed.msi"), signer_), 3);
}

TEST_F(WindowsTools, AnyOtherScriptIsRefusedBeforeAnythingRuns) {
  std::string changed(update_manifest::kAuthenticodeScript);
  changed[changed.find("exit 4")] = 'E';
  EXPECT_EQ(verify(package("signed.msi"), signer_, changed), 1);
  EXPECT_EQ(verify(package("signed.msi"), signer_, update_manifest::kAuthenticodeScript.substr(1)),
            1);

  // Traced, the refused run starts no program.
  if (testing::run_quietly("/usr/bin/strace", {"-qq", "-o", "/dev/null", "/bin/true"}) != 0)
    GTEST_SKIP() << "strace cannot trace here";
  const fs::path trace = machine_.root() / "trace";
  // LeakSanitizer cannot run under a tracer.
  testing::ScopedVariable no_leak_check("ASAN_OPTIONS", "detect_leaks=0");
  auto powershell = platform::resolve_system32_path(kPowerShell);
  ASSERT_TRUE(powershell.has_value());
  EXPECT_EQ(testing::run_quietly("/usr/bin/strace", {"-f", "-qq", "-e", "trace=execve", "-o", trace.string(),
                                    powershell->string(), "-NoProfile", "-NonInteractive",
                                    "-Command", changed}),
            1);
  std::string traced = read_file(trace);
  EXPECT_NE(traced.find("powershell.exe"), std::string::npos);
  EXPECT_EQ(traced.find("osslsigncode"), std::string::npos) << traced;
}

TEST_F(WindowsTools, MsiexecInstallsIntoTheProductFolder) {
  const fs::path product = machine_.root() / "opt/Tessaryn";
  fs::create_directories(product / "service");
  std::ofstream(product / "service/tessaryn-vpn-service.exe") << "old service";
  std::ofstream(product / "kept.txt") << "kept";
  // What the package does not name stays as it was: a link, and a folder
  // with a mode of its own.
  fs::create_symlink("kept.txt", product / "link");
  fs::create_directories(product / "private");
  std::ofstream(product / "private/kept.txt") << "private";
  fs::permissions(product / "private", fs::perms(0750));
  auto msiexec = platform::resolve_system32_path("msiexec.exe");
  ASSERT_TRUE(msiexec.has_value());
  const fs::path log = machine_.root() / "install.log";
  auto install = [&](const fs::path& msi) {
    std::vector<std::string> args = {"/i", msi.string(), "/passive", "/norestart", "/l*v",
                                     log.string()};
    return platform::run_system_tool(*msiexec, args, {});
  };

  EXPECT_EQ(install(package("signed.msi")), 0);
  EXPECT_EQ(read_file(product / "service/tessaryn-vpn-service.exe"), "service 0.5.41");
  EXPECT_EQ(read_file(product / "README.txt"), "release 0.5.41\n");
  EXPECT_EQ(read_file(product / "kept.txt"), "kept");
  EXPECT_EQ(fs::read_symlink(product / "link"), "kept.txt");
  EXPECT_EQ(read_file(product / "private/kept.txt"), "private");
  struct stat st {};
  ASSERT_EQ(::lstat((product / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((product / "service/tessaryn-vpn-service.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((product / "README.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(read_file(log).find("Installation completed successfully"), std::string::npos);
  // Nothing of the extraction stays behind.
  std::vector<std::string> in_opt;
  for (const auto& entry : fs::directory_iterator(machine_.root() / "opt"))
    in_opt.push_back(entry.path().filename().string());
  EXPECT_EQ(in_opt, std::vector<std::string>{"Tessaryn"});

  // Random bytes: refused, the product folder as it was, and a log.
  const fs::path noise = machine_.root() / "noise.msi";
  std::ofstream(noise) << std::string(4096, '\x5a') << "not a package";
  fs::remove(log);
  EXPECT_EQ(install(noise), 1);
  EXPECT_EQ(read_file(product / "service/tessaryn-vpn-service.exe"), "service 0.5.41");
  EXPECT_NE(read_file(log).find("Installation failed"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(machine_.root() / "opt"), {}), 1);
}

// The exchange done, the flush of Program Files fails (strace makes the
// fsync that follows the exchange fail with EIO): the new release is in place
// and runs, so the install is reported as done, with the lines of what it
// installed, and the log and the error stream say it was not flushed.
TEST_F(WindowsTools, MsiexecSaysAnExchangeItCouldNotFlush) {
  if (testing::run_quietly("/usr/bin/strace", {"-qq", "-o", "/dev/null", "/bin/true"}) != 0)
    GTEST_SKIP() << "strace cannot trace here";
  const fs::path product = machine_.root() / "opt/Tessaryn";
  auto lay_old_release = [&] {
    fs::create_directories(product / "service");
    write_file(product / "service/tessaryn-vpn-service.exe", "old service");
    write_file(product / "README.txt", "old release\n");
  };
  auto msiexec = platform::resolve_system32_path("msiexec.exe");
  ASSERT_TRUE(msiexec.has_value());
  const fs::path log = machine_.root() / "install.log";
  const fs::path trace = machine_.root() / "trace";
  // LeakSanitizer cannot run under a tracer.
  testing::ScopedVariable no_leak_check("ASAN_OPTIONS", "detect_leaks=0");
  auto install = [&](std::vector<std::string> strace) {
    for (const std::string& arg : {msiexec->string(), std::string("/i"),
                                   package("signed.msi").string(), std::string("/passive"),
                                   std::string("/norestart"), std::string("/l*v"), log.string()})
      strace.push_back(arg);
    return testing::run_program("/usr/bin/strace", strace);
  };

  // Which fsync follows the exchange, counted on a run that succeeds.
  lay_old_release();
  const testing::ProgramRun counted =
      install({"-qq", "-o", trace.string(), "-e", "signal=none", "-e", "trace=fsync,renameat2"});
  ASSERT_EQ(counted.code, 0) << counted.err << read_file(log);
  std::istringstream traced(read_file(trace));
  long flushes = 0;
  for (std::string line; std::getline(traced, line) && !line.starts_with("renameat2(");)
    if (line.starts_with("fsync(")) ++flushes;

  lay_old_release();
  const testing::ProgramRun run =
      install({"-qq", "-o", "/dev/null", "-e", "signal=none", "-e",
               fmt::format("inject=fsync:error=EIO:when={}", flushes + 1)});
  const std::string note = fmt::format(
      "Installed, but not flushed to the disk: {}: Input/output error (os error 5); a power cut "
      "before the system writes it may bring back the release it replaced",
      product.string());
  EXPECT_EQ(run.code, 0) << read_file(log);
  EXPECT_EQ(run.err, "msiexec.exe: " + note + "\n");
  EXPECT_EQ(read_file(product / "service/tessaryn-vpn-service.exe"), "service 0.5.41");
  const std::string written = read_file(log);
  for (const std::string& line :
       {"Installed " + (product / "service/tessaryn-vpn-service.exe").string(), note,
        std::string("Installation completed successfully")})
    EXPECT_NE(written.find(line), std::string::npos) << line << " is not in\n" << written;
}

// The shipped unit's umask (0077) reaches the installer: the folders it
// creates get their mode all the same, so that another account (the desktop
// application runs as the user) reads what a package adds in a new folder.
TEST_F(WindowsTools, MsiexecMakesFoldersOthersCanEnterWhateverTheUmask) {
  auto msiexec = platform::resolve_system32_path("msiexec.exe");
  ASSERT_TRUE(msiexec.has_value());
  const fs::path log = machine_.root() / "install.log";
  const std::vector<std::string> args = {"/i", package("new-folder.msi").string(), "/passive",
                                         "/norestart", "/l*v", log.string()};
  const mode_t previous = ::umask(077);
  const auto code = platform::run_system_tool(*msiexec, args, {});
  ::umask(previous);
  ASSERT_EQ(code, 0) << read_file(log);

  const fs::path opt = machine_.root() / "opt";
  for (const char* folder : {"", "Tessaryn", "Tessaryn/Client", "Tessaryn/Client/app",
                             "Tessaryn/Client/app/lib"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((opt / folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  const int opened = ::open(opt.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  const int read_as_other = testing::as_another_account([&] {
    const int file = ::openat(opened, "Tessaryn/Client/app/lib/added.jar", O_RDONLY | O_CLOEXEC);
    char bytes[8] = {};
    return file >= 0 && ::read(file, bytes, sizeof bytes) == 5 ? 0 : 1;
  });
  ::close(opened);
  EXPECT_EQ(read_as_other, 0);
}

// Another installation holds the installation lock (the test holds it as
// an installer does): an installer fails at once with 1618, touching nothing,
// whatever its log: one it cannot open still says 1618 (its updater would
// otherwise start the service in the middle of that installation), and the
// running installation's own log keeps its lines and gets the refusal's.
// The lock let go, the installer that holds it fails on a log it cannot open.
// A FIFO nobody reads is no log: its open would wait for a reader for ever,
// the installation lock held (the runs are bounded so that such a wait
// fails the test rather than hangs it).
TEST_F(WindowsTools, MsiexecRefusedByAnotherInstallationSays1618WhateverItsLog) {
  auto msiexec = platform::resolve_system32_path("msiexec.exe");
  ASSERT_TRUE(msiexec.has_value());
  const fs::path opt = machine_.root() / "opt";
  fs::create_directories(opt);  // as the machine has it
  auto lock = platform::try_installation_lock();
  ASSERT_TRUE(lock.has_value()) << lock.error();
  ASSERT_TRUE(lock->has_value());
  const fs::path shared = machine_.root() / "shared.log";
  write_file(shared, "the running installation's lines\n");
  fs::create_directories(machine_.root() / "a-folder");
  const fs::path fifo = machine_.root() / "install.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto install = [&](const fs::path& log) {
    return testing::run_program("/usr/bin/timeout",
                                {"60", msiexec->string(), "/i", package("signed.msi").string(),
                                 "/passive", "/norestart", "/l*v", log.string()});
  };
  const struct Case {
    const char* name;
    fs::path log;
  } cases[] = {
      {"a log in a missing folder", machine_.root() / "missing/install.log"},
      {"a log that is a folder", machine_.root() / "a-folder"},
      {"a log that is a FIFO nobody reads", fifo},
      {"the running installation's log", shared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ProgramRun run = install(c.log);
    EXPECT_EQ(run.code, 1618 % 256);  // an exit status keeps 8 bits here
    EXPECT_EQ(run.err,
              "msiexec.exe: Another installation is already in progress. Complete that "
              "installation before proceeding with this install.\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(opt), {}), 0);
  }
  EXPECT_FALSE(fs::exists(machine_.root() / "missing"));
  EXPECT_TRUE(fs::is_empty(machine_.root() / "a-folder"));
  const std::string written = read_file(shared);
  EXPECT_TRUE(written.starts_with("the running installation's lines\n")) << written;
  EXPECT_NE(written.find("MainEngineThread is returning 1618"), std::string::npos) << written;

  lock->reset();
  const testing::ProgramRun run = install(machine_.root() / "missing/install.log");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, fmt::format("msiexec.exe: failed to open the log {}: No such file or "
                                 "directory (os error 2)\n",
                                 (machine_.root() / "missing/install.log").string()));
  EXPECT_EQ(std::distance(fs::directory_iterator(opt), {}), 0);
  const testing::ProgramRun on_fifo = install(fifo);
  EXPECT_EQ(on_fifo.code, 1);
  EXPECT_EQ(on_fifo.err,
            fmt::format("msiexec.exe: failed to open the log {}: it is not a regular file\n",
                        fifo.string()));
  EXPECT_EQ(std::distance(fs::directory_iterator(opt), {}), 0);
}

// A volume (a folder of this test bind-mounted in a mount namespace of the
// installer's own) in the product folder, as the product folder, or in an
// extraction folder an installer left. The product folder is refused before
// the service is stopped, the mount point named, with nothing touched (the
// exchange would carry the volume off into the extraction folder, whose
// removal emptied it); the left extraction folder is left with the volume
// whole, and said so, and the install goes on.
TEST_F(WindowsTools, MsiexecNeverReplacesNorEmptiesAMountedVolume) {
  if (::geteuid() != 0 ||
      testing::run_quietly("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c",
                                                "mount -t tmpfs tmpfs /mnt"}) != 0)
    GTEST_SKIP() << "no folder can be mounted here (needs root and unshare -m)";
  auto msiexec = platform::resolve_system32_path("msiexec.exe");
  ASSERT_TRUE(msiexec.has_value());
  const fs::path root = fs::canonical(machine_.root());
  const fs::path opt = root / "opt", product = opt / "Tessaryn", volume = root / "volume";
  const fs::path log = root / "install.log";
  const std::string left = ".msiexec-Xk3q9Z";
  const struct Case {
    const char* mounted_at;  // in opt
    bool refused;
  } cases[] = {
      {"Tessaryn/data", true},                   // a volume in the product folder
      {"Tessaryn/Client/app/cache", true},       // deeper, where the package adds nothing
      {"Tessaryn/shared data", true},            // the mount table escapes the space
      {"Tessaryn", true},                        // the product folder is the volume
      {".msiexec-Xk3q9Z/Tessaryn/data", false},  // in a left extraction folder
      {".msiexec-Xk3q9Z", false},                // the left extraction folder is the volume
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mounted_at);
    fs::remove_all(opt);
    fs::remove_all(volume);
    fs::create_directories(product / "service");
    write_file(product / "service/tessaryn-vpn-service.exe", "old service");
    write_file(product / "README.txt", "old release\n");
    fs::create_directories(opt / c.mounted_at);
    if (!c.refused) fs::permissions(opt / left, fs::perms(0700));
    fs::create_directories(volume / "inner");
    write_file(volume / "inner/data.txt", "the volume's data");
    if (std::string_view(c.mounted_at) == "Tessaryn")
      fs::copy(product, volume, fs::copy_options::recursive);
    fs::permissions(volume, fs::perms(0700));
    const auto product_before = tree_facts(product);
    const auto volume_before = tree_facts(volume);

    const fs::path mount_point = opt / c.mounted_at;
    const testing::ProgramRun run = testing::run_program(
        "/usr/bin/unshare",
        {"-m", "--propagation", "private", "/bin/sh", "-c",
         "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh", volume.string(),
         mount_point.string(), msiexec->string(), "/i", package("signed.msi").string(), "/passive",
         "/norestart", "/l*v", log.string()});
    const std::string written = read_file(log);
    EXPECT_EQ(tree_facts(volume), volume_before) << written;
    if (c.refused) {
      const std::string why = fmt::format(
          "failed to install {0}: {1} is a mount point; the installer replaces {0} whole and "
          "cannot take a mounted volume along, so {0} was left as it was. Move the volume out of "
          "{0} (mount it elsewhere) and install again",
          product.string(), mount_point.string());
      EXPECT_EQ(run.code, 1) << written;
      EXPECT_EQ(run.err, "msiexec.exe: " + why + "\n");
      EXPECT_NE(written.find(why), std::string::npos) << written;
      EXPECT_NE(written.find("Installation failed."), std::string::npos) << written;
      // Refused before the service step: neither a stop nor "nothing to stop".
      EXPECT_EQ(written.find("the service"), std::string::npos) << written;
      EXPECT_EQ(tree_facts(product), product_before);
    } else {
      EXPECT_EQ(run.code, 0) << run.err << written;
      EXPECT_EQ(read_file(product / "service/tessaryn-vpn-service.exe"), "service 0.5.41");
      EXPECT_NE(written.find(fmt::format("Left {}, left by an installer that did not finish: it "
                                         "holds the mount point {}; once that is unmounted, the "
                                         "next installer removes it",
                                         (opt / left).string(), mount_point.string())),
                std::string::npos)
          << written;
    }
    // The installer's own extraction folder went; the left one stays.
    std::vector<std::string> in_opt;
    for (const auto& entry : fs::directory_iterator(opt))
      in_opt.push_back(entry.path().filename().string());
    std::ranges::sort(in_opt);
    const std::vector<std::string> expected = c.refused
                                                  ? std::vector<std::string>{"Tessaryn"}
                                                  : std::vector<std::string>{left, "Tessaryn"};
    EXPECT_EQ(in_opt, expected);
  }
}

TEST_F(WindowsTools, MsiexecAcceptsOnlyTheUpdatersCommandLine) {
  auto msiexec = platform::resolve_system32_path("msiexec.exe");
  ASSERT_TRUE(msiexec.has_value());
  const std::string msi = package("signed.msi").string();
  const std::string log = (machine_.root() / "install.log").string();
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"/i", msi, "/passive", "/norestart", "/l*v"},
      {"/i", msi, "/quiet", "/norestart", "/l*v", log},
      {"/x", msi, "/passive", "/norestart", "/l*v", log},
      {"/i", msi, "/passive", "/norestart", "/L*V", log},
      {"/i", "", "/passive", "/norestart", "/l*v", log},
      {"/i", msi, "/passive", "/norestart", "/l*v", log, "REBOOT=ReallySuppress"},
  };
  for (const auto& args : refused) {
    EXPECT_EQ(platform::run_system_tool(*msiexec, args, {}), 87) << ::testing::PrintToString(args);
  }
  EXPECT_FALSE(fs::exists(machine_.root() / "opt/Tessaryn"));
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace tessaryn
