/*
 * Tests the decisions the launcher takes before it starts anything: which mode the arguments
 * select, whether the stand relay may run, and which jars form the class path. The functions are
 * called directly, with tables of inputs and expected results or error texts. Files are made in
 * temporary folders, and the unreadable folder entries are passed in as plain data.
 */
#include "launcher/launcher_command.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "launcher/desktop_start.h"
#include "temporary_folder.h"
#include "temporary_machine.h"

namespace tessaryn::launcher {
namespace {

namespace fs = std::filesystem;

// Flags match by exact case and each mode takes a fixed number of arguments. The relaunch target
// is passed on unchecked here, so "not a version" parses. The diagnostics argument must not be
// empty or begin with a dash, while the stand relay accepts empty texts after its command.
TEST(ParseLauncherCommand, Table) {
  using Args = std::vector<std::string>;
  const Result<LauncherCommand> invalid = fail("Invalid Tessaryn launcher command");
  struct Case {
    Args arguments;
    Result<LauncherCommand> expected;
  } cases[] = {
      {{}, DesktopApp{"app.tessaryn.desktop.MainKt", {}}},
      {{"--h3-relay-health-probe"}, DesktopApp{"app.tessaryn.desktop.H3RelayHealthProbeKt", {}}},
      {{"--H3-relay-health-probe"}, invalid},
      {{"--h3-relay-health-probe", "x"}, invalid},
      {{"--phase9-target-diagnostics", "x-"},
       DesktopApp{"app.tessaryn.desktop.Phase9TargetDiagnosticsKt", {"x-"}}},
      {{"--phase9-target-diagnostics", ""}, invalid},
      {{"--phase9-target-diagnostics", "-x"}, invalid},
      {{"--phase9-target-diagnostics"}, invalid},
      {{"--relaunch-after-update", "not a version"}, RelaunchAfterUpdate{"not a version"}},
      {{"--relaunch-after-update"}, invalid},
      {{"--relaunch-after-update", "1.2.3", "x"}, invalid},
      {{"--h3-stand-relay", "status", "", ""}, StandRelay{"status", "", ""}},
      {{"--h3-stand-relay", "a"}, invalid},
      {{"--h3-stand-relay", "a", "b"}, invalid},
      {{"--h3-stand-relay", "a", "b", "c", "d"}, invalid},
      {{"--unknown"}, invalid},
      {{"a", "b", "c"}, invalid},
      {{"a", "b", "c", "d", "e"}, invalid},
  };
  for (const Case& c : cases) {
    // Compares whole results, so a row fails on a wrong mode, a wrong argument or a wrong error
    // text alike.
    EXPECT_EQ(parse_launcher_command(c.arguments), c.expected)
        << (c.arguments.empty() ? "(none)" : c.arguments[0]) << " / " << c.arguments.size();
  }
}

// The checks run in the order path, marker, command, and the first failure gives the error. Rows
// with two or three faults hold that order: a wrong path with a missing marker and the command "x"
// reports the path, and a bad marker with "Status" reports the marker.
TEST(StandRelayGuard, Table) {
  testing::TemporaryFolder folder;
  const std::string access = "abcdefghij-0123456789x";
  auto marker = [&](std::string_view name, std::string_view content) {
    fs::path file = folder.path() / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  };
  const fs::path good = marker("good", access);
  // The marker must equal the access text byte for byte: one line end more, or other letter case,
  // is refused.
  const fs::path with_line_end = marker("lf", access + "\n");
  const fs::path upper = marker("upper", "ABCDEFGHIJ-0123456789X");
  const fs::path empty = marker("empty", "");
  const fs::path missing = folder.path() / "missing";
  const std::string stand = R"(C:\Tessaryn\TMP\H3-Run7\Tessaryn\Client\Tessaryn.exe)";
  const std::string path_rejected = "H3 stand relay launcher path rejected";
  const std::string marker_rejected = "H3 stand relay marker rejected";
  const std::string command_rejected = "H3 stand relay command rejected";
  struct Case {
    std::string path;
    fs::path marker;
    std::string access;
    std::string command;
    std::string expected;  // empty: passes
  } cases[] = {
      {stand, good, access, "status", ""},
      {stand, good, access, "capabilities", ""},
      {stand, good, access, "connect", ""},
      {stand, good, access, "version", ""},
      {stand, good, access, "disconnect", ""},
      {"C:/Tessaryn/tmp/h3-run7/Tessaryn/Client/Tessaryn.exe", good, access, "status", ""},
      {R"(\\?\C:\Tessaryn\tmp\h3-x\y\Tessaryn\Client\Tessaryn.exe)", good, access, "status", ""},
      {R"(C:\Program Files\Tessaryn\Client\Tessaryn.exe)", good, access, "status", path_rejected},
      {R"(C:\Program Files\Tessaryn\Client\Tessaryn.exe)", missing, access, "x", path_rejected},
      {R"(D:\Tessaryn\tmp\h3-a\Tessaryn\Client\Tessaryn.exe)", good, access, "status",
       path_rejected},
      {R"(C:\Tessaryn\tmp\h4-a\Tessaryn\Client\Tessaryn.exe)", good, access, "status",
       path_rejected},
      {R"(C:\Tessaryn\tmp\h3-a\Tessaryn\Client\Other.exe)", good, access, "status",
       path_rejected},
      {"", good, access, "status", path_rejected},
      {stand, missing, access, "status", marker_rejected},
      {stand, with_line_end, access, "status", marker_rejected},
      {stand, upper, access, "status", marker_rejected},
      {stand, with_line_end, access, "Status", marker_rejected},
      // A build without an access text: even an empty marker never matches.
      {stand, empty, "", "status", marker_rejected},
      {stand, good, access, "Status", command_rejected},
      {stand, good, access, "", command_rejected},
  };
  for (const Case& c : cases) {
    auto result = check_stand_relay_guard(c.path, c.marker, c.access, c.command);
    // A passing guard has no error to read, so it is turned into the empty text that the table
    // uses for it.
    EXPECT_EQ(result ? std::string() : result.error(), c.expected)
        << c.path << " " << c.marker << " " << c.command;
  }
}

TEST(WindowsPathText, BelowThePlatformRootOnly) {
  testing::TemporaryMachine machine;
  // The temporary root plays the part of drive C, so the root itself becomes "C:" and slashes turn
  // into backslashes.
  EXPECT_EQ(windows_path_text(machine.root() / "Tessaryn/tmp/h3-run7/Tessaryn/Client/Tessaryn.exe"),
            std::string(R"(C:\Tessaryn\tmp\h3-run7\Tessaryn\Client\Tessaryn.exe)"));
  // A path outside the root has no Windows form, and the result is empty rather than a guess.
  EXPECT_FALSE(windows_path_text(machine.root().parent_path() / "elsewhere").has_value());
}

TEST(ClassPath, JarsSortedFilteredAndJoined) {
  testing::TemporaryFolder folder;
  const fs::path app = folder.path() / "app";
  // A folder named like a jar: the selection goes by name, so it is listed too.
  fs::create_directories(app / "lib.jar");
  // The extension matches in any case, so X.JAR and c.Jar stay. A bare ".jar", "jar", "x.jar.bak"
  // and "x.zip" drop out.
  for (const char* name : {"b.jar", "A.jar", "a.jar", "X.JAR", ".jar", "x.jar.bak", "x.zip",
                           "x;y.jar", "jar", "c.Jar"}) {
    std::ofstream(app / name) << "";
  }
  auto jars = collect_application_jars(app);
  ASSERT_TRUE(jars.has_value());
  auto classpath = join_classpath(*jars);
  ASSERT_TRUE(classpath.has_value());
  const std::string a = app.string() + "/";
  // Sorted by bytes, so capitals come before small letters: A, X, a, b, c, lib, x;y. The last path
  // holds the separator itself and is therefore put in quotes.
  EXPECT_EQ(*classpath, a + "A.jar;" + a + "X.JAR;" + a + "a.jar;" + a + "b.jar;" + a + "c.Jar;" +
                            a + "lib.jar;\"" + a + "x;y.jar\"");
  // A quote in a name cannot be carried inside the quoting, so joining fails as a whole.
  // Collecting the jars still succeeds.
  std::ofstream(app / "q\"uote.jar") << "";
  jars = collect_application_jars(app);
  ASSERT_TRUE(jars.has_value());
  EXPECT_EQ(join_classpath(*jars), fail("path segment contains `\"`"));
  // A missing folder is an error with the system's text, not an empty list.
  auto missing = collect_application_jars(folder.path() / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// An entry that cannot be read is passed over; the listing goes on after it.
TEST(ClassPath, AnUnreadableEntryIsSkipped) {
  const fs::path app = "/opt/Tessaryn/Client/app";
  // Errors stand both between the names and at the end, and the two good names still come back
  // sorted.
  const platform::FolderEntry entries[] = {std::string("b.jar"), fail(platform::OsError{EIO}),
                                           std::string("a.jar"), fail(platform::OsError{EIO})};
  EXPECT_EQ(select_application_jars(app, entries),
            (std::vector<fs::path>{app / "a.jar", app / "b.jar"}));
}

}  // namespace
}  // namespace tessaryn::launcher
