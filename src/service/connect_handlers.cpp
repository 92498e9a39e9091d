// The three connect commands. connect_user_local renders the user's own
// profile and starts it beside (or in place of) nothing; the two managed
// connects take over the running connection and put it back when they fail.

#include "crypto/secret.h"
#include "json/writer.h"
#include "service/command_handlers.h"
#include "service/connection_steps.h"
#include "service/error_catalogue.h"
#include "service/payload_parsing.h"
#include "service/replies.h"
#include "service/request_parsing.h"
#include "service/status_handlers.h"

namespace tessaryn::service {
namespace {

// Takes everything by value and moves it in, so a caller that needs a policy or network context
// again must pass a clone.
RenderRequest build_render_request(std::string correlation_id, RenderSecretPayload secret_payload,
                                   json::JsonValue local_policy, json::JsonValue network_context) {
  RenderRequest request;
  request.correlation_id = std::move(correlation_id);
  request.secret_payload = std::move(secret_payload);
  request.local_policy = std::move(local_policy);
  request.network_context = std::move(network_context);
  return request;
}

// The status reply of a connect that went through.
ipc::IpcResponse reply_with_status(ServiceContext& context, const ipc::IpcRequest& request,
                                   StepResult<void> outcome) {
  // The status is read only after the connect has succeeded, so the reply describes the state the
  // new connection left behind.
  if (!outcome) return build_catalogued_error_response(request.request_id, outcome.error());
  return handle_status(context, request);
}

// Parses, collects the network context and renders before it touches the connection state, so a
// bad payload or profile returns early through TRY and leaves a running engine alone.
StepResult<void> connect_user_local(ServiceContext& context, const ipc::IpcRequest& request) {
  auto payload = TRY(with_code(parse_connect_user_local_payload(request)));
  json::JsonValue network_context = TRY(collect_network_context(context));

  RenderSecretPayload secret;
  // The ids are derived from the request id, with a different prefix for the member and for the
  // correlation.
  secret.member_id = derive_request_scoped_id("mem_", request.request_id);
  secret.transport = payload.transport;
  secret.profile = std::move(payload.profile);
  const RenderRequest render_request =
      build_render_request(derive_request_scoped_id("cor_", request.request_id), std::move(secret),
                           std::move(payload.local_policy), std::move(network_context));
  RenderedConfig rendered =
      TRY(render_checked(context, render_request, runtime::user_local_render_error_code));

  ConnectionState& state = *context.connection_state;
  // An engine that ended since the last poll is no running connection: the
  // start below would find it gone and start this profile, which must then be
  // the one on record.
  state.poll_engine_runtime();
  // Read after the poll and before the start, because a successful start leaves an engine in the
  // state either way and the two cases could no longer be told apart.
  const bool engine_was_running = state.engine().has_value();
  if (start_engine_after_leftover(state, rendered.engine, rendered.config.view(),
                                  payload.traffic_limit_bytes) != StartOutcome::started) {
    // The start outcome carries no code of its own, so the reply takes the one the state recorded
    // as its last error, and the general start failure if there is none.
    const ConnectionStatus snapshot = state.snapshot_connection_status();
    return fail_code(snapshot.last_error ? std::string_view(snapshot.last_error->code)
                                         : codes::kEngineStartFailed);
  }
  // Joining a running engine of the same kind keeps that connection's record;
  // the new configuration is then only wiped.
  if (!engine_was_running) {
    record_active_connection(
        context, ActiveConnection{std::move(rendered.config), rendered.engine, std::nullopt,
                                  std::nullopt, payload.transport});
  }
  return ok();
}

// The opened secret must belong to the planned member and use the planned transport. vless is
// refused even when both sides agree on it.
bool member_secret_matches(const RenderSecretPayload& secret, const ManagedMemberAttempt& member) {
  return secret.member_id == member.member_id && secret.transport != ipc::TransportKind::vless &&
         secret.transport == member.transport;
}

// Tries the planned members in order until one engine starts. The running connection is taken over
// once, just before the first start, and is held in `previous` across failed attempts so that
// giving up can still restore it.
StepResult<void> connect_managed(ServiceContext& context, const ipc::IpcRequest& request) {
  auto payload = TRY(with_code(parse_connect_managed_payload(request)));
  // Writing into memory cannot fail, so the bundle is always a text here.
  crypto::SecretString bundle;
  json::write_json_compact(bundle, payload.bundle);
  json::JsonValue network_context = TRY(collect_network_context(context));
  ProtectedStateBackend* backend = context.backend.get();
  // Checked after the payload is read, so a malformed payload is reported with its own code even
  // when there is no backend.
  if (backend == nullptr) return fail_code(codes::kInvalidCommand);
  const ManagedConnectionPlan plan = TRY(
      backend->plan_managed_connection(bundle.view(), payload.connection_id, payload.local_policy));

  const std::string correlation_id = derive_request_scoped_id("cor_", request.request_id);
  ConnectionState& state = *context.connection_state;
  std::optional<ActiveConnection> previous;
  bool taken_over = false;
  // Every failure after the plan puts back what the take-over took (or clears a
  // record whose engine is gone).
  auto give_up = [&](std::string_view code) -> StepResult<void> {
    // Moves `previous` away, so this may run only once; each use returns at once. Before the
    // take-over `previous` is still empty.
    restore_previous_connection(context, std::move(previous));
    return fail_code(code);
  };

  std::uint64_t failed_starts = 0;
  for (const ManagedMemberAttempt& member : plan.members) {
    // Matters only when the plan allows zero attempts, since the check after a failed start
    // already gives up at the limit. No engine is started then and the call ends in the final
    // give_up.
    if (failed_starts >= plan.max_attempts) break;
    auto secret = backend->open_managed_member_secret(bundle.view(), member.member_id);
    if (!secret) return give_up(secret.error());
    if (!member_secret_matches(*secret, member)) return give_up(codes::kMigrationRequired);

    // The policy and network context are cloned because a later member may need them again; the
    // secret belongs to this member alone and is moved.
    RenderRequest render_request = build_render_request(
        correlation_id, std::move(*secret), json::clone_json_value(payload.local_policy),
        json::clone_json_value(network_context));
    auto rendered = render_checked(context, render_request, managed_member_render_code);
    if (!rendered) return give_up(rendered.error());

    // Waits until a member's secret has been opened, matched and rendered, so a failure in those
    // steps for the first member comes before the running connection is disturbed. Later members
    // skip this, as there is nothing left to take over.
    if (!taken_over) {
      taken_over = true;
      TRY(take_over_running_connection(context, render_request, *rendered, previous));
      // A fresh network context also serves the later members.
      network_context = json::clone_json_value(render_request.network_context);
    }

    // No traffic limit is passed for a managed connection, unlike the user's own profile.
    switch (start_engine_after_leftover(state, rendered->engine, rendered->config.view(),
                                        std::nullopt)) {
      case StartOutcome::started:
        record_active_connection(
            context, ActiveConnection{std::move(rendered->config), rendered->engine,
                                      payload.connection_id, member.member_id, member.transport});
        previous.reset();
        return ok();
      case StartOutcome::stop_failed:
        // As a failed stop of the running engine: nothing is recorded.
        context.clear_active_connection();
        // The old connection is dropped and not restored, because an engine that would not stop
        // may still be running.
        previous.reset();
        return fail_code(codes::kEngineStopFailed);
      case StartOutcome::start_failed:
        ++failed_starts;
        // Another member is tried only if attempts remain and this member lists a failed start as
        // retryable. With max_attempts 2 and three members, a second failed start gives up here
        // and the third secret is never opened.
        if (failed_starts >= plan.max_attempts ||
            !member.retryable_failures.contains(RetryableFailure::engine_start_failed)) {
          return give_up(codes::kEngineStartFailed);
        }
        break;  // this configuration is wiped as it goes out of scope
    }
  }
  // Reached when the plan has no members, allows no attempts, or its last member failed with a
  // retry still permitted.
  return give_up(codes::kEngineStartFailed);
}

// Makes a single attempt on one target, with no list of members to fall back on, and returns a
// data object where the other two connects lead to a status reply.
StepResult<json::JsonValue> connect_managed_target(ServiceContext& context,
                                                   const ipc::IpcRequest& request) {
  auto payload = TRY(with_code(parse_connect_managed_target_payload(request)));
  json::JsonValue network_context = TRY(collect_network_context(context));
  ProtectedStateBackend* backend = context.backend.get();
  if (backend == nullptr) return fail_code(codes::kInvalidCommand);
  const std::string member_id = derive_request_scoped_id("mem_", request.request_id);
  ManagedTargetConnection target = TRY(backend->open_managed_target_connection(payload, member_id));
  // The id was chosen here and handed to the backend, so a secret that carries another id does not
  // answer this request and is refused before rendering.
  if (target.secret_payload.member_id != member_id)
    return fail_code(codes::kManagedEngineNotAvailable);

  // Copied out now because the payload is moved into the render request next, while the record
  // written after the start still needs the transport.
  const ipc::TransportKind transport = target.secret_payload.transport;
  RenderRequest render_request = build_render_request(
      derive_request_scoped_id("cor_", request.request_id), std::move(target.secret_payload),
      std::move(payload.local_policy), std::move(network_context));
  RenderedConfig rendered =
      TRY(render_checked(context, render_request, runtime::managed_render_error_code));

  std::optional<ActiveConnection> previous;
  // Comes after rendering, so a configuration that cannot be rendered never interrupts the running
  // connection. From here on a failed start has to put `previous` back.
  TRY(take_over_running_connection(context, render_request, rendered, previous));
  switch (start_engine_after_leftover(*context.connection_state, rendered.engine,
                                      rendered.config.view(), std::nullopt)) {
    case StartOutcome::started:
      break;
    case StartOutcome::stop_failed:
      // As in connect_managed, a failed stop leaves no connection on record and `previous` is not
      // restored.
      context.clear_active_connection();
      return fail_code(codes::kEngineStopFailed);
    case StartOutcome::start_failed:
      restore_previous_connection(context, std::move(previous));
      return fail_code(codes::kEngineStartFailed);
  }
  // Recorded only once the engine has started. There is no connection id for a target, so that
  // field stays empty and the derived member id identifies it.
  record_active_connection(
      context, ActiveConnection{std::move(rendered.config), rendered.engine, std::nullopt,
                                member_id, transport});
  json::JsonObject data;
  data.insert_or_assign("kind", json::JsonValue("managed_target_connection"));
  // This is the authority status the backend returned when the target was opened, not a reading
  // taken after the start. Only the secret was moved out of `target`, so it is still intact.
  data.insert_or_assign("status", write_target_authority_status(target.status));
  return json::JsonValue(std::move(data));
}

}  // namespace

ipc::IpcResponse handle_connect_user_local(ServiceContext& context,
                                           const ipc::IpcRequest& request) {
  return reply_with_status(context, request, connect_user_local(context, request));
}

ipc::IpcResponse handle_connect_managed(ServiceContext& context, const ipc::IpcRequest& request) {
  return reply_with_status(context, request, connect_managed(context, request));
}

ipc::IpcResponse handle_connect_managed_target(ServiceContext& context,
                                               const ipc::IpcRequest& request) {
  // Replies with the object built above, or with the error, and does not go through handle_status.
  return reply_from_outcome(request.request_id, connect_managed_target(context, request));
}

}  // namespace tessaryn::service
