#include "service/connection_steps.h"

#include <array>
#include <span>

#include "crypto/base64.h"
#include "crypto/sha.h"
#include "json/builders.h"
#include "runtime/connection_state.h"

namespace tessaryn::service {

std::string derive_request_scoped_id(std::string_view prefix, std::string_view request_id) {
  const crypto::Sha256Digest digest = crypto::compute_sha256(request_id);
  std::string id(prefix);
  id += crypto::encode_base64url(std::span<const std::uint8_t>(digest.data(), 16));
  return id;
}

ipc::EngineKind expected_engine(ipc::TransportKind transport) {
  switch (transport) {
    case ipc::TransportKind::trust_tunnel:
      return ipc::EngineKind::trust_tunnel;
    case ipc::TransportKind::caskline:
      return ipc::EngineKind::caskline;
    case ipc::TransportKind::naive:
    case ipc::TransportKind::vless:
      break;
  }
  return ipc::EngineKind::sing_box;
}

bool is_runnable_configuration(const RenderedConfiguration& rendered,
                               ipc::TransportKind transport) {
  const std::string_view text = rendered.configuration.view();
  return rendered.engine == expected_engine(transport) &&
         text.size() <= kMaxEngineConfigurationBytes && !json::bytes_contain_nul(text) &&
         !runtime::is_blank_configuration(text);
}

std::string_view user_local_render_code(RenderFailure failure) {
  switch (failure) {
    case RenderFailure::invalid_request:
    case RenderFailure::invalid_profile:
    case RenderFailure::invalid_policy:
    case RenderFailure::unsupported_transport:
      return codes::kUserLocalProfileInvalid;
    case RenderFailure::unavailable:
      return codes::kRendererUnavailable;
    case RenderFailure::render_failed:
    case RenderFailure::output_rejected:
      break;
  }
  return codes::kRendererFailed;
}

std::string_view managed_member_render_code(RenderFailure failure) {
  switch (failure) {
    case RenderFailure::invalid_policy:
      return codes::kManagedReferenceRequired;
    case RenderFailure::unsupported_transport:
      return codes::kMigrationRequired;
    case RenderFailure::unavailable:
      return codes::kRendererUnavailable;
    case RenderFailure::invalid_request:
    case RenderFailure::invalid_profile:
    case RenderFailure::render_failed:
    case RenderFailure::output_rejected:
      break;
  }
  return codes::kRendererFailed;
}

std::string_view managed_render_code(RenderFailure failure) {
  switch (failure) {
    case RenderFailure::invalid_policy:
      return codes::kManagedReferenceRequired;
    case RenderFailure::unavailable:
      return codes::kRendererUnavailable;
    default:
      return codes::kRendererFailed;
  }
}

StepResult<json::JsonValue> collect_network_context(ServiceContext& context) {
  if (!context.network_context) return fail_code(codes::kRendererUnavailable);
  auto collected = context.network_context->collect();
  if (!collected) return fail_code(codes::kRendererUnavailable);
  return std::move(*collected);
}

StepResult<RenderedConfiguration> render_checked(ServiceContext& context,
                                                 const RenderRequest& request,
                                                 RenderCodeMap codes_of) {
  if (!context.renderer) return fail_code(codes_of(RenderFailure::unavailable));
  auto rendered = context.renderer->render(request);
  if (!rendered) return fail_code(codes_of(rendered.error()));
  // A refused configuration goes out of scope here; its buffer wipes itself.
  if (!is_runnable_configuration(*rendered, request.secret_payload.transport))
    return fail_code(codes::kRendererFailed);
  return std::move(*rendered);
}

StartOutcome start_engine_after_leftover(ConnectionState& state, ipc::EngineKind engine,
                                         std::string_view configuration,
                                         std::optional<std::uint64_t> traffic_limit_bytes) {
  if (state.state() == ipc::ServiceState::error) {
    state.stop_active_engine();
    if (state.state() != ipc::ServiceState::idle) return StartOutcome::stop_failed;
  }
  return state.start_engine(engine, configuration, traffic_limit_bytes)
             ? StartOutcome::started
             : StartOutcome::start_failed;
}

StepResult<RenderedConfiguration> rerender_with_fresh_network_context(ServiceContext& context,
                                                                      RenderRequest& request) {
  request.network_context = TRY(collect_network_context(context));
  return render_checked(context, request, managed_render_code);
}

void restore_previous_connection(ServiceContext& context,
                                 std::optional<ActiveConnection> previous) {
  ConnectionState& state = *context.connection_state;
  if (!previous) {
    if (!state.engine()) context.clear_active_connection();
    return;
  }
  // A restored user-local connection runs without its traffic limit.
  if (start_engine_after_leftover(state, previous->engine, previous->config.view(), std::nullopt) ==
      StartOutcome::started) {
    record_active_connection(context, std::move(*previous));
  } else {
    context.clear_active_connection();
  }
}

StepResult<void> take_over_running_connection(ServiceContext& context, RenderRequest& request,
                                              RenderedConfiguration& rendered,
                                              std::optional<ActiveConnection>& previous) {
  ConnectionState& state = *context.connection_state;
  previous = std::exchange(context.active_connection, std::nullopt);
  if (!state.engine()) return ok();

  state.stop_active_engine();
  const ConnectionStatus snapshot = state.snapshot_connection_status();
  if (snapshot.last_error || snapshot.state != ipc::ServiceState::idle || snapshot.engine) {
    // The runtime keeps what it could not stop: a disconnect, or the next
    // start, stops it again.
    context.clear_active_connection();
    previous.reset();
    return fail_code(snapshot.last_error ? std::string_view(snapshot.last_error->code)
                                         : codes::kEngineStopFailed);
  }

  auto fresh = rerender_with_fresh_network_context(context, request);
  if (!fresh) {
    restore_previous_connection(context, std::move(previous));
    return fail(std::move(fresh.error()));
  }
  rendered = std::move(*fresh);
  return ok();
}

void record_active_connection(ServiceContext& context, ActiveConnection connection) {
  context.active_transport = connection.transport;
  context.active_connection = std::move(connection);
}

}  // namespace tessaryn::service
