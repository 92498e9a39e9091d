/*
 * Runs small shell scripts through run_system_tool and checks both its answer and what really
 * happened. Most scripts leave a marker file under the temporary machine's root, which tells a
 * tool that ran from one refused before it started. A refusal, a timeout and a death by signal all
 * come back as a result without a value, while a nonzero exit code is a value. A marker outlives
 * its run, so a test that goes on to expect a refusal removes it first.
 */
#include "platform/system_tool.h"

#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.h"
#include "scoped_variable.h"
#include "temporary_machine.h"
#include "test_files.h"

namespace tessaryn::platform {
namespace {

using ::tessaryn::testing::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SystemTool : public ::testing::Test {
 protected:
  fs::path marker() const { return machine_.root() / "ran"; }
  // A tool that notes its arguments and where its output goes, then exits.
  fs::path install(const char* name, int exit_code) {
    // With arguments a and b the marker reads "a|b|" and then the targets of stdout and stderr. $$
    // stays the script's own pid inside $(...), so readlink shows the script's streams and not the
    // pipe of the substitution.
    machine_.install_script(
        name, "printf '%s|' \"$@\" > '" + marker().string() +
                  "'\no=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
                  "printf '%s %s' \"$o\" \"$e\" >> '" +
                  marker().string() + "'\necho noise\nexit " + std::to_string(exit_code));
    return machine_.system32() / name;
  }
  testing::TemporaryMachine machine_;
};

TEST_F(SystemTool, PassesArgumentsAndAnswersTheExitCode) {
  fs::path tool = install("tool.exe", 0);
  std::vector<std::string> args = {"C:\\a b", "/reset", ""};
  EXPECT_EQ(run_system_tool(tool, args).value(), 0);
  // The empty argument must survive: three arguments give three bars, the last two side by side.
  EXPECT_EQ(read_file(marker()), "C:\\a b|/reset||/dev/null /dev/null");
  EXPECT_EQ(run_system_tool(install("five.exe", 5), {}).value(), 5);
  EXPECT_EQ(run_system_tool(install("deep/er/tool.exe", 7), {}).value(), 7);
}

TEST_F(SystemTool, TheUpdaterFormInheritsTheStreamsAndSetsTheVariables) {
  // The parent already has this variable, so the tool sees "ab" only if the run's value replaces
  // the inherited one.
  testing::ScopedVariable existing("TESSARYN_VERIFY_CERT_SHA256", "replaced");
  machine_.install_script("env.exe", "printf '%s|%s|%s' \"$TESSARYN_VERIFY_PATH\" "
                                     "\"$TESSARYN_VERIFY_CERT_SHA256\" \"$(readlink /proc/$$/fd/2)\" > '" +
                                         marker().string() + "'");
  SystemToolRun run = updater_tool_run();
  run.environment = {{"TESSARYN_VERIFY_PATH", "C:\\a b\\x.msi"},
                     {"TESSARYN_VERIFY_CERT_SHA256", "ab"}};
  ASSERT_EQ(run_system_tool(machine_.system32() / "env.exe", {}, run).value(), 0);
  // Equal link targets mean the tool writes to the test's own stderr.
  EXPECT_EQ(read_file(marker()), "C:\\a b\\x.msi|ab|" + fs::read_symlink("/proc/self/fd/2").string());
}

TEST(SystemToolTrust, RunsOnlyTrustedTools) {
  // Each case spoils a fresh machine and names the tool to run there.
  using Spoil = std::function<fs::path(const testing::TemporaryMachine&)>;
  auto script = [](const testing::TemporaryMachine& m, const char* name) {
    m.install_script(name, "touch '" + (m.root() / "ran").string() + "'");
    return m.system32() / name;
  };
  struct Case {
    const char* what;
    Spoil spoil;
  };
  const Case cases[] = {
      {"tool writable by others",
       [&](auto& m) {
         fs::path tool = script(m, "tool.exe");
         ::chmod(tool.c_str(), 0757);
         return tool;
       }},
      {"System32 writable by others",
       [&](auto& m) {
         // The sticky bit in 01777 limits deleting and renaming, but others can still create files
         // here, so the folder is refused all the same.
         fs::path tool = script(m, "tool.exe");
         ::chmod(m.system32().c_str(), 01777);
         return tool;
       }},
      {"folder between writable by others",
       [&](auto& m) {
         fs::path tool = script(m, "sub/tool.exe");
         ::chmod(tool.parent_path().c_str(), 0777);
         return tool;
       }},
      {"tool is a link",
       [&](auto& m) {
         // The link's target is a sound tool inside System32, which leaves the link itself as the
         // ground for refusal.
         fs::create_symlink(script(m, "tool.exe"), m.system32() / "link.exe");
         return m.system32() / "link.exe";
       }},
      {"folder between is a link",
       [&](auto& m) {
         script(m, "sub/tool.exe");
         fs::create_directory_symlink(m.system32() / "sub", m.system32() / "alias");
         return m.system32() / "alias/tool.exe";
       }},
      {"tool outside System32",
       [&](auto& m) {
         script(m, "tool.exe");
         // copy_file keeps the permission bits, so the copy is executable and only its place is
         // wrong.
         fs::copy_file(m.system32() / "tool.exe", m.system32().parent_path() / "tool.exe");
         return m.system32().parent_path() / "tool.exe";
       }},
      {"tool climbing out of System32",
       [&](auto& m) {
         script(m, "tool.exe");
         fs::copy_file(m.system32() / "tool.exe", m.system32().parent_path() / "tool.exe");
         // Joining paths does not normalize them: this one still begins with System32 but resolves
         // to the copy beside it.
         return m.system32() / "../tool.exe";
       }},
      {"missing tool", [&](auto& m) { return m.system32() / "missing.exe"; }},
      {"relative tool",
       [&](auto& m) {
         script(m, "tool.exe");
         return fs::path("tool.exe");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each case keeps permissions and markers from reaching the next one.
    testing::TemporaryMachine machine;
    fs::path tool = c.spoil(machine);
    EXPECT_FALSE(run_system_tool(tool, {}).has_value());
    EXPECT_FALSE(fs::exists(machine.root() / "ran"));
  }
  // The unspoilt machine runs it.
  testing::TemporaryMachine machine;
  EXPECT_EQ(run_system_tool(script(machine, "sub/tool.exe"), {}).value(), 0);
  EXPECT_TRUE(fs::exists(machine.root() / "ran"));
}

TEST_F(SystemTool, ToolOwnedOrWritableByAnotherAccountIsRefused) {
  fs::path tool = install("tool.exe", 0);
  // The mode alone reads 0775, with the mask shown as its group bits; that uid 4242 may write is
  // visible only in the ACL.
  acl_t acl = ::acl_from_text("u::rwx,u:4242:-w-,g::r-x,m::rwx,o::r-x");
  // Where the file system takes no ACLs this call fails and the ACL check is passed over.
  if (::acl_set_file(tool.c_str(), ACL_TYPE_ACCESS, acl) == 0) {
    EXPECT_FALSE(run_system_tool(tool, {}).has_value());
    EXPECT_FALSE(fs::exists(marker()));
    ::chmod(tool.c_str(), 0755);
    ::removexattr(tool.c_str(), "system.posix_acl_access");
  }
  ::acl_free(acl);
  // The same tool runs once the ACL is gone, so the ACL was what had it refused.
  ASSERT_EQ(run_system_tool(tool, {}).value(), 0);
  fs::remove(marker());

  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ASSERT_EQ(::chown(tool.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(tool.c_str(), 0775), 0);  // root's group may write
  EXPECT_EQ(run_system_tool(tool, {}).value(), 0);
  fs::remove(marker());
  ASSERT_EQ(::chown(tool.c_str(), 0, 4242), 0);  // another group may not
  EXPECT_FALSE(run_system_tool(tool, {}).has_value());
  ASSERT_EQ(::chown(tool.c_str(), 4242, 0), 0);
  // With group write gone, ownership by uid 4242 is the one ground left for refusal.
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  EXPECT_FALSE(run_system_tool(tool, {}).has_value());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(SystemTool, HungOrKilledToolIsAFailure) {
  // exec puts sleep in the shell's place, so killing the tool's process leaves no sleeping child
  // behind.
  machine_.install_script("hang.exe", "exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_system_tool(machine_.system32() / "hang.exe", {}, {.timeout = 200ms}).has_value());
  // Far above the 200 ms limit to allow for a slow machine, yet below the 30 s that waiting for
  // sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  machine_.install_script("killed.exe", "kill -9 $$");
  EXPECT_FALSE(run_system_tool(machine_.system32() / "killed.exe", {}).has_value());
}

}  // namespace
}  // namespace tessaryn::platform
