#pragma once

// The tunnel session of `tessaryn-caskline-client --config`: validate, load
// the key, open the underlay, run SSH over it, authenticate, serve SOCKS
// until something ends the session, disconnect.

#include <string>

#include "caskline/asio.h"
#include "caskline/config.h"
#include "caskline/socks_listener.h"
#include "caskline/ssh_tunnel.h"
#include "caskline/underlay.h"

namespace tessaryn::caskline {

// The limits of the session and its parts; tests shorten them.
struct ClientSettings {
  UnderlayTimeouts underlay;
  SshTunnelSettings ssh;
  SupervisionLimits supervision;
  Clock::duration disconnect_wait = std::chrono::seconds(2);
  SupervisionOutput output = standard_supervision_output();
};

// Blocks the calling thread while the session runs on `runtime`'s worker
// threads; returns only with the text that ended the session.
std::string run_caskline_client(CasklineClientConfig config, asio::io_context& runtime,
                                ClientSettings settings = {});

// "{host}:{port}" exactly as configured; an IPv6 host gets no brackets.
std::string ssh_trust_key(const SshConfig& ssh);

}  // namespace tessaryn::caskline
