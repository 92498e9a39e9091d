/*
 * Runs command-line tools with the caller's rights, after checking who could have changed them. A
 * run passes the path and ownership checks first, then gets a command line and a merged
 * environment, is spawned, and is waited for. The uncaptured form gives the tool inherited or null
 * output streams and kills it itself when the wait fails or times out. The captured form reads
 * both output streams to their end before it waits for the exit, under one shared deadline, and
 * relies on a job to end the whole process tree. Errors carry the tool's path, except where a run
 * asks for the system's text alone.
 */
#include "platform/system_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/system_error.h"
#include "platform/descriptor_wait.h"
#include "platform/file_io.h"
#include "platform/file_security.h"
#include "platform/job.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/security_descriptor.h"
#include "platform/windows_command_line.h"

extern char** environ;

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

// Anyone but LocalSystem and Administrators holding a write right on the
// object itself: the "other" class, a group other than root's, or an ACL entry.
bool writable_by_others(const SecurityDescriptor& descriptor) {
  // Bits that a read grant also carries are taken out; otherwise an entry that only allows reading
  // would count as a writer.
  constexpr std::uint32_t kWriteRights = kFileGenericWrite & ~kFileGenericRead;
  for (const AccessEntry& entry : descriptor.dacl) {
    // An inherit-only entry applies to objects created below this one, not to the object itself.
    if ((entry.flags & kInheritOnly) != 0) continue;
    if (entry.sid == kLocalSystemSid || entry.sid == kAdministratorsSid) continue;
    if ((entry.mask & (kWriteRights | kGenericWrite | kGenericAll)) != 0) return true;
  }
  return false;
}

enum class Component { kProgram, kFolder, kOuterFolder };

// "<what> <path>: <the system's text>", or the system's text alone.
std::string os_failure(std::string_view what, const fs::path& path, const std::string& text,
                       bool system_text_only) {
  if (system_text_only) return text;
  return fmt::format("{} {}: {}", what, path.string(), text);
}

// An outer folder (above the product root, where a program named from outside
// lies) may be one that others write to only when it is sticky, like /tmp:
// they cannot replace what is ours in it.
Result<void> check_component(const fs::path& path, Component kind, bool system_text_only = false) {
  const bool tool = kind == Component::kProgram;
  // The type, owner and access list are all read through this one descriptor, so they describe the
  // same object even if the path is renamed or swapped between the steps.
  auto fd = open_path_no_follow(path);
  struct stat st {};
  if (!fd || ::fstatat(fd->get(), "", &st, AT_EMPTY_PATH) != 0)
    return fail(os_failure("failed to examine", path,
                           os_error_text(fd ? errno : fd.error().value()), system_text_only));
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("system tool path {} is a link", path.string()));
  if (tool ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
    return fail(fmt::format("system tool path {} has the wrong type", path.string()));
  // The owner is judged before the sticky exception below, so even a sticky outer folder must
  // belong to the service account or root.
  if (st.st_uid != service_account_uid() && st.st_uid != 0)
    return fail(fmt::format("system tool path {} has an untrusted owner", path.string()));
  if (kind == Component::kOuterFolder && (st.st_mode & S_ISVTX) != 0) return ok();
  auto descriptor = read_security_descriptor(fd->get());
  // An access list that cannot be read counts as writable, so a failed read refuses the path.
  if (!descriptor || writable_by_others(*descriptor))
    return fail(fmt::format("system tool path {} is writable by others", path.string()));
  return ok();
}

// The top bit marks death by a signal and the rest holds its number: 0x80000009 becomes an error
// naming signal 9, while 3 is returned as 3.
Result<int> exit_code_of(const fs::path& tool, ExitCode code) {
  if ((code & 0x80000000u) != 0)
    return fail(fmt::format("{} was killed by signal {}", tool.string(), code & 0x7FFFFFFFu));
  return static_cast<int>(code);
}

}  // namespace

namespace {

Result<void> check_tool_trust(const fs::path& tool, bool system_text_only) {
  fs::path system32 = TRY(system32_folder()).lexically_normal();
  fs::path normal = tool.lexically_normal();
  // With System32 at /s, "/s/a.exe" gives "a.exe" and passes. "/s/../a.exe" normalizes to "/a.exe"
  // and gives "../a.exe", and /s itself gives "."; both are refused. Normalizing first is what
  // exposes the hidden "..".
  fs::path relative = normal.lexically_relative(system32);
  if (!tool.is_absolute() || relative.empty() || *relative.begin() == ".." ||
      *relative.begin() == ".")
    return fail(fmt::format("system tool {} is not inside System32", tool.string()));
  TRY(check_component(normal, Component::kProgram, system_text_only));
  for (fs::path folder = normal.parent_path();; folder = folder.parent_path()) {
    TRY(check_component(folder, Component::kFolder, system_text_only));
    // Compared after the check, so System32 itself is examined too.
    if (folder == system32) break;
  }
  return ok();
}

}  // namespace

