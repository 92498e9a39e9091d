#pragma once

// Records the service reads beside IPC whose meaning belongs to other parts
// of the service: the renderer artifact manifest (checked by the installed-
// artifact check) and the runtime diagnostic event (written into the service
// log, read back when the diagnostics store rebuilds itself).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ipc/enums.h"
#include "json/record.h"
#include "json/value.h"

namespace tessaryn::ipc {

struct RendererArtifactManifest {
  std::uint32_t schema_version = 0;
  std::string renderer_jar_sha256;
  std::string renderer_java_sha256;
  std::string client_launcher_sha256;
  std::string client_runtime_sha256;
};

// One runtime diagnostic event.
struct DiagnosticEvent {
  std::uint64_t sequence = 0;
  std::uint64_t unix_time = 0;
  EngineKind engine = EngineKind::sing_box;
  DiagnosticPhase phase = DiagnosticPhase::start;
  std::vector<DiagnosticCause> causes;  // any number, repeats included
  std::optional<std::int32_t> exit_code;

  bool operator==(const DiagnosticEvent&) const = default;
};
// The record's own name, as its read errors say ("struct Event").
using Event = DiagnosticEvent;

// The record descriptions, built in service_records.cpp: the record engine is
// instantiated there once, not in every file that includes this one.
const json::Record<RendererArtifactManifest>& json_record(
    std::type_identity<RendererArtifactManifest>);

// `exit_code` is written as null when not given, never left out.
const json::Record<DiagnosticEvent>& json_record(std::type_identity<DiagnosticEvent>);

// From the strictly parsed manifest file; the value is released either way.
Result<RendererArtifactManifest> read_renderer_artifact_manifest(json::JsonValue value);

// From the JSON text of a log line's event; only white space may follow.
Result<DiagnosticEvent> read_diagnostic_event_bytes(std::string_view text);

// The compact form the service log carries, members in declaration order.
std::string write_diagnostic_event(const DiagnosticEvent& event);
// The event as a document object (an element of the diagnostics export).
json::JsonValue diagnostic_event_to_json_value(const DiagnosticEvent& event);
json::JsonValue diagnostic_cause_to_json_value(DiagnosticCause cause);

}  // namespace tessaryn::ipc
