#pragma once

// Runtime diagnostics: a short, classified history of what the engines did
// and wrote. Every recorded event goes into the store (the last 256) and, at
// the same moment, into the service log as "runtime_diagnostic <json>"; after
// a restart the store is rebuilt from those lines on first use, so a client
// sees the history across restarts. Clients page through it by sequence.
//
// One store per process (the service owns it); every operation may come from
// any thread. No operation reports an error: failures record nothing.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ipc/correlation_id.h"
#include "ipc/payloads.h"
#include "json/value.h"
#include "platform/clock.h"
#include "runtime/diagnostic_event.h"
#include "runtime/engine_services.h"

namespace tessaryn::runtime {

inline constexpr std::size_t kDiagnosticEventCapacity = 256;
inline constexpr std::size_t kTrackedEngineLogCapacity = 16;
inline constexpr std::size_t kDiagnosticExportLimit = 64;
inline constexpr std::size_t kEngineLogScanBytes = 16384;
inline constexpr std::size_t kServiceLogTailBytes = 131072;
// 10000-01-01T00:00:00Z: events from then on are not restored.
inline constexpr std::uint64_t kDiagnosticTimeLimit = 253402300800;

struct DiagnosticEventsExport {
  std::string kind = "diagnostic_events";
  std::string instance_id;
  std::uint64_t oldest_sequence = 0;
  std::uint64_t last_sequence = 0;
  std::vector<DiagnosticEvent> events;  // oldest first, at most 64
};

// The object handed to the IPC layer (members in byte order of their names).
json::JsonValue diagnostic_events_export_to_json_value(const DiagnosticEventsExport& exported);

// The causes an engine text shows, in order of first detection; never
// process_started, process_stopped or unclassified.
std::vector<DiagnosticCause> classify_engine_log(std::string_view text);

struct ReplayedDiagnostics {
  std::deque<DiagnosticEvent> events;  // renumbered 1, 2, ... in log order
  std::uint64_t last_sequence = 0;     // the number of events accepted
};

// The store's content from service log text. Only lines of the service's own
// shape count: the Unix seconds, " runtime_diagnostic " and one event, so
// text inside other messages cannot pass for an event.
ReplayedDiagnostics replay_diagnostic_log(std::string_view text);

// What the store needs of the service host.
struct DiagnosticsServices {
  std::function<std::string()> new_correlation_id = [] { return ipc::new_correlation_id(); };
  // Appends one message to the service log (the log prefixes the time).
  std::function<void(std::string_view)> append_service_log;
  // The service log's path, made ready for writing; read by the rebuild.
  std::function<Result<std::filesystem::path>()> prepare_service_log_path;
};

class DiagnosticEventStore final : public EngineDiagnostics {
 public:
  DiagnosticEventStore(DiagnosticsServices services, const platform::Clock& clock);

  // Start with [process_started] or stop with [process_stopped].
  void record_process_diagnostic(EngineKind engine, bool started);
  // A failed start, poll or stop, classified by its text ([unclassified]
  // when nothing is recognised).
  void record_failure_diagnostic(EngineKind engine, DiagnosticPhase phase, std::string_view text);
  void record_exit_diagnostic(EngineKind engine, std::optional<std::int32_t> exit_code,
                              std::string_view tail) override;
  // Reads the tail of one engine log, at most once per 2 s per file, and
  // records its causes when they differ from those last recorded for it.
  void scan_engine_logs(EngineKind engine, const std::filesystem::path& log) override;
  // Written as it stands; it is no event, so the store keeps nothing of it.
  void log_start_cause(std::string_view line) override;

  // At most 64 events after the cursor's sequence, oldest first.
  DiagnosticEventsExport export_diagnostic_events(const ipc::Cursor& cursor);

 private:
  struct TrackedEngineLog {
    std::string path_key;
    platform::SteadyTime last_scan;
    std::vector<DiagnosticCause> last_causes;
  };

  void ensure_built();
  void record_locked(EngineKind engine, DiagnosticPhase phase, std::vector<DiagnosticCause> causes,
                     std::optional<std::int32_t> exit_code);
  TrackedEngineLog* find_tracked(std::string_view path_key);

  DiagnosticsServices services_;
  const platform::Clock& clock_;
  std::once_flag built_;
  std::mutex mutex_;
  std::deque<DiagnosticEvent> events_;
  std::vector<TrackedEngineLog> tracked_logs_;
  std::uint64_t last_sequence_ = 0;
  std::optional<std::string> instance_id_;
};

}  // namespace tessaryn::runtime