Result<void> check_system_tool_trust(const fs::path& tool) { return check_tool_trust(tool, false); }

Result<void> check_program_trust(const fs::path& program, const std::optional<fs::path>& top) {
  if (!program.is_absolute())
    return fail(fmt::format("program {} is not absolute", program.string()));
  const fs::path normal = program.lexically_normal();
  // Stays empty when there is no top or the program lies outside it; the walk below then goes on
  // to the root.
  std::optional<fs::path> inner;
  if (top) {
    const fs::path relative = normal.lexically_relative(top->lexically_normal());
    if (!relative.empty() && *relative.begin() != ".." && *relative.begin() != ".")
      inner = top->lexically_normal();
  }
  TRY(check_component(normal, Component::kProgram));
  bool outer = false;
  // For /opt/x/bin/tool with top /opt/x, bin and /opt/x are checked strictly and the walk stops.
  // Without a top, only bin is strict, and /opt/x, /opt and / are checked as outer folders.
  for (fs::path folder = normal.parent_path();; folder = folder.parent_path()) {
    TRY(check_component(folder, outer ? Component::kOuterFolder : Component::kFolder));
    if (inner && folder == *inner) break;
    // The root is its own parent, so without this stop the walk would never end.
    if (folder == folder.root_path()) break;
    // Without a top that holds the program, only the program's own folder is
    // held to the strict rule.
    if (!inner) outer = true;
  }
  return ok();
}

namespace {

// Our own environment with the run's variables set on top.
std::vector<std::string> tool_environment(
    const std::vector<std::pair<std::string, std::string>>& variables) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    // An entry without '=' counts as a name in full, because find then returns npos.
    std::string_view name = text.substr(0, text.find('='));
    // An inherited entry that the run overrides is left out rather than followed by a second one,
    // since which of two equal names a program sees depends on how it looks them up.
    bool replaced = std::ranges::any_of(variables,
                                        [&](const auto& variable) { return variable.first == name; });
    if (!replaced) environment.emplace_back(text);
  }
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  return environment;
}

// The exit code, or none once the limit has passed.
Result<std::optional<ExitCode>, OsError> wait_for_tool(
    Process& process, std::optional<std::chrono::milliseconds> limit) {
  // There are three outcomes: an error when waiting failed, an empty value when the limit passed,
  // or the exit code. Without a limit the empty value cannot occur.
  if (limit) return process.wait_for(*limit);
  auto ended = process.wait();
  if (!ended) return fail(ended.error());
  return std::optional<ExitCode>(*ended);
}

}  // namespace

Result<int> run_system_tool(const fs::path& tool, std::span<const std::string> args,
                            const SystemToolRun& run) {
  // Starting and waiting are left to run_system_tool_to_end; this form only turns a death by
  // signal into an error.
  return exit_code_of(tool, TRY(run_system_tool_to_end(tool, args, run)));
}

