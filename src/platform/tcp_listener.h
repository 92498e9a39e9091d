#pragma once

// TCP listeners on this machine as the service sees them from outside:
// whether one takes a connection, and whether the one that would take it is
// held by a given process. The second is what makes a readiness probe trust
// only the listener of the child it started, never a program that bound the
// same address first.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/os_error.h"

namespace tessaryn::platform {

struct IpEndpoint {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4: the first four bytes, the rest zero
  std::uint16_t port = 0;

  bool operator==(const IpEndpoint&) const = default;
};

// An IPv4 or IPv6 address literal (no brackets, zone or port) with a port;
// none for anything else.
std::optional<IpEndpoint> ip_endpoint(std::string_view host, std::uint16_t port);

// "127.0.0.1:1080", "[::1]:1080".
std::string endpoint_text(const IpEndpoint& endpoint);

// One TCP connection attempt that must succeed within `timeout`; the
// connection is closed at once, nothing sent.
bool tcp_connects(const IpEndpoint& endpoint, std::chrono::milliseconds timeout);

// True when at least one listening TCP socket would take connections to
// `endpoint` (bound to that address or to the family's wildcard, on that
// port) and every such socket is one of the descriptors of process `pid`.
// A listener of any other process, even beside one of `pid`'s, gives false.
Result<bool, OsError> tcp_listener_held_by(const IpEndpoint& endpoint, pid_t pid);

}  // namespace tessaryn::platform
