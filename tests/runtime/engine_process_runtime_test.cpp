#include "runtime/engine_process_runtime.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "engine_test_support.h"
#include "test_files.h"
#include "test_processes.h"

namespace tessaryn::runtime {
namespace {

using ::tessaryn::testing::read_file;
using ::tessaryn::testing::ends_within;

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::RecordingDiagnostics;
using testing::TempFolder;
using testing::TestProtectedFiles;
using testing::wait_for_pid_file;

const fs::path kEngineDouble = TESSARYN_ENGINE_DOUBLE;

// startup_wait decides whether an early exit counts as a failed start or is left for a later poll,
// so it has to suit the time the engine double needs.
constexpr EngineTimings kTimings{.startup_wait = testing::kEngineDoubleStartWait,
                                 .kill_wait = 5000ms};

// Returns an empty descriptor when the process cannot be opened, since the call then gives -1. A
// pidfd stays tied to one process, so a check made after the engine is gone cannot hit a newer
// process with the same pid.
platform::UniqueFd open_pidfd(pid_t pid) {
  return platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// The constructor builds files from temp.path(), so temp must stay declared before files. Runtimes
// are locals of the tests and are gone before these members are destroyed.
struct EngineFixture : ::testing::Test {
  EngineFixture() : files(temp.path()) {}

  std::unique_ptr<EngineProcessRuntime> sing_box(fs::path executable = kEngineDouble) {
    return std::make_unique<SingBoxRuntime>(std::move(executable), files, diagnostics, kTimings);
  }
  // An empty optional stands for a client that was not found; the failure then comes from start(),
  // not from making the runtime.
  std::unique_ptr<EngineProcessRuntime> trust_tunnel(
      std::optional<fs::path> executable = kEngineDouble) {
    return std::make_unique<TrustTunnelRuntime>(std::move(executable), files, diagnostics,
                                                kTimings);
  }
  fs::path file(const std::string& name) const { return temp.path() / name; }

  TempFolder temp;
  TestProtectedFiles files;
  RecordingDiagnostics diagnostics;
};

// The double turns the two characters \n in double_stderr into a line break, which is why the
// expected tail ends in a real one.
TEST_F(EngineFixture, AnEngineThatFailsAtOnceFailsTheStartAndLeavesNothing) {
  auto runtime = sing_box();
  auto started = runtime->start(
      EngineKind::sing_box, "double_mode = exit\ndouble_stderr = boom\\n\ndouble_exit_code = 1\n");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            "sing-box run exited during startup with exit code: 1; stderr_tail=boom\n");
  // The folder is already gone when start returns, yet the error holds the tail, so the log has to
  // be read before the folder is removed.
  EXPECT_TRUE(files.run_folders().empty());
  ASSERT_EQ(diagnostics.exits.size(), 1u);
  EXPECT_EQ(diagnostics.exits[0].engine, EngineKind::sing_box);
  EXPECT_EQ(diagnostics.exits[0].code, 1);
  EXPECT_EQ(diagnostics.exits[0].tail, "boom\n");
  EXPECT_FALSE(runtime->run().has_value());
}

// An exit by signal is shown as 0x80000000 plus the signal number: signal 15 gives 0x8000000f. A
// tail of only blanks adds no suffix, and a tail without a final line break is kept as it is.
TEST_F(EngineFixture, ExitStatusTextsWithAndWithoutATail) {
  const struct {
    std::string configuration;
    std::string text;
  } cases[] = {
      {"double_mode = exit\ndouble_exit_code = 3\n",
       "sing-box run exited during startup with exit code: 3"},
      {"double_mode = exit\ndouble_stderr =  \\n \ndouble_exit_code = 4\n",
       "sing-box run exited during startup with exit code: 4"},  // blank tail: no suffix
      {"double_mode = signal\ndouble_signal = 15\ndouble_stderr = dying\n",
       "sing-box run exited during startup with exit code: 0x8000000f; stderr_tail=dying"},
  };
  // One runtime serves all the cases, so each failed start must leave it ready for the next one.
  auto runtime = sing_box();
  for (const auto& c : cases) {
    auto started = runtime->start(EngineKind::sing_box, c.configuration);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.text);
  }
  EXPECT_TRUE(files.run_folders().empty());
}

// The configuration can hold secrets, so it must be gone from disk once start has succeeded, while
// the logs are still needed for polls and error tails.
TEST_F(EngineFixture, ARunningEngineKeepsItsLogsButNotItsConfigurationUntilStopped) {
  const fs::path pid_file = file("engine.pid");
  auto runtime = sing_box();
  auto started =
      runtime->start(EngineKind::sing_box, "{\n\"double_self_pid_file\": \"" + pid_file.string() +
                                               "\",\n\"secret\": \"s3cr3t\"\n}\n");
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(runtime->run().has_value());
  const EngineRun run = *runtime->run();
  EXPECT_EQ(files.run_folders(), std::vector<std::string>{run.directory.filename().string()});
  EXPECT_FALSE(fs::exists(run.config_path));
  EXPECT_TRUE(fs::exists(run.stdout_log_path));
  EXPECT_TRUE(fs::exists(run.stderr_log_path));
  const pid_t pid = wait_for_pid_file(pid_file);
  std::string out;
  // The engine writes its output on its own time, so the log may still be empty here. The loop
  // waits at most 500 times 10 ms, which is 5 seconds.
  for (int i = 0; i < 500 && out.empty(); ++i) {
    out = read_file(run.stdout_log_path);
    if (out.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(out, "engine double running\n");

  ASSERT_GT(pid, 0);
  // Opened while the engine is alive, so that its end can still be checked after stop.
  platform::UniqueFd engine = open_pidfd(pid);
  ASSERT_TRUE(engine);

  EXPECT_TRUE(runtime->poll().has_value());
  // One poll gives exactly one scan, so the start itself scanned nothing.
  ASSERT_EQ(diagnostics.scans.size(), 1u);
  EXPECT_EQ(diagnostics.scans[0].second, run.stderr_log_path);

  // A second start while it runs is refused.
  auto again = runtime->start(EngineKind::sing_box, "{}");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "sing-box process is already running");

  EXPECT_TRUE(runtime->stop().has_value());
  // A wait of 0 ms means the engine must have ended before stop returned, not soon after.
  EXPECT_TRUE(ends_within(engine.get(), 0ms));
  EXPECT_TRUE(files.run_folders().empty());
  // A stop that was asked for is not an exit event, and a further stop with nothing running
  // succeeds.
  EXPECT_TRUE(diagnostics.exits.empty());
  EXPECT_TRUE(runtime->stop().has_value());
}

// The first poll after the engine's death fails with the exit status and removes the folder. That
// also clears the run, so the next poll and stop find nothing and succeed.
TEST_F(EngineFixture, AnEngineKilledFromOutsideIsReportedOnceByPoll) {
  const fs::path pid_file = file("engine.pid");
  auto runtime = sing_box();
  ASSERT_TRUE(runtime
                  ->start(EngineKind::sing_box, "double_self_pid_file = " + pid_file.string() +
                                                    "\ndouble_stderr = about to die\\n\n")
                  .has_value());
  const pid_t pid = wait_for_pid_file(pid_file);
  ASSERT_GT(pid, 0);
  platform::UniqueFd engine = open_pidfd(pid);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // kill returns before the process is gone. Without this wait the poll could still find a running
  // engine and succeed.
  ASSERT_TRUE(ends_within(engine.get(), 5000ms));

  auto polled = runtime->poll();
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error(),
            "sing-box run exited with exit code: 0x80000009; stderr_tail=about to die\n");
  EXPECT_TRUE(files.run_folders().empty());
  ASSERT_EQ(diagnostics.exits.size(), 1u);
  // The status is stored as a signed 32-bit number, so 0x80000009 becomes -2147483639; the cast
  // brings the expected value into the same form.
  EXPECT_EQ(diagnostics.exits[0].code, static_cast<std::int32_t>(0x80000009u));
  EXPECT_TRUE(runtime->poll().has_value());
  EXPECT_TRUE(runtime->stop().has_value());
}

// Shows the set and a real runtime together: the failed poll ends the run, the set's own stop then
// finds nothing left to do, and so the poll's error is the one returned.
TEST_F(EngineFixture, ThroughTheSetAKilledEngineIsReportedOnceAndTheSetIsIdleAgain) {
  const fs::path pid_file = file("engine.pid");
  EngineRuntimeSet set(sing_box(), trust_tunnel(),
                       std::make_unique<MissingEngineRuntime>("none", EngineKind::caskline));
  ASSERT_TRUE(set.start(EngineKind::sing_box, "double_self_pid_file = " + pid_file.string() + "\n")
                  .has_value());
  // The set refuses this itself, whatever the kind, so the text differs from the "already running"
  // message of a single runtime.
  auto second = set.start(EngineKind::trust_tunnel, "double_mode = run\n");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "engine runtime is already active");
  EXPECT_TRUE(set.poll().has_value());  // the first engine still runs

