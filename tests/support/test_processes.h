#pragma once

// Process and port probes of the tests that start real processes or peers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace tessaryn::testing {

// Whether a process (also a zombie) still exists; a process we may not
// signal counts as alive.
inline bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Whether the process behind a pidfd ends within `limit`.
inline bool ends_within(int pidfd, std::chrono::milliseconds limit) {
  pollfd watch{pidfd, POLLIN, 0};
  return ::poll(&watch, 1, static_cast<int>(limit.count())) == 1;
}

// A loopback TCP port that was free a moment ago.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tessaryn::testing
