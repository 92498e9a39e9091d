#pragma once

// What the service may learn about the process at the other end of a pipe:
// its account, its logon session and that session's state, whether it is
// confined, and its image. Each query answers for the process that connected;
// once that process is gone, queries fail rather than describe another one.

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
  // Still the very process that connected (it has not ended, its id has not
  // passed to another process).
  virtual bool unchanged() = 0;
};

class ProcessInspector {
 public:
  virtual ~ProcessInspector() = default;
  virtual Result<std::unique_ptr<CallerProcess>> open_process(const ClientIdentity& client) = 0;
  // The session's user is at the machine now (connected, not locked away).
  virtual bool is_session_active(const std::string& session_id) = 0;
};

// Linux: credentials from the connection, a pidfd held across the queries,
// /proc for the image and the user namespace, systemd-logind for sessions.
std::unique_ptr<ProcessInspector> make_process_inspector();

}  // namespace tessaryn::platform
