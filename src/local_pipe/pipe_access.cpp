/*
 * Admits or refuses a connected client in steps: the account facts first, then questions to its
 * process and token, and last the proof that this process is the client. Each step returns as soon
 * as it settles the answer, and an opened process travels inside the PipeCaller to the proof and
 * on to the pipe's server.
 */
#include "local_pipe/pipe_access.h"

namespace tessaryn::local_pipe {

PipeCaller check_pipe_access(platform::ProcessInspector& inspector,
                             const platform::ClientIdentity& client,
                             std::chrono::steady_clock::time_point deadline) {
  const platform::CallerAccount account = platform::caller_account(client);
  if (account.is_service_account) return {PipeAccess::kServiceAccount, nullptr};
  if (account.is_administrator) return {PipeAccess::kAdministrator, nullptr};

  // A failed call and an empty handle both end in a default PipeCaller, which is kRefused without
  // a process.
  auto process = inspector.open_process(client);
  if (!process || !*process) return {};
  auto token = (*process)->open_token();
  if (!token || !*token) return {};
  auto confined = (*token)->is_app_container();
  if (!confined || *confined) return {};
  auto interactive = (*token)->has_interactive_group();
  if (!interactive || !*interactive) return {};
  return prove_pipe_caller(inspector, client, {PipeAccess::kInteractiveUser, std::move(*process)},
                           deadline);
}

PipeCaller prove_pipe_caller(platform::ProcessInspector& inspector,
                             const platform::ClientIdentity& client, PipeCaller admitted,
                             std::chrono::steady_clock::time_point deadline) {
  if (!admitted.process) {
    auto opened = inspector.open_process(client);
    if (!opened || !*opened) return {};
    admitted.process = std::move(*opened);
  }
  // The clock is read only after the proof has failed: a failure before the deadline is a refusal,
  // one at or after it counts as out of time.
  if (!admitted.process->is_the_client(deadline)) {
    return {std::chrono::steady_clock::now() >= deadline ? PipeAccess::kOutOfTime
                                                         : PipeAccess::kRefused,
            nullptr};
  }
  return admitted;
}

}  // namespace tessaryn::local_pipe
