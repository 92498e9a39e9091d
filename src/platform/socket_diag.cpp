/*
 * Finds out which sockets a process holds by reading the links in its /proc descriptor folder, and
 * which socket is the peer of a local one by asking the kernel over netlink. Both /proc lookups
 * share one walker, which passes each entry to a callback that decides whether to go on. The peer
 * query yields the same kind of inode number as the /proc links carry, so its result can be looked
 * for among a process's descriptors.
 */
#include "platform/socket_diag.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace tessaryn::platform::detail {

namespace {

// The socket inode a descriptor's link names ("socket:[INODE]"), if any.
std::optional<std::uint64_t> socket_inode(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  // For "socket:[48213]", 14 characters less the 8 of the prefix and the closing bracket leave the
  // 5 digits.
  const std::string_view digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
  std::uint64_t inode = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  // Requires the number to fill the brackets: "socket:[]" and "socket:[12x]" both give none, as
  // does a value too large for 64 bits.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

// Hands `visit` each socket inode among the descriptors of `pid` (nullopt for
// a descriptor that is no socket) until it answers false. A process may hold
// hundreds of thousands of descriptors: each costs a readlinkat.
template <class Visit>
Result<void, OsError> visit_descriptors(pid_t pid, Visit visit) {
  const std::string folder = fmt::format("/proc/{}/fd", pid);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(OsError::last());
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return fail(OsError::last());
  // The directory stream owns the descriptor from here on, and closedir closes it. Released any
  // earlier, it would leak when fdopendir fails.
  fd.release();
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end;
    // clearing it first is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      // Saved before closedir, which may change errno.
      const int error = errno;
      ::closedir(listing);
      if (error != 0) return fail(OsError{error});
      return {};
    }
    // A socket link needs at most 29 characters (8, 20 digits, 1). A longer link is cut short,
    // which does no harm, as it names no socket.
    char target[64];
    const ssize_t length = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target);
    // "." and "..", or a descriptor closed meanwhile
    const auto inode =
        length <= 0 ? std::nullopt
                    : socket_inode(std::string_view(target, static_cast<std::size_t>(length)));
    if (!visit(inode)) {
      ::closedir(listing);
      return {};
    }
  }
}

}  // namespace

// A socket held through several descriptors is listed once for each of them.
Result<std::vector<std::uint64_t>, OsError> socket_inodes_of(pid_t pid) {
  std::vector<std::uint64_t> inodes;
  TRY(visit_descriptors(pid, [&](std::optional<std::uint64_t> inode) {
    if (inode) inodes.push_back(*inode);
    return true;
  }));
  return inodes;
}

Result<bool, OsError> holds_socket(pid_t pid, std::uint64_t inode,
                                   std::chrono::steady_clock::time_point deadline) {
  bool found = false;
  bool late = false;
  TRY(visit_descriptors(pid, [&](std::optional<std::uint64_t> held) {
    // An entry that is no socket compares unequal to every inode, 0 included.
    found = held == inode;
    // The clock is read only after a mismatch, so a match wins even past the deadline, and at
    // least one entry is examined however late the call comes.
    late = !found && std::chrono::steady_clock::now() >= deadline;
    return !found && !late;
  }));
  if (late) return fail(OsError{ETIMEDOUT});
  return found;
}

namespace {
std::atomic<std::uint64_t> g_unix_peer_socket_lookups{0};
}  // namespace

std::uint64_t unix_peer_socket_lookups() { return g_unix_peer_socket_lookups.load(); }

Result<std::uint64_t, OsError> unix_peer_socket_inode(int socket) {
  // Counted before the first step that can fail, so failed lookups are included. Relaxed order is
  // enough, as the counter guards no other data.
  g_unix_peer_socket_lookups.fetch_add(1, std::memory_order_relaxed);
  struct stat own {};
  if (::fstat(socket, &own) != 0) return fail(OsError::last());

  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink) return fail(OsError::last());
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_UNIX;
  // One bit per socket state, all set, so the state never rules the socket out.
  message.request.udiag_states = ~0u;
  message.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
  message.request.udiag_show = UDIAG_SHOW_PEER;
  message.request.udiag_cookie[0] = ~0u;  // no cookie: look the socket up by inode
  message.request.udiag_cookie[1] = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return fail(OsError::last());

  // Aligned because the bytes are read in place as netlink headers.
  alignas(nlmsghdr) char buffer[8192];
  ssize_t got;
  while ((got = ::recv(netlink.get(), buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) return fail(OsError::last());
  auto remaining = static_cast<int>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      // The kernel sends a negated errno, so -2 is reported as 2 (ENOENT). A value that is not
      // negative names no error and becomes EPROTO.
      return fail(OsError{error->error < 0 ? -error->error : EPROTO});
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
      continue;
    const auto* diag = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    if (diag->udiag_ino != own.st_ino) continue;
    // What remains for attributes: a 40-byte message less 32 for the two fixed parts leaves 8,
    // room for one attribute with a 4-byte inode.
    auto length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
    for (auto* attribute = reinterpret_cast<const rtattr*>(diag + 1); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type == UNIX_DIAG_PEER &&
          RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
        std::uint32_t peer = 0;
        std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
        if (peer != 0) return std::uint64_t{peer};
      }
    }
  }
  // A socket whose other end is gone has no peer to name.
  return fail(OsError{ENOTCONN});
}

}  // namespace tessaryn::platform::detail
