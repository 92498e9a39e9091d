#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <linux/capability.h>
#include <linux/seccomp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <thread>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "platform/job.h"
#include "platform/process_internal.h"
#include "platform/windows_command_line.h"

extern char** environ;

namespace tessaryn::platform {

namespace {

// waitid() on a pidfd; older C libraries do not name the id type yet.
constexpr idtype_t kPidfdId = static_cast<idtype_t>(3);  // P_PIDFD
// Where a gated child finds its start gate.
constexpr int kStartGateDescriptor = 3;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ExitCode exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<ExitCode>(info.si_status);
  return exit_code_for_signal(info.si_status);
}

// A child that outlives its last owner is reaped here, so that it never stays
// a zombie and nobody ever needs waitpid(-1).
void reap_in_background(UniqueFd pidfd) {
  try {
    std::thread([fd = std::move(pidfd)] {
      siginfo_t info{};
      while (::waitid(kPidfdId, static_cast<id_t>(fd.get()), &info, WEXITED) < 0 &&
             errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until we exit.
  }
}

// A descriptor number of at least 3, so that placing the child's standard
// streams cannot overwrite it.
Result<UniqueFd, OsError> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(OsError::last());
  return UniqueFd(moved);
}

Result<std::pair<UniqueFd, UniqueFd>, OsError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return fail(OsError::last());
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  return std::pair{TRY(above_stdio(std::move(read_end))), TRY(above_stdio(std::move(write_end)))};
}

// The child runs in our memory, on a stack of its own, while the starting
// thread waits for its execve (clone with CLONE_VM | CLONE_VFORK): nothing of
// ours is copied, so a start costs the same however large we have grown. What
// it writes it writes into our memory, so it may only make async-signal-safe
// calls and write its own stack: it allocates nothing and formats nothing.
// Under the sanitizers its functions carry no checks at all (neither the
// address checks, whose stack bookkeeping would land in our shadow memory
// from a stack the runtime does not know, nor the undefined-behaviour ones,
// whose report would format and allocate), and they call none of our
// instrumented code: the plan holds plain values only, so no library
// template (std::optional, std::array, std::vector) runs in the child. What
// remains are the C library's calls, some of which the sanitizer runtime
// intercepts (sigaction, sigprocmask, write among them); those check the
// buffers they are given against the shadow memory, which for the child's
// own stack reads as addressable.
#define TESSARYN_CHILD_SIDE __attribute__((no_sanitize("address", "undefined")))

// Everything the child needs, prepared before it is started, in plain values.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_folder = nullptr;
  int stdio[3] = {};
  int report_fd = -1;
  int start_gate = -1;  // placed at kStartGateDescriptor
  pid_t parent = -1;
  bool job_member = false;
  int group_procs = -1;  // the job's cgroup.procs, -1 without a group
  bool detached = false;
  bool limit_cpu = false;
  rlim_t cpu_seconds = 0;
  bool limit_data = false;
  rlim_t data_bytes = 0;
  bool drop_capabilities = false;
  // The seccomp filter's instructions, none without a filter.
  const sock_filter* filter = nullptr;
  unsigned short filter_length = 0;
};

// Empties every capability set of the calling process. The bounding set needs
// CAP_SETPCAP to shrink; without it the process has no capability to lose
// there, and with no_new_privs set before exec it gains none from the program.
TESSARYN_CHILD_SIDE int drop_all_capabilities() {
  for (int capability = 0; capability < 64; ++capability) {
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) == 0) continue;
    if (errno == EINVAL) break;  // past the last capability this kernel knows
    if (errno != EPERM) return -1;
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) < 0 && errno != EINVAL) return -1;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
  return static_cast<int>(::syscall(SYS_capset, &header, none));
}

TESSARYN_CHILD_SIDE [[noreturn]] void report_and_exit(int report_fd, int error) {
  // Nothing can be done about a failed report: the parent then sees end of
  // stream and an exit code of 127.
  ssize_t written = ::write(report_fd, &error, sizeof error);
  (void)written;
  ::_exit(127);
}

TESSARYN_CHILD_SIDE int close_from(unsigned first, unsigned last) {
  if (first > last) return 0;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return 0;
  if (errno != ENOSYS) return -1;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) < 0) return -1;
  rlim_t end = limit.rlim_cur == RLIM_INFINITY ? 65536 : limit.rlim_cur;
  for (rlim_t fd = first; fd < end && fd <= last; ++fd) ::close(static_cast<int>(fd));
  return 0;
}

