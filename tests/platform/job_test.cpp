/*
 * Tests jobs by running a probe program in them and checking which processes a job ends and which
 * limits its members run under. The kill tests start a member, then close or destroy the job, or
 * end the thread or process that started it, and watch the member or its grandchild end. The limit
 * tests go through run_in, which collects a member's output and exit code. Grandchild pids travel
 * through temporary files named with the test's own pid, so that suites running side by side do
 * not share them. Tests that need a cgroup skip where none can be made, after killing the leftover
 * process themselves.
 */
#include "platform/job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "test_processes.h"

namespace tessaryn::platform {
namespace {

using ::tessaryn::testing::ends_within;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProbe = TESSARYN_PROCESS_PROBE;

// The limits the renderer's job uses.
const JobLimits kConfined{
    .cpu_time = std::chrono::seconds{20}, .data_bytes = 512ull << 20, .no_new_processes = true};

struct Outcome {
  std::string out;
  std::string err;
  ExitCode code = 0;
};

// Runs a program to its end as a member of `job`. Failures are recorded with EXPECT, because
// ASSERT can only return from a void function. A failed spawn therefore returns an empty Outcome
// whose code is 0, in a test that has already been marked as failed.
Outcome run_in(Job& job, const fs::path& program, std::vector<std::string> arguments) {
  auto process = spawn({.program = program,
                        .arguments = std::move(arguments),
                        .std_out = Stdio::pipe(),
                        .std_err = Stdio::pipe(),
                        .job = &job});
  EXPECT_TRUE(process.has_value()) << process.error().text();
  if (!process) return {};
  UniqueFd out = process->take_stdout();
  UniqueFd err = process->take_stderr();
  Outcome outcome;
  // Both pipes are drained at once: a child blocked on a full stderr pipe would never close
  // stdout, and reading them in turn would hang. The two readers fill different fields of
  // `outcome`, so they need no lock.
  std::thread error_reader([&] {
    if (auto read = read_to_limit(err.get(), 1 << 20))
      outcome.err.assign(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size());
  });
  if (auto read = read_to_limit(out.get(), 1 << 20))
    outcome.out.assign(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size());
  // The reader uses `err` and `outcome` by reference, so it has to end before either is used again
  // or goes away.
  error_reader.join();
  // Waiting comes after the reads, since a child with more output than a pipe holds cannot exit
  // until somebody reads it.
  auto code = process->wait_for(30s);
  EXPECT_TRUE(code.has_value() && code->has_value());
  // Stands for "no exit code", and differs from the 0, 1 and 3 that the callers expect.
  outcome.code = code && *code ? **code : 0xFFFFFFFFu;
  return outcome;
}

// True once the process behind `pidfd` has ended, within `limit`.
TEST(Job, ClosingKillsTheMemberAndItsGrandchild) {
  const fs::path pid_file =
      fs::temp_directory_path() / ("tessaryn-job-grandchild-" + std::to_string(::getpid()));
  // A file left by an earlier run with the same pid would hand the loop below the pid of some
  // other process.
  fs::remove(pid_file);
  auto job = Job::create();
  ASSERT_TRUE(job.has_value());
  auto member = spawn({.program = kProbe, .arguments = {"grandchild", pid_file}, .job = &*job});
  ASSERT_TRUE(member.has_value()) << member.error().text();
  EXPECT_EQ(job->member_count(), 1u);

  pid_t grandchild = 0;
  // Up to 500 tries 10 ms apart, about 5 s. The pid stays 0 while the file is missing or empty.
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    std::ifstream(pid_file) >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(grandchild, 0);
  // The grandchild is not this process's child, so it cannot be waited for. A pidfd opened while
  // it lives keeps naming that process even if its pid is reused.
  UniqueFd grandchild_fd(static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0)));
  ASSERT_TRUE(grandchild_fd);
  // Alive before the close, so its end afterwards can be put down to close().
  EXPECT_FALSE(ends_within(grandchild_fd.get(), 0ms));

  job->close();
  EXPECT_EQ(job->member_count(), 0u);
  EXPECT_TRUE(ends_within(grandchild_fd.get(), 5000ms));
  // try_wait rather than a timed wait: the member must already have ended when close() returns.
  auto code = member->try_wait();
  ASSERT_TRUE(code.has_value() && code->has_value());
  // 0x80000000 plus 9, the number of SIGKILL.
  EXPECT_EQ(**code, 0x80000009u);
  fs::remove(pid_file);
}

// Waits for the pid a probe wrote to `file`.
pid_t pid_written_to(const fs::path& file) {
  pid_t pid = 0;
  for (int i = 0; i < 500 && pid == 0; ++i) {
    std::ifstream(file) >> pid;
    if (pid == 0) std::this_thread::sleep_for(10ms);
  }
  // Still 0 if nothing was written in about 5 s, which is why callers assert a pid above 0.
  return pid;
}

