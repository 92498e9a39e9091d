#include "runtime/diagnostic_event.h"

#include <array>

namespace tessaryn::runtime {
namespace {

constexpr std::array<std::string_view, 5> kPhaseNames{"start", "poll", "stop", "log", "exit"};
constexpr std::array<std::string_view, kDiagnosticCauseCount> kCauseNames{
    "process_started",    "process_stopped",   "connected",
    "recovery",           "dns_failed",        "dns_timeout",
    "connection_timeout", "connection_refused", "connection_reset",
    "network_unreachable", "certificate_failed", "authentication_failed",
    "route_failed",       "config_failed",     "unexpected_eof",
    "fatal",              "unclassified"};
constexpr std::array<std::string_view, 3> kEngineNames{"sing_box", "trust_tunnel", "caskline"};

template <class Enum, std::size_t N>
std::optional<Enum> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<Enum>(i);
  return std::nullopt;
}

}  // namespace

std::string_view diagnostic_phase_name(DiagnosticPhase phase) {
  return kPhaseNames.at(static_cast<std::size_t>(phase));
}
std::string_view diagnostic_cause_name(DiagnosticCause cause) {
  return kCauseNames.at(static_cast<std::size_t>(cause));
}
std::string_view engine_kind_name(EngineKind kind) {
  return kEngineNames.at(static_cast<std::size_t>(kind));
}
std::optional<DiagnosticPhase> diagnostic_phase_from_name(std::string_view name) {
  return from_name<DiagnosticPhase>(kPhaseNames, name);
}
std::optional<DiagnosticCause> diagnostic_cause_from_name(std::string_view name) {
  return from_name<DiagnosticCause>(kCauseNames, name);
}
std::optional<EngineKind> engine_kind_from_name(std::string_view name) {
  return from_name<EngineKind>(kEngineNames, name);
}

}  // namespace tessaryn::runtime
