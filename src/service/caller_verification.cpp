/*
 * Decides whether a pipe caller is served by questioning its process, then its token, session and
 * running image. A query that fails gives the same verdict as an unwelcome answer, so acceptance
 * needs every answer to be known.
 */
#include "service/caller_verification.h"

namespace tessaryn::service {

CallerVerdict verify_pipe_caller(platform::ProcessInspector& inspector,
                                 const CallerExecutableCheck& check_executable,
                                 const platform::ClientIdentity& client,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::unique_ptr<platform::CallerProcess> process) {
  constexpr auto kNotInteractive = CallerVerdict::kNotInteractive;
  constexpr auto kSessionMismatch = CallerVerdict::kSessionMismatch;

  if (!process) {
    auto opened = inspector.open_process(client);
    if (!opened || !*opened) return kNotInteractive;
    process = std::move(*opened);
  }
  auto opened_token = process->open_token();
  if (!opened_token || !*opened_token) return kNotInteractive;
  platform::CallerToken& token = **opened_token;
  auto user = token.user();
  if (!user) return kNotInteractive;

  // The service's own account skips the session and image rules, but still has to pass the final
  // proof below.
  if (!user->is_service_account) {
    auto confined = token.is_app_container();
    if (!confined || *confined) return kNotInteractive;
    auto interactive = token.has_interactive_group();
    if (!interactive || !*interactive) return kNotInteractive;
    if (token.lacks_single_logon_session()) return kNotInteractive;
    auto session = token.session_id();
    // Session 0 is where Windows runs services, so no user sits at it.
    if (!session || *session == "0") return kSessionMismatch;
    if (!inspector.is_session_active(*session)) return kSessionMismatch;

    auto image = process->image_path();
    if (!image) return kNotInteractive;
    auto running = process->open_image();
    if (!running) return kNotInteractive;
    // An unset check refuses the caller. The path and the opened image are passed together, so
    // that both can be compared.
    if (!check_executable || !check_executable(*image, running->get())) return kNotInteractive;
  }
  // Everything above described the process that has the caller's id now,
  // which is the caller only once this proves it.
  if (!process->is_the_client(deadline)) return kNotInteractive;
  return CallerVerdict::kAccepted;
}

}  // namespace tessaryn::service
