#include "platform/socket_io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace tessaryn::platform {

Result<std::pair<UniqueFd, UniqueFd>, OsError> make_socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(OsError::last());
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<void, OsError> set_socket_buffer_sizes(int fd, int bytes) {
  // Both are asked for even when the first is refused.
  const int sent = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  const OsError send_error = OsError::last();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return fail(OsError::last());
  }
  if (sent != 0) return fail(send_error);
  return {};
}

Result<void, OsError> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(OsError::last());
  return {};
}

Result<void, OsError> set_tcp_no_delay(int fd, bool no_delay) {
  const int value = no_delay ? 1 : 0;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    return fail(OsError::last());
  }
  return {};
}

Result<void, OsError> shutdown_sending(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) return fail(OsError::last());
  return {};
}

}  // namespace tessaryn::platform
