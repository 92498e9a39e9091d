/*
 * Reads requests and checks the form of the texts in them. Both readers use the strict JSON
 * parser, but one reports why it failed and the other falls back to a fixed id. The validators
 * compare length and alphabet only, with the character tests shared between them.
 */
#include "service/request_parsing.h"

#include "json/reader.h"

namespace tessaryn::service {
namespace {

constexpr bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}
constexpr bool is_id_char(char c) { return is_base64url_char(c) || c == '.' || c == ':'; }

// True for an empty text, so callers must test the length themselves.
constexpr bool all_base64url(std::string_view text) {
  for (char c : text)
    if (!is_base64url_char(c)) return false;
  return true;
}

}  // namespace

Result<ipc::IpcRequest, std::string_view> parse_ipc_request(std::string_view bytes) {
  // Tested before parsing, so an oversized request costs no parse here: 1048576 bytes pass,
  // 1048577 do not.
  if (bytes.size() > kMaxIpcRequestBytes) return fail(codes::kRequestTooLarge);
  if (bytes.empty()) return fail(codes::kInvalidCommand);
  auto value = json::parse_strict_json(bytes);
  if (!value) return fail(codes::kInvalidCommand);
  auto request = ipc::read_ipc_request(std::move(*value));
  if (!request) return fail(codes::kInvalidCommand);
  request->request_byte_length = bytes.size();
  return std::move(*request);
}

std::string extract_reply_request_id(std::string_view bytes) {
  auto value = json::parse_strict_json(bytes);
  if (!value) return std::string(kInvalidRequestId);
  const json::JsonValue* id = value->find("request_id");
  if (id == nullptr || !id->is_string() || !is_id_text(id->as_string(), kMaxRequestIdBytes)) {
    return std::string(kInvalidRequestId);
  }
  return std::string(id->as_string());
}

bool is_prefixed_id(std::string_view text, std::string_view prefix) {
  // The length tests come first because substr throws when it starts past the end. With "con_",
  // the 22 characters after it are checked; a prefix of any other length than 4 gives false.
  return text.size() == 26 && prefix.size() == 4 && text.substr(0, 4) == prefix &&
         all_base64url(text.substr(4));
}

bool is_digest_text(std::string_view text) { return text.size() == 43 && all_base64url(text); }

bool is_id_text(std::string_view text, std::size_t maximum) {
  if (text.empty() || text.size() > maximum) return false;
  for (char c : text)
    if (!is_id_char(c)) return false;
  return true;
}

}  // namespace tessaryn::service
