/*
 * Holds the steps that connect handlers put together: derive an id, collect the network context,
 * render and check a configuration, take over the running connection, start an engine, then record
 * or restore a connection. The steps share the ServiceContext, whose connection_state says what
 * the engine is doing and whose active_connection says what is recorded as running. Both have to
 * be kept in step, so the record is taken out before the engine stops and is written back only
 * after a start has succeeded. Failures travel as code strings, and TRY passes them straight up to
 * the caller.
 */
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
  // Sixteen bytes encode to 22 characters: five groups of three bytes give 20, and the last byte
  // gives two more without padding.
  id += crypto::encode_base64url(std::span<const std::uint8_t>(digest.data(), 16));
  return id;
}

bool is_runnable_configuration(const RenderedConfig& rendered,
                               ipc::TransportKind transport) {
  const std::string_view text = rendered.config.view();
  // The size test comes before the two text scans, so they run only on a bounded input. A text of
  // exactly 983040 bytes passes and one of 983041 does not.
  return rendered.engine == runtime::required_engine(transport) &&
         text.size() <= kMaxEngineConfigurationBytes && !json::bytes_contain_nul(text) &&
         !runtime::is_blank_configuration(text);
}

std::string_view managed_member_render_code(RenderFailure failure) {
  // There is no default label, so a compiler that checks enum switches can point out a newly added
  // failure. Cases that break, and values outside the enum, reach the final return.
  switch (failure) {
    case RenderFailure::kInvalidPolicy:
      return codes::kManagedReferenceRequired;
    case RenderFailure::kUnsupportedTransport:
      return codes::kMigrationRequired;
    case RenderFailure::kUnavailable:
      return codes::kRendererUnavailable;
    case RenderFailure::kInvalidRequest:
    case RenderFailure::kInvalidProfile:
    case RenderFailure::kRenderFailed:
    case RenderFailure::kOutputRejected:
      break;
  }
  return codes::kRendererFailed;
}

StepResult<json::JsonValue> collect_network_context(ServiceContext& context) {
  if (!context.network_context) return fail_code(codes::kRendererUnavailable);
  auto collected = context.network_context->collect();
  // The collector's own error is dropped; callers see one code for both failures.
  if (!collected) return fail_code(codes::kRendererUnavailable);
  return std::move(*collected);
}

StepResult<RenderedConfig> render_checked(ServiceContext& context,
                                                 const RenderRequest& request,
                                                 RenderCodeMap codes_of) {
  if (!context.renderer) return fail_code(codes_of(RenderFailure::kUnavailable));
  auto rendered = context.renderer->render(request);
  // The code map applies to a missing renderer and to the renderer's own errors. A configuration
  // refused by the check below bypasses it and gives kRendererFailed on each road.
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
    // The state is read again because it is what tells whether the stop worked. Starting over an
    // engine that is still held would lose the stop_failed outcome.
    if (state.state() != ipc::ServiceState::idle) return StartOutcome::stop_failed;
  }
  return state.start_engine(engine, configuration, traffic_limit_bytes)
             ? StartOutcome::started
             : StartOutcome::start_failed;
}

StepResult<RenderedConfig> rerender_with_fresh_network_context(ServiceContext& context,
                                                                      RenderRequest& request) {
  // TRY returns before the assignment when the collect fails, so the request then keeps its old
  // context. After a success the caller's request stays changed, even if the render fails.
  request.network_context = TRY(collect_network_context(context));
  return render_checked(context, request, runtime::managed_render_error_code);
}

void restore_previous_connection(ServiceContext& context,
                                 std::optional<ActiveConnection> previous) {
  ConnectionState& state = *context.connection_state;
  if (!previous) {
    // With nothing to restore, the record is cleared only when the runtime holds no engine.
    if (!state.engine()) context.clear_active_connection();
    return;
  }
  // A restored user-local connection runs without its traffic limit.
  if (start_engine_after_leftover(state, previous->engine, previous->config.view(), std::nullopt) ==
      StartOutcome::started) {
    // The move has to follow the start, which reads the configuration through a view into
    // previous.
    record_active_connection(context, std::move(*previous));
  } else {
    context.clear_active_connection();
  }
}

StepResult<void> take_over_running_connection(ServiceContext& context, RenderRequest& request,
                                              RenderedConfig& rendered,
                                              std::optional<ActiveConnection>& previous) {
  ConnectionState& state = *context.connection_state;
  // Done before the early return, so the caller holds the previous connection even when no engine
  // runs. In that case the first render stays in use.
  previous = std::exchange(context.active_connection, std::nullopt);
  if (!state.engine()) return ok();

  state.stop_active_engine();
  const ConnectionStatus snapshot = state.snapshot_connection_status();
  // The stop counts as done only if the snapshot shows no error, the idle state and no engine; any
  // one of them failing ends the take-over.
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
    // Previous is moved from here, so a caller must not restore it a second time after this
    // failure.
    restore_previous_connection(context, std::move(previous));
    return fail(std::move(fresh.error()));
  }
  rendered = std::move(*fresh);
  return ok();
}

void record_active_connection(ServiceContext& context, ActiveConnection connection) {
  // The transport is read first because the next line moves the connection away.
  context.active_transport = connection.transport;
  context.active_connection = std::move(connection);
}

}  // namespace tessaryn::service
