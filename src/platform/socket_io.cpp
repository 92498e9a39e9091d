/*
 * Sets up local stream sockets and changes options on open descriptors. The listener is built
 * through the address helper under a side name and takes its real name in the last step. New
 * descriptors are owned by UniqueFd from creation, so early returns close them; the option setters
 * borrow the caller's descriptor.
 */
#include "platform/socket_io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>

namespace tessaryn::platform {

Result<std::pair<UniqueFd, UniqueFd>, OsError> make_socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(OsError::last());
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<sockaddr_un, OsError> local_socket_address(int folder_fd, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = fmt::format("/proc/self/fd/{}/{}", folder_fd, name);
  // Equal length is refused too, as the terminating null needs a byte. The address resolves only
  // in this process and while the folder descriptor stays open.
  if (path.size() >= sizeof address.sun_path) return fail(OsError{ENAMETOOLONG});
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

Result<UniqueFd, OsError> listen_at_name(int folder_fd, const std::string& name, mode_t mode,
                                         int backlog, int flags) {
  // Four characters longer than the final name, so it is the side name that meets the address
  // length limit first.
  const std::string side_name = name + ".new";
  if (::unlinkat(folder_fd, side_name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(OsError::last());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!listener) return fail(OsError::last());
  const sockaddr_un side = TRY(local_socket_address(folder_fd, side_name));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&side), sizeof side) != 0)
    return fail(OsError::last());
  // The order matters: mode and listen come before the rename, so the final name never shows a
  // socket with other permissions or one that refuses connections.
  if (::fchmodat(folder_fd, side_name.c_str(), mode, 0) != 0 ||
      ::listen(listener.get(), backlog) != 0 ||
      ::renameat(folder_fd, side_name.c_str(), folder_fd, name.c_str()) != 0) {
    // Taken before the cleanup, whose own unlinkat could overwrite errno.
    const OsError error = OsError::last();
    ::unlinkat(folder_fd, side_name.c_str(), 0);
    return fail(error);
  }
  return listener;
}

Result<void, OsError> set_socket_buffer_sizes(int fd, int bytes) {
  // Both are asked for even when the first is refused.
  const int sent = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  // Kept now because the next call may overwrite errno; it is used only if the send request
  // failed. When both fail, the receive error is returned.
  const OsError send_error = OsError::last();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return fail(OsError::last());
  }
  if (sent != 0) return fail(send_error);
  return {};
}

Result<void, OsError> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // The flags read above are written back with the new one, since F_SETFL replaces the whole set.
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
