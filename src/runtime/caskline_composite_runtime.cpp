/*
 * Runs the tunnel client and sing-box as one unit, from start to teardown. A start collects what
 * it makes in an Attempt; only when every step has succeeded do the pieces move into run_, and
 * otherwise start undoes them. From then on run_ is the single record of a live run: poll reads
 * the logs and exit states through it, and stop empties it. A watch thread works beside these
 * calls with handles of its own, and has to be ended before the processes are torn down.
 */
#include "runtime/caskline_composite_runtime.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "crypto/secret.h"
#include "platform/descriptor_wait.h"
#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "runtime/engine_executables.h"
#include "runtime/engine_runs.h"

namespace tessaryn::runtime {

namespace fs = std::filesystem;
using platform::ExitCode;
using platform::Process;

namespace {
// Shared by the readiness wait and the settle check, so the tunnel client's early exit reads the
// same in whichever phase it is noticed.
constexpr std::string_view kHelperExitedDuringStartup = "Caskline helper exited during startup";
}  // namespace

std::optional<fs::path> find_caskline_helper_executable() {
  std::optional<std::string_view> named;
  if (const char* value = std::getenv(kCasklineExeVariable)) named = value;
  std::optional<fs::path> folder;
  // When the service's own path cannot be found, the folder stays empty and only the variable can
  // name the program.
  if (auto self = platform::executable_path(); self && self->has_parent_path())
    folder = self->parent_path();
  return find_engine_executable(named, folder, {"caskline/tessaryn-caskline-client.exe"});
}

Result<bool> probe_tcp_listener(const platform::IpEndpoint& listener, pid_t helper) {
  auto held = platform::tcp_listener_held_by(listener, helper);
  if (!held) {
    return fail(
        fmt::format("failed to probe Caskline helper SOCKS listener: {}", held.error().text()));
  }
  // Ownership is tested first, so no connection is made to a listener that is not the tunnel
  // client's alone.
  return *held && platform::tcp_connects(listener, std::chrono::milliseconds(100));
}

// One thread sleeps on two descriptors, the tunnel client's exit and a stop event. The destructor
// signals the event and joins the thread, so once the object is gone no kill can come from it.
class CasklineCompositeRuntime::HelperExitWatch {
 public:
  static Result<std::unique_ptr<HelperExitWatch>> start(const Process& helper,
                                                        const Process& sing_box) {
    auto failed = [](const platform::OsError& error) {
      return fmt::format("failed to watch Caskline helper: {}", error.text());
    };
    auto helper_ended = helper.watch();
    if (!helper_ended) return fail(failed(helper_ended.error()));
    auto sing_box_kill = sing_box.watch();
    if (!sing_box_kill) return fail(failed(sing_box_kill.error()));
    auto stop = platform::WakeEvent::create();
    if (!stop) return fail(failed(stop.error()));
    // The constructor is private, which std::make_unique cannot reach.
    auto watch = std::unique_ptr<HelperExitWatch>(new HelperExitWatch(std::move(*stop)));
    try {
      // The thread owns both process watches and never refers to the Process objects, which
      // start_steps moves into run_ while it runs. It borrows only the stop descriptor, whose
      // event outlives it because the destructor joins first.
      watch->thread_ = std::thread([helper_ended = std::move(*helper_ended),
                                    sing_box_kill = std::move(*sing_box_kill),
                                    stop = watch->stop_.descriptor()] {
        platform::DescriptorWait waits[] = {{helper_ended.descriptor(), platform::kReadable, 0},
                                            {stop, platform::kReadable, 0}};
        for (;;) {
          // A wait that cannot be made leaves the exit to the next poll.
          if (!platform::wait_for_descriptors(waits, -1)) return;
          // Stop is looked at first: when both descriptors are ready, the teardown has begun and
          // ends sing-box itself.
          if (waits[1].revents != 0) return;
          if (waits[0].revents != 0) {
            (void)sing_box_kill.kill();
            return;
          }
        }
      });
    } catch (const std::system_error& error) {
      // std::thread throws when the system cannot create a thread. The watch then goes away with
      // no thread to join, hence the joinable test in the destructor.
      return fail(failed(platform::OsError{error.code().value()}));
    }
    return watch;
  }

