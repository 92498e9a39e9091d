/*
 * Answers whether a TCP address accepts a connection and whether a given process alone holds the
 * listeners behind it. For the second question it asks the kernel over netlink for listening
 * sockets of both address families, keeps those that a connection to the endpoint could reach, and
 * compares their inode numbers with the sockets the process has open. Addresses stay in network
 * byte order throughout, while ports are kept in host order and converted where they meet the
 * kernel. The connection probe is separate and uses an ordinary non-blocking socket with a
 * deadline.
 */
#include "platform/tcp_listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "platform/socket_diag.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

namespace {

using Address = std::array<std::uint8_t, 16>;

// Only the first 12 bytes are compared; the IPv4 address follows them in a mapped address.
constexpr Address kIpv4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_zero(const std::uint8_t* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

// One listening socket as the kernel reports it.
struct Listener {
  bool ipv6 = false;
  Address address{};
  std::uint16_t port = 0;
  bool v6_only = false;
  std::uint64_t inode = 0;
};

// Would a connection to `target` reach this listener? The kernel prefers the
// most specific bind, but a listener on the wildcard can only coexist with a
// specific one when both asked to share the port, so any of them counts.
bool takes_connections_to(const Listener& listener, const IpEndpoint& target) {
  if (listener.port != target.port) return false;
  if (!target.ipv6) {
    if (!listener.ipv6)
      return is_zero(listener.address.data(), 4) ||
             std::memcmp(listener.address.data(), target.address.data(), 4) == 0;
    // An IPv6 wildcard socket also takes IPv4 connections unless it was set to IPv6 only.
    if (is_zero(listener.address.data(), 16)) return !listener.v6_only;
    return std::equal(kIpv4MappedPrefix.begin(), kIpv4MappedPrefix.begin() + 12,
                      listener.address.begin()) &&
           std::memcmp(listener.address.data() + 12, target.address.data(), 4) == 0;
  }
  return listener.ipv6 &&
         (is_zero(listener.address.data(), 16) || listener.address == target.address);
}

// Every TCP socket of one family in the listening state, through the
// socket-diagnostics netlink interface. IPv6 listeners always come with
// their v6-only flag.
Result<void, OsError> list_listeners(int netlink, int family, std::uint16_t port,
                                     std::vector<Listener>& out) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // The field is a bit mask of states, not a state number: TCP_LISTEN is 10, so the value is
  // 0x400.
  message.request.idiag_states = 1u << TCP_LISTEN;
  // Listening sockets are matched on this port by the kernel already.
  message.request.id.idiag_sport = htons(port);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return fail(OsError::last());

  alignas(nlmsghdr) char buffer[32768];
  // The answer may span several datagrams, each with several messages. Only NLMSG_DONE ends it
  // with success, so a list that broke off comes back as an error and is not taken for a complete
  // one.
  for (;;) {
    const ssize_t got = ::recv(netlink, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(OsError::last());
    if (got == 0) return fail(OsError{EPROTO});
    auto remaining = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_DONE) return {};
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // The kernel reports a negative errno, turned positive here. Any other value is no valid
        // answer to this dump and becomes EPROTO.
        return fail(OsError{error->error < 0 ? -error->error : EPROTO});
      }
      // The length is checked before the payload is read as an inet_diag_msg; a shorter message or
      // another type is skipped.
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      Listener listener;
      listener.ipv6 = diag->idiag_family == AF_INET6;
      // An IPv4 address fills four bytes and leaves the other twelve zero, as in IpEndpoint.
      std::memcpy(listener.address.data(), diag->id.idiag_src, listener.ipv6 ? 16 : 4);
      listener.port = ntohs(diag->id.idiag_sport);
      listener.inode = diag->idiag_inode;
      // What remains after the fixed part is the attribute list; RTA_NEXT lowers this count as the
      // loop steps along, and RTA_OK stops at its end.
      auto attributes_length =
          static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      for (auto* attribute = reinterpret_cast<const rtattr*>(diag + 1);
           RTA_OK(attribute, attributes_length);
           attribute = RTA_NEXT(attribute, attributes_length)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
          listener.v6_only = *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
      }
      out.push_back(listener);
    }
  }
}

// Returns the size of the structure really filled in, which connect needs, not that of the larger
// storage.
socklen_t to_sockaddr(const IpEndpoint& endpoint, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (endpoint.ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(endpoint.port);
    std::memcpy(&v6.sin6_addr, endpoint.address.data(), 16);
    return sizeof v6;
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(endpoint.port);
  std::memcpy(&v4.sin_addr, endpoint.address.data(), 4);
  return sizeof v4;
}

}  // namespace

std::optional<IpEndpoint> ip_endpoint(std::string_view host, std::uint16_t port) {
  // INET6_ADDRSTRLEN counts the terminator, so refusing this length or more keeps a zero byte at
  // the end of text.
  if (host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, host.data(), host.size());
  if (std::memchr(host.data(), '\0', host.size()) != nullptr) return std::nullopt;
  IpEndpoint endpoint;
  endpoint.port = port;
  if (::inet_pton(AF_INET, text, endpoint.address.data()) == 1) return endpoint;
  endpoint.ipv6 = true;
  if (::inet_pton(AF_INET6, text, endpoint.address.data()) == 1) return endpoint;
  return std::nullopt;
}

std::string endpoint_text(const IpEndpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(endpoint.ipv6 ? AF_INET6 : AF_INET, endpoint.address.data(), text, sizeof text);
  return endpoint.ipv6 ? fmt::format("[{}]:{}", text, endpoint.port)
                       : fmt::format("{}:{}", text, endpoint.port);
}

bool tcp_connects(const IpEndpoint& endpoint, std::chrono::milliseconds timeout) {
  UniqueFd fd(
      ::socket(endpoint.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_storage address;
  const socklen_t length = to_sockaddr(endpoint, address);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) return true;
  // A non-blocking connect that is still under way reports EINPROGRESS; any other error is final.
  if (errno != EINPROGRESS) return false;
  pollfd waiting{fd.get(), POLLOUT, 0};
  // Fixed once before the loop, so a poll interrupted by a signal resumes with the time left
  // instead of the full timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped to zero because poll takes a negative timeout as "wait forever".
    const int ready =
        ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    break;
  }
  int error = 0;
  socklen_t error_length = sizeof error;
  // A refused connection also wakes poll, so only SO_ERROR tells success from failure.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) < 0) return false;
  return error == 0;
}

Result<bool, OsError> tcp_listener_held_by(const IpEndpoint& endpoint, pid_t pid) {
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink) return fail(OsError::last());
  std::vector<Listener> listeners;
  TRY(list_listeners(netlink.get(), AF_INET, endpoint.port, listeners));
  // IPv6 listeners matter for an IPv4 endpoint too, as they may accept its connections. The socket
  // can be reused because the first dump was read to its end.
  TRY(list_listeners(netlink.get(), AF_INET6, endpoint.port, listeners));
  std::vector<std::uint64_t> wanted;
  for (const Listener& listener : listeners)
    if (takes_connections_to(listener, endpoint)) wanted.push_back(listener.inode);
  // Must come before the comparison: all_of is true for an empty list and would report a listener
  // that does not exist.
  if (wanted.empty()) return false;
  const std::vector<std::uint64_t> held = TRY(detail::socket_inodes_of(pid));
  // With wanted sockets 501 and 502 and only 501 held by the process, the answer is false.
  return std::all_of(wanted.begin(), wanted.end(), [&](std::uint64_t inode) {
    return std::find(held.begin(), held.end(), inode) != held.end();
  });
}

}  // namespace tessaryn::platform
