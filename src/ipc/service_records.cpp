/*
 * Binds the JSON member names of two service records to their fields and forwards reading and
 * writing to the JSON layer. The read and write calls name just the record type, and the
 * json_record overload for that type supplies the table. One event table serves the log text, the
 * reading back and the export value, so a member renamed there changes all three together.
 */
#include "ipc/service_records.h"

namespace tessaryn::ipc {

const json::Record<RendererArtifactManifest>& json_record(
    std::type_identity<RendererArtifactManifest>) {
  // A function-local static is built on the first call, once even when threads race, so each call
  // returns the same object.
  static const auto record = json::record<RendererArtifactManifest>(
      "RendererArtifactManifest",
      json::required("schema_version", &RendererArtifactManifest::schema_version),
      json::required("renderer_jar_sha256", &RendererArtifactManifest::renderer_jar_sha256),
      json::required("renderer_java_sha256", &RendererArtifactManifest::renderer_java_sha256),
      json::required("client_launcher_sha256", &RendererArtifactManifest::client_launcher_sha256),
      json::required("client_runtime_sha256", &RendererArtifactManifest::client_runtime_sha256));
  return record;
}

const json::Record<DiagnosticEvent>& json_record(std::type_identity<DiagnosticEvent>) {
  // Lines are written in the order of this table, so moving an entry changes the log text.
  static const auto record = json::record<DiagnosticEvent>(
      "Event", json::required("sequence", &DiagnosticEvent::sequence),
      json::required("unix_time", &DiagnosticEvent::unix_time),
      json::required("engine", &DiagnosticEvent::engine),
      json::required("phase", &DiagnosticEvent::phase),
      json::required("causes", &DiagnosticEvent::causes),
      json::optional_or_null("exit_code", &DiagnosticEvent::exit_code));
  return record;
}

Result<RendererArtifactManifest> read_renderer_artifact_manifest(json::JsonValue value) {
  return json::read<RendererArtifactManifest>(std::move(value));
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
  return enum_json_name(cause);
}

}  // namespace tessaryn::ipc
