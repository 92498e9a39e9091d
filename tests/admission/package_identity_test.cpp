// The package identity's reading of the PowerShell run, through a scripted
// double of powershell.exe in a private machine's System32: what it prints,
// on which stream, with which exit code, and how long it takes.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admission/package_identity.h"
#include "admission/package_identity_script.h"
#include "json/writer.h"
#include "platform/system_paths.h"
#include "platform/system_tool.h"
#include "temporary_folder.h"
#include "temporary_machine.h"
#include "test_files.h"

namespace tessaryn::admission {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shell script stands in for powershell.exe, and read_package_identity runs it against a small
// executable in a temporary folder. The double must be installed before read() is called; it first
// records its arguments and the path variable, then prints, fails or hangs as the test wants. Good
// output becomes a JSON identity, while a refusal of any kind tested here ends in the one code
// kPackageIdentityUnavailable.
const std::string kLeft(64, 'a');
const std::string kRight = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same 32 bytes as kLeft, in unpadded base64url. Each byte is 0xaa, so every full group of six
// bits is 101010, or 'q'; the last four bits 1010 are filled up with 00 to 101000, or 'o'. That
// makes 43 characters.
const std::string kLeftDigest = "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqo";
const std::string kRightDigest = "ASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4mrze8";

class PackageIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    executable_ = folder_.path() / "tessaryn-vpn-service.exe";
    testing::write_file(executable_, "service");
  }

  // A double that records its arguments and variable, then runs `body`.
  void install_double(const std::string& body) const {
    // The body goes in as an argument, so fmt doesn't read braces inside it. Each argument is
    // recorded on a line of its own, but the path without a line break, so that the file can be
    // compared with the path exactly.
    machine_.install_script(
        "WindowsPowerShell/v1.0/powershell.exe",
        fmt::format("printf '%s\\n' \"$@\" > '{0}/arguments'\n"
                    "printf '%s' \"$TESSARYN_PHASE9_PACKAGE_PATH\" > '{0}/package'\n{1}",
                    folder_.path().string(), body));
  }

  Result<json::JsonValue> read(std::chrono::milliseconds timeout = kPackageIdentityTimeout) const {
    return read_package_identity({.executable = executable_, .timeout = timeout});
  }
  // The arguments file is written before the body runs, so it exists even if the body fails. Each
  // test has a new folder, so no earlier test can have left it.
  bool double_ran() const { return fs::exists(folder_.path() / "arguments"); }

  testing::TemporaryMachine machine_;
  testing::TemporaryFolder folder_;
  fs::path executable_;
};

TEST_F(PackageIdentity, TheOutputIsReadExactlyAsTheContractSays) {
  const std::string upper_left(64, 'A');
  // At most one final line break is dropped, LF or CR LF; a second one or a lone CR makes the text
  // invalid. Good text is not enough either: the same pair is refused with anything on standard
  // error or with exit code 1 or 4.
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    int exit_code;
    bool accepted;
  } cases[] = {
      {"bare", kLeft + "|" + kRight, "", 0, true},
      {"CR LF", kLeft + "|" + kRight + "\r\n", "", 0, true},
      {"LF", kLeft + "|" + kRight + "\n", "", 0, true},
      {"upper-case hex (the same digests)", upper_left + "|" + kRight, "", 0, true},
      {"two line breaks", kLeft + "|" + kRight + "\n\n", "", 0, false},
      {"CR alone", kLeft + "|" + kRight + "\r", "", 0, false},
      {"a trailing bar", kLeft + "|" + kRight + "|", "", 0, false},
      {"no bar", kLeft + kRight, "", 0, false},
      {"63 digits", kLeft.substr(1) + "|" + kRight, "", 0, false},
      {"65 digits", kLeft + "|" + kRight + "0", "", 0, false},
      {"a non-hex digit", fmt::format("g{}|{}", kLeft.substr(1), kRight), "", 0, false},
      {"a space", kLeft + " |" + kRight, "", 0, false},
      {"not UTF-8", kLeft + "|" + kRight + "\xff", "", 0, false},
      {"standard error", kLeft + "|" + kRight, "warning", 0, false},
      {"exit 1", kLeft + "|" + kRight, "", 1, false},
      {"exit 2 (blank path)", "", "", 2, false},
      {"exit 3 (signature)", "", "", 3, false},
      {"exit 4 (file changed)", kLeft + "|" + kRight, "", 4, false},
      {"nothing", "", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes go through files and cat, so that CR and 0xff reach the stream without passing
    // through shell quoting.
    testing::write_file(folder_.path() / "out", c.out);
    testing::write_file(folder_.path() / "err", c.err);
    install_double(fmt::format("cat '{0}/out'\ncat '{0}/err' >&2\nexit {1}\n",
                               folder_.path().string(), c.exit_code));
    auto identity = read();
    if (!c.accepted) {
      EXPECT_EQ(identity.error(), kPackageIdentityUnavailable);
      continue;
    }
    ASSERT_TRUE(identity.has_value()) << identity.error();
    // The double prints only the two digests, so platform, product and version must come from the
    // code under test. Upper-case hex yields the same digest because the bytes are encoded anew.
    EXPECT_EQ(json::to_compact_json(*identity),
              fmt::format(R"({{"artifact_digest":"{}","platform":"windows",)"
                          R"("product_id":"app.tessaryn.desktop","signer_digest":"{}",)"
                          R"("version":"0.5.40"}})",
                          kLeftDigest, kRightDigest));
  }
}