TESSARYN_CHILD_SIDE [[noreturn]] void run_child(const ChildPlan& plan) {
  const int report = plan.report_fd;

  // Handlers are gone after exec anyway, but ignored signals would stay ignored.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
  }

  if (plan.detached && ::setsid() < 0) report_and_exit(report, errno);
  if (plan.job_member) {
    if (::setpgid(0, 0) < 0) report_and_exit(report, errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) report_and_exit(report, errno);
    // The parent may have died before the death signal was armed.
    if (::getppid() != plan.parent) ::_exit(127);
    // Into the job's group before the program runs: all it starts stays there.
    if (plan.group_procs >= 0 && ::write(plan.group_procs, "0", 1) != 1)
      report_and_exit(report, errno);
  }

  // Move the sources out of 0-2 first, so that no dup2 overwrites a source
  // still to be placed.
  int sources[3];
  for (int i = 0; i < 3; ++i) {
    sources[i] = ::fcntl(plan.stdio[i], F_DUPFD_CLOEXEC, 3);
    if (sources[i] < 0) report_and_exit(report, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(sources[i], i) < 0) report_and_exit(report, errno);
  }

  // The report pipe lies above the gate's place (see spawn); a descriptor
  // placed by dup2 does not close at exec.
  unsigned first_closed = 3;
  if (plan.start_gate >= 0) {
    if (plan.start_gate == kStartGateDescriptor
            ? ::fcntl(kStartGateDescriptor, F_SETFD, 0) < 0
            : ::dup2(plan.start_gate, kStartGateDescriptor) < 0)
      report_and_exit(report, errno);
    first_closed = kStartGateDescriptor + 1;
  }

  if (plan.working_folder != nullptr && ::chdir(plan.working_folder) < 0)
    report_and_exit(report, errno);

  // Exactly 0-2 (and the gate) reach the program; the report pipe closes
  // itself at exec.
  const auto report_number = static_cast<unsigned>(report);
  if (close_from(first_closed, report_number - 1) < 0 ||
      close_from(report_number + 1, UINT_MAX) < 0)
    report_and_exit(report, errno);

  if (plan.limit_cpu) {
    rlimit limit{plan.cpu_seconds, plan.cpu_seconds};
    if (::setrlimit(RLIMIT_CPU, &limit) < 0) report_and_exit(report, errno);
  }
  if (plan.limit_data) {
    rlimit limit{plan.data_bytes, plan.data_bytes};
    if (::setrlimit(RLIMIT_DATA, &limit) < 0) report_and_exit(report, errno);
  }
  if (plan.drop_capabilities) {
    if (drop_all_capabilities() < 0) report_and_exit(report, errno);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) report_and_exit(report, errno);
  }
  if (plan.filter != nullptr) {
    sock_fprog program{};
    program.len = plan.filter_length;
    program.filter = const_cast<sock_filter*>(plan.filter);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) report_and_exit(report, errno);
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) < 0) report_and_exit(report, errno);
  }

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(plan.path, plan.argv, plan.envp);
  report_and_exit(report, errno);
}

TESSARYN_CHILD_SIDE int start_child(void* plan) { run_child(*static_cast<const ChildPlan*>(plan)); }

// The child's stack, with a guard page below it. The child needs little: its
// own frames and the system calls it makes.
class ChildStack {
 public:
  static Result<ChildStack, OsError> make() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* base = ::mmap(nullptr, kBytes + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return fail(OsError::last());
    ChildStack stack(base, kBytes + page);
    if (::mprotect(base, page, PROT_NONE) < 0) return fail(OsError::last());
    return stack;
  }
  ChildStack(ChildStack&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), size_(other.size_) {}
  ChildStack& operator=(ChildStack&&) = delete;
  ~ChildStack() {
    if (base_ == nullptr) return;
#if defined(__SANITIZE_ADDRESS__)
    // Whatever the sanitizer's library marked there, the pages are gone.
    ASAN_UNPOISON_MEMORY_REGION(base_, size_);
#endif
    ::munmap(base_, size_);
  }

  void* top() const { return static_cast<char*>(base_) + size_; }