  ~HelperExitWatch() {
    stop_.signal();
    if (thread_.joinable()) thread_.join();
  }
  HelperExitWatch(const HelperExitWatch&) = delete;
  HelperExitWatch& operator=(const HelperExitWatch&) = delete;

 private:
  explicit HelperExitWatch(platform::WakeEvent stop) : stop_(std::move(stop)) {}

  platform::WakeEvent stop_;
  std::thread thread_;
};

// The members fill in the order of the start steps, so the ones that are set show how far a failed
// start came. The folder decides whether there is anything to clean up, since it is made before
// the job and the processes.
struct CasklineCompositeRuntime::Attempt {
  std::optional<CasklineSocksCredentials> credentials;
  std::optional<CasklineRunFolder> folder;
  std::optional<platform::Job> job;
  std::optional<Process> helper;
  std::optional<Process> sing_box;
  std::unique_ptr<HelperExitWatch> helper_exit_watch;
};

CasklineCompositeRuntime::CasklineCompositeRuntime(std::optional<fs::path> helper_executable,
                                                   std::optional<fs::path> sing_box_executable,
                                                   ProtectedFiles& files,
                                                   EngineDiagnostics& diagnostics,
                                                   CasklineTimings timings,
                                                   ReadinessProbe readiness_probe)
    : helper_executable_(std::move(helper_executable)),
      sing_box_executable_(std::move(sing_box_executable)),
      files_(files),
      diagnostics_(diagnostics),
      timings_(timings),
      readiness_probe_(std::move(readiness_probe)) {
  if (auto root = files_.prepare_run_directory()) (void)sweep_stale_caskline_runs(*root);
}

// A destructor has no way to report a failed teardown, so the result is dropped.
CasklineCompositeRuntime::~CasklineCompositeRuntime() { (void)stop(); }

std::optional<fs::path> CasklineCompositeRuntime::run_directory() const {
  if (!run_) return std::nullopt;
  return run_->folder.directory;
}

Result<void> CasklineCompositeRuntime::start(EngineKind kind, std::string_view configuration) {
  if (kind != EngineKind::caskline)
    return fail(fmt::format("unsupported engine for Caskline runtime: {}", debug_name(kind)));
  if (run_) {
    // A start never replaces a live run. If poll finds that a process has ended, it tears the run
    // down and its error is returned here; the caller has to start again to get a new run.
    auto polled = poll();
    if (polled) return fail("Caskline composite runtime is already running");
    return polled;
  }

  Attempt attempt;
  auto started = start_steps(attempt, configuration);
  // Without a folder the attempt holds at most the credentials, and no process or job exists yet.
  if (started || !attempt.folder) return started;

  // Whatever this start made goes again; the folder holds the credentials.
  attempt.helper_exit_watch.reset();
  // Results are ignored because the start already has an error to report, and closing the job ends
  // what a failed kill left. The processes go before the folder, where their logs are still open.
  if (attempt.sing_box) (void)terminate_child_process(*attempt.sing_box);
  if (attempt.helper) (void)terminate_child_process(*attempt.helper);
  if (attempt.job) attempt.job->close();
  if (auto removed = remove_caskline_run_folder(attempt.folder->directory); !removed) {
    // The failure that is not passed on may quote a refused value of the
    // envelope: it is wiped, not merely dropped.
    crypto::secure_wipe(started.error().data(), started.error().size());
    return removed;
  }
  return started;
}

Result<void> CasklineCompositeRuntime::start_steps(Attempt& attempt,
                                                   std::string_view configuration) {
  const fs::path root = TRY(files_.prepare_run_directory());
  TRY(sweep_stale_caskline_runs(root));
  // Both programs are checked before the run folder is made, so a missing one leaves nothing to
  // undo.
  if (!helper_executable_ || !is_trusted_engine_executable(*helper_executable_))
    return fail(fmt::format("{} is not set and no bundled Caskline helper was found",
                            kCasklineExeVariable));
  if (!sing_box_executable_ || !is_trusted_engine_executable(*sing_box_executable_))
    return fail("no bundled sing-box was found for Caskline");

  // The credentials are new for each start and go into the prepared envelope, which gives both
  // processes the same pair.
  attempt.credentials = TRY(generate_caskline_socks_credentials());
  const PreparedCasklineEnvelope prepared =
      TRY(prepare_caskline_envelope(configuration, *attempt.credentials));
  const platform::IpEndpoint listener = TRY(check_socks_listen_host(prepared.helper_config));
  // From here on a failure needs the cleanup in start.
  attempt.folder = TRY(create_caskline_run_folder(files_, prepared));
  const CasklineRunFolder& folder = *attempt.folder;

  attempt.job = TRY(create_engine_job(false));
  attempt.helper = TRY(start_process(*attempt.job, *helper_executable_,
                                     {"--config", folder.helper_config_file.string()},
                                     folder.helper_stdout_log, folder.helper_stderr_log, "helper"));
  TRY(wait_for_helper_readiness(*attempt.helper, listener, folder.helper_stderr_log));
  // A ready listener means that the tunnel client has read its configuration, so the file need not
  // stay on disk for the length of the run. A file that cannot be removed fails the start.
  if (auto removed = platform::remove_file(folder.helper_config_file); !removed)
    return fail(fmt::format("failed to remove {} after startup: {}", "Caskline helper config",
                            removed.error().text()));

  attempt.sing_box = TRY(start_process(
      *attempt.job, *sing_box_executable_, {"run", "-c", folder.sing_box_config_file.string()},
      folder.sing_box_stdout_log, folder.sing_box_stderr_log, "sing-box"));
  // Started straight after sing-box, so the settle delay below is already covered.
  attempt.helper_exit_watch = TRY(HelperExitWatch::start(*attempt.helper, *attempt.sing_box));
  // An engine that cannot use its configuration ends within the delay; one
  // that ends sooner is noticed sooner.
  auto settled = attempt.sing_box->wait_for(timings_.settle_delay);
  // Three outcomes: an error means the wait itself failed, an exit code means sing-box ended
  // within the delay, and no value means it is still running, which is the good case.
  if (!settled)
    return fail(
        fmt::format("failed to poll Caskline sing-box startup: {}", settled.error().text()));
  if (*settled) {
    // The watch kills sing-box once the tunnel client has ended, and a
    // sing-box that lost its SOCKS server may end on its own: the tunnel
    // client's exit and its log say what went wrong, sing-box's do not.
    if (auto helper = attempt.helper->try_wait(); helper && *helper)
      return fail(
          describe_engine_exit(kHelperExitedDuringStartup, **helper, folder.helper_stderr_log));
    return fail(describe_engine_exit("Caskline sing-box exited during startup", **settled,
                                     folder.sing_box_stderr_log));
  }
  if (auto removed = platform::remove_file(folder.sing_box_config_file); !removed)
    return fail(fmt::format("failed to remove {} after startup: {}", "Caskline sing-box config",
                            removed.error().text()));

  // The watch moves as a pointer, so the object whose event the thread waits on stays at its
  // address.
  run_.emplace(Run{.job = std::move(*attempt.job),
                   .helper = std::move(*attempt.helper),
                   .sing_box = std::move(*attempt.sing_box),
                   .helper_exit_watch = std::move(attempt.helper_exit_watch),
                   .folder = std::move(*attempt.folder),
                   .credentials = std::move(*attempt.credentials)});
  // Moving a value out of an optional leaves the optional set, so the emptied holders are dropped
  // here and the attempt no longer looks like something to clean up.
  attempt = Attempt{};
  return {};
}

// Creates both log files before the process, so a log that cannot be made means nothing was
// started. The name in `what` only goes into the error texts.
Result<Process> CasklineCompositeRuntime::start_process(platform::Job& job, const fs::path& program,
                                                        std::vector<std::string> arguments,
                                                        const fs::path& stdout_log,
                                                        const fs::path& stderr_log,
                                                        std::string_view what) {
  auto out = files_.create_protected_runtime_file(stdout_log);
  if (!out)
    return fail(fmt::format("failed to create Caskline {} stdout log: {}", what, out.error()));
  auto err = files_.create_protected_runtime_file(stderr_log);
  if (!err)
    return fail(fmt::format("failed to create Caskline {} stderr log: {}", what, err.error()));
  // The child belongs to the job from its first instruction, so there is no
  // window in which it runs outside it.
  auto process = platform::spawn({.program = program,
                                  .arguments = std::move(arguments),
                                  .std_in = platform::Stdio::null(),
                                  .std_out = platform::Stdio::descriptor(out->get()),
                                  .std_err = platform::Stdio::descriptor(err->get()),
                                  .job = &job});
  if (!process)
    return fail(fmt::format("failed to start Caskline {}: {}", what, process.error().text()));
  return std::move(*process);
}

// Each round checks for an exit, probes, then checks the deadline. An ended tunnel client is thus
// reported with its exit code and not as a timeout, and a running one gets at least one probe even
// with a limit of zero. With the defaults, 35000 ms and pauses of 100 ms, there are at most about
// 350 rounds.
Result<void> CasklineCompositeRuntime::wait_for_helper_readiness(
    Process& helper, const platform::IpEndpoint& listener, const fs::path& stderr_log) {
  const auto deadline = std::chrono::steady_clock::now() + timings_.readiness_limit;
  for (;;) {
    auto state = helper.try_wait();
    if (!state)
      return fail(fmt::format("failed to poll Caskline helper startup: {}", state.error().text()));
    if (*state) {
      log_port_held_by_another_program(listener, helper.id());
      return fail(describe_engine_exit(kHelperExitedDuringStartup, **state, stderr_log));
    }
    // A probe that fails, as opposed to one that finds no listener, ends the wait at once with its
    // own error.
    if (TRY(readiness_probe_(listener, helper.id()))) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      log_port_held_by_another_program(listener, helper.id());
      return fail("Caskline helper SOCKS readiness timed out");
    }
    // Returns early when the tunnel client ends; the next round reports it.
    (void)helper.wait_for(timings_.probe_interval);
  }
}

