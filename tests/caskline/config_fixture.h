#pragma once

// A helper configuration that passes every check, for tests to spoil one
// field at a time.

#include "caskline/config.h"

namespace tessaryn::caskline::testing {

inline CasklineClientConfig valid_config() {
  CasklineClientConfig c;
  c.schema_version = 1;
  c.ssh.host = SecretString("gw1");
  c.ssh.port = 22;
  c.ssh.username = SecretString("tunnel");
  c.ssh.keep_alive_seconds = 15;
  c.ssh.auth.mode = SshAuthMode::kPassword;
  c.ssh.auth.password = SecretString("pw");
  c.transport.mode = TransportMode::kDirect;
  c.transport.direct.emplace();
  c.transport.direct->host = SecretString("gw1");
  c.transport.direct->port = 443;
  c.socks.listen_host = SecretString("127.0.0.1");
  c.socks.listen_port = 1080;
  return c;
}

}  // namespace tessaryn::caskline::testing
