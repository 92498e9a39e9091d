#pragma once

// The records of helper.json, the one input of the tunnel client besides its
// command line. Both the tunnel client and the service read and check the
// same file with this code.
//
// The file carries credentials (SSH password, private key, passphrase, the
// per-run SOCKS credentials) and every text of it is held in a wiping buffer,
// so a record that is released, refused or only partly read leaves no text
// behind in freed memory.

#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/secret.h"

namespace tessaryn::caskline {

using crypto::SecretString;

enum class SshAuthMode : std::uint8_t { kPassword, kKey };
enum class HostKeyPolicy : std::uint8_t { kTofu };
enum class TransportMode : std::uint8_t { kDirect, kHttpConnect, kWebSocket };
enum class TlsVerification : std::uint8_t { kSystemOrTofu };

struct SshAuthConfig {
  SshAuthMode mode = SshAuthMode::kPassword;
  SecretString password;
  SecretString private_key;
  SecretString private_key_passphrase;
};

struct SshConfig {
  SecretString host;
  std::uint16_t port = 0;
  SecretString username;
  HostKeyPolicy host_key_policy = HostKeyPolicy::kTofu;
  std::uint64_t keep_alive_seconds = 0;
  SshAuthConfig auth;
};

struct DirectConfig {
  SecretString host;
  std::uint16_t port = 0;
  SecretString payload;
  bool use_tls = false;
  SecretString tls_server_name;
  TlsVerification tls_verification = TlsVerification::kSystemOrTofu;
};

struct HttpConnectConfig {
  SecretString proxy_host;
  std::uint16_t proxy_port = 0;
  SecretString target_host;
  std::uint16_t target_port = 0;
  SecretString host_header;
  bool tls_after_connect = false;
  SecretString tls_server_name;
  TlsVerification tls_verification = TlsVerification::kSystemOrTofu;
};

struct WebSocketConfig {
  SecretString host;
  std::uint16_t port = 0;
  SecretString path;
  bool use_tls = false;
  SecretString tls_server_name;
  SecretString host_header;
  TlsVerification tls_verification = TlsVerification::kSystemOrTofu;
};

struct TransportConfig {
  TransportMode mode = TransportMode::kDirect;
  std::optional<DirectConfig> direct;
  std::optional<HttpConnectConfig> http_connect;
  std::optional<WebSocketConfig> websocket;
};

struct SocksConfig {
  SecretString listen_host;
  std::uint16_t listen_port = 0;
  SecretString username;
  SecretString password;
};

struct CasklineClientConfig {
  std::uint32_t schema_version = 0;
  SshConfig ssh;
  TransportConfig transport;
  SocksConfig socks;
};

}  // namespace tessaryn::caskline
