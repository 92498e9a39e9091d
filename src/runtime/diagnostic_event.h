#pragma once

// The diagnostic events of the engines: what happened (phase), what the
// engine's texts say about it (causes), and the event record itself.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

struct DiagnosticEvent {
  std::uint64_t sequence = 0;
  std::uint64_t unix_time = 0;
  EngineKind engine = EngineKind::sing_box;
  DiagnosticPhase phase = DiagnosticPhase::start;
  std::vector<DiagnosticCause> causes;  // no cause twice, in order of detection
  std::optional<std::int32_t> exit_code;

  bool operator==(const DiagnosticEvent&) const = default;
};

// The names the events are written and read with.
std::string_view diagnostic_phase_name(DiagnosticPhase phase);
std::string_view diagnostic_cause_name(DiagnosticCause cause);
std::string_view engine_kind_name(EngineKind kind);
std::optional<DiagnosticPhase> diagnostic_phase_from_name(std::string_view name);
std::optional<DiagnosticCause> diagnostic_cause_from_name(std::string_view name);
std::optional<EngineKind> engine_kind_from_name(std::string_view name);

}  // namespace tessaryn::runtime