 private:
  static constexpr std::size_t kBytes = 128 * 1024;
  ChildStack(void* base, std::size_t size) : base_(base), size_(size) {}
  void* base_;
  std::size_t size_;
};

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::string format_exit_status(ExitCode code) {
  if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

namespace detail {

Child::~Child() {
  if (!pidfd || reaped) return;
  siginfo_t info{};
  if (::waitid(kPidfdId, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG) == 0 &&
      info.si_pid != 0)
    return;
  reap_in_background(std::move(pidfd));
}

Result<std::optional<ExitCode>, OsError> Child::query() {
  if (exit_code) return exit_code;
  siginfo_t info{};
  while (::waitid(kPidfdId, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) <
         0) {
    if (errno != EINTR) return fail(OsError::last());
  }
  if (info.si_pid == 0) return std::optional<ExitCode>{};
  exit_code = exit_code_of(info);
  return exit_code;
}

Result<std::optional<ExitCode>, OsError> Child::wait_for(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto state = TRY(query());
    if (state) return state;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<ExitCode>{};
    pollfd watch{pidfd.get(), POLLIN, 0};
    int timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    if (::poll(&watch, 1, timeout) < 0 && errno != EINTR) return fail(OsError::last());
  }
}

Result<void, OsError> Child::send(int signal) const {
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) < 0)
    return fail(OsError::last());
  return {};
}

}  // namespace detail

Process::Process(std::shared_ptr<detail::Child> child) : child_(std::move(child)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

pid_t Process::id() const { return child_->pid; }

Result<std::optional<ExitCode>, OsError> Process::try_wait() { return child_->query(); }

Result<std::optional<ExitCode>, OsError> Process::wait_for(std::chrono::milliseconds limit) {
  return child_->wait_for(limit);
}

Result<ExitCode, OsError> Process::wait() {
  for (;;) {
    auto ended = child_->wait_for(std::chrono::hours(24));
    if (!ended) return fail(ended.error());
    if (*ended) return **ended;
  }
}

Result<void, OsError> Process::kill() { return child_->send(SIGKILL); }

Result<ProcessWatch, OsError> Process::watch() const {
  UniqueFd copy(::fcntl(child_->pidfd.get(), F_DUPFD_CLOEXEC, 3));
  if (!copy) return fail(OsError::last());
  return ProcessWatch(std::move(copy));
}

Result<void, OsError> ProcessWatch::kill() const {
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) < 0 && errno != ESRCH)
    return fail(OsError::last());
  return {};
}

Result<void, OsError> Process::open_start_gate() {
  if (!start_gate_) return fail(OsError{EBADF});
  const char go = 1;
  auto written = write_all(start_gate_.get(), std::as_bytes(std::span(&go, 1)));
  start_gate_.reset();
  return written;
}

void pass_start_gate() {
  const char* named = ::getenv(kStartGateVariable);
  if (named == nullptr) return;
  const bool gated = std::string_view(named) == std::to_string(kStartGateDescriptor);
  ::unsetenv(kStartGateVariable);
  if (!gated) return;
  char go = 0;
  ssize_t got;
  while ((got = ::read(kStartGateDescriptor, &go, 1)) < 0 && errno == EINTR) {
  }
  ::close(kStartGateDescriptor);
  if (got != 1) ::_exit(1);
}

