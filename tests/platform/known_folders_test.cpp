/*
 * Checks how the platform's folders are worked out from environment variables, which each test
 * sets through ScopedVariable, with nullptr for unset. Machine-wide locations hang below
 * TESSARYN_PLATFORM_ROOT, while SystemRoot, ProgramData and the per-user variables each have rules
 * of their own. What an empty value means differs between them, so the tables try empty and unset
 * separately.
 */
#include "platform/known_folders.h"

#include <string>

#include <gtest/gtest.h>

#include "scoped_variable.h"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedVariable;

TEST(KnownFolders, EveryMachineLocationSitsUnderTheRoot) {
  struct Case {
    const char* root;
    fs::path program_data, system32, windows, pipe, keys, program_files, trust;
  };
  // An unset and an empty root both give the plain system paths; "/tmp/m" is put in front of each
  // of them.
  const Case cases[] = {
      {nullptr, "/var/lib", "/usr/lib/tessaryn/System32", "/usr/lib/tessaryn",
       "/run/tessaryn/pipe/tessaryn-vpn", "/var/lib/tessaryn-ksp", "/opt",
       "/etc/ssl/certs/ca-certificates.crt"},
      {"", "/var/lib", "/usr/lib/tessaryn/System32", "/usr/lib/tessaryn",
       "/run/tessaryn/pipe/tessaryn-vpn", "/var/lib/tessaryn-ksp", "/opt",
       "/etc/ssl/certs/ca-certificates.crt"},
      {"/tmp/m", "/tmp/m/var/lib", "/tmp/m/usr/lib/tessaryn/System32", "/tmp/m/usr/lib/tessaryn",
       "/tmp/m/run/tessaryn/pipe/tessaryn-vpn", "/tmp/m/var/lib/tessaryn-ksp", "/tmp/m/opt",
       "/tmp/m/etc/ssl/certs/ca-certificates.crt"},
  };
  // Cleared because a SystemRoot from the surrounding environment would override the
  // windows_folder() result expected here.
  ScopedVariable system_root("SystemRoot", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root ? c.root : "(unset)");
    ScopedVariable root("TESSARYN_PLATFORM_ROOT", c.root);
    EXPECT_EQ(program_data_folder().value(), c.program_data);
    EXPECT_EQ(system32_folder().value(), c.system32);
    EXPECT_EQ(windows_folder().value(), c.windows);
    EXPECT_EQ(pipe_socket_path("tessaryn-vpn").value(), c.pipe);
    EXPECT_EQ(key_storage_folder().value(), c.keys);
    EXPECT_EQ(program_files_folder().value(), c.program_files);
    EXPECT_EQ(machine_trust_file().value(), c.trust);
  }
}

TEST(KnownFolders, RelativeRootIsRefused) {
  ScopedVariable root("TESSARYN_PLATFORM_ROOT", "relative/root");
  // The refusal has to reach the folders built on the root too, or they would depend on the
  // current directory.
  EXPECT_FALSE(platform_root().has_value());
  EXPECT_FALSE(program_data_folder().has_value());
  EXPECT_FALSE(pipe_socket_path("x").has_value());
}

TEST(KnownFolders, SystemRootVariableWinsOverTheMappedWindowsFolder) {
  ScopedVariable root("TESSARYN_PLATFORM_ROOT", "/tmp/m");
  ScopedVariable system_root("SystemRoot", "/opt/windows");
  EXPECT_EQ(windows_folder().value(), fs::path("/opt/windows"));
  // SystemRoot moves windows_folder() alone; system32_folder() still follows the platform root.
  EXPECT_EQ(system32_folder().value(), fs::path("/tmp/m/usr/lib/tessaryn/System32"));
}

TEST(KnownFolders, ProgramDataIsExportedOnlyWhenUnset) {
  ScopedVariable root("TESSARYN_PLATFORM_ROOT", "/tmp/m");
  {
    ScopedVariable program_data("ProgramData", nullptr);
    ASSERT_TRUE(export_program_data_variable().has_value());
    EXPECT_STREQ(::getenv("ProgramData"), "/tmp/m/var/lib");
  }
  // An empty ProgramData counts as set and is left alone, unlike an empty platform root or
  // LOCALAPPDATA.
  for (const char* given : {"/srv/data", ""}) {
    ScopedVariable program_data("ProgramData", given);
    ASSERT_TRUE(export_program_data_variable().has_value());
    EXPECT_STREQ(::getenv("ProgramData"), given);
  }
}

TEST(KnownFolders, LocalAppDataFallsBackInOrder) {
  struct Case {
    const char *local, *xdg, *home;
    fs::path expected;
  };
  // LOCALAPPDATA comes first, then XDG_STATE_HOME, then .local/state under HOME. An empty value is
  // passed over like an unset one, so {"", "/x", "/h"} gives "/x".
  const Case cases[] = {
      {"/l", "/x", "/h", "/l"},
      {"", "/x", "/h", "/x"},
      {nullptr, nullptr, "/h", "/h/.local/state"},
      {"", "", "/h", "/h/.local/state"},
  };
  for (const Case& c : cases) {
    ScopedVariable local("LOCALAPPDATA", c.local);
    ScopedVariable xdg("XDG_STATE_HOME", c.xdg);
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(local_app_data_folder().value(), c.expected);
  }
}

TEST(KnownFolders, PipeNameMustBeOneComponent) {
  for (const char* name : {"", ".", "..", "a/b", "/abs"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(pipe_socket_path(name).has_value());
  }
  // The length is given because a plain C string would end at the NUL and arrive as the name "a".
  EXPECT_FALSE(pipe_socket_path(std::string_view("a\0b", 3)).has_value());
}

TEST(KnownFolders, ProductFolderIsTheParentOfTheProgramFolder) {
  fs::path exe = executable_path().value();
  EXPECT_TRUE(exe.is_absolute());
  // Compares the files themselves, since /proc/self/exe is a link whose path text differs.
  EXPECT_TRUE(fs::equivalent(exe, "/proc/self/exe"));
  // Two levels up from the program: "/p/bin/app" gives "/p".
  EXPECT_EQ(product_folder().value(), exe.parent_path().parent_path());
}

}  // namespace
}  // namespace tessaryn::platform