  const pid_t pid = wait_for_pid_file(pid_file);
  ASSERT_GT(pid, 0);
  platform::UniqueFd engine = open_pidfd(pid);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(ends_within(engine.get(), 5000ms));
  auto polled = set.poll();
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error(), "sing-box run exited with exit code: 0x80000009");
  // The set must forget the dead engine here, or the start of the other kind below would be
  // refused.
  EXPECT_FALSE(set.active().has_value());
  EXPECT_TRUE(set.poll().has_value());
  EXPECT_TRUE(files.run_folders().empty());

  // Now the other kind may start.
  ASSERT_TRUE(set.start(EngineKind::trust_tunnel, "double_mode = run\n").has_value());
  EXPECT_EQ(set.active(), EngineKind::trust_tunnel);
  EXPECT_TRUE(set.stop().has_value());
  EXPECT_TRUE(files.run_folders().empty());
}

// The pid file names a process started by the engine, not the engine itself. Stop has to reach
// that process too, or it would live on after the engine.
TEST_F(EngineFixture, StoppingKillsTheGrandchildrenToo) {
  const fs::path pid_file = file("grandchild.pid");
  auto runtime = trust_tunnel();
  ASSERT_TRUE(runtime
                  ->start(EngineKind::trust_tunnel,
                          "double_mode = grandchild\ndouble_pid_file = " + pid_file.string() + "\n")
                  .has_value());
  const pid_t grandchild = wait_for_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  platform::UniqueFd handle = open_pidfd(grandchild);
  ASSERT_TRUE(handle);
  // Proves that the grandchild is alive before the stop; otherwise the last check could pass
  // without stop doing anything.
  EXPECT_FALSE(ends_within(handle.get(), 0ms));
  EXPECT_TRUE(runtime->stop().has_value());
  // The grandchild gets up to 5 seconds, while the engine itself is expected to be gone as soon as
  // stop returns.
  EXPECT_TRUE(ends_within(handle.get(), 5000ms));
}

