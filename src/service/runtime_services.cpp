/*
 * Forwards the renderer start-up and the launcher check to the runtime, repacking the prepared
 * parts into the service's own type.
 */
#include "service/runtime_services.h"

#include "runtime/renderer_artifacts.h"

namespace tessaryn::service {

Result<PreparedRenderer> TrustedRendererStartup::prepare_trusted_renderer(
    runtime::ProtectedFiles& files) {
  runtime::PreparedRenderer prepared = TRY(runtime::prepare_trusted_renderer(files, verify_));
  // The network context stays unset here; ServiceConnectionRuntime adds it to the value it gets
  // back.
  PreparedRenderer result;
  result.installation = std::move(prepared.installation);
  result.renderer = std::move(prepared.renderer);
  return result;
}

Result<void> TrustedRendererStartup::check_pipe_caller_executable(
    const RendererInstallation& installation, std::string_view image_path, int image_fd) {
  return runtime::check_pipe_caller_executable(installation, image_path, image_fd);
}

}  // namespace tessaryn::service
