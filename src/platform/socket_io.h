#pragma once

// Stream sockets driven by hand: pairs of local sockets, the options the
// tunnel client sets, and sends and receives for relays that run many of
// them per second (inline, so a relay loop pays for the system call only).
// No send raises SIGPIPE; an interrupted call is repeated.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/result.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

// Two connected local stream sockets.
Result<std::pair<UniqueFd, UniqueFd>, OsError> make_socket_pair();

// The address of the local socket `name` in an open folder, named through
// the folder's descriptor: the folder that was checked is the folder used,
// and deep folders stay within the address's length.
Result<sockaddr_un, OsError> local_socket_address(int folder_fd, const std::string& name);

// A local stream socket that takes the name `name` in an open folder only
// once it listens: it is bound under the side name "<name>.new" (one left
// over is replaced), given `mode`, made to listen, and then renamed over
// whatever had the name. A client that sees the name can connect at once,
// and nobody takes a starting server for a dead one. Close-on-exec; `flags`
// adds socket flags (SOCK_NONBLOCK).
Result<UniqueFd, OsError> listen_at_name(int folder_fd, const std::string& name, mode_t mode,
                                         int backlog, int flags = 0);

// Asks for `bytes` of send and of receive buffer on a socket.
Result<void, OsError> set_socket_buffer_sizes(int fd, int bytes);

// Makes every call on a descriptor return at once instead of waiting.
Result<void, OsError> set_nonblocking(int fd);

// Whether a TCP socket sends small segments at once (true) or lets them
// coalesce (false).
Result<void, OsError> set_tcp_no_delay(int fd, bool no_delay);

// Ends the sending direction; the peer reads end of stream.
Result<void, OsError> shutdown_sending(int fd);

// One send: how many bytes the socket took.
inline Result<std::size_t, OsError> send_some(int fd, std::span<const std::byte> bytes) {
  for (;;) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(OsError::last());
  }
}

// One receive: how many bytes came (0 at end of stream).
inline Result<std::size_t, OsError> receive_some(int fd, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(OsError::last());
  }
}

// The same without waiting: none when the socket cannot take any byte, or
// has none to give, just now.
inline Result<std::optional<std::size_t>, OsError> send_without_waiting(
    int fd, std::span<const std::byte> bytes) {
  for (;;) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) return fail(OsError::last());
  }
}

// One send of `first` followed by `second` without waiting (a relay's
// leftover and the next bytes in one call).
inline Result<std::optional<std::size_t>, OsError> send_two_without_waiting(
    int fd, std::span<const std::byte> first, std::span<const std::byte> second) {
  iovec parts[2] = {{const_cast<std::byte*>(first.data()), first.size()},
                    {const_cast<std::byte*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = first.empty() ? parts + 1 : parts;
  message.msg_iovlen = first.empty() ? 1 : 2;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) return fail(OsError::last());
  }
}

inline Result<std::optional<std::size_t>, OsError> receive_without_waiting(
    int fd, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) return fail(OsError::last());
  }
}

}  // namespace tessaryn::platform
