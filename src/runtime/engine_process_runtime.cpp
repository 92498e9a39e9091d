/*
 * Runs one engine program as a child process, with a profile supplying its command line and
 * message texts. A start writes the configuration into a new run folder, spawns the program inside
 * a job, waits out the startup period, deletes the configuration and only then stores process, job
 * and run in the members. Until then the new run lives in locals, and a failure cleans up through
 * them. Polling and stopping work on the three members; an exit noticed by a poll empties them and
 * is returned as a failure.
 */
#include "runtime/engine_process_runtime.h"

#include "runtime/engine_executables.h"
#include <fmt/format.h>

#include "base/text.h"

namespace tessaryn::runtime {

namespace fs = std::filesystem;
using platform::ExitCode;

// text() fills the braces in order. Where a text has two pairs, the first takes the exit status
// and the second the tail suffix, which brings its own "; " and is empty for a blank log.
const EngineProfile kSingBoxProfile{
    .kind = EngineKind::sing_box,
    .run_prefix = kSingBoxRunPrefix,
    .config_file_name = "config.json",
    .arguments = [](const fs::path& config) -> std::vector<std::string> {
      return {"run", "-c", config.string()};
    },
    .missing_executable = "TESSARYN_SING_BOX_EXE is not set and no bundled sing-box was found",
    .wrong_kind = "unsupported engine for sing-box runtime: {}",
    .query_earlier = "failed to query sing-box process: {}",
    .already_running = "sing-box process is already running",
    .already_exited = "sing-box process already exited with {}{}",
    .write_config = "failed to write sing-box run config: {}",
    .stdout_log = "failed to create sing-box stdout log: {}",
    .stderr_log = "failed to create sing-box stderr log: {}",
    .start_failed = "failed to start sing-box run: {}",
    .probe_failed = "failed to probe sing-box run process: {}",
    .exited_during_startup = "sing-box run exited during startup with {}{}",
    .poll_failed = "failed to poll sing-box run process: {}",
    .exited = "sing-box run exited with {}{}",
    .stop_query_failed = "failed to query sing-box run process during stop: {}",
    .kill_failed = "failed to stop sing-box run process: {}",
    .wait_failed = "failed to wait for sing-box run process: {}",
};

// The same code fills both profiles, so each text needs the placeholders of its counterpart above,
// in the same order.
const EngineProfile kTrustTunnelProfile{
    .kind = EngineKind::trust_tunnel,
    .run_prefix = kTrustTunnelRunPrefix,
    .config_file_name = "config.toml",
    .arguments = [](const fs::path& config) -> std::vector<std::string> {
      return {"--config", config.string()};
    },
    .missing_executable =
        "TESSARYN_TRUST_TUNNEL_EXE is not set and no bundled TrustTunnel client was found",
    .wrong_kind = "unsupported engine for TrustTunnel runtime: {}",
    .query_earlier = "failed to query TrustTunnel client process: {}",
    .already_running = "TrustTunnel client process is already running",
    .already_exited = "TrustTunnel client process already exited with {}{}",
    .write_config = "failed to write TrustTunnel run config: {}",
    .stdout_log = "failed to create TrustTunnel stdout log: {}",
    .stderr_log = "failed to create TrustTunnel stderr log: {}",
    .start_failed = "failed to start TrustTunnel client: {}",
    .probe_failed = "failed to probe TrustTunnel client process: {}",
    .exited_during_startup = "TrustTunnel client exited during startup with {}{}",
    .poll_failed = "failed to poll TrustTunnel client process: {}",
    .exited = "TrustTunnel client exited with {}{}",
    .stop_query_failed = "failed to query TrustTunnel client during stop: {}",
    .kill_failed = "failed to stop TrustTunnel client: {}",
    .wait_failed = "failed to wait for TrustTunnel client: {}",
};

namespace {

template <class... Args>
std::string text(std::string_view pattern, Args&&... args) {
  // The pattern is known only at run time, hence vformat; a pattern that asks for more arguments
  // than it is given throws.
  return fmt::vformat(pattern, fmt::make_format_args(args...));
}

}  // namespace

EngineProcessRuntime::EngineProcessRuntime(const EngineProfile& profile,
                                           std::optional<fs::path> executable,
                                           ProtectedFiles& files, EngineDiagnostics& diagnostics,
                                           EngineTimings timings)
    : profile_(profile),
      executable_(std::move(executable)),
      files_(files),
      diagnostics_(diagnostics),
      timings_(timings) {}

// A destructor cannot report the result. Whatever stop leaves in job_ is closed right afterwards,
// when the members are destroyed.
EngineProcessRuntime::~EngineProcessRuntime() { (void)stop(); }

// A log that is absent or cannot be read counts as an empty tail, and the exit is recorded even
// then. Call this once for an exit, and before the run folder is removed, because the log lies in
// it.
std::string EngineProcessRuntime::exit_tail_suffix(EngineKind kind, ExitCode code,
                                                   const std::optional<fs::path>& stderr_log) {
  std::string tail;
  if (stderr_log) tail = read_engine_log_tail(*stderr_log).value_or(std::string());
  diagnostics_.record_exit_diagnostic(kind, static_cast<std::int32_t>(code), tail);
  if (text::is_blank(tail)) return {};
  return "; stderr_tail=" + tail;
}

void EngineProcessRuntime::kill_and_wait(platform::Process& process) {
  (void)process.kill();
  (void)process.wait_for(timings_.kill_wait);
}

Result<void> EngineProcessRuntime::remove_run_if_any() {
  // run_ is emptied before the removal, so a folder that cannot be deleted is reported once and
  // not tried again from here.
  auto run = std::exchange(run_, std::nullopt);
  if (!run) return {};
  return remove_engine_run_directory(run->directory);
}

Result<void> EngineProcessRuntime::start(EngineKind kind, std::string_view configuration) {
  if (kind != profile_.kind) return fail(text(profile_.wrong_kind, debug_name(kind)));

  // A process left from an earlier start is dealt with first. If it still runs, the start is
  // refused; if it has ended, its exit becomes the failure of this call and the members are
  // cleared, so it takes another start to launch the program.
  if (process_) {
    auto state = process_->try_wait();
    if (!state) return fail(text(profile_.query_earlier, state.error().text()));
    if (!*state) return fail(std::string(profile_.already_running));
    std::optional<fs::path> log;
    if (run_) log = run_->stderr_log_path;
    const std::string suffix = exit_tail_suffix(kind, **state, log);
    process_.reset();
    job_.reset();
    TRY(remove_run_if_any());
    return fail(text(profile_.already_exited, platform::format_exit_status(**state), suffix));
  }

  if (!executable_ || !is_trusted_engine_executable(*executable_))
    return fail(std::string(profile_.missing_executable));

  auto prepared =
      prepare_engine_run(files_, profile_.run_prefix, profile_.config_file_name, configuration);
  if (!prepared) return fail(text(profile_.write_config, prepared.error()));
  EngineRun run = std::move(*prepared);

  // A log that cannot be made ends the start; the configuration it leaves
  // behind holds credentials, so the folder goes with it.
  auto stdout_log = files_.create_protected_runtime_file(run.stdout_log_path);
  if (!stdout_log) {
    (void)remove_engine_run_directory(run.directory);
    return fail(text(profile_.stdout_log, stdout_log.error()));
  }
  auto stderr_log = files_.create_protected_runtime_file(run.stderr_log_path);
  if (!stderr_log) {
    stdout_log->reset();
    (void)remove_engine_run_directory(run.directory);
    return fail(text(profile_.stderr_log, stderr_log.error()));
  }

  // False leaves the limits at their defaults; the CPU, data and process limits are set only for
  // true.
  auto job = create_engine_job(false);
  if (!job) {
    (void)remove_engine_run_directory(run.directory);
    return fail(std::move(job).error());
  }

  // The child joins the job before its program runs, so there is no separate
  // assignment step that could fail.
  auto process = platform::spawn({.program = *executable_,
                                  .arguments = profile_.arguments(run.config_path),
                                  .std_in = platform::Stdio::null(),
                                  .std_out = platform::Stdio::descriptor(stdout_log->get()),
                                  .std_err = platform::Stdio::descriptor(stderr_log->get()),
                                  .job = &*job});
  // The service's own descriptors are closed whether or not the spawn worked; later reads of the
  // logs go through the paths in run.
  stdout_log->reset();
  stderr_log->reset();
  if (!process) {
    (void)remove_engine_run_directory(run.directory);
    job->close();
    return fail(text(profile_.start_failed, process.error().text()));
  }

  // An engine that cannot use its configuration ends within the wait; one
  // that ends sooner is noticed sooner.
  auto state = process->wait_for(timings_.startup_wait);
  // The wait has three outcomes: an error, an exit code, or an empty value when the engine still
  // runs after startup_wait (750 ms by default). Only the last one lets the start go on.
  if (!state) {
    // The state of the process is unknown here, so it is killed before its folder is removed. If
    // the removal fails, its error is returned in place of the probe error.
    kill_and_wait(*process);
    job->close();
    TRY(remove_engine_run_directory(run.directory));
    return fail(text(profile_.probe_failed, state.error().text()));
  }
  if (*state) {
    // The tail is read first because the log goes with the folder. The result of the removal is
    // kept and tested only after the job is closed, so a failed removal cannot skip the closing;
    // its error then takes the place of the exit text.
    const std::string suffix = exit_tail_suffix(kind, **state, run.stderr_log_path);
    auto removed = remove_engine_run_directory(run.directory);
    job->close();
    TRY(std::move(removed));
    return fail(
        text(profile_.exited_during_startup, platform::format_exit_status(**state), suffix));
  }

  // An engine that outlived the wait is taken to have read its configuration. If the file cannot
  // be deleted, credentials would stay on disk while the engine runs, so the engine is ended and
  // the start fails with the removal's error.
  if (auto removed = remove_engine_run_config(run.config_path); !removed) {
    kill_and_wait(*process);
    job->close();
    (void)remove_engine_run_directory(run.directory);
    return removed;
  }

  // The members are set only after every step that can fail, so poll and stop do not meet a
  // half-made run.
  process_ = std::move(*process);
  job_ = std::move(*job);
  run_ = std::move(run);
  return {};
}

Result<void> EngineProcessRuntime::poll() {
  // The scan comes before the query, because the code below deletes the log together with its
  // folder once the process has ended.
  if (run_) diagnostics_.scan_engine_logs(profile_.kind, run_->stderr_log_path);
  if (!process_) return {};
  auto state = process_->try_wait();
  // A failed query keeps process, job and run, so the next poll or stop can try again.
  if (!state) return fail(text(profile_.poll_failed, state.error().text()));
  // Empty means still running. An exit code of 0 is a present value, so an engine that ends
  // without an error also goes on from here and is reported as a failure.
  if (!*state) return {};
  std::optional<fs::path> log;
  if (run_) log = run_->stderr_log_path;
  const std::string suffix = exit_tail_suffix(profile_.kind, **state, log);
  process_.reset();
  job_.reset();
  TRY(remove_run_if_any());
  return fail(text(profile_.exited, platform::format_exit_status(**state), suffix));
}

Result<void> EngineProcessRuntime::stop() {
  // Taken out of the member at once, so whatever happens below, the next stop finds no process and
  // goes straight to the job and the folder.
  auto process = std::exchange(process_, std::nullopt);
  if (!process) {
    job_.reset();
    return remove_run_if_any();
  }

  auto state = process->try_wait();
  if (!state) {
    // With the state unknown the engine is killed as far as possible, and the call fails even if
    // the clean-up worked; a removal error is appended after the query error.
    kill_and_wait(*process);
    job_.reset();
    auto removed = remove_run_if_any();
    std::string message = text(profile_.stop_query_failed, state.error().text());
    if (!removed) message += "; " + removed.error();
    return fail(std::move(message));
  }
  // The engine ended before it was asked to. Its exit is neither recorded nor reported here, since
  // being stopped is what the caller wanted.
  if (*state) {
    job_.reset();
    return remove_run_if_any();
  }

  // On a failed kill or wait the job and the folder stay: the next stop
  // closes the job, which ends whatever still runs in it, and removes them.
  if (auto killed = process->kill(); !killed)
    return fail(text(profile_.kill_failed, killed.error().text()));
  // The kill does not wait for the end, and a process that is still ending could be using its
  // folder, so the removal has to wait. An empty result means that kill_wait ran out.
  auto ended = process->wait_for(timings_.kill_wait);
  if (!ended) return fail(text(profile_.wait_failed, ended.error().text()));
  if (!*ended)
    return fail(
        text(profile_.wait_failed, fmt::format("the process did not end within {} ms of the kill",
                                               timings_.kill_wait.count())));
  // Closing the job ends what the engine itself may have started, so it comes before the folder is
  // deleted.
  job_.reset();
  return remove_run_if_any();
}

}  // namespace tessaryn::runtime
