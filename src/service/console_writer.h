#pragma once

// The console's writer of IPC v3 replies: the same compact bytes the pipe
// sends, so a reply printed by a console mode reads exactly like one from the
// running service.

#include <string>

#include "ipc/envelope.h"

namespace tessaryn::service {

// Members in order: schema_version, message_type ("response"), request_id,
// ok, then data and error only when present. Every value is writable, so
// this cannot fail.
std::string write_ipc_response_json(const ipc::IpcResponse& response);

void write_ipc_error_json(std::string& out, const ipc::IpcError& error);
void write_recovery_action(std::string& out, ipc::RecoveryAction recovery);

}  // namespace tessaryn::service
