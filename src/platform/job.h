#pragma once

// Jobs: the stand-in for Windows job objects. Every member runs in a process
// group of its own and gets SIGKILL when the thread that started it ends;
// closing the job kills every member's group (so grandchildren that stayed in
// the group die too) and reaps the members. A limited job also confines its
// members before their program runs: CPU time, data size, no capabilities,
// and a seccomp filter under which they cannot start processes of their own.
//
// Where the service may create cgroup v2 groups below its own (root, or a
// unit that delegates its group), each job is also a group of its own: every
// descendant stays in it whatever process group it moves to, closing writes
// cgroup.kill, and a job left behind by a service that died is ended by the
// next one (end_stale_jobs). Without cgroups, descendants that leave their
// process group (setsid, setpgid) escape the job, and grandchildren outlive a
// service that dies: Windows jobs hold both, Linux process groups cannot.
//
// A job keeps every member (an ended one as an unreaped zombie, so that its
// group id cannot be handed to anyone else) until it is closed: make one job
// per engine start or render, as the service does, not one for many children.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "platform/os_error.h"

namespace tessaryn::platform {

namespace detail {
struct Child;
struct SeccompProgram;
struct ControlGroup;
}  // namespace detail

struct JobLimits {
  std::optional<std::chrono::seconds> cpu_time{};  // RLIMIT_CPU of each member
  std::optional<std::uint64_t> data_bytes{};       // RLIMIT_DATA of each member
  // Members may not fork, vfork or clone a process (threads are fine).
  bool no_new_processes = false;
  // Members run with no capability at all, none to regain (an empty bounding
  // set, nothing inheritable or ambient): a member running as root cannot
  // raise its own limits.
  bool no_capabilities = false;
};

class Job {
 public:
  static Result<Job, OsError> create(const JobLimits& limits = {});

  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  ~Job();

  // Kills every member with its process group and reaps the members, waiting
  // a bounded time (a member stuck in the kernel is left to a background
  // reaper). The job stays usable and empty. Closing twice is harmless.
  void close();

  const JobLimits& limits() const { return limits_; }
  std::size_t member_count() const { return members_.size(); }
  // Whether the members run in a cgroup of the job's own.
  bool contained() const { return group_ != nullptr; }

  // How long close() waits for killed members before handing them on.
  static constexpr std::chrono::milliseconds kCloseWait{5000};

 private:
  friend struct JobAccess;
  Job(JobLimits limits, std::shared_ptr<const detail::SeccompProgram> filter);

  JobLimits limits_;
  std::shared_ptr<const detail::SeccompProgram> filter_;
  std::vector<std::shared_ptr<detail::Child>> members_;
  std::unique_ptr<detail::ControlGroup> group_;
};

// Ends the jobs that service processes which are gone left in their cgroups
// (what survived a crash), and removes the groups. Nothing to do without
// cgroups.
void end_stale_jobs();

}  // namespace tessaryn::platform
