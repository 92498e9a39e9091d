/*
 * Runs a Java program for rendering: prepare_trusted_renderer checks the installation and sets up
 * the folders, and the TrustedRenderer it returns hands launch_renderer_process to render_with.
 * The launcher validates paths and environment, spawns the process in a job, then lets one thread
 * write the framed request while two others drain standard output and error. The calling thread
 * waits for the exit, joins the threads and only then reads their outcomes, which lie on its own
 * stack. The reply must be exactly one length-prefixed frame.
 */
#include "runtime/trusted_renderer.h"

#include <array>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "crypto/secret.h"
#include "base/text.h"
#include "platform/file_io.h"
#include "platform/file_security.h"
#include "platform/job.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/socket_io.h"
#include "platform/unique_fd.h"
#include "runtime/engine_runs.h"
#include "runtime/rendered_config_acceptance.h"

namespace tessaryn::runtime {

namespace fs = std::filesystem;

namespace {

constexpr auto kRenderFailed = RenderFailure::kRenderFailed;
constexpr std::size_t kReadPiece = 8192;
constexpr std::size_t kEnvironmentNameMaxBytes = 256;

// Shared by renderer_arguments and renderer_command_line, so the length check covers the options
// the process really gets. Without -XX:-UsePerfData the JVM would put a performance data file in
// the temporary folder.
constexpr std::array<std::string_view, 5> kJavaOptions = {
    "-Xms16m", "-Xmx128m", "-XX:-UsePerfData", "-Djava.awt.headless=true", "-Dfile.encoding=UTF-8"};

// UTF-16 units of a text, each invalid UTF-8 sequence counted as the one
// replacement character it becomes.
std::size_t utf16_units(std::string_view utf8) {
  // Only lead bytes count: C3 A9 is one unit, F0 9F 98 80 is two, a surrogate pair.
  std::size_t units = 0;
  for (unsigned char c : text::decode_utf8_lossy(utf8)) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences leave the basic plane
  }
  return units;
}

// What a renderer thread hands back; `finished` stays false when the thread
// ended abnormally.
template <class T>
struct ThreadOutcome {
  // Set last by the thread and read after its join, so no lock is needed.
  bool finished = false;
  std::optional<T> value;
};

}  // namespace

Result<RenderedConfig, RenderFailure> TrustedRenderer::render(const RenderRequest& request) {
  return render_with(
      request, work_folder,
      [this](crypto::SecretBytes bytes) {
        return launch_renderer_process(*this, std::move(bytes));
      },
      accept);
}

Result<PreparedRenderer> prepare_trusted_renderer(ProtectedFiles& files,
                                                  const InstallationCheck& verify) {
  // Verification comes first, so a failed check returns before any folder is swept, protected or
  // emptied.
  RendererInstallation installation = TRY(verify());
  TRY(sweep_stale_engine_runs(files, platform::current_process_id()));
  // What the engines of a service process that died left running ends with
  // their run folders.
  platform::end_stale_jobs();
  const fs::path renderer_folder = installation.renderer_jar.parent_path();
  // A bare file name has an empty parent and a root path is its own parent; neither names a folder
  // whose access rights may be changed.
  if (renderer_folder.empty() || renderer_folder == installation.renderer_jar)
    return fail("renderer installation directory is unavailable");
  TRY(files.ensure_protected_directory_acl(renderer_folder));
  const fs::path run = TRY(files.prepare_run_directory());
  const fs::path work = run / "renderer";
  TRY(files.ensure_protected_directory_acl(work));
  if (!clear_work_folder(work)) return fail("renderer working directory cleanup failed");

  auto system_root = platform::windows_folder();
  if (!system_root || system_root->empty() || !text::is_valid_utf8(system_root->native()))
    return fail("SystemRoot is unavailable for renderer");

  auto renderer = std::make_unique<TrustedRenderer>();
  renderer->java_executable = installation.renderer_java;
  renderer->renderer_jar = installation.renderer_jar;
  renderer->work_folder = work;
  renderer->timeout = kRendererTimeout;
  renderer->environment = {{"SystemRoot", system_root->native()},
                           {"WINDIR", system_root->native()}};
  renderer->accept = accept_rendered_config;
  // The installation is moved out last, because the renderer's paths were copied from it above.
  return PreparedRenderer{std::move(installation), std::move(renderer)};
}

