/*
 * Turns the bytes of a configuration file into a checked record. Loading collects the file in a
 * wiping buffer up to a fixed bound, parsing gives that text to the JSON record reader and then to
 * the validator, and the first stage that fails ends the work with its message. The json_record
 * overloads tell the reader which member fills which field, and a nested section is described by
 * the overload for its own type.
 */
#include "caskline/config_reader.h"

#include <cerrno>

#include <fmt/format.h>

#include "caskline/validation.h"
#include "platform/file_io.h"

namespace tessaryn::caskline {

// Only the mode has to be present. A credential that is left out stays an empty string, so this
// table does not settle whether the chosen mode has what it needs.
const json::Record<SshAuthConfig>& json_record(std::type_identity<SshAuthConfig>) {
  // A function-local static is initialised once even when two threads arrive together, and the
  // reference returned stays valid until the program ends. The other overloads rely on the same.
  static const auto record = json::record<SshAuthConfig>(
      "SshAuthConfig", json::required("mode", &SshAuthConfig::mode),
      json::defaulted("password", &SshAuthConfig::password),
      json::defaulted("private_key", &SshAuthConfig::private_key),
      json::defaulted("private_key_passphrase", &SshAuthConfig::private_key_passphrase));
  return record;
}

const json::Record<SshConfig>& json_record(std::type_identity<SshConfig>) {
  static const auto record = json::record<SshConfig>(
      "SshConfig", json::required("host", &SshConfig::host),
      json::required("port", &SshConfig::port), json::required("username", &SshConfig::username),
      json::required("host_key_policy", &SshConfig::host_key_policy),
      json::required("keep_alive_seconds", &SshConfig::keep_alive_seconds),
      json::required("auth", &SshConfig::auth));
  return record;
}

// The TLS members are required even when use_tls is false; only the payload may be left out.
const json::Record<DirectConfig>& json_record(std::type_identity<DirectConfig>) {
  static const auto record = json::record<DirectConfig>(
      "DirectConfig", json::required("host", &DirectConfig::host),
      json::required("port", &DirectConfig::port),
      json::defaulted("payload", &DirectConfig::payload),
      json::required("use_tls", &DirectConfig::use_tls),
      json::required("tls_server_name", &DirectConfig::tls_server_name),
      json::required("tls_verification", &DirectConfig::tls_verification));
  return record;
}

const json::Record<HttpConnectConfig>& json_record(std::type_identity<HttpConnectConfig>) {
  static const auto record = json::record<HttpConnectConfig>(
      "HttpConnectConfig", json::required("proxy_host", &HttpConnectConfig::proxy_host),
      json::required("proxy_port", &HttpConnectConfig::proxy_port),
      json::required("target_host", &HttpConnectConfig::target_host),
      json::required("target_port", &HttpConnectConfig::target_port),
      json::defaulted("host_header", &HttpConnectConfig::host_header),
      json::required("tls_after_connect", &HttpConnectConfig::tls_after_connect),
      json::required("tls_server_name", &HttpConnectConfig::tls_server_name),
      json::required("tls_verification", &HttpConnectConfig::tls_verification));
  return record;
}

const json::Record<WebSocketConfig>& json_record(std::type_identity<WebSocketConfig>) {
  static const auto record = json::record<WebSocketConfig>(
      "WebSocketConfig", json::required("host", &WebSocketConfig::host),
      json::required("port", &WebSocketConfig::port), json::required("path", &WebSocketConfig::path),
      json::required("use_tls", &WebSocketConfig::use_tls),
      json::required("tls_server_name", &WebSocketConfig::tls_server_name),
      json::defaulted("host_header", &WebSocketConfig::host_header),
      json::required("tls_verification", &WebSocketConfig::tls_verification));
  return record;
}

// The mode and the sections are independent here: a document with mode "websocket" and only a
// "direct" section still fits this table.
const json::Record<TransportConfig>& json_record(std::type_identity<TransportConfig>) {
  // A section given as null is the same as an absent one.
  static const auto record = json::record<TransportConfig>(
      "TransportConfig", json::required("mode", &TransportConfig::mode),
      json::defaulted("direct", &TransportConfig::direct),
      json::defaulted("http_connect", &TransportConfig::http_connect),
      json::defaulted("websocket", &TransportConfig::websocket));
  return record;
}

// Both credentials may be missing; make_socks_auth_settings takes an empty username to mean that
// no authentication is required.
const json::Record<SocksConfig>& json_record(std::type_identity<SocksConfig>) {
  static const auto record = json::record<SocksConfig>(
      "SocksConfig", json::required("listen_host", &SocksConfig::listen_host),
      json::required("listen_port", &SocksConfig::listen_port),
      json::defaulted("username", &SocksConfig::username),
      json::defaulted("password", &SocksConfig::password));
  return record;
}

const json::Record<CasklineClientConfig>& json_record(std::type_identity<CasklineClientConfig>) {
  static const auto record = json::record<CasklineClientConfig>(
      "CasklineClientConfig",
      json::required("schema_version", &CasklineClientConfig::schema_version),
      json::required("ssh", &CasklineClientConfig::ssh),
      json::required("transport", &CasklineClientConfig::transport),
      json::required("socks", &CasklineClientConfig::socks));
  return record;
}

Result<CasklineClientConfig> read_caskline_client_config(std::string_view text) {
  // A null is described the way the service and its logs expect to read it.
  return json::read_bytes<CasklineClientConfig>(text, {.null_found = "unit value"});
}

// The validator works on a complete record, so reading has to succeed first.
Result<CasklineClientConfig> parse_caskline_client_config(std::string_view text) {
  auto config = read_caskline_client_config(text);
  if (!config) return fail(fmt::format("invalid Caskline helper config: {}", config.error()));
  TRY(validate_caskline_client_config(*config));
  return config;
}

Result<CasklineClientConfig> load_caskline_client_config(const std::filesystem::path& path) {
  auto read_failure = [](const platform::OsError& error) {
    return fail(fmt::format("failed to read Caskline helper config: {}", error.text()));
  };
  // The text outlives the inner block, while the file object and the chunk end with it, before
  // parsing starts.
  SecretString text;
  {
    auto file = platform::open_file_for_reading(path);
    if (!file) return read_failure(file.error());
    // This plain array does not wipe itself and holds pieces of the credentials, so each way out
    // of the loop has to wipe it.
    std::byte chunk[16384];
    for (;;) {
      auto n = platform::read_some(file->get(), chunk);
      if (!n) {
        // A failed read can follow successful ones, and the chunk then still holds the previous
        // piece.
        crypto::secure_wipe(chunk, sizeof chunk);
        return read_failure(n.error());
      }
      if (*n == 0) break;
      // The subtraction cannot wrap, because text only grows after passing this test. After 64
      // full chunks it holds 1048576 bytes and the room left is 0: one more byte is refused, while
      // a file of exactly that size goes on to the end-of-file read and is accepted.
      if (*n > kMaxConfigFileBytes - text.size()) {
        crypto::secure_wipe(chunk, sizeof chunk);
        return read_failure(platform::OsError{EFBIG});
      }
      text.append(std::string_view(reinterpret_cast<const char*>(chunk), *n));
    }
    crypto::secure_wipe(chunk, sizeof chunk);
  }
  return parse_caskline_client_config(text.view());
}

}  // namespace tessaryn::caskline
