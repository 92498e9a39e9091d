/*
 * Starts real child processes through spawn and checks what they were given, what they print and
 * how they end. Most tests go through run_probe, which spawns the probe with its output piped,
 * drains the pipe and then waits for the exit code; tests that need the handle for killing,
 * polling or feeding input call spawn themselves. state_of and our_state turn the child's report
 * and this process's own status into maps with the same keys, so the two can be compared name by
 * name. Some tests change state of the whole process, such as signal handling or the environment,
 * so the order of their steps matters.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path is compiled in, so the build must define the macro. The first argument given to the
// probe selects what it does, such as "env", "exit" or "sleep".
const fs::path kProbe = TESSARYN_PROCESS_PROBE;

std::string text_of(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Runs the probe to its end and returns what it printed and its exit code.
struct Outcome {
  std::string out;
  // A start that failed also comes back as code 0 with empty output; run_probe has recorded a test
  // failure by then.
  ExitCode code = 0;
};
// The options are taken by value because the program and the output stream are overwritten here,
// whatever the caller set.
Outcome run_probe(SpawnOptions options) {
  options.program = kProbe;
  options.std_out = Stdio::pipe();
  auto process = spawn(options);
  EXPECT_TRUE(process.has_value()) << process.error().text();
  if (!process) return {};
  UniqueFd out = process->take_stdout();
  // The output is read before the wait: a child that prints more than the pipe holds would block
  // in its write and never end. The limit is 1048576 bytes.
  auto read = read_to_limit(out.get(), 1 << 20);
  EXPECT_TRUE(read.has_value());
  auto code = process->wait_for(10s);
  EXPECT_TRUE(code.has_value() && code->has_value());
  // The outer value is missing when the wait failed, the inner one when the 10 seconds ran out.
  // Both give 0xFFFFFFFF, which no caller here expects from the probe.
  return {read ? text_of(read->bytes) : "", code && *code ? **code : 0xFFFFFFFFu};
}

TEST(ExitStatusText, DecimalUnlessTheHighBitIsSet) {
  // The cases sit on both sides of the border: 0x7FFFFFFF is the largest code printed in decimal,
  // and from 0x80000000 on the text is eight lower-case hex digits.
  const struct {
    ExitCode code;
    const char* text;
  } cases[] = {
      {0, "exit code: 0"},
      {1, "exit code: 1"},
      {255, "exit code: 255"},
      {0x7FFFFFFF, "exit code: 2147483647"},
      {0x80000009, "exit code: 0x80000009"},
      {0xC0000005, "exit code: 0xc0000005"},
      {0xFFFFFFFF, "exit code: 0xffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_exit_status(c.code), c.text) << c.code;
  // A signal becomes a code with the high bit set plus its number: SIGKILL is 9, hence 0x80000009,
  // which is then printed in hex.
  EXPECT_EQ(exit_code_for_signal(SIGKILL), 0x80000009u);
}

TEST(Spawn, ChildSeesOnlyTheStandardDescriptors) {
  // A descriptor of ours without close-on-exec must still not reach the child.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  auto outcome = run_probe({.arguments = {"fds"}});
  // The leaky descriptor is still open while the probe runs, so an inherited copy would show up as
  // a fourth number.
  EXPECT_EQ(outcome.out, "0 1 2\n");
  EXPECT_EQ(outcome.code, 0u);
}

TEST(Spawn, ChildGetsExactlyTheGivenEnvironmentAndFolder) {
  // Symlinks are resolved first, so that a linked temporary folder does not make the comparison
  // with the printed path fail.
  const fs::path folder = fs::canonical(fs::temp_directory_path());
  auto env = run_probe({.arguments = {"env"},
                        .environment = std::vector<std::string>{"A=1", "B=two words", "EMPTY="}});
  EXPECT_EQ(env.out, "A=1\nB=two words\nEMPTY=\n");
  // An empty list is not the same as no list: here the child gets no variables at all, while
  // leaving the option out makes it inherit ours.
  auto empty = run_probe({.arguments = {"env"}, .environment = std::vector<std::string>{}});
  EXPECT_EQ(empty.out, "");
  auto cwd = run_probe({.arguments = {"cwd"}, .working_folder = folder});
  EXPECT_EQ(cwd.out, folder.string() + "\n");
}

TEST(Spawn, WithoutAnEnvironmentTheChildInheritsOurs) {
  ::setenv("TESSARYN_PROCESS_TEST_MARK", "inherited", 1);
  auto env = run_probe({.arguments = {"env"}});
  ::unsetenv("TESSARYN_PROCESS_TEST_MARK");
  // Only the one line is searched for, since the rest of the inherited environment depends on the
  // machine.
  EXPECT_NE(env.out.find("TESSARYN_PROCESS_TEST_MARK=inherited\n"), std::string::npos);
}

TEST(Spawn, DetachedChildrenLeadTheirOwnSession) {
  // A session leader also leads its process group, so a detached child reports both. Without the
  // option the child stays in our session and group.
  EXPECT_EQ(run_probe({.arguments = {"ids"}, .detached = true}).out,
            "session_leader=1 group_leader=1\n");
  EXPECT_EQ(run_probe({.arguments = {"ids"}}).out, "session_leader=0 group_leader=0\n");
}

// The probe's "state" lines as name -> value (cgroup lines joined).
std::map<std::string, std::string> state_of(const std::string& printed) {
  std::map<std::string, std::string> state;
  std::istringstream lines(printed);
  std::string line;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    // The name ends at the first '=', so a value may contain more of them. Appending instead of
    // assigning is what joins a name that is printed on several lines.
    state[line.substr(0, equals)] += line.substr(equals + 1);
  }
  return state;
}

// The same lines for this process.
std::map<std::string, std::string> our_state() {
  std::ifstream status("/proc/self/status");
  std::map<std::string, std::string> state;
  std::string line;
  while (std::getline(status, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The value starts after the blanks that follow the colon: "NoNewPrivs:\t0" gives "NoNewPrivs"
    // -> "0". A line with nothing after its colon needs the check below, because substr would
    // throw on npos.
    const auto value = line.find_first_not_of(" \t", colon + 1);
    state[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  // The lines are joined without a separator, just as state_of joins them, or the two maps would
  // differ on a machine with several cgroup lines.
  std::ifstream group("/proc/self/cgroup");
  while (std::getline(group, line)) state["cgroup"] += line;
  return state;
}

// The child runs in our memory until its execve: what it changes on its way
// there (every signal back to its default, nothing blocked) must be its own,
// and what it inherits must be ours.
TEST(Spawn, ChildStartsWithDefaultSignalsOurPrivilegesAndLeavesOursAlone) {
  // Three conditions are set up that the child must not take over: SIGUSR2 ignored, SIGHUP handled
  // and SIGUSR1 blocked. An execve by itself resets only the handled one; ignored signals and the
  // blocked mask pass through it, so spawn has to clear those.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction handled {};
  handled.sa_handler = [](int) {};
  struct sigaction ignored_before {};
  struct sigaction handled_before {};
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &ignored_before), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &handled, &handled_before), 0);
  sigset_t blocked;
  sigset_t mask_before;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask_before), 0);

  auto outcome = run_probe({.arguments = {"state"}});

  // Each call below puts the saved setting back and in the same step returns the one that was in
  // force after the spawn. Those returned values show whether the child's start changed ours.
  struct sigaction usr2_after {};
  struct sigaction hup_after {};
  sigset_t mask_after;
  ::sigaction(SIGUSR2, &ignored_before, &usr2_after);
  ::sigaction(SIGHUP, &handled_before, &hup_after);
  ::pthread_sigmask(SIG_SETMASK, &mask_before, &mask_after);
  EXPECT_EQ(usr2_after.sa_handler, SIG_IGN);
  EXPECT_EQ(hup_after.sa_handler, handled.sa_handler);
  EXPECT_EQ(::sigismember(&mask_after, SIGUSR1), 1);

  // The fatal checks on the child come after the restoring calls, since a failed ASSERT leaves the
  // test at once and would otherwise leave the signals changed for later tests.
  ASSERT_EQ(outcome.code, 0u) << outcome.out;
  auto child = state_of(outcome.out);
  auto ours = our_state();
  // Every bit must be zero, so this also covers signals that the test program itself inherited as
  // ignored or blocked.
  EXPECT_EQ(child["SigBlk"], "0000000000000000");
  EXPECT_EQ(child["SigIgn"], "0000000000000000");
  // These are compared with our own values, not with constants, because they depend on where the
  // tests run. A name missing from both maps reads as empty on both sides and matches.
  for (const char* name :
       {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb", "NoNewPrivs", "Seccomp", "cgroup"})
    EXPECT_EQ(child[name], ours[name]) << name;
  rlimit cpu{};
  rlimit data{};
  ::getrlimit(RLIMIT_CPU, &cpu);
  ::getrlimit(RLIMIT_DATA, &data);
  // Writes the soft limit the way the probe prints it: a word for no limit, otherwise the decimal
  // number.
  auto limit_text = [](const rlimit& limit) {
    return limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited")
                                           : std::to_string(limit.rlim_cur);
  };
  EXPECT_EQ(child["cpu"], limit_text(cpu));
  EXPECT_EQ(child["data"], limit_text(data));
}

// Many threads starting children at once: each child gets its own plan and
// stack, and every start reports its own outcome.
TEST(Spawn, ConcurrentStartsEachRunTheirOwnChild) {
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&right, thread] {
      for (int round = 0; round < 10; ++round) {
        // Each child gets a code of its own from 0 to 79, for example 37 for thread 3 in round 7,
        // so an outcome delivered to the wrong caller is noticed. All of them fit in the 8 bits of
        // an exit status.
        const std::string code = std::to_string(thread * 10 + round);
        auto process = spawn({.program = kProbe, .arguments = {"exit", code}});
        auto missing = spawn({.program = "/nonexistent/tessaryn-no-such-program"});
        // The failing start runs beside the good ones, so its error must not leak into another
        // thread's result. The order of the conditions matters: error() is only read once missing
        // is known to hold one.
        if (!process || missing || missing.error().code != ENOENT) continue;
        auto ended = process->wait_for(10s);
        if (ended && *ended && **ended == static_cast<ExitCode>(thread * 10 + round)) ++right;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Eight threads with ten rounds each; a round with any wrong result is not counted.
  EXPECT_EQ(right.load(), 80);
}

TEST(Spawn, ExitCodesAndSignals) {
  EXPECT_EQ(run_probe({.arguments = {"exit", "0"}}).code, 0u);
  EXPECT_EQ(run_probe({.arguments = {"exit", "7"}}).code, 7u);
  EXPECT_EQ(run_probe({.arguments = {"exit", "255"}}).code, 255u);
  // The probe ends by the signal here instead of exiting, so the code carries the high bit: 15
  // gives 0x8000000F.
  EXPECT_EQ(run_probe({.arguments = {"signal", "9"}}).code, 0x80000009u);
  EXPECT_EQ(run_probe({.arguments = {"signal", "15"}}).code, 0x8000000Fu);
}

TEST(Spawn, FailuresBeforeTheProgramRunsAreErrors) {
  auto missing = spawn({.program = "/nonexistent/tessaryn-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  using namespace std::string_literals;
  // The s suffix keeps the text after the embedded NUL. As plain literals these would stop at it,
  // and "0\0rest" would turn into the valid argument "0". The system calls take NUL-terminated
  // strings, so such values have to be refused, not cut short.
  const SpawnOptions refused[] = {
      {.program = ""},
      {.program = kProbe, .arguments = {"exit", "0\0rest"s}},
      {.program = kProbe, .environment = std::vector<std::string>{"A=1\0B=2"s}},
      {.program = kProbe, .working_folder = "/tmp\0/x"s},
  };
  for (const auto& options : refused) {
    auto result = spawn(options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, EINVAL);
  }

  // The program is the same probe that other tests run, so ENOENT here speaks of the working
  // folder.
  auto bad_folder = spawn({.program = kProbe, .working_folder = "/nonexistent/tessaryn-folder"});
  ASSERT_FALSE(bad_folder.has_value());
  EXPECT_EQ(bad_folder.error().code, ENOENT);

  const fs::path plain =
      fs::temp_directory_path() / ("tessaryn-plain-" + std::to_string(::getpid()));
  UniqueFd created(::open(plain.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(created);
  created.reset();
  auto not_executable = spawn({.program = plain});
  // Removed before the checks, so that a failing one does not leave the file behind.
  fs::remove(plain);
  ASSERT_FALSE(not_executable.has_value());
  EXPECT_EQ(not_executable.error().code, EACCES);
}

TEST(Spawn, QueryKillAndBoundedWait) {
  auto process = spawn({.program = kProbe, .arguments = {"sleep"}});
  ASSERT_TRUE(process.has_value());
  auto running = process->try_wait();
  // The result has two layers: the outer one tells whether the question could be asked, the inner
  // one is empty while the child still runs.
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  auto timed_out = process->wait_for(50ms);
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_FALSE(timed_out->has_value());

  ASSERT_TRUE(process->kill().has_value());
  auto ended = process->wait_for(5s);
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_EQ(**ended, 0x80000009u);
  // The ended child is kept until released: asking again gives the same answer.
  auto again = process->try_wait();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, 0x80000009u);
}

// True once `pid` no longer names a process, not even a zombie: it was reaped.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  // Signal 0 delivers nothing and only asks whether the id exists, which it does for a zombie too.
  // The id is asked at least once, even with a limit of 0ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  // Any other error, such as EPERM, means that the id still names a process.
  return errno == ESRCH;
}

TEST(Spawn, EveryChildIsReapedByItsLastOwner) {
  // Ended before it is let go: reaped at once.
  pid_t ended;
  {
    auto process = spawn({.program = kProbe, .arguments = {"exit", "0"}});
    ASSERT_TRUE(process.has_value());
    ended = process->id();
    ASSERT_TRUE(process->wait_for(5s).has_value());
    EXPECT_EQ(::kill(ended, 0), 0);  // kept as a zombie while held
  }
  EXPECT_TRUE(reaped_within(ended, 0ms));

  // Still running when let go: not killed, and reaped once it ends.
  pid_t running;
  {
    auto process = spawn({.program = kProbe, .arguments = {"sleep"}});
    ASSERT_TRUE(process.has_value());
    running = process->id();
  }
  // Letting go of the handle must not have ended the child. After the kill nobody here waits for
  // it, so the reaping happens elsewhere and gets up to five seconds.
  EXPECT_EQ(::kill(running, 0), 0);
  ASSERT_EQ(::kill(running, SIGKILL), 0);
  EXPECT_TRUE(reaped_within(running, 5000ms));
}

TEST(Spawn, PipesCarryStandardInputAndOutput) {
  ::signal(SIGPIPE, SIG_IGN);
  auto process = spawn({.program = "/bin/cat", .std_in = Stdio::pipe(), .std_out = Stdio::pipe()});
  ASSERT_TRUE(process.has_value());
  UniqueFd in = process->take_stdin();
  UniqueFd out = process->take_stdout();
  // A Linux pipe holds 65536 bytes by default. Writing all 100000 before reading would leave cat
  // blocked on its output and this test blocked on its input, so a second thread writes.
  const std::string message(100000, 'x');  // more than a pipe holds at once
  std::thread writer([&] {
    EXPECT_TRUE(write_all(in.get(), std::as_bytes(std::span(message))).has_value());
    // Closing our end is what gives cat its end of input; without it cat would not exit and the
    // read below would not finish.
    in.reset();
  });
  auto read = read_to_limit(out.get(), 1 << 20);
  // The join comes before any ASSERT, because returning while the thread is still joinable would
  // terminate the program.
  writer.join();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(text_of(read->bytes), message);
  EXPECT_FALSE(read->over_limit);
  auto code = process->wait_for(5s);
  ASSERT_TRUE(code.has_value() && code->has_value());
  EXPECT_EQ(**code, 0u);
}

TEST(Spawn, AWindowsCommandLineIsSplitAsWindowsWould) {
  // The last argument's quote is unbalanced, as a quoting fault would
  // leave it: the rest of the line becomes one argument.
  auto process = spawn({.program = "/usr/bin/printf",
                        .command_line = R"(printf "%s|" "a b" c\"d "e f g)",
                        .std_out = Stdio::pipe()});
  ASSERT_TRUE(process.has_value());
  UniqueFd out = process->take_stdout();
  auto read = read_to_limit(out.get(), 1 << 10);
  ASSERT_TRUE(read.has_value());
  // The first word, printf, is the child's own name and the second is the format, which printf
  // repeats for each of the three remaining arguments. \" yields a plain quote, hence c"d.
  EXPECT_EQ(text_of(read->bytes), R"(a b|c"d|e f g|)");
  EXPECT_TRUE(process->wait_for(5s).has_value());

  // Arguments given both as a list and as a command line are refused.
  EXPECT_FALSE(spawn({.program = "/bin/true", .arguments = {"x"}, .command_line = "true"}));
}

TEST(Spawn, ReadToLimitStopsAtTheLimit) {
  // echo adds a newline, so there are six bytes against a limit of five: the first five are
  // returned and the sixth only sets over_limit.
  auto process = spawn({.program = "/bin/echo", .arguments = {"12345"}, .std_out = Stdio::pipe()});
  ASSERT_TRUE(process.has_value());
  UniqueFd out = process->take_stdout();
  auto read = read_to_limit(out.get(), 5);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->over_limit);
  EXPECT_EQ(text_of(read->bytes), "12345");
  out.reset();
  EXPECT_TRUE(process->wait_for(5s).has_value());
}

TEST(Spawn, StandardStreamsToGivenDescriptors) {
  const fs::path file =
      fs::temp_directory_path() / ("tessaryn-spawn-" + std::to_string(::getpid()));
  UniqueFd log(::open(file.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(log);
  auto process = spawn({.program = kProbe,
                        .arguments = {"cwd"},
                        .working_folder = "/",
                        .std_out = Stdio::descriptor(log.get())});
  ASSERT_TRUE(process.has_value());
  ASSERT_TRUE(process->wait_for(5s).has_value());
  std::string content(16, '\0');
  // pread names the offset itself. The child wrote through the same open file, so the shared
  // position now stands after its two bytes and a plain read would find nothing.
  content.resize(static_cast<std::size_t>(::pread(log.get(), content.data(), content.size(), 0)));
  EXPECT_EQ(content, "/\n");
  fs::remove(file);
}

}  // namespace
}  // namespace tessaryn::platform