void CasklineCompositeRuntime::log_port_held_by_another_program(
    const platform::IpEndpoint& listener, pid_t helper) {
  // Neither failure says why (a tunnel client that could not bind exits, one
  // that shares the address is never ready), its class cannot, and the
  // tunnel client's error log goes with the run folder. A connection that
  // is taken there while the listener is not the tunnel client's alone is
  // another program's: a handshake, nothing sent.
  auto held = platform::tcp_listener_held_by(listener, helper);
  // Stays silent when the holder cannot be determined, when the tunnel client holds the listener
  // alone, or when nothing accepts a connection.
  if (!held || *held || !platform::tcp_connects(listener, std::chrono::milliseconds(100))) return;
  diagnostics_.log_start_cause(
      fmt::format("Caskline helper could not listen on {}: the port is held by another program",
                  platform::endpoint_text(listener)));
}

// Besides building the text, this records the exit with the diagnostics, so call it once per exit.
// It reads the log from the run folder and must therefore run before that folder is removed. An
// unreadable log counts as an empty tail, which is left out of the text.
std::string CasklineCompositeRuntime::describe_engine_exit(std::string_view label, ExitCode code,
                                                           const fs::path& stderr_log) {
  const std::string tail = read_engine_log_tail(stderr_log).value_or(std::string());
  diagnostics_.record_exit_diagnostic(EngineKind::caskline, static_cast<std::int32_t>(code), tail);
  std::string text = fmt::format("{} with {}", label, platform::format_exit_status(code));
  if (!text::is_blank(tail)) text += "; stderr_tail=" + tail;
  return text;
}