Result<crypto::SecretBytes, RenderFailure> launch_renderer_process(const TrustedRenderer& renderer,
                                                                   crypto::SecretBytes request) {
  // Called for their checks alone, with the results dropped: a path or command line beyond the
  // limits fails here, before any process exists.
  TRY(process_wide_text_units(renderer.java_executable));
  TRY(renderer_command_line(renderer));
  std::vector<std::string> environment = TRY(renderer_environment_block(renderer.environment));
  TRY(process_wide_text_units(renderer.work_folder));

  // The job exists before the process: its limits and its process group are
  // in place from the renderer's first instruction.
  auto job = create_engine_job(/*limited=*/true);
  if (!job) return fail(kRenderFailed);
  platform::SpawnOptions options;
  options.program = renderer.java_executable;
  options.arguments = renderer_arguments(renderer);
  options.environment = std::move(environment);
  options.working_folder = renderer.work_folder;
  options.std_in = platform::Stdio::pipe();
  options.std_out = platform::Stdio::pipe();
  options.std_err = platform::Stdio::pipe();
  options.job = &*job;
  auto process = platform::spawn(options);
  if (!process) return fail(kRenderFailed);
  // Every pipe thread is back by the render's limit plus the kill wait, even
  // when something outlives the kill with a pipe end still open.
  const auto pipes_deadline =
      std::chrono::steady_clock::now() + renderer.timeout + platform::Job::kCloseWait;
  platform::UniqueFd input = process->take_stdin();
  // A blocking write to a full pipe could not be given up at the deadline. The process already
  // runs at this point, so the failure path has to close the job.
  if (!platform::set_nonblocking(input.get())) {
    job->close();
    return fail(kRenderFailed);
  }

  crypto::SecretBytes frame = frame_render_request(request.span());
  // The frame holds its own copy from here on, so the original need not stay in memory while the
  // renderer runs.
  request.wipe();

  ThreadOutcome<bool> written;
  ThreadOutcome<Result<crypto::SecretBytes, RenderFailure>> output;
  ThreadOutcome<Result<crypto::SecretBytes, RenderFailure>> errors;
  // The threads hold references to the three outcomes above, and destroying a joinable std::thread
  // ends the whole program. Every return below this point must therefore call join_all first.
  std::vector<std::thread> threads;
  bool threads_started = true;
  try {
    threads.emplace_back(
        [&written, input = std::move(input), frame = std::move(frame), pipes_deadline]() mutable {
          // An exception leaving a thread function would end the service. Swallowing it leaves
          // finished false, which the checks after the join turn into kRenderFailed.
          try {
            // A renderer that exits before reading its input makes the write raise SIGPIPE; with
            // the signal blocked, the write reports an error instead.
            platform::block_broken_pipe_signal_on_this_thread();
            auto bytes = std::as_bytes(std::span(frame.data(), frame.size()));
            const bool ok = platform::write_all_by(input.get(), bytes, pipes_deadline).has_value();
            input.reset();  // the renderer sees the end of its input
            frame.wipe();
            written.value = ok;
            written.finished = true;
          } catch (...) {
          }
        });
    threads.emplace_back([&output, fd = process->take_stdout(), pipes_deadline]() mutable {
      try {
        // release gives the descriptor to read_pipe_to_limit, which closes it.
        output.value = read_pipe_to_limit(fd.release(), kRendererStdoutLimit, pipes_deadline);
        output.finished = true;
      } catch (...) {
      }
    });
    threads.emplace_back([&errors, fd = process->take_stderr(), pipes_deadline]() mutable {
      try {
        errors.value = read_pipe_to_limit(fd.release(), kRendererStderrLimit, pipes_deadline);
        errors.finished = true;
      } catch (...) {
      }
    });
  } catch (...) {
    // Starting a thread can throw when the system has no resources left; those already started
    // still have to be joined.
    threads_started = false;
  }

  auto join_all = [&] {
    for (auto& thread : threads) thread.join();
  };
  if (!threads_started) {
    job->close();  // ends the renderer, and with it every pipe a thread waits on
    join_all();
    return fail(kRenderFailed);
  }

  // The result has two layers: the outer one fails when waiting itself failed, the inner one is
  // empty when the time ran out and otherwise holds the exit status.
  auto waited = process->wait_for(renderer.timeout);
  if (!waited) {
    job->close();
    join_all();
    return fail(kRenderFailed);
  }
  const bool timed_out = !waited->has_value();
  // A renderer that did not end in time is killed with its job; its pipes
  // then close and the threads come back.
  if (timed_out) job->close();
  join_all();

  if (!written.finished || !output.finished || !errors.finished) return fail(kRenderFailed);
  // Tested before the pipe results, because killing the renderer can itself break the write or cut
  // the output short; the timeout is the cause to report.
  if (timed_out) return fail(RenderFailure::kUnavailable);
  if (!*written.value) return fail(kRenderFailed);
  if (!*output.value) return fail(output.value->error());
  if (!*errors.value) return fail(errors.value->error());
  // Error output is bounded and then discarded; its text does not reach the caller.
  errors.value->value().wipe();
  // The exit status is judged after the pipe results, so oversized output is reported as such even
  // when the renderer also exits with an error.
  if (**waited != 0) return fail(kRenderFailed);
  return unframe_render_reply(output.value->value().span());
}