Result<ExitCode> run_system_tool_to_end(const fs::path& tool, std::span<const std::string> args,
                                        const SystemToolRun& run) {
  TRY(check_tool_trust(tool, run.system_text_only));

  const Stdio output = run.inherit_streams ? Stdio::inherit() : Stdio::null();
  auto process = spawn({.program = tool,
                        .command_line = build_windows_command_line(tool.string(), args),
                        .environment = tool_environment(run.environment),
                        .std_in = Stdio::inherit(),
                        .std_out = output,
                        .std_err = output});
  if (!process)
    return fail(os_failure("failed to start", tool, process.error().text(), run.system_text_only));

  auto ended = wait_for_tool(*process, run.timeout);
  if (!ended) {
    // Cannot watch it: never leave it running unwatched, and let it be gone
    // (with whatever it held, an installer's lock) before the caller decides.
    (void)process->kill();
    (void)process->wait_for(kSystemToolKillWait);
    return fail(fmt::format("failed to wait for {}: {}", tool.string(), ended.error().text()));
  }
  // The limit passed. With the default values the caller gets this error after at most about 65
  // seconds: 60 for the run and 5 for the killed tool to go.
  if (!*ended) {
    (void)process->kill();
    (void)process->wait_for(kSystemToolKillWait);
    return fail(fmt::format("{} did not end in time", tool.string()));
  }
  return **ended;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

int remaining_ms(SteadyClock::time_point deadline) {
  // Rounds up so that 0 means the deadline has really passed: 0.3 ms left gives 1, where
  // truncation would report a timeout too early.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads both streams to their end, or fails once the deadline passes or a
// stream holds more than the limit.
Result<void> drain_tool_output(const fs::path& tool, UniqueFd out, UniqueFd err,
                               CapturedToolOutput& output, std::size_t limit,
                               SteadyClock::time_point deadline) {
  UniqueFd* fds[] = {&out, &err};
  std::string* sinks[] = {&output.standard_output, &output.standard_error};
  std::array<std::byte, 4096> chunk{};
  // A stream ends only when every process holding its write end has closed it, so a child the tool
  // left behind can keep this loop going after the tool has exited.
  while (out.valid() || err.valid()) {
    DescriptorWait waits[2];
    std::size_t count = 0;
    // Maps a wait slot back to its stream. Once standard output has ended, slot 0 holds standard
    // error and owner[0] is 1.
    int owner[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      if (!fds[i]->valid()) continue;
      waits[count] = {.fd = fds[i]->get(), .events = kReadable, .revents = 0};
      owner[count++] = i;
    }
    const int left = remaining_ms(deadline);
    // Tested on every round, so a tool that keeps writing cannot push the run past its deadline.
    if (left == 0) return fail(fmt::format("{} did not end in time", tool.string()));
    auto ready = wait_for_descriptors(std::span(waits, count), left);
    if (!ready)
      return fail(fmt::format("failed to wait for {}: {}", tool.string(), ready.error().text()));
    for (std::size_t k = 0; k < count; ++k) {
      if (waits[k].revents == 0) continue;
      const int i = owner[k];
      auto got = read_some(fds[i]->get(), chunk);
      if (!got)
        return fail(fmt::format("failed to read the output of {}: {}", tool.string(),
                                got.error().text()));
      if (*got == 0) {
        // Closing the descriptor takes the stream out of the next wait; the loop ends when both
        // are closed.
        fds[i]->reset();
        continue;
      }
      // Tested before appending, so a sink never grows past the limit. With a limit of 65536 and
      // 65000 bytes held, 536 more pass and 537 fail.
      if (sinks[i]->size() + *got > limit)
        return fail(fmt::format("{} wrote more than {} bytes", tool.string(), limit));
      sinks[i]->append(reinterpret_cast<const char*>(chunk.data()), *got);
    }
  }
  return ok();
}

}  // namespace

Result<CapturedToolOutput> run_system_tool_captured(const fs::path& tool,
                                                    std::span<const std::string> args,
                                                    const CapturedToolRun& run) {
  TRY(check_system_tool_trust(tool));
  // Draining and the final wait share this deadline: if reading takes 59 of 60 seconds, the exit
  // has one second left.
  const auto deadline = SteadyClock::now() + run.timeout;
  auto job = Job::create();
  if (!job) return fail(fmt::format("failed to create a job for {}: {}", tool.string(), job.error().text()));
  auto process = spawn({.program = tool,
                        .command_line = build_windows_command_line(tool.string(), args),
                        .environment = tool_environment(run.environment),
                        .std_in = Stdio::null(),
                        .std_out = Stdio::pipe(),
                        .std_err = Stdio::pipe(),
                        .job = &*job});
  if (!process)
    return fail(fmt::format("failed to start {}: {}", tool.string(), process.error().text()));

  CapturedToolOutput output;
  // Any failure below leaves the job to its close, which kills the tool and
  // everything it started.
  TRY(drain_tool_output(tool, process->take_stdout(), process->take_stderr(), output,
                        run.output_limit, deadline));
  // A tool can close both streams and still run on, so the end of its output does not replace this
  // wait.
  auto ended = process->wait_for(std::chrono::milliseconds(remaining_ms(deadline)));
  if (!ended)
    return fail(fmt::format("failed to wait for {}: {}", tool.string(), ended.error().text()));
  if (!*ended) return fail(fmt::format("{} did not end in time", tool.string()));
  // Kept raw: a death by signal shows up here with the top bit set and is not an error, unlike in
  // run_system_tool.
  output.exit_code = **ended;
  return output;
}

}  // namespace tessaryn::platform
