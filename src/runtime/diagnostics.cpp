/*
 * Turns engine output into classified events, keeps them in a bounded queue and mirrors them to
 * the service log. Text passes through classify_engine_log to a list of causes, and record_locked
 * then numbers the event, queues it and appends its log line. The first use that needs the history
 * replays the log's tail through replay_diagnostic_log, before anything new is recorded. The
 * queue, the sequence counter and the list of scanned logs are shared under one mutex, while file
 * reads and classification run outside it.
 */
#include "runtime/diagnostics.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/text.h"
#include "platform/file_io.h"

namespace tessaryn::runtime {
namespace {

using Cause = DiagnosticCause;

// Lines split at LF, one CR before the LF removed; no empty line after a
// final LF.
template <class F>
void for_each_line(std::string_view text, F&& on_line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A CR at the end of text that has no final LF stays in the line.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    on_line(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

bool contains_any(std::string_view line, std::initializer_list<std::string_view> phrases) {
  return std::ranges::any_of(
      phrases, [&](std::string_view p) { return line.find(p) != std::string_view::npos; });
}

// At most `limit` bytes from the end of a file; nullopt when any step fails.
// A link, a FIFO or a device in the place of a log is no log: it is neither
// followed nor waited for.
std::optional<std::string> read_tail(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = platform::read_file_tail(path, limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Checks what the JSON reader is not asked to check: at least one cause, no cause twice, and a
// time below the limit. The size test comes first, so an overlong list is refused before the set
// is built.
bool acceptable(const DiagnosticEvent& event) {
  if (event.causes.empty() || event.causes.size() > kDiagnosticCauseCount) return false;
  std::set<Cause> distinct(event.causes.begin(), event.causes.end());
  return distinct.size() == event.causes.size() && event.unix_time < kDiagnosticTimeLimit;
}

}  // namespace

const json::Record<DiagnosticEventsExport>& json_record(
    std::type_identity<DiagnosticEventsExport>) {
  static const auto record = json::record<DiagnosticEventsExport>(
      "DiagnosticEventsExport", json::required("kind", &DiagnosticEventsExport::kind),
      json::required("instance_id", &DiagnosticEventsExport::instance_id),
      json::required("oldest_sequence", &DiagnosticEventsExport::oldest_sequence),
      json::required("last_sequence", &DiagnosticEventsExport::last_sequence),
      json::required("events", &DiagnosticEventsExport::events));
  return record;
}

json::JsonValue diagnostic_events_export_to_json_value(const DiagnosticEventsExport& exported) {
  return json::to_value(exported);
}

std::vector<DiagnosticCause> classify_engine_log(std::string_view text) {
  // Only ASCII letters are lowered, so the phrases below must be written in lower case to match.
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  std::vector<Cause> causes;
  auto add = [&](Cause cause) {
    if (std::ranges::find(causes, cause) == causes.end()) causes.push_back(cause);
  };
  for_each_line(lowered, [&](std::string_view line) {
    // A timeout counts as a failure even when the line has no other failure word.
    const bool timeout = contains_any(line, {"timed out", "timeout", "deadline exceeded"});
    const bool failure =
        timeout || contains_any(line, {"failed", "error", "refused", "invalid", "denied"});
    if (contains_any(line, {"successfully connected to endpoint"})) add(Cause::connected);
    if (contains_any(line, {"waiting recovery:"})) add(Cause::recovery);
    // Words such as "lookup" also occur in ordinary lines, so they need a failure word beside
    // them. "dns lookup timed out" yields dns_timeout and then, from the next test,
    // connection_timeout; "dns lookup failed" yields dns_failed alone.
    if (failure && contains_any(line, {"dns", "resolve", "lookup", "getaddrinfo"}))
      add(timeout ? Cause::dns_timeout : Cause::dns_failed);
    if (timeout) add(Cause::connection_timeout);
    if (contains_any(line, {"connection refused", "10061"})) add(Cause::connection_refused);
    if (contains_any(line, {"connection reset", "10054"})) add(Cause::connection_reset);
    if (contains_any(line, {"network is unreachable", "no route to host"}))
      add(Cause::network_unreachable);
    if (failure && contains_any(line, {"certificate"})) add(Cause::certificate_failed);
    if (contains_any(line, {"unauthorized", "authentication failed", "auth required"}))
      add(Cause::authentication_failed);
    // The first group states a failure by itself; the two wintun call names count only together
    // with a failure word.
    if (contains_any(line, {"cannot create route ", "failed to add route", "failed to delete route",
                            "failed to remove route", "failed to set up routing",
                            "failed to configure the wintun interface",
                            "createipforwardentry2 failed", "deleteipforwardentry2 failed"}) ||
        (failure && contains_any(line, {"wintuncreateadapter:", "wintunstartsession:"})))
      add(Cause::route_failed);
    if (failure && contains_any(line, {"config", "parse"})) add(Cause::config_failed);
    if (contains_any(line, {"unexpected eof"})) add(Cause::unexpected_eof);
    if (contains_any(line, {"fatal", "panic"})) add(Cause::fatal);
  });
  return causes;
}

ReplayedDiagnostics replay_diagnostic_log(std::string_view text) {
  constexpr std::string_view kMarker = " runtime_diagnostic ";
  ReplayedDiagnostics replayed;
  // The tail may begin in the middle of a character or a line, so broken bytes are replaced rather
  // than refused.
  const std::string decoded = text::decode_utf8_lossy(text);
  for_each_line(decoded, [&](std::string_view line) {
    // The line must start with digits and go on after them; npos means an empty line or digits
    // alone. The number itself is not used, as the event carries its own unix_time.
    const std::size_t digits = line.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos ||
        line.substr(digits, kMarker.size()) != kMarker)
      return;
    auto event = ipc::read_diagnostic_event_bytes(line.substr(digits + kMarker.size()));
    if (!event || !acceptable(*event)) return;
    // The stored number is overwritten, and the counter goes on past events that are dropped
    // below. With 300 accepted events the queue holds 45 to 300 and last_sequence is 300.
    event->sequence = ++replayed.last_sequence;
    replayed.events.push_back(std::move(*event));
    if (replayed.events.size() > kDiagnosticEventCapacity) replayed.events.pop_front();
  });
  return replayed;
}

// The clock is held by reference and must outlive the store.
DiagnosticEventStore::DiagnosticEventStore(DiagnosticsServices services,
                                           const platform::Clock& clock)
    : services_(std::move(services)), clock_(clock) {}

// Fills the history once, without taking mutex_, so callers run it before they lock and before
// they append. An event logged ahead of the replay would be read back as history too. When the
// path or the file can't be had, the store starts empty and the rebuild is not tried again.
void DiagnosticEventStore::ensure_built() {
  std::call_once(built_, [this] {
    auto path = services_.prepare_service_log_path();
    if (!path) return;
    auto text = read_tail(*path, kServiceLogTailBytes);
    if (!text) return;
    auto replayed = replay_diagnostic_log(*text);
    events_ = std::move(replayed.events);
    last_sequence_ = replayed.last_sequence;
  });
}

// The caller must hold mutex_. The log line is appended under that lock, so lines stand in
// sequence order, which a later replay relies on when it renumbers them. The append callback must
// not call back into a method that locks this store, because the mutex is not recursive.
void DiagnosticEventStore::record_locked(EngineKind engine, DiagnosticPhase phase,
                                         std::vector<DiagnosticCause> causes,
                                         std::optional<std::int32_t> exit_code) {
  DiagnosticEvent event{
      ++last_sequence_, platform::unix_seconds(clock_.wall_now()), engine, phase, std::move(causes),
      exit_code};
  // Serialised before the event is moved into the queue.
  std::string line = "runtime_diagnostic " + ipc::write_diagnostic_event(event);
  events_.push_back(std::move(event));
  services_.append_service_log(line);
  while (events_.size() > kDiagnosticEventCapacity) events_.pop_front();
}

void DiagnosticEventStore::record_process_diagnostic(EngineKind engine, bool started) {
  ensure_built();
  std::lock_guard lock(mutex_);
  if (started)
    record_locked(engine, DiagnosticPhase::start, {Cause::process_started}, std::nullopt);
  else
    record_locked(engine, DiagnosticPhase::stop, {Cause::process_stopped}, std::nullopt);
}

void DiagnosticEventStore::record_failure_diagnostic(EngineKind engine, DiagnosticPhase phase,
                                                     std::string_view text) {
  // The rebuild and the classification both come before the lock, which is then held only for the
  // recording.
  ensure_built();
  auto causes = classify_engine_log(text);
  // An empty list would be refused by acceptable() when the log is replayed, so the event would be
  // lost after a restart.
  if (causes.empty()) causes.push_back(Cause::unclassified);
  std::lock_guard lock(mutex_);
  record_locked(engine, phase, std::move(causes), std::nullopt);
}

void DiagnosticEventStore::record_exit_diagnostic(EngineKind engine,
                                                  std::optional<std::int32_t> exit_code,
                                                  std::string_view tail) {
  ensure_built();
  auto causes = classify_engine_log(tail);
  if (causes.empty()) causes.push_back(Cause::unclassified);
  std::lock_guard lock(mutex_);
  record_locked(engine, DiagnosticPhase::exit, std::move(causes), exit_code);
}

// Touches no store state, so it needs neither the rebuild nor the lock.
void DiagnosticEventStore::log_start_cause(std::string_view line) {
  services_.append_service_log(line);
}

// The caller must hold mutex_. The pointer goes into a vector that scans add to and erase from, so
// it must not be kept after the lock is released.
DiagnosticEventStore::TrackedEngineLog* DiagnosticEventStore::find_tracked(
    std::string_view path_key) {
  auto found = std::ranges::find(tracked_logs_, path_key, &TrackedEngineLog::path_key);
  return found == tracked_logs_.end() ? nullptr : &*found;
}

// Works in two locked steps with the file read between them. The first step claims the scan by
// setting last_scan, so a second thread asking for the same file returns early; the second
// compares the causes and records them.
void DiagnosticEventStore::scan_engine_logs(EngineKind engine, const std::filesystem::path& log) {
  ensure_built();
  const std::string path_key = text::decode_utf8_lossy(log.native());
  const platform::SteadyTime now = clock_.steady_now();
  {
    std::lock_guard lock(mutex_);
    if (auto* tracked = find_tracked(path_key)) {
      // The time was taken before the lock, so another thread may have stored a later one; that
      // counts as no time passed.
      const auto elapsed =
          now > tracked->last_scan ? now - tracked->last_scan : platform::SteadyTime::duration{};
      // Whole seconds are compared: 1.9 s truncates to 1 and returns, 2.0 s goes on.
      if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < 2) return;
      tracked->last_scan = now;
    } else {
      // The entry that was added first makes room, however recently it was scanned.
      if (tracked_logs_.size() == kTrackedEngineLogCapacity)
        tracked_logs_.erase(tracked_logs_.begin());
      tracked_logs_.push_back({path_key, now, {}});
    }
  }

  auto bytes = read_tail(log, kEngineLogScanBytes);
  // The claimed scan time stays set after a failed read, so the next attempt also waits for the
  // interval.
  if (!bytes) return;
  auto causes = classify_engine_log(text::decode_utf8_lossy(*bytes));

  std::lock_guard lock(mutex_);
  // Looked up again, since the list may have changed while the lock was released.
  if (auto* tracked = find_tracked(path_key)) {
    // A scan that finds nothing leaves last_causes as it was, so the same causes seen again later
    // are not recorded twice. The comparison includes their order.
    if (causes.empty() || causes == tracked->last_causes) return;
    tracked->last_causes = causes;
  }
  // An entry that other scans pushed out meanwhile records without comparison.
  record_locked(engine, DiagnosticPhase::log, std::move(causes), std::nullopt);
}

DiagnosticEventsExport DiagnosticEventStore::export_diagnostic_events(const ipc::Cursor& cursor) {
  ensure_built();
  std::lock_guard lock(mutex_);
  // Made on the first export and kept for the life of the store. Replay renumbers events, so a
  // sequence has meaning only together with this id.
  if (!instance_id_) instance_id_ = services_.new_correlation_id();
  DiagnosticEventsExport exported;
  exported.instance_id = *instance_id_;
  exported.oldest_sequence = events_.empty() ? 0 : events_.front().sequence;
  exported.last_sequence = last_sequence_;
  // Sequences rise through the queue, so the first matches are the oldest. With 45 to 300 stored
  // and a cursor of 100, the page is 101 to 164, and a cursor of 164 fetches the next one.
  for (const auto& event : events_) {
    if (exported.events.size() == kDiagnosticExportLimit) break;
    if (event.sequence > cursor.after_sequence) exported.events.push_back(event);
  }
  return exported;
}

}  // namespace tessaryn::runtime