TEST_F(PackageIdentity, PowerShellGetsTheScriptAndThePath) {
  install_double(fmt::format("printf '%s|%s' {} {}\n", kLeft, kRight));
  ASSERT_TRUE(read().has_value());
  // The script is a single argument, the last of five. The path is absent from the command line
  // and travels in the environment variable only.
  EXPECT_EQ(testing::read_file(folder_.path() / "arguments"),
            fmt::format("-NoLogo\n-NoProfile\n-NonInteractive\n-Command\n{}\n",
                        kPackageIdentityScript));
  EXPECT_EQ(testing::read_file(folder_.path() / "package"), executable_.string());
}

TEST_F(PackageIdentity, AnExecutableThatIsALinkOrAFolderIsRefusedBeforePowerShellRuns) {
  // This double would give a valid answer, so a refusal below can come only from the check of the
  // path.
  install_double(fmt::format("printf '%s|%s' {} {}\n", kLeft, kRight));
  const fs::path link = folder_.path() / "link.exe";
  fs::create_symlink(executable_, link);
  for (const fs::path& path : {link, folder_.path(), folder_.path() / "missing.exe"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(read_package_identity({.executable = path}).error(), kPackageIdentityUnavailable);
  }
  EXPECT_FALSE(double_ran());
}

TEST_F(PackageIdentity, WithoutPowerShellTheIdentityIsUnavailable) {
  // No double was installed in this test's machine, so there is nothing to run.
  EXPECT_EQ(read().error(), kPackageIdentityUnavailable);
}

TEST_F(PackageIdentity, AToolThatNeverEndsIsKilledAtTheBound) {
  // The double's child keeps the output open: the whole job must die.
  install_double(fmt::format("sleep 1000 &\necho $! > '{}/child'\nwait\n", folder_.path().string()));
  // The bound leaves the double time to start its child on a loaded machine.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read(2s).error(), kPackageIdentityUnavailable);
  // Five seconds above the bound of 2s, for killing the job on a slow machine, yet far below the
  // 1000 seconds of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
  const std::string child = testing::read_file(folder_.path() / "child");
  // An empty file would mean the double was killed before it started its child, and the check
  // below would prove nothing.
  ASSERT_FALSE(child.empty());
  // The pid alone is no proof, since the system may have given it to another process and a zombie
  // keeps its entry with an empty command line. Only an entry that still names sleep counts as a
  // survivor.
  EXPECT_FALSE(fs::exists("/proc/" + child.substr(0, child.find('\n')) + "/cmdline") &&
               testing::read_file("/proc/" + child.substr(0, child.find('\n')) + "/cmdline")
                       .find("sleep") != std::string::npos);
}

TEST_F(PackageIdentity, OutputBeyondTheLimitIsRefused) {
  for (const char* stream : {"", ">&2"}) {
    SCOPED_TRACE(stream);
    install_double(fmt::format("printf '%s|%s' {} {}\nhead -c 1048576 /dev/zero {}\n", kLeft,
                               kRight, stream));
    // This can't tell why the run was refused: NUL bytes after the pair, or anything on standard
    // error, would be refused at any length. The direct run below settles that.
    EXPECT_EQ(read().error(), kPackageIdentityUnavailable);
    // Refused for its size, not for what it says.
    auto run = platform::run_system_tool_captured(
        platform::resolve_system32_path(kPowerShellName).value(), {},
        {.timeout = 10s, .output_limit = kPackageIdentityOutputLimit});
    ASSERT_FALSE(run.has_value());
    // The double writes 1048576 bytes, sixteen times the limit, to one stream per round, so the
    // limit is shown for both streams.
    EXPECT_NE(run.error().find("wrote more than 65536 bytes"), std::string::npos) << run.error();
  }
}

}  // namespace
}  // namespace tessaryn::admission
