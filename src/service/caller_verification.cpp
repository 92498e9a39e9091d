#include "service/caller_verification.h"

namespace tessaryn::service {

CallerVerdict verify_pipe_caller(platform::ProcessInspector& inspector,
                                 const CallerExecutableCheck& check_executable,
                                 const platform::ClientIdentity& client,
                                 std::chrono::steady_clock::time_point deadline) {
  constexpr auto kNotInteractive = CallerVerdict::kNotInteractive;
  constexpr auto kSessionMismatch = CallerVerdict::kSessionMismatch;

  auto look = platform::look_at_caller(inspector, client);
  if (look.standing == platform::CallerStanding::kRefused) return kNotInteractive;
  platform::CallerProcess& process = *look.process;
  platform::CallerToken& token = *look.token;

  if (look.standing == platform::CallerStanding::kInteractiveUser) {
    if (token.lacks_single_logon_session()) return kNotInteractive;
    auto session = token.session_id();
    if (!session || *session == "0") return kSessionMismatch;
    if (!inspector.is_session_active(*session)) return kSessionMismatch;

    auto image = process.image_path();
    if (!image) return kNotInteractive;
    auto running = process.open_image();
    if (!running) return kNotInteractive;
    if (!check_executable || !check_executable(*image, running->get())) return kNotInteractive;
  }
  // Everything above described the process that has the caller's id now,
  // which is the caller only once this proves it.
  if (!process.is_the_client(deadline)) return kNotInteractive;
  return CallerVerdict::kAccepted;
}

}  // namespace tessaryn::service