// A grandchild that left for a session of its own is still the job's where
// cgroups hold it.
TEST(Job, ClosingKillsAGrandchildThatLeftTheProcessGroup) {
  const fs::path pid_file =
      fs::temp_directory_path() / ("tessaryn-job-escapee-" + std::to_string(::getpid()));
  fs::remove(pid_file);
  auto job = Job::create();
  ASSERT_TRUE(job.has_value());
  auto member = spawn({.program = kProbe, .arguments = {"escapee", pid_file}, .job = &*job});
  ASSERT_TRUE(member.has_value()) << member.error().text();
  const pid_t escapee = pid_written_to(pid_file);
  ASSERT_GT(escapee, 0);
  UniqueFd escapee_fd(static_cast<int>(::syscall(SYS_pidfd_open, escapee, 0)));
  ASSERT_TRUE(escapee_fd);
  // Asked before close(), so that the answer is about the job while it still holds its members.
  const bool contained = job->contained();
  job->close();
  fs::remove(pid_file);
  if (!contained) {
    ::kill(escapee, SIGKILL);
    GTEST_SKIP() << "no cgroup v2 group can be made here: process groups only";
  }
  EXPECT_TRUE(ends_within(escapee_fd.get(), 5000ms));
}

// The service dies (SIGKILL: nothing of it runs again). Its member dies with
// it; the member's grandchild lives on in the job's group until the next
// service start ends the jobs of the dead. Any service start on the machine
// (another suite's, beside this one) ends them, so the dead service stays
// unreaped while the grandchild is watched: its id still names a process (a
// zombie), and no start takes its job for a dead one's until this test's
// own start.
TEST(Job, AGrandchildThatOutlivesADeadServiceEndsWithTheNextStart) {
  const fs::path pid_file =
      fs::temp_directory_path() / ("tessaryn-job-orphan-" + std::to_string(::getpid()));
  fs::remove(pid_file);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t service = ::fork();
  if (service == 0) {
    ::close(ready[0]);
    auto job = Job::create();
    auto member =
        job ? spawn({.program = kProbe, .arguments = {"grandchild", pid_file}, .job = &*job})
            : Result<Process, OsError>(fail(OsError{EINVAL}));
    // 'n' means no member was started, 'c' that a cgroup holds the job, 'g' that only a process
    // group does. The job object exists only in the forked process, so the test learns this
    // through the pipe.
    const char status = !member ? 'n' : job->contained() ? 'c' : 'g';
    [[maybe_unused]] auto w = ::write(ready[1], &status, 1);
    // Keeps the child from returning into the test runner and from running the destructors of
    // `job` and `member`, which would end the grandchild early.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char status = 0;
  // The parent has closed its own write end and O_CLOEXEC keeps the other out of the probe, so a
  // service that dies early makes this read return 0 instead of hanging.
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ::close(ready[0]);
  ASSERT_NE(status, 'n');
  const pid_t grandchild = pid_written_to(pid_file);
  ASSERT_GT(grandchild, 0);
  UniqueFd grandchild_fd(static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0)));
  ASSERT_TRUE(grandchild_fd);

  ::kill(service, SIGKILL);
  siginfo_t dead{};
  // WNOWAIT waits for the death but leaves the zombie in place; the plain waitpid further down
  // reaps it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(service), &dead, WEXITED | WNOWAIT), 0);
  fs::remove(pid_file);
  EXPECT_FALSE(ends_within(grandchild_fd.get(), 300ms)) << "nothing ends it without the group";
  ::waitpid(service, nullptr, 0);
  if (status != 'c') {
    ::kill(grandchild, SIGKILL);
    GTEST_SKIP() << "no cgroup v2 group can be made here: the grandchild escapes (see README)";
  }
  end_stale_jobs();
  EXPECT_TRUE(ends_within(grandchild_fd.get(), 5000ms));
}

TEST(Job, EachMemberLeadsAProcessGroupOfItsOwn) {
  auto job = Job::create();
  ASSERT_TRUE(job.has_value());
  // Both halves matter: setsid would have made the member a session leader as well.
  EXPECT_EQ(run_in(*job, kProbe, {"ids"}).out, "session_leader=0 group_leader=1\n");
}

TEST(Job, DestroyingTheJobKillsItsMembers) {
  std::optional<Process> member;
  {
    auto job = Job::create();
    ASSERT_TRUE(job.has_value());
    auto started = spawn({.program = kProbe, .arguments = {"sleep"}, .job = &*job});
    ASSERT_TRUE(started.has_value());
    // Moved out of the block so that the process handle outlives the job, whose destructor runs at
    // the closing brace.
    member.emplace(std::move(*started));
  }
  auto code = member->try_wait();
  ASSERT_TRUE(code.has_value() && code->has_value());
  EXPECT_EQ(**code, 0x80000009u);
}

