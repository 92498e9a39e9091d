#pragma once

// The diagnostic events of the engines, as the IPC records define them: what
// happened (phase), what the engine's texts say about it (causes), and the
// event record with its JSON forms.

#include <cstddef>
#include <string_view>

#include "ipc/enums.h"
#include "ipc/service_records.h"

namespace tessaryn::runtime {

using ipc::DiagnosticCause;
using ipc::DiagnosticEvent;
using ipc::DiagnosticPhase;

inline constexpr std::size_t kDiagnosticCauseCount = 17;

inline std::string_view diagnostic_phase_name(DiagnosticPhase phase) {
  return json::enum_name(phase);
}
inline std::string_view diagnostic_cause_name(DiagnosticCause cause) {
  return json::enum_name(cause);
}

}  // namespace tessaryn::runtime
