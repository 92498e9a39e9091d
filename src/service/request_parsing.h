#pragma once

// From the bytes of one IPC v3 request to an `IpcRequest` (or one of two
// error codes), the request id an error reply may safely echo, and the form
// validators of identifiers, digest texts and id texts. The validators test
// form only (length and alphabet) and never decode.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/envelope.h"

namespace tessaryn::service {

// Error codes of request handling.
namespace codes {
inline constexpr std::string_view kInvalidCommand = "IPC_INVALID_COMMAND";
inline constexpr std::string_view kRequestTooLarge = "IPC_REQUEST_TOO_LARGE";
inline constexpr std::string_view kUnsupportedSchema = "IPC_UNSUPPORTED_SCHEMA";
inline constexpr std::string_view kCallerNotInteractive = "IPC_CALLER_NOT_INTERACTIVE";
inline constexpr std::string_view kCallerSessionMismatch = "IPC_CALLER_SESSION_MISMATCH";
inline constexpr std::string_view kUserLocalProfileInvalid = "IPC_USER_LOCAL_PROFILE_INVALID";
inline constexpr std::string_view kManagedReferenceRequired = "IPC_MANAGED_REFERENCE_REQUIRED";
}  // namespace codes

// The request id of a reply to a request that could not be read.
inline constexpr std::string_view kInvalidRequestId = "invalid-request";

inline constexpr std::size_t kMaxIpcRequestBytes = 1048576;
inline constexpr std::size_t kMaxRequestIdBytes = 64;
inline constexpr std::size_t kMaxDeviceIdBytes = 128;
inline constexpr std::size_t kMaxProfileIdBytes = 128;
inline constexpr std::size_t kMaxAccountSubjectBytes = 64;

// The error is codes::kRequestTooLarge or codes::kInvalidCommand. Sets request_byte_length.
Result<ipc::IpcRequest, std::string_view> parse_ipc_request(std::string_view bytes);

// The request's own request_id when it is an id text of at most 64 bytes in
// a strictly valid JSON object; "invalid-request" otherwise. Never fails.
std::string extract_reply_request_id(std::string_view bytes);

// 26 bytes: the 4-byte prefix, then 22 of A-Z a-z 0-9 '-' '_'.
bool is_prefixed_id(std::string_view text, std::string_view prefix);
inline bool is_connection_id(std::string_view text) { return is_prefixed_id(text, "con_"); }
// 43 bytes of A-Z a-z 0-9 '-' '_'.
bool is_digest_text(std::string_view text);
// 1 to `maximum` bytes of 0-9 A-Z a-z '-' '.' ':' '_'.
bool is_id_text(std::string_view text, std::size_t maximum);

}  // namespace tessaryn::service
