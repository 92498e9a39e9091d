#pragma once

// What the renderer hands over for a Caskline connection: one envelope that
// carries the tunnel client's configuration and the sing-box configuration
// side by side. Every start completes both with a fresh pair of loopback SOCKS
// credentials, so that only this run's sing-box can use this run's listener,
// and renders them as the two files the processes read.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "caskline/config.h"
#include "crypto/secret.h"
#include "json/value.h"
#include "platform/tcp_listener.h"

namespace tessaryn::runtime {

struct CasklineSocksCredentials {
  crypto::SecretString username;  // "local_" + 22 base64url characters
  crypto::SecretString password;  // 64 base64url characters
};

// 64 bytes of the system generator in one read: bytes 0..15 make the user
// name, 16..63 the password.
Result<CasklineSocksCredentials> generate_caskline_socks_credentials();

struct PreparedCasklineEnvelope {
  caskline::CasklineClientConfig helper_config;
  crypto::SecretString helper_json;    // the content of helper.json
  crypto::SecretString sing_box_json;  // the content of sing-box.json
};

// Reads the envelope, puts the credentials into the helper's `socks` section
// and into sing-box's outbound tagged "caskline", renders both (two-space
// indentation, members in byte order) and checks the helper text exactly as
// the tunnel client will.
Result<PreparedCasklineEnvelope> prepare_caskline_envelope(
    std::string_view text, const CasklineSocksCredentials& credentials);

// The address of the tunnel client's SOCKS listener: `listen_host` as an IP
// literal and `listen_port`.
Result<platform::IpEndpoint> check_socks_listen_host(const caskline::CasklineClientConfig& config);

// Overwrites every text and member name of the tree before it is released.
inline void wipe_json_value(json::JsonValue& value) noexcept { json::zeroize_json_value(value); }

}  // namespace tessaryn::runtime