// An already ended process counts as success and gets no kill. If its state cannot be read, the
// kill and the wait are still tried, but the first error is the one returned.
Result<void> CasklineCompositeRuntime::terminate_child_process(Process& process) {
  auto state = process.try_wait();
  if (!state) {
    (void)process.kill();
    (void)process.wait_for(timings_.kill_wait);
    return fail(state.error().text());
  }
  if (*state) return {};
  if (auto killed = process.kill(); !killed) return fail(killed.error().text());
  auto ended = process.wait_for(timings_.kill_wait);
  if (!ended) return fail(ended.error().text());
  if (!*ended)
    return fail(fmt::format("the process did not end within {} ms of the kill",
                            timings_.kill_wait.count()));
  return {};
}

// With no run there is nothing to check and poll succeeds. The logs are scanned before the exit
// checks because a found exit leads to stop, which removes them with the folder.
Result<void> CasklineCompositeRuntime::poll() {
  if (!run_) return {};
  diagnostics_.scan_engine_logs(EngineKind::caskline, run_->folder.helper_stderr_log);
  diagnostics_.scan_engine_logs(EngineKind::caskline, run_->folder.sing_box_stderr_log);

  struct Watched {
    Process* process;
    std::string_view name;
    std::string_view exited;
    fs::path stderr_log;
  };
  // The tunnel client comes first: its end makes the watch kill sing-box, so when both have ended,
  // the cause is reported and not the consequence.
  const Watched watched[] = {
      {&run_->helper, "Caskline helper", "Caskline helper exited", run_->folder.helper_stderr_log},
      {&run_->sing_box, "Caskline sing-box", "Caskline sing-box exited",
       run_->folder.sing_box_stderr_log},
  };
  for (const Watched& each : watched) {
    auto state = each.process->try_wait();
    // A state that cannot be read is only reported; the run stays in place for the next poll or
    // stop.
    if (!state) return fail(fmt::format("failed to poll {}: {}", each.name, state.error().text()));
    if (!*state) continue;
    std::string text = describe_engine_exit(each.exited, **state, each.stderr_log);
    // stop empties run_, so the process pointers in `watched` dangle after it and the loop has to
    // end here. A teardown failure is added to the exit text, not put in its place.
    if (auto down = stop(); !down) text += "; " + down.error();
    return fail(std::move(text));
  }
  return {};
}

