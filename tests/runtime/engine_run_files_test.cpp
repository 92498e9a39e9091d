// The engine runtimes on the service's real protected folders: icacls.exe
// stand-in, run root under a private machine root.

#include "service/engine_run_files.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "runtime/engine_process_runtime.h"
#include "runtime/engine_runs.h"
#include "engine_test_support.h"
#include "temporary_machine.h"

namespace tessaryn::service {
namespace {

namespace fs = std::filesystem;

// Only the startup wait is set here; kill_wait keeps the default that the struct gives it.
constexpr runtime::EngineTimings kTimings{.startup_wait = runtime::testing::kEngineDoubleStartWait};

const fs::path kEngineDouble = TESSARYN_ENGINE_DOUBLE;

// Owner the service account, 0700 or 0600, no ACL entries.
void expect_protected(const fs::path& path, unsigned mode) {
  // lstat looks at the path itself, so a link would be judged as a link and not by its target. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  struct stat status {};
  ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
  // The mask 07777 also takes in the setuid, setgid and sticky bits, so these must be off as well.
  EXPECT_EQ(status.st_mode & 07777, mode) << path;
  EXPECT_EQ(status.st_uid, ::geteuid()) << path;
  // With size 0 the call only asks for the length, and a negative answer means that no such
  // attribute could be read. A default ACL matters on folders, since new entries inherit it.
  EXPECT_LT(::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0), 0) << path;
  EXPECT_LT(::lgetxattr(path.c_str(), "system.posix_acl_default", nullptr, 0), 0) << path;
}

// machine is declared first, so it is built before files and destroyed after it. EngineRunFiles is
// given no path here, yet its folders are expected under machine.root().
struct EngineRunFilesFixture : ::testing::Test {
  void SetUp() override { machine.install_icacls(); }
  fs::path run_root() const { return machine.root() / "var/lib/Tessaryn/run"; }
  // The iterator throws when the run root does not exist, so an empty list also shows that the
  // root was made.
  std::vector<fs::path> run_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(run_root())) found.push_back(entry.path());
    return found;
  }

  testing::TemporaryMachine machine;
  EngineRunFiles files;
  runtime::NoEngineDiagnostics diagnostics;
};

// Checks every level from the service folder down to the logs, because a protected file inside an
// open folder could still be replaced or removed.
TEST_F(EngineRunFilesFixture, ARunningEngineLivesInAProtectedRunFolder) {
  runtime::SingBoxRuntime engine(kEngineDouble, files, diagnostics, kTimings);
  auto started = engine.start(runtime::EngineKind::sing_box, "{\"double_mode\": \"run\"}");
  ASSERT_TRUE(started.has_value()) << started.error();
  const runtime::EngineRun run = *engine.run();
  EXPECT_EQ(run.directory.parent_path(), run_root());
  expect_protected(machine.root() / "var/lib/Tessaryn", 0700);
  expect_protected(run_root(), 0700);
  expect_protected(run.directory, 0700);
  expect_protected(run.stdout_log_path, 0600);
  expect_protected(run.stderr_log_path, 0600);
  EXPECT_FALSE(fs::exists(run.config_path));
  EXPECT_TRUE(engine.stop().has_value());
  EXPECT_TRUE(run_folders().empty());
}

// No double_exit_code is given, so the expected code 1 is what the double uses on its own in this
// mode.
TEST_F(EngineRunFilesFixture, AFailedStartLeavesNoFolder) {
  runtime::TrustTunnelRuntime engine(kEngineDouble, files, diagnostics, kTimings);
  auto started = engine.start(runtime::EngineKind::trust_tunnel,
                              "double_mode = \"exit\"\ndouble_stderr = \"boom\\n\"\n");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            "TrustTunnel client exited during startup with exit code: 1; stderr_tail=boom\n");
  EXPECT_TRUE(run_folders().empty());
}

TEST_F(EngineRunFilesFixture, TheConfigurationIsProtectedWhileItExists) {
  // Calls the preparing step directly, because a successful start has already deleted the
  // configuration by the time it returns.
  auto run = runtime::prepare_engine_run(files, runtime::kSingBoxRunPrefix, "config.json", "{}");
  ASSERT_TRUE(run.has_value()) << run.error();
  expect_protected(run->directory, 0700);
  expect_protected(run->config_path, 0600);
  EXPECT_TRUE(runtime::remove_engine_run_directory(run->directory).has_value());
}

// A run is foreign when the pid in its name is not ours. Process 1 exists on a running Linux
// system, so the sweep goes by the name and does not ask whether the process still lives.
TEST_F(EngineRunFilesFixture, TheSweepRemovesForeignRunsAndKeepsOurs) {
  const fs::path foreign = run_root() / "caskline-run-1-2";
  const fs::path ours = run_root() / ("sing-box-run-" + std::to_string(::getpid()) + "-2");
  // The root is made by the service code first; otherwise create_directories would make it with
  // the ordinary default mode.
  ASSERT_TRUE(files.prepare_run_directory().has_value());
  fs::create_directories(foreign / "inner");
  fs::create_directories(ours);
  fs::create_directories(run_root() / "renderer");
  EXPECT_EQ(runtime::sweep_stale_engine_runs(files, ::getpid()).value(), 1u);
  EXPECT_FALSE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(run_root() / "renderer"));
}

// The start must fail before anything is written through the link, which is why the link's target
// is checked to be empty at the end.
TEST_F(EngineRunFilesFixture, ARunRootThatIsALinkFailsTheStart) {
  const fs::path elsewhere = machine.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(run_root().parent_path());
  fs::create_directory_symlink(elsewhere, run_root());
  runtime::SingBoxRuntime engine(kEngineDouble, files, diagnostics, kTimings);
  auto started = engine.start(runtime::EngineKind::sing_box, "{}");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            "failed to write sing-box run config: protected directory link rejected");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace tessaryn::service