bool is_empty_work_folder(const fs::path& folder) {
  auto metadata = platform::system_path_metadata().read(folder);
  if (!metadata || metadata->kind != platform::PathKind::kFolder || metadata->name_surrogate ||
      metadata->plain_reparse_point)
    return false;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return false;
  // A default-constructed iterator is the end, so equality means there was no first entry.
  return entries == fs::directory_iterator();
}

Result<bool> clear_work_folder(const fs::path& folder) {
  // The renderer can swap its folder for a link to any folder of the machine
  // while it runs: the folder is opened without following one, and only what
  // that descriptor holds is removed. A link in its place is refused and left.
  auto metadata = platform::system_path_metadata().read(folder);
  if (!metadata || metadata->kind != platform::PathKind::kFolder ||
      platform::is_reparse_point(*metadata))
    return fail("renderer work folder is not a plain folder");
  auto opened = platform::open_folder(folder);
  if (!opened) return fail("renderer work folder is not a plain folder");
  auto removed = platform::empty_open_folder(opened->get());
  if (!removed) return fail("renderer work folder entry removal failed");
  // Looks at the path again after the removal: an entry created meanwhile, or something else put
  // in the folder's place, fails the call.
  if (!is_empty_work_folder(folder)) return fail("renderer work folder is not empty");
  return *removed != 0;
}

// Each argument is an element of its own, so the jar path needs no quotes even with spaces in it.
// The order must match renderer_command_line.
std::vector<std::string> renderer_arguments(const TrustedRenderer& renderer) {
  std::vector<std::string> arguments(kJavaOptions.begin(), kJavaOptions.end());
  arguments.emplace_back("-jar");
  arguments.push_back(renderer.renderer_jar.native());
  return arguments;
}

Result<std::string, RenderFailure> quote_command_path(const fs::path& path) {
  // The renderer starts in its work folder, where a relative path would mean something else.
  if (!path.is_absolute()) return fail(kRenderFailed);
  const std::string& text = path.native();
  // Nothing is escaped here: a quote inside the path would end the quoted part early, and a zero
  // would cut the line off.
  if (text.find('\0') != std::string::npos || text.find('"') != std::string::npos)
    return fail(kRenderFailed);
  return "\"" + text + "\"";
}

Result<std::size_t, RenderFailure> process_wide_text_units(const fs::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return fail(kRenderFailed);
  // The added unit is the terminating zero: 32766 units of text give 32767 and pass, one more is
  // refused.
  const std::size_t units = utf16_units(text) + 1;
  if (units > kRendererTextUnitsLimit) return fail(kRenderFailed);
  return units;
}

