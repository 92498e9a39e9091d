/*
 * Turns the payload of an IPC request into a typed record in two stages. First read_copy runs the
 * command's record reader on a clone of the payload, and TRY hands a failure straight back; then
 * the parser tests the members of the record it got. The functions share no state and leave the
 * request as it was, so they can run in any order. The small predicates at the top hold the tests
 * that several commands need, above all is_scope. Only the connect-managed parser can answer with
 * two different codes, which makes the order of its tests part of its result.
 */
#include "service/payload_parsing.h"

#include <cstdint>
#include <limits>

#include "json/canonical.h"
#include "json/reader.h"
#include "service/request_parsing.h"

namespace tessaryn::service {
namespace {

// Reads the record from a deep copy of the payload; any read error becomes
// the parser's code.
template <class T, class Entry>
ParseResult<T> read_copy(const ipc::IpcRequest& request, Entry entry, std::string_view code) {
  // The reader gets a clone of its own, so request.payload is still whole when
  // parse_account_constraint looks into it after the read.
  auto record = entry(json::clone_json_value(request.payload));
  // The reader's own error is dropped here. The result keeps a string_view, so the text behind
  // code must outlive it; the parsers below pass constants from codes.
  if (!record) return fail(code);
  return std::move(*record);
}

// The length of a value's canonical text, or none when it cannot be made.
std::optional<std::size_t> canonical_length(const json::JsonValue& value) {
  // The length is that of the rewritten value, so limits based on it do not depend on how the
  // client spaced its JSON. Callers must test for none before they compare.
  auto text = json::canonical_json(value);
  if (!text) return std::nullopt;
  return text->size();
}

// Two of the three ids carry a prefix of their own, so an "ins_" id put in the binding's place is
// refused. The device id has no prefix and is bounded by its length instead.
bool is_scope(const ipc::ManagedTargetScope& scope) {
  return is_prefixed_id(scope.account_device_binding_id, "adb_") &&
         is_id_text(scope.device_id, kMaxDeviceIdBytes) &&
         is_prefixed_id(scope.installation_id, "ins_");
}

// The text must already be the canonical form of a JSON object.
bool is_canonical_object_text(std::string_view text) {
  // The size is tested before parsing, so an oversized text is never parsed: 1048576 bytes still
  // pass, 1048577 do not.
  if (text.empty() || text.size() > kMaxResponseJcsBytes) return false;
  auto value = json::parse_strict_json(text);
  if (!value || !value->is_object()) return false;
  auto canonical = json::canonical_json(*value);
  // The parsed value is written out again and compared byte for byte. The texts {"a":1} and {"a":
  // 1} hold the same value, so at most one of them can match. A value that has no canonical text
  // is refused too.
  return canonical && *canonical == text;
}

bool is_accepted_online_response(const ipc::OnlineResponse& online) {
  using enum ipc::DeliveryOperation;
  // These two operations are refused whatever the other members hold.
  if (online.operation == idempotent || online.operation == rolled_back) return false;
  const auto& subject = online.credential_target_account_subject;
  // Whether a subject belongs here depends on the operation: reconciled and recovered must come
  // without one, and every operation left over must name a valid one. An operation added to the
  // enum later would fall into the second group.
  if (online.operation == reconciled || online.operation == recovered) {
    if (subject.has_value()) return false;
  } else if (!subject || !is_id_text(*subject, kMaxAccountSubjectBytes)) {
    return false;
  }
  const auto& context = online.request_context;
  // The response text is tested last because it has to be parsed and rewritten; a bad id or digest
  // ends the chain before that work.
  return is_scope(online.scope) && is_digest_text(online.expected_source_authority_digest) &&
         is_prefixed_id(context.request_id, "pfr_") && is_digest_text(context.request_nonce) &&
         is_digest_text(context.request_authority_digest) &&
         is_canonical_object_text(online.response_jcs);
}

// The subject is mandatory here, unlike in an online response. The keyset and receipt need only be
// JSON objects; their contents are not looked at.
bool is_accepted_rollback(const ipc::Rollback& rollback) {
  return is_scope(rollback.scope) &&
         is_id_text(rollback.credential_target_account_subject, kMaxAccountSubjectBytes) &&
         is_digest_text(rollback.expected_source_authority_digest) &&
         rollback.profile_keyset.is_object() && rollback.rollback_receipt.is_object();
}

}  // namespace

ParseResult<std::optional<std::string>> parse_account_constraint(const ipc::IpcRequest& request) {
  const json::JsonObject* payload = request.payload.if_object();
  // An empty object is a success that holds no hash, which callers must keep apart from a failure.
  // A payload that is no object at all gives a null pointer and goes on to the record reader.
  if (payload != nullptr && payload->empty()) return std::optional<std::string>();
  auto constraint = TRY(read_copy<ipc::AccountConstraint>(request, ipc::read_account_constraint,
                                                          codes::kInvalidCommand));
  if (!is_digest_text(constraint.expected_account_id_hash)) return fail(codes::kInvalidCommand);
  // Asking for the reset readiness is only meaningful as true.
  if (request.payload.find("reset_readiness") != nullptr && constraint.reset_readiness != true) {
    return fail(codes::kInvalidCommand);
  }
  // Only the hash is handed on; a caller that needs to know whether reset_readiness was asked for
  // must look in the request.
  return std::optional<std::string>(std::move(constraint.expected_account_id_hash));
}

ParseResult<ipc::BeginEnrollmentPayload> parse_begin_enrollment_payload(
    const ipc::IpcRequest& request) {
  auto payload = TRY(read_copy<ipc::BeginEnrollmentPayload>(
      request, ipc::read_begin_enrollment_payload, codes::kInvalidCommand));
  if (!is_id_text(payload.device_id, kMaxDeviceIdBytes) ||
      !is_prefixed_id(payload.enrollment_handoff_id, "reh_")) {
    return fail(codes::kInvalidCommand);
  }
  return payload;
}

ParseResult<ipc::RefreshEnrollmentCapabilityPayload> parse_refresh_enrollment_capability_payload(
    const ipc::IpcRequest& request) {
  auto payload = TRY(read_copy<ipc::RefreshEnrollmentCapabilityPayload>(
      request, ipc::read_refresh_enrollment_capability_payload, codes::kInvalidCommand));
  if (!is_id_text(payload.device_id, kMaxDeviceIdBytes) ||
      !is_prefixed_id(payload.pending_key_handle, "pkh_") ||
      !is_prefixed_id(payload.enrollment_handoff_id, "reh_")) {
    return fail(codes::kInvalidCommand);
  }
  return payload;
}

ParseResult<ipc::CompleteProofPayload> parse_complete_proof_payload(
    const ipc::IpcRequest& request) {
  // No test follows the record reader for this command, so what it accepts is the result.
  return read_copy<ipc::CompleteProofPayload>(request, ipc::read_complete_proof_payload,
                                              codes::kInvalidCommand);
}

ParseResult<ipc::FinalizeKeyPayload> parse_finalize_key_payload(const ipc::IpcRequest& request) {
  return read_copy<ipc::FinalizeKeyPayload>(request, ipc::read_finalize_key_payload,
                                            codes::kInvalidCommand);
}

ParseResult<ipc::ResetInstallationPayload> parse_reset_installation_payload(
    const ipc::IpcRequest& request) {
  auto payload = TRY(read_copy<ipc::ResetInstallationPayload>(
      request, ipc::read_reset_installation_payload, codes::kInvalidCommand));
  if (!payload.receipt.is_object()) return fail(codes::kInvalidCommand);
  // The receipt may take 16384 canonical bytes and no more. Testing length first keeps the
  // dereference from running when no canonical text could be made.
  const auto length = canonical_length(payload.receipt);
  if (!length || *length > kMaxResetReceiptCanonicalBytes) return fail(codes::kInvalidCommand);
  return payload;
}

ParseResult<ipc::RolloutAdmissionChallengePayload> parse_rollout_admission_challenge_payload(
    const ipc::IpcRequest& request) {
  auto payload = TRY(read_copy<ipc::RolloutAdmissionChallengePayload>(
      request, ipc::read_rollout_admission_challenge_payload, codes::kInvalidCommand));
  if (!is_id_text(payload.device_id, kMaxDeviceIdBytes) ||
      !is_digest_text(payload.expected_account_id_hash)) {
    return fail(codes::kInvalidCommand);
  }
  return payload;
}

ParseResult<ipc::RolloutAdmissionVerifyPayload> parse_rollout_admission_verify_payload(
    const ipc::IpcRequest& request) {
  auto payload = TRY(read_copy<ipc::RolloutAdmissionVerifyPayload>(
      request, ipc::read_rollout_admission_verify_payload, codes::kInvalidCommand));
  if (!payload.response.is_object() || !is_digest_text(payload.expected_account_id_hash)) {
    return fail(codes::kInvalidCommand);
  }
  return payload;
}

ParseResult<ipc::FinalizeManagedDeliveryRollbackPayload>
parse_finalize_managed_delivery_rollback_payload(const ipc::IpcRequest& request) {
  auto payload = TRY(read_copy<ipc::FinalizeManagedDeliveryRollbackPayload>(
      request, ipc::read_finalize_managed_delivery_rollback_payload, codes::kInvalidCommand));
  if (!payload.profile_keyset.is_object() || !payload.rollback_receipt.is_object())
    return fail(codes::kInvalidCommand);
  return payload;
}

ParseResult<ipc::ManagedTargetBundleAcceptPayload> parse_bundle_accept_payload(
    const ipc::IpcRequest& request) {
  auto payload = TRY(read_copy<ipc::ManagedTargetBundleAcceptPayload>(
      request, ipc::read_managed_target_bundle_accept_payload, codes::kInvalidCommand));
  // The payload is a variant, and the branch is picked at compile time for each alternative.
  // Anything other than OnlineResponse goes to the rollback test, so a new alternative needs a
  // branch of its own here.
  const bool accepted = std::visit(
      [](const auto& variant) {
        if constexpr (std::is_same_v<std::decay_t<decltype(variant)>, ipc::OnlineResponse>) {
          return is_accepted_online_response(variant);
        } else {
          return is_accepted_rollback(variant);
        }
      },
      payload);
  if (!accepted) return fail(codes::kInvalidCommand);
  return payload;
}

ParseResult<ipc::ManagedTargetAuthorityStatusPayload> parse_managed_target_authority_status_payload(
    const ipc::IpcRequest& request) {
  auto payload = TRY(read_copy<ipc::ManagedTargetAuthorityStatusPayload>(
      request, ipc::read_managed_target_authority_status_payload, codes::kInvalidCommand));
  if (!is_scope(payload.scope)) return fail(codes::kInvalidCommand);
  return payload;
}

ParseResult<ipc::ConnectManagedTargetPayload> parse_connect_managed_target_payload(
    const ipc::IpcRequest& request) {
  auto payload = TRY(read_copy<ipc::ConnectManagedTargetPayload>(
      request, ipc::read_connect_managed_target_payload, codes::kInvalidCommand));
  if (!is_scope(payload.scope) || !is_digest_text(payload.expected_source_authority_digest) ||
      !is_id_text(payload.profile_id, kMaxProfileIdBytes) || !payload.local_policy.is_object()) {
    return fail(codes::kInvalidCommand);
  }
  // The policy is known to be an object by now; it is measured last, after the cheaper tests.
  const auto length = canonical_length(payload.local_policy);
  if (!length || *length > kMaxLocalPolicyCanonicalBytes) return fail(codes::kInvalidCommand);
  return payload;
}

ParseResult<ipc::ConnectManagedPayload> parse_connect_managed_payload(
    const ipc::IpcRequest& request) {
  auto payload = TRY(read_copy<ipc::ConnectManagedPayload>(
      request, ipc::read_connect_managed_payload, codes::kManagedReferenceRequired));
  if (!is_connection_id(payload.connection_id) || !payload.bundle.is_object() ||
      !payload.local_policy.is_object()) {
    return fail(codes::kManagedReferenceRequired);
  }
  // Both lengths are obtained before either is compared. With an oversized bundle and a policy
  // that has no canonical text, the answer is therefore kManagedReferenceRequired, not
  // kRequestTooLarge.
  const auto bundle_length = canonical_length(payload.bundle);
  if (!bundle_length) return fail(codes::kManagedReferenceRequired);
  const auto policy_length = canonical_length(payload.local_policy);
  if (!policy_length) return fail(codes::kManagedReferenceRequired);
  // The size tests come last: a request both malformed and too large is malformed.
  if (*bundle_length > kMaxBundleCanonicalBytes || *policy_length > kMaxLocalPolicyCanonicalBytes ||
      request.request_byte_length > kMaxConnectManagedRequestBytes) {
    return fail(codes::kRequestTooLarge);
  }
  return payload;
}

ParseResult<ipc::ConnectUserLocalPayload> parse_connect_user_local_payload(
    const ipc::IpcRequest& request) {
  auto payload = TRY(read_copy<ipc::ConnectUserLocalPayload>(
      request, ipc::read_connect_user_local_payload, codes::kUserLocalProfileInvalid));
  constexpr auto kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The limit is optional, and a missing one passes. A given one must lie between 1 and
  // 9223372036854775807, so it also fits a signed 64-bit integer; zero is refused rather than read
  // as "no limit".
  if (payload.traffic_limit_bytes &&
      (*payload.traffic_limit_bytes == 0 || *payload.traffic_limit_bytes > kMaxLimit)) {
    return fail(codes::kUserLocalProfileInvalid);
  }
  return payload;
}

}  // namespace tessaryn::service
