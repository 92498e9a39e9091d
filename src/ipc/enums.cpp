/*
 * Reads three of the IPC enumerations: json::read takes a parsed value, json::read_bytes takes
 * JSON text still to be parsed.
 */
#include "ipc/enums.h"

namespace tessaryn::ipc {

Result<ServiceState> read_service_state(const json::JsonValue& value) {
  return json::read<ServiceState>(value);
}
Result<TransportKind> read_transport_kind(const json::JsonValue& value) {
  return json::read<TransportKind>(value);
}
Result<EngineKind> read_engine_kind(std::string_view text) {
  return json::read_bytes<EngineKind>(text);
}

}  // namespace tessaryn::ipc
