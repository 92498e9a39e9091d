#include "service/caller_verification.h"

namespace tessaryn::service {

CallerVerdict verify_pipe_caller(platform::ProcessInspector& inspector,
                                 const CallerExecutableCheck& check_executable,
                                 const platform::ClientIdentity& client) {
  constexpr auto kNotInteractive = CallerVerdict::kNotInteractive;
  constexpr auto kSessionMismatch = CallerVerdict::kSessionMismatch;

  auto process = inspector.open_process(client);
  if (!process || !*process) return kNotInteractive;
  auto token = (*process)->open_token();
  if (!token || !*token) return kNotInteractive;
  auto user = (*token)->user();
  if (!user) return kNotInteractive;
  if (user->is_service_account) return CallerVerdict::kAccepted;

  auto confined = (*token)->is_app_container();
  if (!confined || *confined) return kNotInteractive;
  auto interactive = (*token)->has_interactive_group();
  if (!interactive || !*interactive) return kNotInteractive;
  if ((*token)->lacks_single_logon_session()) return kNotInteractive;

  auto session = (*token)->session_id();
  if (!session || *session == "0") return kSessionMismatch;
  if (!inspector.is_session_active(*session)) return kSessionMismatch;

  auto image = (*process)->image_path();
  if (!image) return kNotInteractive;
  auto running = (*process)->open_image();
  if (!running) return kNotInteractive;
  if (!check_executable || !check_executable(*image, running->get())) return kNotInteractive;
  // Everything above described the process that connected only if it is
  // still there: a process that ended may have passed its id on.
  if (!(*process)->unchanged()) return kNotInteractive;
  return CallerVerdict::kAccepted;
}

}  // namespace tessaryn::service
