/*
 * Ties DiagnosticEvent to JSON through one record description, which names the members for reading
 * and writing alike. A renamed member therefore also changes which stored log lines can still be
 * read back.
 */
#include "runtime/diagnostic_event.h"

namespace tessaryn::runtime {

const json::Record<DiagnosticEvent>& json_record(std::type_identity<DiagnosticEvent>) {
  // Built on the first call and shared afterwards, so the returned reference stays valid. Only
  // exit_code may be absent or null.
  static const auto record = json::record<DiagnosticEvent>(
      "Event", json::required("sequence", &DiagnosticEvent::sequence),
      json::required("unix_time", &DiagnosticEvent::unix_time),
      json::required("engine", &DiagnosticEvent::engine),
      json::required("phase", &DiagnosticEvent::phase),
      json::required("causes", &DiagnosticEvent::causes),
      json::optional_or_null("exit_code", &DiagnosticEvent::exit_code));
  return record;
}

Result<DiagnosticEvent> read_diagnostic_event_bytes(std::string_view text) {
  return json::read_bytes<DiagnosticEvent>(text);
}

std::string write_diagnostic_event(const DiagnosticEvent& event) {
  return json::write_compact(event);
}

json::JsonValue diagnostic_event_to_json_value(const DiagnosticEvent& event) {
  return json::to_value(event);
}

json::JsonValue diagnostic_cause_to_json_value(DiagnosticCause cause) {
  return json::JsonValue(diagnostic_cause_name(cause));
}

}  // namespace tessaryn::runtime