// Carries on past failed steps, so one process that will not end does not keep the credentials or
// the folder alive. The failures are joined: "sing-box: x" and "helper: y" give "Caskline teardown
// failed: sing-box: x; helper: y".
Result<void> CasklineCompositeRuntime::stop() {
  if (!run_) return {};
  // The run leaves run_ before any step can fail, so running() is false and a second stop does
  // nothing, whatever happens below.
  Run run = std::move(*run_);
  run_.reset();

  run.helper_exit_watch.reset();
  std::vector<std::string> failures;
  // Sing-box ends before the tunnel client, so it does not outlive the listener it sends its
  // traffic to.
  if (auto ended = terminate_child_process(run.sing_box); !ended)
    failures.push_back("sing-box: " + ended.error());
  if (auto ended = terminate_child_process(run.helper); !ended)
    failures.push_back("helper: " + ended.error());
  // Closing the job also ends a process that the steps above failed to end, before its folder is
  // removed.
  run.job.close();
  run.credentials.username.wipe();
  run.credentials.password.wipe();
  if (auto removed = remove_caskline_run_folder(run.folder.directory); !removed)
    failures.push_back(std::move(removed).error());
  if (failures.empty()) return {};
  return fail(fmt::format("Caskline teardown failed: {}", fmt::join(failures, "; ")));
}

std::unique_ptr<EngineRuntime> make_caskline_composite_runtime(ProtectedFiles& files,
                                                               EngineDiagnostics& diagnostics) {
  // Timings and the readiness probe keep their defaults, and the constructor already sweeps old
  // run folders.
  return std::make_unique<CasklineCompositeRuntime>(find_caskline_helper_executable(),
                                                    find_sing_box_executable(), files, diagnostics);
}

}  // namespace tessaryn::runtime
