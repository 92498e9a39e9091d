#include "service/runtime_services.h"

#include "runtime/renderer_artifacts.h"

namespace tessaryn::service {

RenderFailure service_render_failure(runtime::RenderFailure failure) {
  switch (failure) {
    case runtime::RenderFailure::kInvalidRequest:
      return RenderFailure::invalid_request;
    case runtime::RenderFailure::kInvalidProfile:
      return RenderFailure::invalid_profile;
    case runtime::RenderFailure::kInvalidPolicy:
      return RenderFailure::invalid_policy;
    case runtime::RenderFailure::kUnsupportedTransport:
      return RenderFailure::unsupported_transport;
    case runtime::RenderFailure::kRenderFailed:
      return RenderFailure::render_failed;
    case runtime::RenderFailure::kUnavailable:
      return RenderFailure::unavailable;
    case runtime::RenderFailure::kOutputRejected:
      return RenderFailure::output_rejected;
  }
  return RenderFailure::render_failed;
}

Result<RenderedConfiguration, RenderFailure> TrustedRendererService::render(
    const RenderRequest& request) {
  // Copies of the value trees live in wiping storage and go with the request.
  runtime::RenderRequest parts;
  parts.schema_version = request.schema_version;
  parts.message_type = request.message_type;
  parts.correlation_id = request.correlation_id;
  parts.secret_payload.schema_version = request.secret_payload.schema_version;
  parts.secret_payload.schema = request.secret_payload.schema;
  parts.secret_payload.member_id = request.secret_payload.member_id;
  parts.secret_payload.transport = request.secret_payload.transport;
  parts.secret_payload.profile = json::clone_json_value(request.secret_payload.profile);
  parts.local_policy = json::clone_json_value(request.local_policy);
  parts.network_context = json::clone_json_value(request.network_context);

  auto rendered = renderer_->render(parts);
  if (!rendered) return fail(service_render_failure(rendered.error()));
  return RenderedConfiguration{std::move(rendered->config), rendered->engine};
}

Result<PreparedRenderer> TrustedRendererStartup::prepare_trusted_renderer(
    runtime::ProtectedFiles& files) {
  runtime::PreparedRenderer prepared = TRY(runtime::prepare_trusted_renderer(files, verify_));
  PreparedRenderer result;
  result.installation.product_root = prepared.installation.product_root;
  result.installation.client_launcher_path = prepared.installation.client_launcher;
  result.installation.client_launcher_sha256 = prepared.installation.client_launcher_sha256;
  result.renderer = std::make_unique<TrustedRendererService>(std::move(prepared.renderer));
  return result;
}

Result<void> TrustedRendererStartup::check_pipe_caller_executable(
    const RendererInstallation& installation, std::string_view image_path, int image_fd) {
  runtime::RendererInstallation installed;
  installed.product_root = installation.product_root;
  installed.client_launcher = installation.client_launcher_path;
  installed.client_launcher_sha256 = installation.client_launcher_sha256;
  return runtime::check_pipe_caller_executable(installed, image_path, image_fd);
}

}  // namespace tessaryn::service