Result<Process, OsError> spawn(const SpawnOptions& options) {
  if (options.detached && options.job != nullptr) return fail(OsError{EINVAL});
  // A zero byte would silently cut a text short at exec: refuse it instead.
  auto has_zero = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (options.program.empty() || has_zero(options.program.string()) ||
      std::ranges::any_of(options.arguments, has_zero) ||
      (options.command_line && (has_zero(*options.command_line) || !options.arguments.empty())) ||
      (options.environment && std::ranges::any_of(*options.environment, has_zero)) ||
      (options.working_folder && has_zero(options.working_folder->string())))
    return fail(OsError{EINVAL});

  std::error_code error;
  std::string path = std::filesystem::absolute(options.program, error).string();
  if (error) return fail(OsError{error.value()});

  std::vector<std::string> arguments;
  if (options.command_line) {
    arguments = parse_windows_command_line(*options.command_line);
  } else {
    arguments.reserve(options.arguments.size() + 1);
    arguments.push_back(path);
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  }
  std::vector<char*> argv = pointers_to(arguments);

  std::vector<std::string> environment;
  std::vector<char*> envp;
  if (options.environment) {
    environment = *options.environment;
  } else if (options.start_gated) {
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  }
  if (options.start_gated) {
    const std::string prefix = std::string(kStartGateVariable) + "=";
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(prefix); });
    environment.push_back(prefix + std::to_string(kStartGateDescriptor));
  }
  const bool own_environment = options.environment || options.start_gated;
  if (own_environment) envp = pointers_to(environment);

  std::string working_folder;
  if (options.working_folder) working_folder = options.working_folder->string();

  // Our ends of the pipes, and the child's ends that we close once it runs.
  UniqueFd null_device;
  std::array<UniqueFd, 3> ours;
  std::array<UniqueFd, 3> theirs;
  std::array<int, 3> child_stdio{};
  const std::array<Stdio, 3> streams{options.std_in, options.std_out, options.std_err};
  for (int i = 0; i < 3; ++i) {
    switch (streams[i].kind) {
      case Stdio::Kind::null:
        if (!null_device) {
          null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_device) return fail(OsError::last());
        }
        child_stdio[i] = null_device.get();
        break;
      case Stdio::Kind::inherit:
        child_stdio[i] = i;
        break;
      case Stdio::Kind::descriptor:
        if (streams[i].fd < 0) return fail(OsError{EBADF});
        child_stdio[i] = streams[i].fd;
        break;
      case Stdio::Kind::pipe: {
        auto [read_end, write_end] = TRY(make_pipe());
        if (i == 0) {
          theirs[i] = std::move(read_end);
          ours[i] = std::move(write_end);
        } else {
          theirs[i] = std::move(write_end);
          ours[i] = std::move(read_end);
        }
        child_stdio[i] = theirs[i].get();
        break;
      }
    }
  }

  UniqueFd gate_read, gate_write;
  if (options.start_gated) std::tie(gate_read, gate_write) = TRY(make_pipe());

  auto [report_read, report_write] = TRY(make_pipe());
  if (options.start_gated && report_write.get() <= kStartGateDescriptor) {
    const int moved = ::fcntl(report_write.get(), F_DUPFD_CLOEXEC, kStartGateDescriptor + 1);
    if (moved < 0) return fail(OsError::last());
    report_write.reset(moved);
  }

  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = own_environment ? envp.data() : environ;
  plan.start_gate = gate_read.get();
  plan.working_folder = options.working_folder ? working_folder.c_str() : nullptr;
  for (int i = 0; i < 3; ++i) plan.stdio[i] = child_stdio[i];
  plan.report_fd = report_write.get();
  plan.parent = ::getpid();
  plan.detached = options.detached;
  if (options.job != nullptr) {
    const JobLimits& limits = options.job->limits();
    plan.job_member = true;
    plan.group_procs = JobAccess::group_procs(*options.job);
    if (limits.cpu_time) {
      plan.limit_cpu = true;
      plan.cpu_seconds = static_cast<rlim_t>(limits.cpu_time->count());
    }
    if (limits.data_bytes) {
      plan.limit_data = true;
      plan.data_bytes = static_cast<rlim_t>(*limits.data_bytes);
    }
    plan.drop_capabilities = limits.no_capabilities;
    if (const detail::SeccompProgram* filter = JobAccess::filter(*options.job)) {
      plan.filter = filter->instructions.data();
      plan.filter_length = static_cast<unsigned short>(filter->instructions.size());
    }
  }

  ChildStack stack = TRY(ChildStack::make());

  // No handler of ours may run in the child before exec: it would run in our
  // memory. The child sets every handler back to the default before it
  // unblocks signals.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // Returns once the child has called execve or ended.
  const pid_t pid = ::clone(start_child, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int start_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(OsError{start_error});

  report_write.reset();
  gate_read.reset();
  for (auto& end : theirs) end.reset();
  null_device.reset();

  auto child = std::make_shared<detail::Child>();
  child->pid = pid;
  child->pidfd.reset(pidfd_open(pid));
  if (!child->pidfd) {
    // Without a pidfd the child cannot be tracked: end it. Waiting for this
    // one pid is safe, nobody else reaps our children.
    const OsError failure = OsError::last();
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(failure);
  }
  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 &&
         errno == EINTR) {
  }
  if (got != 0) {
    // The program never ran: the child is ending on its own, reap it now.
    if (got < 0) (void)child->send(SIGKILL);
    siginfo_t info{};
    while (::waitid(kPidfdId, static_cast<id_t>(child->pidfd.get()), &info, WEXITED) < 0 &&
           errno == EINTR) {
    }
    child->reaped = true;
    if (got < 0) return fail(OsError::last());
    return fail(OsError{got == sizeof child_error ? child_error : EIO});
  }

  if (options.job != nullptr) JobAccess::add_member(*options.job, child);
  Process process(std::move(child));
  process.stdin_ = std::move(ours[0]);
  process.stdout_ = std::move(ours[1]);
  process.stderr_ = std::move(ours[2]);
  process.start_gate_ = std::move(gate_write);
  return process;
}

pid_t current_process_id() { return ::getpid(); }

void block_broken_pipe_signal_on_this_thread() {
  // A SIGPIPE raised by a write is directed at the writing thread; blocked,
  // it stays pending there and is discarded when the thread ends.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<void, OsError> make_process_undumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return fail(OsError::last());
  return {};
}

void exit_process_now(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace tessaryn::platform
