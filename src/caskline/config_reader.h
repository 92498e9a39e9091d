#pragma once

// Reading helper.json: the strict record reader with its positioned
// messages, then the checks of validation.h.

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "caskline/config.h"
#include "json/record.h"

namespace tessaryn::caskline {

// The record descriptions; found by argument-dependent lookup.
constexpr std::array<std::string_view, 2> json_enum_names(std::type_identity<SshAuthMode>) {
  return {"password", "key"};
}
constexpr std::array<std::string_view, 1> json_enum_names(std::type_identity<HostKeyPolicy>) {
  return {"tofu"};
}
constexpr std::array<std::string_view, 3> json_enum_names(std::type_identity<TransportMode>) {
  return {"direct", "http_connect", "websocket"};
}
constexpr std::array<std::string_view, 1> json_enum_names(std::type_identity<TlsVerification>) {
  return {"system_or_tofu"};
}
const json::Record<SshAuthConfig>& json_record(std::type_identity<SshAuthConfig>);
const json::Record<SshConfig>& json_record(std::type_identity<SshConfig>);
const json::Record<DirectConfig>& json_record(std::type_identity<DirectConfig>);
const json::Record<HttpConnectConfig>& json_record(std::type_identity<HttpConnectConfig>);
const json::Record<WebSocketConfig>& json_record(std::type_identity<WebSocketConfig>);
const json::Record<TransportConfig>& json_record(std::type_identity<TransportConfig>);
const json::Record<SocksConfig>& json_record(std::type_identity<SocksConfig>);
const json::Record<CasklineClientConfig>& json_record(std::type_identity<CasklineClientConfig>);

// The reading error carries " at line N column M".
Result<CasklineClientConfig> read_caskline_client_config(std::string_view text);

// Read, then validate: "invalid Caskline helper config: {reading error}", or
// the validation message unchanged. A refused record is released wiped.
Result<CasklineClientConfig> parse_caskline_client_config(std::string_view text);

// A configuration is a few KiB (a private key is the largest member); a
// larger file is refused before it fills the memory.
inline constexpr std::size_t kMaxConfigFileBytes = 1048576;

// The whole file, then parse_caskline_client_config. A file that cannot be
// read gives "failed to read Caskline helper config: {system error}"; one
// above the bound gives the system's text for a file that is too large.
Result<CasklineClientConfig> load_caskline_client_config(const std::filesystem::path& path);

}  // namespace tessaryn::caskline
