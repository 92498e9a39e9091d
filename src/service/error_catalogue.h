#pragma once

// The error catalogue: the one place where an error code gets the message,
// the retryable flag and the recovery action a client sees. The table is
// part of the protocol; a code outside it goes out as IPC_INVALID_COMMAND.

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/envelope.h"
#include "json/value.h"

namespace tessaryn::service {

struct CatalogueRow {
  std::string_view code;
  std::string_view message;
  bool retryable;
  ipc::RecoveryAction recovery;
};

// Every row of the catalogue, in its published order.
std::span<const CatalogueRow> ipc_error_catalogue();

// The row of a code (exact, case-sensitive match), or the fallback row
// (IPC_INVALID_COMMAND) for any code outside the table.
const CatalogueRow& catalogue_row(std::string_view code);

// The error reply for a code, with a new correlation id. Never fails.
ipc::IpcResponse build_catalogued_error_response(std::string request_id, std::string_view code);

// A handler's outcome as its reply: the data of a success, or the catalogued
// error reply of a code.
ipc::IpcResponse reply_from_outcome(std::string request_id,
                                    Result<json::JsonValue, std::string> outcome);

}  // namespace tessaryn::service
