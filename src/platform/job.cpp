#include "platform/job.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process_internal.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

namespace detail {

namespace {

// Compiled once in the parent: libseccomp allocates, which a child between
// start and exec must not do, so the child only installs the ready program.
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

namespace {

constexpr std::string_view kGroupPrefix = "tessaryn-job-";

// The whole of a small kernel file, or nothing.
std::string read_small_file(int folder, const char* name) {
  UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text(4096, '\0');
  const ssize_t got = ::read(fd.get(), text.data(), text.size());
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

// The service's own cgroup v2 folder: the cgroup2 mount (from mountinfo) and
// the path of the "0::" line of /proc/self/cgroup. Looked up once.
int own_group_folder() {
  static const int folder = [] {
    std::string mount_point;
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
      // ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS ... - TYPE SOURCE SUPER-OPTIONS
      const auto separator = line.find(" - ");
      if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0)
        continue;
      std::istringstream fields(line.substr(0, separator));
      std::string id, parent, device, root;
      fields >> id >> parent >> device >> root >> mount_point;
      if (root == "/") break;
      mount_point.clear();
    }
    if (mount_point.empty() || mount_point.find('\\') != std::string::npos) return -1;
    std::string own;
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
      if (line.starts_with("0::")) own = line.substr(3);
    }
    if (own.empty() || own.front() != '/' || own.ends_with(" (deleted)")) return -1;
    const std::string path = mount_point + (own == "/" ? "" : own);
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }();
  return folder;
}

void wait_until_empty(int group, std::chrono::steady_clock::time_point deadline) {
  while (read_small_file(group, "cgroup.events").find("populated 1") != std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Kills everything in a group.
void kill_group(int group) {
  UniqueFd kill(::openat(group, "cgroup.kill", O_WRONLY | O_CLOEXEC));
  if (kill) {
    ssize_t written = ::write(kill.get(), "1", 1);
    (void)written;
  } else {
    // Before cgroup.kill (Linux 5.14): one signal to each process listed.
    std::istringstream pids(read_small_file(group, "cgroup.procs"));
    for (pid_t pid = 0; pids >> pid;) ::kill(pid, SIGKILL);
  }
}

}  // namespace

ControlGroup::~ControlGroup() {
  procs.reset();
  folder.reset();
  // Still populated (a process stuck in the kernel): the next service start
  // ends it.
  ::unlinkat(own_group_folder(), name.c_str(), AT_REMOVEDIR);
}

std::unique_ptr<ControlGroup> create_control_group() {
  const int own = own_group_folder();
  if (own < 0) return nullptr;
  static std::atomic<std::uint64_t> counter{0};
  auto group = std::make_unique<ControlGroup>();
  group->name = fmt::format("{}{}-{}", kGroupPrefix, ::getpid(), ++counter);
  if (::mkdirat(own, group->name.c_str(), 0755) != 0) {
    group->name.clear();
    return nullptr;
  }
  group->folder.reset(::openat(own, group->name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (group->folder)
    group->procs.reset(::openat(group->folder.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
  if (!group->procs) return nullptr;  // the destructor removes the folder
  return group;
}

}  // namespace detail

void end_stale_jobs() {
  const int own = detail::own_group_folder();
  if (own < 0) return;
  UniqueFd copy(::fcntl(own, F_DUPFD_CLOEXEC, 0));
  DIR* listing = copy ? ::fdopendir(copy.get()) : nullptr;
  if (listing == nullptr) return;
  copy.release();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(detail::kGroupPrefix)) continue;
    const std::string_view rest = name.substr(detail::kGroupPrefix.size());
    pid_t owner = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), owner);
    if (error != std::errc() || end == rest.data() + rest.size() || *end != '-') continue;
    // Only the groups of service processes that are gone: a running one
    // (another test, say) keeps its own.
    if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    stale.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) {
    UniqueFd group(::openat(own, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!group) continue;
    detail::kill_group(group.get());
    detail::wait_until_empty(group.get(), std::chrono::steady_clock::now() + Job::kCloseWait);
    ::unlinkat(own, name.c_str(), AT_REMOVEDIR);
  }
}

Job::Job(JobLimits limits, std::shared_ptr<const detail::SeccompProgram> filter)
    : limits_(limits), filter_(std::move(filter)) {}

Job::Job(Job&& other) noexcept = default;

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    close();
    limits_ = other.limits_;
    filter_ = std::move(other.filter_);
    members_ = std::move(other.members_);
    group_ = std::move(other.group_);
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
  if (members_.empty()) {
    group_.reset();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  // The group holds every descendant, whatever process group or session it
  // moved to.
  if (group_) detail::kill_group(group_->folder.get());
  for (const auto& member : members_) {
    if (member->reaped) continue;
    // The member is at most a zombie here (we have not reaped it), so its
    // pid, and with it the group id, cannot have been handed to anyone else.
    ::kill(-member->pid, SIGKILL);
    (void)member->send(SIGKILL);
  }
  for (const auto& member : members_) {
    if (member->reaped) continue;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)member->wait_for(std::max(left, std::chrono::milliseconds{0}));
  }
  // Whoever holds a member last reaps it; a member that did not die in time
  // goes to a background reaper.
  members_.clear();
  if (group_) detail::wait_until_empty(group_->folder.get(), deadline);
  group_.reset();
}

}  // namespace tessaryn::platform
