#pragma once

// The diagnostic events of the engines: what happened (phase), what the
// engine's texts say about it (causes), and the event record with its JSON
// forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"
#include "runtime/engine_kind.h"

namespace tessaryn::runtime {

enum class DiagnosticPhase { start, poll, stop, log, exit };

enum class DiagnosticCause {
  process_started,
  process_stopped,
  connected,
  recovery,
  dns_failed,
  dns_timeout,
  connection_timeout,
  connection_refused,
  connection_reset,
  network_unreachable,
  certificate_failed,
  authentication_failed,
  route_failed,
  config_failed,
  unexpected_eof,
  fatal,
  unclassified,
};
inline constexpr std::size_t kDiagnosticCauseCount = 17;

constexpr std::array<std::string_view, 3> json_enum_names(std::type_identity<EngineKind>) {
  return {"sing_box", "trust_tunnel", "caskline"};
}
constexpr std::array<std::string_view, 5> json_enum_names(std::type_identity<DiagnosticPhase>) {
  return {"start", "poll", "stop", "log", "exit"};
}
constexpr std::array<std::string_view, kDiagnosticCauseCount> json_enum_names(
    std::type_identity<DiagnosticCause>) {
  return {"process_started",  "process_stopped",     "connected",          "recovery",
          "dns_failed",       "dns_timeout",         "connection_timeout", "connection_refused",
          "connection_reset", "network_unreachable", "certificate_failed", "authentication_failed",
          "route_failed",     "config_failed",       "unexpected_eof",     "fatal",
          "unclassified"};
}

inline std::string_view diagnostic_phase_name(DiagnosticPhase phase) {
  return json::enum_name(phase);
}
inline std::string_view diagnostic_cause_name(DiagnosticCause cause) {
  return json::enum_name(cause);
}

struct DiagnosticEvent {
  std::uint64_t sequence = 0;
  std::uint64_t unix_time = 0;
  EngineKind engine = EngineKind::sing_box;
  DiagnosticPhase phase = DiagnosticPhase::start;
  std::vector<DiagnosticCause> causes;  // no cause twice, in order of detection
  std::optional<std::int32_t> exit_code;

  bool operator==(const DiagnosticEvent&) const = default;
};

const json::Record<DiagnosticEvent>& json_record(std::type_identity<DiagnosticEvent>);

// One event from JSON text, object or array form; `exit_code` may be null
// and, in the object form, absent. Only white space may follow.
Result<DiagnosticEvent> read_diagnostic_event_bytes(std::string_view text);
// Compact, members in declaration order, `exit_code` null when absent.
std::string write_diagnostic_event(const DiagnosticEvent& event);
json::JsonValue diagnostic_event_to_json_value(const DiagnosticEvent& event);
json::JsonValue diagnostic_cause_to_json_value(DiagnosticCause cause);

}  // namespace tessaryn::runtime