Result<std::string, RenderFailure> renderer_command_line(const TrustedRenderer& renderer) {
  std::string line = TRY(quote_command_path(renderer.java_executable));
  for (std::string_view option : kJavaOptions) {
    line.push_back(' ');
    line.append(option);
  }
  line.append(" -jar ");
  line.append(TRY(quote_command_path(renderer.renderer_jar)));
  // The line is counted without its zero, hence >= here: 32766 units pass and 32767 do not, the
  // same bound as for a single path.
  if (utf16_units(line) >= kRendererTextUnitsLimit) return fail(kRenderFailed);
  return line;
}

Result<std::vector<std::string>, RenderFailure> renderer_environment_block(
    const std::map<std::string, std::string>& environment) {
  std::vector<std::string> entries;
  std::size_t units = 0;
  for (const auto& [name, value] : environment) {
    // An equals sign in a name would move the point where the entry splits into name and value,
    // and a zero would end the entry early.
    if (name.empty() || name.size() > kEnvironmentNameMaxBytes ||
        name.find('\0') != std::string::npos || name.find('=') != std::string::npos ||
        value.find('\0') != std::string::npos)
      return fail(kRenderFailed);
    // The extra units are the equals sign and the entry's zero. A name of 1 unit with a value of 2
    // takes 5, indexes 0 to 4, so units is also the index of whatever follows.
    units += utf16_units(name) + 1 + utf16_units(value) + 1;
    entries.push_back(name + "=" + value);
  }
  // The block ends with one more zero (two for an empty block); the index of
  // that last zero must stay below the limit.
  const std::size_t final_zero = environment.empty() ? 1 : units;
  if (final_zero >= kRendererTextUnitsLimit) return fail(kRenderFailed);
  return entries;
}

crypto::SecretBytes frame_render_request(std::span<const std::uint8_t> request) {
  crypto::SecretBytes frame;
  frame.reserve(request.size() + 4);
  const auto length = static_cast<std::uint32_t>(request.size());
  // Lowest byte first: a length of 300 is written as 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(std::uint8_t(length >> shift));
  frame.append(request);
  return frame;
}

Result<crypto::SecretBytes, RenderFailure> unframe_render_reply(
    std::span<const std::uint8_t> output) {
  if (output.size() < 4) return fail(RenderFailure::kOutputRejected);
  // Each byte is widened before its shift; as a promoted int, a top byte of 80 or more would not
  // fit when shifted by 24.
  const std::uint32_t length = std::uint32_t(output[0]) | std::uint32_t(output[1]) << 8 |
                               std::uint32_t(output[2]) << 16 | std::uint32_t(output[3]) << 24;
  // The size must match exactly: 02 00 00 00 and two bytes is accepted, while a missing or a
  // trailing byte is refused, as is an empty payload.
  if (length < 1 || length > kRenderReplyMaxBytes || output.size() != std::size_t(length) + 4)
    return fail(RenderFailure::kOutputRejected);
  return crypto::SecretBytes(output.subspan(4));
}

Result<crypto::SecretBytes, RenderFailure> read_pipe_to_limit(
    int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  // Taking ownership first closes the descriptor on every way out.
  platform::UniqueFd owned(fd);
  std::array<std::uint8_t, kReadPiece> buffer{};
  // Declared after the buffer and so destroyed before it: the wipe runs on every return, and on an
  // exception, while the buffer still exists.
  struct WipeOnExit {
    std::array<std::uint8_t, kReadPiece>& buffer;
    ~WipeOnExit() { crypto::secure_wipe(buffer.data(), buffer.size()); }
  } wipe_buffer{buffer};
  crypto::SecretBytes collected;
  for (;;) {
    auto got =
        platform::read_some_by(owned.get(), std::as_writable_bytes(std::span(buffer)), deadline);
    if (!got && got.error().code == ETIMEDOUT) return fail(RenderFailure::kUnavailable);
    if (!got) return fail(kRenderFailed);
    if (*got == 0) return collected;
    // Checked before appending, so collected never exceeds the limit. Exactly limit bytes followed
    // by the end of the stream is still accepted.
    if (collected.size() + *got > limit) return fail(RenderFailure::kOutputRejected);
    collected.append(std::span(buffer.data(), *got));
  }
}

}  // namespace tessaryn::runtime