// Covers an engine that died with no poll in between. A start reports the death as an error and
// does not launch a new engine in the same call, while a stop takes it as success, because the
// engine is down as asked.
TEST_F(EngineFixture, AnExitedEngineFoundByStartOrStop) {
  const fs::path pid_file = file("engine.pid");
  auto runtime = sing_box();
  const std::string configuration = "double_self_pid_file = " + pid_file.string() + "\n";

  // Found by the next start: reported, cleaned up, and the start after it works.
  ASSERT_TRUE(runtime->start(EngineKind::sing_box, configuration).has_value());
  pid_t pid = wait_for_pid_file(pid_file);
  platform::UniqueFd engine = open_pidfd(pid);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(ends_within(engine.get(), 5000ms));
  auto refused = runtime->start(EngineKind::sing_box, configuration);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "sing-box process already exited with exit code: 0x80000009");
  EXPECT_TRUE(files.run_folders().empty());
  // The refused start recorded the exit event. The count must still be 1 after the second part,
  // where stop finds the dead engine and records none.
  EXPECT_EQ(diagnostics.exits.size(), 1u);

  // Found by stop: success, folder gone, no exit event.
  fs::remove(pid_file);
  ASSERT_TRUE(runtime->start(EngineKind::sing_box, configuration).has_value());
  // The old pid file had to be removed before this start, or the wait could return the pid of the
  // first engine.
  pid = wait_for_pid_file(pid_file);
  engine = open_pidfd(pid);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(ends_within(engine.get(), 5000ms));
  EXPECT_TRUE(runtime->stop().has_value());
  EXPECT_TRUE(files.run_folders().empty());
  EXPECT_EQ(diagnostics.exits.size(), 1u);
}

