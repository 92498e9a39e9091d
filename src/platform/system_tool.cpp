#include "platform/system_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/system_error.h"
#include "platform/file_security.h"
#include "platform/known_folders.h"
#include "platform/owned_fd.h"
#include "platform/security_descriptor.h"

extern char** environ;

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

// Anyone but LocalSystem and Administrators holding a write right on the
// object itself: the "other" class, a group other than root's, or an ACL entry.
bool writable_by_others(const SecurityDescriptor& descriptor) {
  constexpr std::uint32_t kWriteRights = kFileGenericWrite & ~kFileGenericRead;
  for (const AccessEntry& entry : descriptor.dacl) {
    if ((entry.flags & kInheritOnly) != 0) continue;
    if (entry.sid == kLocalSystemSid || entry.sid == kAdministratorsSid) continue;
    if ((entry.mask & (kWriteRights | kGenericWrite | kGenericAll)) != 0) return true;
  }
  return false;
}

Result<void> check_component(const fs::path& path, bool tool) {
  auto fd = open_path_no_follow(path);
  struct stat st {};
  if (!fd || ::fstatat(fd->get(), "", &st, AT_EMPTY_PATH) != 0)
    return fail(fmt::format("failed to examine {}: {}", path.string(),
                            os_error_text(fd ? errno : fd.error().value())));
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("system tool path {} is a link", path.string()));
  if (tool ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
    return fail(fmt::format("system tool path {} has the wrong type", path.string()));
  if (st.st_uid != service_account_uid() && st.st_uid != 0)
    return fail(fmt::format("system tool path {} has an untrusted owner", path.string()));
  auto descriptor = read_security_descriptor(fd->get());
  if (!descriptor || writable_by_others(*descriptor))
    return fail(fmt::format("system tool path {} is writable by others", path.string()));
  return ok();
}

// Waits for the child, killing it once the deadline has passed.
Result<int> wait_for(pid_t pid, const fs::path& tool, std::chrono::milliseconds timeout) {
  OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool timed_out = false;
  if (pidfd.valid()) {
    pollfd entry{pidfd.get(), POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int rc = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (rc > 0) break;
      if (rc == 0) {
        timed_out = true;
        ::kill(pid, SIGKILL);
        break;
      }
      if (errno != EINTR) {
        ::kill(pid, SIGKILL);  // cannot watch it: never leave it running unwatched
        timed_out = true;
        break;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return fail(fmt::format("failed to wait for {}: {}", tool.string(), os_error_text(errno)));
  }
  if (timed_out) return fail(fmt::format("{} did not end in time", tool.string()));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return fail(fmt::format("{} was killed by signal {}", tool.string(), WTERMSIG(status)));
}

}  // namespace

Result<void> check_system_tool_trust(const fs::path& tool) {
  fs::path system32 = TRY(system32_folder()).lexically_normal();
  fs::path normal = tool.lexically_normal();
  fs::path relative = normal.lexically_relative(system32);
  if (!tool.is_absolute() || relative.empty() || *relative.begin() == ".." ||
      *relative.begin() == ".")
    return fail(fmt::format("system tool {} is not inside System32", tool.string()));
  TRY(check_component(normal, true));
  for (fs::path folder = normal.parent_path();; folder = folder.parent_path()) {
    TRY(check_component(folder, false));
    if (folder == system32) break;
  }
  return ok();
}

Result<int> run_system_tool(const fs::path& tool, std::span<const std::string> args,
                            std::chrono::milliseconds timeout) {
  TRY(check_system_tool_trust(tool));

  std::vector<char*> argv;
  std::string program = tool.string();
  argv.push_back(program.data());
  std::vector<std::string> copies(args.begin(), args.end());
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The service ignores SIGPIPE and may block signals; the tool starts clean.
  sigset_t all, none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail(fmt::format("failed to start {}: {}", program, os_error_text(rc)));
  return wait_for(pid, tool, timeout);
}

}  // namespace tessaryn::platform
