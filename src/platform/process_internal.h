#pragma once

// What process.cpp and job.cpp share and nobody else sees.

#include <linux/filter.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/job.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform::detail {

// One started child. Shared by its Process and, for a member, by its Job;
// the last owner reaps it (or hands it to a background reaper while it runs).
struct Child {
  pid_t pid = -1;
  UniqueFd pidfd;
  std::optional<ExitCode> exit_code;  // known once it has ended
  bool reaped = false;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Looks without reaping, so that the ids stay reserved while we hold it.
  Result<std::optional<ExitCode>, OsError> query();
  Result<std::optional<ExitCode>, OsError> wait_for(std::chrono::milliseconds limit);
  Result<void, OsError> send(int signal) const;
};

// A compiled seccomp filter, ready for PR_SET_SECCOMP in a child before its execve.
struct SeccompProgram {
  std::vector<sock_filter> instructions;
};

// The filter of a job whose members may not start processes.
Result<std::shared_ptr<const SeccompProgram>, OsError> no_new_processes_filter();

// A job's cgroup: a child writes "0" to `procs` before its program runs.
struct ControlGroup {
  std::string name;  // below the service's own group
  UniqueFd folder;
  UniqueFd procs;
  ~ControlGroup();
};

// A new group below the service's own, or none where that cannot be made.
std::unique_ptr<ControlGroup> create_control_group();

}  // namespace tessaryn::platform::detail

namespace tessaryn::platform {

struct JobAccess {
  static const detail::SeccompProgram* filter(const Job& job) { return job.filter_.get(); }
  // The descriptor a new member writes itself into, -1 without a group; a
  // closed job gets a fresh group here.
  static int group_procs(Job& job) {
    if (!job.group_ && job.members_.empty()) job.group_ = detail::create_control_group();
    return job.group_ ? job.group_->procs.get() : -1;
  }
  static void add_member(Job& job, std::shared_ptr<detail::Child> child) {
    job.members_.push_back(std::move(child));
  }
};

}  // namespace tessaryn::platform