// Goes through the steps of a start and makes each one fail in turn. Whatever was made before the
// failing step must be gone afterwards, so the folder list is checked after each group.
TEST_F(EngineFixture, StartFailuresBeforeTheEngineRuns) {
  // Wrong kind and missing executable: nothing is made.
  auto runtime = sing_box();
  auto wrong = runtime->start(EngineKind::trust_tunnel, "{}");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "unsupported engine for sing-box runtime: TrustTunnel");
  auto wrong_tt = trust_tunnel()->start(EngineKind::caskline, "{}");
  ASSERT_FALSE(wrong_tt.has_value());
  EXPECT_EQ(wrong_tt.error(), "unsupported engine for TrustTunnel runtime: Caskline");
  auto missing = trust_tunnel(std::nullopt)->start(EngineKind::trust_tunnel, "x = 1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "TESSARYN_TRUST_TUNNEL_EXE is not set and no bundled TrustTunnel client was found");
  EXPECT_TRUE(files.run_folders().empty());

  // A file that others could change since the runtime was made counts as
  // missing at the start.
  const fs::path copy = temp.path() / "engine-copy";
  fs::copy_file(kEngineDouble, copy);
  ::chmod(copy.c_str(), 0757);
  // Mode 0757 lets others write to the file. The runtime was given a path, but the message is the
  // same as when no engine was found.
  auto changed = sing_box(copy)->start(EngineKind::sing_box, "{}");
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), "TESSARYN_SING_BOX_EXE is not set and no bundled sing-box was found");
  EXPECT_TRUE(files.run_folders().empty());

  // The configuration cannot be protected.
  files.fail_protect_file = true;
  // The same runtime was refused above for a wrong kind and is used again here, so a failed start
  // must not leave it marked as running.
  auto config = runtime->start(EngineKind::sing_box, "{}");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error(),
            "failed to write sing-box run config: protected file ACL update failed");
  files.fail_protect_file = false;
  EXPECT_TRUE(files.run_folders().empty());

  // A log cannot be made: the written configuration goes with the folder.
  files.fail_runtime_file_named = "stdout.log";
  auto out = runtime->start(EngineKind::sing_box, "{}");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(),
            "failed to create sing-box stdout log: protected runtime file creation failed");
  EXPECT_TRUE(files.run_folders().empty());
  files.fail_runtime_file_named = "stderr.log";
  auto err = trust_tunnel()->start(EngineKind::trust_tunnel, "x = 1");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(),
            "failed to create TrustTunnel stderr log: protected runtime file creation failed");
  EXPECT_TRUE(files.run_folders().empty());
  // The named failure stays on until it is reset; left on, it would hide the launch failure tested
  // next.
  files.fail_runtime_file_named.reset();

  // The program cannot be started.
  const fs::path not_a_program = file("not-a-program");
  std::ofstream(not_a_program) << "x";
  ::chmod(not_a_program.c_str(), 0600);
  // Mode 0600 has no write bit for others, so the file gets past the check that refused the 0757
  // copy. It has no execute bit either, so the launch itself fails with error 13.
  auto start = sing_box(not_a_program)->start(EngineKind::sing_box, "{}");
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error(), "failed to start sing-box run: Permission denied (os error 13)");
  EXPECT_TRUE(files.run_folders().empty());
}

// Destroying the runtime has to do the work of stop: end the engine and remove its folder, though
// nobody is left to take an error.
TEST_F(EngineFixture, DestroyingARuntimeStopsItsEngine) {
  const fs::path pid_file = file("engine.pid");
  auto runtime = trust_tunnel();
  ASSERT_TRUE(runtime
                  ->start(EngineKind::trust_tunnel,
                          "double_self_pid_file = \"" + pid_file.string() + "\"\n")
                  .has_value());
  const pid_t pid = wait_for_pid_file(pid_file);
  platform::UniqueFd engine = open_pidfd(pid);
  runtime.reset();
  EXPECT_TRUE(ends_within(engine.get(), 5000ms));
  EXPECT_TRUE(files.run_folders().empty());
}

}  // namespace
}  // namespace tessaryn::runtime
