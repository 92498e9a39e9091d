#pragma once

// What the kernel's socket diagnostics and /proc tell about sockets: which
// sockets a process holds, and which socket is the other end of a local one.
// Internal to the platform layer.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/result.h"
#include "platform/os_error.h"

namespace tessaryn::platform::detail {

// The inodes of the sockets among the descriptors of a process.
Result<std::vector<std::uint64_t>, OsError> socket_inodes_of(pid_t pid);

// Whether the socket `inode` is among the descriptors of a process. The look
// stops at the first match, and at `deadline` with ETIMEDOUT: its cost grows
// with the descriptors the process holds, which the process chooses.
Result<bool, OsError> holds_socket(pid_t pid, std::uint64_t inode,
                                   std::chrono::steady_clock::time_point deadline);

// The inode of the socket at the other end of a connected AF_UNIX socket
// (NETLINK_SOCK_DIAG, UNIX_DIAG_PEER). Fails where the kernel has no unix
// socket diagnostics.
Result<std::uint64_t, OsError> unix_peer_socket_inode(int socket);
// How many times this process has asked it: the kernel answers each by
// walking every local socket in the network namespace.
std::uint64_t unix_peer_socket_lookups();

}  // namespace tessaryn::platform::detail
