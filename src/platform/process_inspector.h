#pragma once

// What the service may learn about the process at the other end of a pipe:
// its account, its logon session and that session's state, whether it is
// confined, and its image. The queries answer for the process that has the
// connection's process id now. Where the system gave no handle on the client
// process at connect time, that may be another process once the client has
// ended; only CallerProcess::is_the_client proves that it is the client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/named_pipe.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

struct CallerUser {
  std::uint32_t user_id = 0;
  // The service's own account (LocalSystem).
  bool is_service_account = false;
};

// The security context of a caller (its token).
class CallerToken {
 public:
  virtual ~CallerToken() = default;
  virtual Result<CallerUser> user() = 0;
  // Confined to a container of its own (AppContainer).
  virtual Result<bool> is_app_container() = 0;
  // Member of the interactive logon group.
  virtual Result<bool> has_interactive_group() = 0;
  // True unless the caller belongs to exactly one logon session.
  virtual bool lacks_single_logon_session() = 0;
  // The caller's session; "0" is the session of the services.
  virtual Result<std::string> session_id() = 0;
};

class CallerProcess {
 public:
  virtual ~CallerProcess() = default;
  virtual Result<std::unique_ptr<CallerToken>> open_token() = 0;
  // The full path of the process image.
  virtual Result<std::string> image_path() = 0;
  // The running image itself, open for reading: what the process executes,
  // whatever file lies at its path by now.
  virtual Result<UniqueFd> open_image() = 0;
  // Still the very process that connected: it has not ended, and its id has
  // not passed to another process. Without a handle taken at connect time
  // the proof names the connection's client end (a walk of every local
  // socket) and looks for it among the process's descriptors: both cost what
  // callers make them cost (sockets are free to make, and a process may hold
  // hundreds of thousands), and the proof fails at `deadline`. So it is
  // asked last, of a caller the other answers would admit: an answer that
  // refuses needs no proof (a process that took over the id can only refuse
  // a client that has gone already).
  virtual bool is_the_client(std::chrono::steady_clock::time_point deadline) = 0;
};

class ProcessInspector {
 public:
  virtual ~ProcessInspector() = default;
  virtual Result<std::unique_ptr<CallerProcess>> open_process(const ClientIdentity& client) = 0;
  // The session's user is at the machine now (connected, not locked away).
  virtual bool is_session_active(const std::string& session_id) = 0;
};

// The accounts the system names, as the connection's credentials (taken at
// connect, whatever became of the process since) map onto them.
struct CallerAccount {
  // The service's own account (LocalSystem).
  bool is_service_account = false;
  // The Administrators group: user id 0 or group id 0.
  bool is_administrator = false;
};
CallerAccount caller_account(const ClientIdentity& client);

// How many times this process has named a connection's client end for the
// proof (each a walk of every local socket). Tests read it.
std::uint64_t client_end_lookups();

// Linux: credentials from the connection, a pidfd held across the queries,
// /proc for the image and the user namespace, systemd-logind for sessions.
std::unique_ptr<ProcessInspector> make_process_inspector();

}  // namespace tessaryn::platform
