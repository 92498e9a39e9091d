#include "platform/job.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process_internal.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

namespace detail {

namespace {

// Compiled once in the parent: libseccomp allocates, which a child between
// fork and exec must not do, so the child only installs the ready program.
Result<std::shared_ptr<const SeccompProgram>, OsError> compile_no_new_processes_filter() {
  struct ContextDeleter {
    void operator()(void* context) const { seccomp_release(context); }
  };
  std::unique_ptr<void, ContextDeleter> context(seccomp_init(SCMP_ACT_ALLOW));
  if (!context) return fail(OsError{ENOMEM});
  auto check = [](int rc) -> Result<void, OsError> {
    if (rc < 0) return fail(OsError{-rc});
    return {};
  };
  // The filter's no_new_privs is set by the child itself, before it installs it.
  TRY(check(seccomp_attr_set(context.get(), SCMP_FLTATR_CTL_NNP, 0)));
  TRY(check(seccomp_rule_add(context.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(fork), 0)));
  TRY(check(seccomp_rule_add(context.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(vfork), 0)));
  // A clone that makes a thread shares the process; anything else is a new one.
  TRY(check(seccomp_rule_add(context.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                             SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0))));
  // clone3 passes its flags in memory, out of a filter's reach: refuse it as
  // unknown, and the C library falls back to clone, which the rule above sees.
  TRY(check(seccomp_rule_add(context.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0)));

  UniqueFd memory(::memfd_create("tessaryn-seccomp", MFD_CLOEXEC));
  if (!memory) return fail(OsError::last());
  TRY(check(seccomp_export_bpf(context.get(), memory.get())));
  struct stat status {};
  if (::fstat(memory.get(), &status) < 0) return fail(OsError::last());
  if (status.st_size <= 0 || status.st_size % sizeof(sock_filter) != 0)
    return fail(OsError{EINVAL});
  auto program = std::make_shared<SeccompProgram>();
  program->instructions.resize(static_cast<std::size_t>(status.st_size) / sizeof(sock_filter));
  auto* bytes = reinterpret_cast<char*>(program->instructions.data());
  std::size_t done = 0;
  while (done < static_cast<std::size_t>(status.st_size)) {
    ssize_t got =
        ::pread(memory.get(), bytes + done, static_cast<std::size_t>(status.st_size) - done,
                static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(OsError::last());
    if (got == 0) return fail(OsError{EIO});
    done += static_cast<std::size_t>(got);
  }
  return std::shared_ptr<const SeccompProgram>(std::move(program));
}

}  // namespace

Result<std::shared_ptr<const SeccompProgram>, OsError> no_new_processes_filter() {
  static const auto compiled = compile_no_new_processes_filter();
  return compiled;
}

}  // namespace detail

Job::Job(JobLimits limits, std::shared_ptr<const detail::SeccompProgram> filter)
    : limits_(limits), filter_(std::move(filter)) {}

Job::Job(Job&& other) noexcept = default;

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    close();
    limits_ = other.limits_;
    filter_ = std::move(other.filter_);
    members_ = std::move(other.members_);
    other.members_.clear();
  }
  return *this;
}

Job::~Job() { close(); }

Result<Job, OsError> Job::create(const JobLimits& limits) {
  std::shared_ptr<const detail::SeccompProgram> filter;
  if (limits.no_new_processes) filter = TRY(detail::no_new_processes_filter());
  return Job(limits, std::move(filter));
}

void Job::close() {
  if (members_.empty()) return;
  for (const auto& member : members_) {
    if (member->reaped) continue;
    // The member is at most a zombie here (we have not reaped it), so its
    // pid, and with it the group id, cannot have been handed to anyone else.
    ::kill(-member->pid, SIGKILL);
    (void)member->send(SIGKILL);
  }
  const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  for (const auto& member : members_) {
    if (member->reaped) continue;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)member->wait_for(std::max(left, std::chrono::milliseconds{0}));
  }
  // Whoever holds a member last reaps it; a member that did not die in time
  // goes to a background reaper.
  members_.clear();
}

}  // namespace tessaryn::platform
