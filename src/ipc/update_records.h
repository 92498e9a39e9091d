#pragma once

// The records of the update pipe: one UpdateIpcRequest per connection, one
// UpdateIpcResponse back. The service reads requests strictly (object or
// three-element array form, no other member); replies are written compact,
// absent optional members left out, the counters as plain JSON numbers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "ipc/enums.h"
#include "json/record.h"

namespace tessaryn::ipc {

inline constexpr std::string_view kUpdatePipeName = "\\\\.\\pipe\\tessaryn-update-service.v1";
// The name of the update pipe inside the pipe folder.
inline constexpr std::string_view kUpdatePipeSocketName = "tessaryn-update-service.v1";

enum class UpdateState {
  idle,
  checking,
  downloading,
  ready,
  installing,
  up_to_date,
  cancelled,
  error,
};
constexpr std::array<std::string_view, 8> json_enum_names(std::type_identity<UpdateState>) {
  return {"idle",       "checking",   "downloading", "ready",
          "installing", "up_to_date", "cancelled",   "error"};
}

struct UpdateIpcRequest {
  std::uint32_t schema_version = 0;
  std::string request_id;
  UpdateIpcCommand command = UpdateIpcCommand::version;

  bool operator==(const UpdateIpcRequest&) const = default;
};

struct UpdateIpcResponse {
  std::uint32_t schema_version = 1;
  std::optional<std::string> request_id{};
  bool ok = false;
  UpdateState state = UpdateState::idle;
  std::optional<std::string> service_version{};
  std::optional<std::uint32_t> ipc_schema_version{};
  std::optional<std::string> target_version{};
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error_code{};

  bool operator==(const UpdateIpcResponse&) const = default;
};

const json::Record<UpdateIpcRequest>& json_record(std::type_identity<UpdateIpcRequest>);
const json::Record<UpdateIpcResponse>& json_record(std::type_identity<UpdateIpcResponse>);

// One JSON value and nothing but white space after it: an object with exactly
// the three members, or an array of the three values in order. The command is
// its exact name, or a one-member object of that name with the value null.
// The error is the reader's text; the update pipe reports none of it.
Result<UpdateIpcRequest> read_update_ipc_request(std::string_view text);

// Compact JSON, members in declaration order; the request with all three.
std::string encode_update_ipc_request(const UpdateIpcRequest& request);
std::string encode_update_ipc_response(const UpdateIpcResponse& response);

std::string_view write_update_ipc_command(UpdateIpcCommand command);
std::string_view write_update_state(UpdateState state);
Result<UpdateIpcCommand> parse_update_ipc_command(std::string_view name);

}  // namespace tessaryn::ipc
