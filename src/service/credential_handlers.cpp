// The credential key, installation reset, rollout admission and delivery
// rollback commands. All protected-state logic sits behind the backend; these
// handlers own the order of the steps and the idle rule.

#include "service/command_handlers.h"
#include "service/connection_steps.h"
#include "service/error_catalogue.h"
#include "service/payload_parsing.h"
#include "service/request_parsing.h"

namespace tessaryn::service {
namespace {

// Turns a null backend into an error code, so the steps after it can use the pointer without a
// test. The pointer is passed through as it came and ownership does not move.
StepResult<ProtectedStateBackend*> require_backend(ProtectedStateBackend* backend) {
  if (backend == nullptr) return fail_code(codes::kInvalidCommand);
  return backend;
}

// Idle for the reset: no connection recorded, and after a poll the state is
// idle (the state error is not).
StepResult<void> require_idle_for_reset(ServiceContext& context) {
  // A recorded connection refuses the reset at once, without polling the engine.
  if (context.active_connection) return fail_code(codes::kResetNotReady);
  // The poll has to come before the state is read, so that the test below works on the current
  // state and not on one from before the engine changed.
  context.connection_state->poll_engine_runtime();
  if (context.connection_state->state() != ipc::ServiceState::idle)
    return fail_code(codes::kResetNotReady);
  return ok();
}

// An absent member, a member of another type and a plain false all count as not asking. The string
// "true" or the number 1 therefore leads to the ordinary key status, not to an error.
bool asks_reset_readiness(const ipc::IpcRequest& request) {
  const json::JsonValue* member = request.payload.find("reset_readiness");
  return member != nullptr && member->is_bool() && member->as_bool();
}

StepResult<json::JsonValue> credential_key_status(ServiceContext& context,
                                                  const ipc::IpcRequest& request) {
  // Parsed before anything else, so a malformed constraint is refused without touching the backend
  // or the engine state. The result may hold no hash, which selects the wider status read at the
  // end.
  const auto hash = TRY(with_code(parse_account_constraint(request)));
  ProtectedStateBackend* backend = TRY(require_backend(context.backend.get()));
  // Readiness takes precedence over the key status, and it has to pass the same idle rule as the
  // reset itself. A ready answer is thus given only in a state in which the reset would also get
  // past that rule.
  if (asks_reset_readiness(request)) {
    TRY(require_idle_for_reset(context));
    return backend->read_installation_reset_readiness(hash.value_or(""));
  }
  if (hash) return backend->read_account_key_status(*hash);
  return backend->read_credential_key_status();
}

StepResult<json::JsonValue> credential_installation_reset(ServiceContext& context,
                                                          const ipc::IpcRequest& request) {
  // The payload is checked first, so a malformed request never polls the engine.
  const auto payload = TRY(with_code(parse_reset_installation_payload(request)));
  // The idle rule is tested again here because an earlier readiness answer reserves nothing. It
  // also comes before the backend test, the reverse of credential_key_status: with a connection
  // recorded and no backend, this command answers kResetNotReady, while a readiness query answers
  // kInvalidCommand.
  TRY(require_idle_for_reset(context));
  ProtectedStateBackend* backend = TRY(require_backend(context.backend.get()));
  return backend->reset_credential_installation(payload.receipt);
}

// The plain handlers: payload, backend, one operation whose answer is the data.
template <class Parse, class Operate>
ipc::IpcResponse plain(ProtectedStateBackend* backend, const ipc::IpcRequest& request, Parse parse,
                       Operate operate) {
  // TRY returns from the function around it, so the steps run in a lambda that is called at once.
  // An early failure then leaves only the lambda and still becomes a reply below.
  auto outcome = [&]() -> StepResult<json::JsonValue> {
    // The payload outlives the operation, which may therefore take it by reference.
    const auto payload = TRY(with_code(parse(request)));
    ProtectedStateBackend* present = TRY(require_backend(backend));
    return operate(*present, payload);
  }();
  // Success and failure both leave here. An error code from the backend is looked up in the
  // catalogue like a parser's code.
  return reply_from_outcome(request.request_id, std::move(outcome));
}

}  // namespace

ipc::IpcResponse handle_credential_key_status(ServiceContext& context,
                                              const ipc::IpcRequest& request) {
  return reply_from_outcome(request.request_id, credential_key_status(context, request));
}

ipc::IpcResponse handle_credential_installation_reset(ServiceContext& context,
                                                      const ipc::IpcRequest& request) {
  return reply_from_outcome(request.request_id, credential_installation_reset(context, request));
}

// This handler and the others built on plain receive the backend alone, without the context, so
// they cannot look at the connection state. A command that needs the idle rule has to take the
// ServiceContext instead.
ipc::IpcResponse handle_credential_key_begin_enrollment(ProtectedStateBackend* backend,
                                                        const ipc::IpcRequest& request) {
  return plain(backend, request, parse_begin_enrollment_payload,
               [](ProtectedStateBackend& b, const ipc::BeginEnrollmentPayload& p) {
                 return b.begin_credential_enrollment(p.device_id, p.enrollment_handoff_id);
               });
}

ipc::IpcResponse handle_credential_key_refresh_enrollment_capability(
    ProtectedStateBackend* backend, const ipc::IpcRequest& request) {
  return plain(backend, request, parse_refresh_enrollment_capability_payload,
               [](ProtectedStateBackend& b, const ipc::RefreshEnrollmentCapabilityPayload& p) {
                 // The key handle stands between the two ids, so the argument order differs from
                 // begin_credential_enrollment, where the handoff id directly follows the device
                 // id.
                 return b.refresh_enrollment_capability(p.device_id, p.pending_key_handle,
                                                        p.enrollment_handoff_id);
               });
}

ipc::IpcResponse handle_credential_key_complete_proof(ProtectedStateBackend* backend,
                                                      const ipc::IpcRequest& request) {
  return plain(backend, request, parse_complete_proof_payload,
               [](ProtectedStateBackend& b, const ipc::CompleteProofPayload& p) {
                 return b.complete_credential_proof(p.profile_keyset, p.challenge);
               });
}

ipc::IpcResponse handle_credential_key_finalize(ProtectedStateBackend* backend,
                                                const ipc::IpcRequest& request) {
  return plain(backend, request, parse_finalize_key_payload,
               [](ProtectedStateBackend& b, const ipc::FinalizeKeyPayload& p) {
                 return b.finalize_credential_key(p.profile_keyset, p.receipt);
               });
}

ipc::IpcResponse handle_rollout_admission_challenge(ProtectedStateBackend* backend,
                                                    const ipc::IpcRequest& request) {
  return plain(backend, request, parse_rollout_admission_challenge_payload,
               [](ProtectedStateBackend& b, const ipc::RolloutAdmissionChallengePayload& p) {
                 // The expected account hash goes along with the challenge and again with the
                 // verification, so the backend receives it in both calls.
                 return b.issue_rollout_admission_challenge(p.requested_kind, p.device_id,
                                                            p.expected_account_id_hash);
               });
}

ipc::IpcResponse handle_rollout_admission_verify(ProtectedStateBackend* backend,
                                                 const ipc::IpcRequest& request) {
  return plain(backend, request, parse_rollout_admission_verify_payload,
               [](ProtectedStateBackend& b, const ipc::RolloutAdmissionVerifyPayload& p) {
                 return b.verify_rollout_admission_response(p.response, p.expected_account_id_hash);
               });
}

ipc::IpcResponse handle_managed_delivery_finalize_rollback(ProtectedStateBackend* backend,
                                                           const ipc::IpcRequest& request) {
  return plain(backend, request, parse_finalize_managed_delivery_rollback_payload,
               [](ProtectedStateBackend& b, const ipc::FinalizeManagedDeliveryRollbackPayload& p) {
                 // Only hands over the keyset and the receipt. The idle rule for accepting a
                 // rollback is applied in bundle_accept, before the backend sees that payload.
                 return b.finalize_rollback(p.profile_keyset, p.rollback_receipt);
               });
}

}  // namespace tessaryn::service
