#include "platform/process_inspector.h"

namespace tessaryn::platform {

CallerFirstLook look_at_caller(ProcessInspector& inspector, const ClientIdentity& client) {
  auto process = inspector.open_process(client);
  if (!process || !*process) return {};
  auto token = (*process)->open_token();
  if (!token || !*token) return {};
  auto user = (*token)->user();
  if (!user) return {};
  if (!user->is_service_account) {
    auto confined = (*token)->is_app_container();
    if (!confined || *confined) return {};
    auto interactive = (*token)->has_interactive_group();
    if (!interactive || !*interactive) return {};
  }
  return {
      user->is_service_account ? CallerStanding::kServiceAccount : CallerStanding::kInteractiveUser,
      std::move(*process), std::move(*token)};
}

}  // namespace tessaryn::platform