TEST(Job, MembersDieWithTheThreadThatStartedThem) {
  auto job = Job::create();
  ASSERT_TRUE(job.has_value());
  std::optional<Process> member;
  std::thread([&] {
    auto started = spawn({.program = kProbe, .arguments = {"sleep"}, .job = &*job});
    // Leaves only the lambda on failure, hence the second check after the join.
    ASSERT_TRUE(started.has_value());
    member.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(member.has_value());
  // The job is still open, so the kill comes from the end of the starting thread. A thread that
  // starts members has to live as long as they should. The wait is timed because join() does not
  // promise that the member is already gone.
  auto code = member->wait_for(5s);
  ASSERT_TRUE(code.has_value() && code->has_value());
  EXPECT_EQ(**code, 0x80000009u);
}

TEST(Job, ConfinedMemberCannotStartProcessesButStartsThreads) {
  auto job = Job::create(kConfined);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  auto outcome = run_in(*job, kProbe, {"fork"});
  EXPECT_EQ(outcome.code, 0u) << outcome.out;
  // Both ways of forking fail with EPERM while a thread still starts, so the limit has to tell new
  // threads from new processes.
  EXPECT_EQ(outcome.out,
            "fork=Operation not permitted raw_fork=Operation not permitted thread=ok\n");

  // Without the limits the same probe forks.
  auto free_job = Job::create();
  ASSERT_TRUE(free_job.has_value());
  EXPECT_EQ(run_in(*free_job, kProbe, {"fork"}).code, 1u);
}

TEST(Job, ConfinedMemberCannotAllocatePastTheDataLimit) {
  auto job = Job::create(kConfined);
  ASSERT_TRUE(job.has_value());
  auto small = run_in(*job, kProbe, {"alloc", "64"});
  EXPECT_EQ(small.code, 0u) << small.out;
  auto large = run_in(*job, kProbe, {"alloc", "600"});
  // Code 3 and the message come from the probe itself: past the limit an allocation fails, but the
  // member is not killed.
  EXPECT_EQ(large.code, 3u) << large.out;
  EXPECT_EQ(large.out, "allocation failed\n");
}

// Every limit is in place before the member's program runs.
TEST(Job, MembersStartUnderEveryLimitOfTheirJob) {
  auto job = Job::create({.cpu_time = std::chrono::seconds{20},
                          .data_bytes = 512ull << 20,
                          .no_new_processes = true,
                          .no_capabilities = true});
  ASSERT_TRUE(job.has_value()) << job.error().text();
  auto outcome = run_in(*job, kProbe, {"state"});
  ASSERT_EQ(outcome.code, 0u) << outcome.out << outcome.err;
  // The limits show up as the kernel reports them: Seccomp=2 is filter mode, and data=536870912 is
  // 512 << 20. The zero signal masks show that the member inherits no blocked or ignored signals.
  for (const char* line :
       {"CapInh=0000000000000000\n", "CapPrm=0000000000000000\n", "CapEff=0000000000000000\n",
        "CapBnd=0000000000000000\n", "CapAmb=0000000000000000\n", "NoNewPrivs=1\n", "Seccomp=2\n",
        "SigBlk=0000000000000000\n", "SigIgn=0000000000000000\n", "cpu=20\n", "data=536870912\n"})
    EXPECT_NE(outcome.out.find(line), std::string::npos) << line << " in\n" << outcome.out;

  // The cgroup v2 line; a hybrid machine lists v1 hierarchies before it.
  std::ifstream own_groups("/proc/self/cgroup");
  std::string ours;
  while (std::getline(own_groups, ours) && !ours.starts_with("0::")) {
  }
  // The newline makes the match exact: without it, "0::/a" would also be found in a member's
  // "0::/a/b".
  const bool in_other_group = outcome.out.find("cgroup=" + ours + "\n") == std::string::npos;
  EXPECT_EQ(in_other_group, job->contained()) << ours << " against\n" << outcome.out;
}

TEST(Job, AMemberPastItsCpuTimeIsKilled) {
  auto job = Job::create({.cpu_time = std::chrono::seconds{1}});
  ASSERT_TRUE(job.has_value());
  auto member = spawn({.program = kProbe, .arguments = {"spin"}, .job = &*job});
  ASSERT_TRUE(member.has_value());
  // The limit counts CPU time, not elapsed time, so a busy machine can take far longer than 1 s to
  // reach it.
  auto code = member->wait_for(30s);
  ASSERT_TRUE(code.has_value() && code->has_value());
  // The kernel ends it with SIGKILL at the hard limit (SIGXCPU at the soft one).
  EXPECT_TRUE(**code == exit_code_for_signal(SIGKILL) || **code == exit_code_for_signal(SIGXCPU))
      << format_exit_status(**code);
}

TEST(Job, JavaRunsUnderTheConfinedLimits) {
  std::error_code error;
  // Resolves the links behind /usr/bin/java to the real program, and reports an error when there
  // is none.
  const fs::path java = fs::canonical("/usr/bin/java", error);
  if (error) GTEST_SKIP() << "no Java runtime at /usr/bin/java (install default-jre-headless)";
  auto job = Job::create(kConfined);
  ASSERT_TRUE(job.has_value());
  // The renderer's own heap and JVM options.
  auto outcome = run_in(*job, java,
                        {"-Xms16m", "-Xmx128m", "-XX:-UsePerfData", "-Djava.awt.headless=true",
                         "-Dfile.encoding=UTF-8", "-version"});
  EXPECT_EQ(outcome.code, 0u) << outcome.err;
  // `java -version` prints to stderr, not stdout.
  EXPECT_NE(outcome.err.find("version"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace tessaryn::platform
