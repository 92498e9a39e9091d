#pragma once

// Child processes. A child is started with clone + execve, sharing our
// memory until its execve (see process.cpp): the program runs with exactly
// the standard streams, environment and working folder it is given, and no
// other descriptor of ours reaches it. Failures before the
// program runs (a missing file, a refused chdir) come back from spawn() as
// errors, not as a child that exits at once.
//
// Windows exit codes are 32 bits; here a normal exit reports its status byte
// and a process killed by signal N reports 0x80000000 | N, so that the
// "high bit set" form of the exit status texts marks an abnormal end on both.
//
// Every child is reaped exactly once, by the process layer itself and never
// through waitpid(-1): a query only looks (the ended child stays a zombie, so
// its process and group ids cannot be reused while we hold it), and the last
// owner of the child reaps it. A child still running when its last owner lets
// go is not killed (closing a process handle does not end a Windows process);
// a background thread waits for it instead. Children in a Job are killed when
// the Job closes.
//
// The Process, and the Job it may belong to, are used from one thread. A job
// member dies with the thread that started it (PR_SET_PDEATHSIG follows the
// parent thread), so start job members from a thread that outlives them.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/file_io.h"  // the ends of a child's pipes are read and written with it
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

using ExitCode = std::uint32_t;

// "exit code: N", or "exit code: 0x…" in lower-case hexadecimal when the
// highest bit is set (an abnormal end).
std::string format_exit_status(ExitCode code);

// The exit code of a child ended by signal N.
constexpr ExitCode exit_code_for_signal(int signal) {
  return 0x80000000u | static_cast<ExitCode>(signal);
}

// The id of the calling process.
pid_t current_process_id();

class Job;

// Where one standard stream of the child comes from or goes to.
struct Stdio {
  enum class Kind { null, inherit, descriptor, pipe };
  Kind kind = Kind::null;
  int fd = -1;

  static Stdio null() { return {Kind::null, -1}; }        // /dev/null
  static Stdio inherit() { return {Kind::inherit, -1}; }  // our own stream of the same number
  // A descriptor of ours (a log file, a pipe end), borrowed until spawn returns.
  static Stdio descriptor(int fd) { return {Kind::descriptor, fd}; }
  // A new pipe; our end is handed out by Process::take_stdin/stdout/stderr.
  static Stdio pipe() { return {Kind::pipe, -1}; }
};

struct SpawnOptions {
  std::filesystem::path program{};       // run as named (made absolute here), never searched for
  std::vector<std::string> arguments{};  // after the program name, passed as they are
  // A Windows command line in place of `arguments`: the child's argument list
  // (its program name included) is what parse_windows_command_line makes of it.
  std::optional<std::string> command_line{};
  // The child's whole environment as "NAME=value" entries; none: our own.
  std::optional<std::vector<std::string>> environment{};
  std::optional<std::filesystem::path> working_folder{};  // none: our own
  Stdio std_in = Stdio::null();
  Stdio std_out = Stdio::null();
  Stdio std_err = Stdio::null();
  // The job the child belongs to from its first instruction: its own process
  // group, killed with us, and the job's limits applied before the program runs.
  Job* job = nullptr;
  // A child meant to outlive us (an installer hand-over): a session of its own,
  // no death signal. Cannot be combined with a job.
  bool detached = false;
  // The program waits at its start gate (pass_start_gate) until
  // Process::open_start_gate(): what must happen to the process before it
  // does anything (moving it into a unit of its own) can happen first.
  // Windows starts such a child suspended and resumes its thread; here the
  // gate is a pipe whose reading end reaches the program as descriptor 3,
  // named by kStartGateVariable. A gate closed without opening it (the
  // process dropped, or we died) ends the program at its gate.
  bool start_gated = false;
};

inline constexpr const char* kStartGateVariable = "TESSARYN_START_GATE";

// The first thing a program started gated does: waits until its starter
// opens the gate, or ends the process at once (exit code 1, nothing said)
// when the gate closes unopened. Returns at once in a program started
// without a gate. The variable does not reach the program's own children.
void pass_start_gate();

namespace detail {
struct Child;
}

// Another thread's hold on a child: it can wait for the child to end and
// kill it, but never reaps it nor reads its exit code, which stay with the
// Process. It names that one process for good: once the child has been
// reaped, a kill reaches nobody, whoever has its id by then.
class ProcessWatch {
 public:
  // Readable (kReadable in wait_for_descriptors) once the child has ended.
  int descriptor() const { return pidfd_.get(); }
  // SIGKILL to the child; one that has ended already is no failure.
  Result<void, OsError> kill() const;

 private:
  friend class Process;
  explicit ProcessWatch(UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}
  UniqueFd pidfd_;
};

class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t id() const;

  // Without blocking: the exit code once the child has ended, none while it runs.
  Result<std::optional<ExitCode>, OsError> try_wait();
  // Blocks until the child ends or `limit` passes (then none).
  Result<std::optional<ExitCode>, OsError> wait_for(std::chrono::milliseconds limit);
  // Blocks until the child ends, however long that takes.
  Result<ExitCode, OsError> wait();
  // SIGKILL to the child itself (not its group; closing its Job does that).
  Result<void, OsError> kill();
  // A hold on this child for another thread.
  Result<ProcessWatch, OsError> watch() const;
  // Lets a child started gated run its program; once only.
  Result<void, OsError> open_start_gate();

  // Our ends of the pipes asked for with Stdio::pipe(); empty otherwise.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

 private:
  friend Result<Process, OsError> spawn(const SpawnOptions& options);
  explicit Process(std::shared_ptr<detail::Child> child);

  std::shared_ptr<detail::Child> child_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  UniqueFd start_gate_;
};

Result<Process, OsError> spawn(const SpawnOptions& options);

// Makes a write to a pipe whose reader has gone fail with EPIPE on the
// calling thread instead of raising SIGPIPE, whatever the process does with
// the signal.
void block_broken_pipe_signal_on_this_thread();

// Ends the process at once with `code` after flushing the C streams: no
// static destructor runs, so threads that are never joined (and may still be
// working) cannot find what they use destroyed under them.
[[noreturn]] void exit_process_now(int code);

// Keeps this process's memory to itself: no core dump, and no process of
// the same user may attach to it or read it.
Result<void, OsError> make_process_undumpable();

}  // namespace tessaryn::platform
