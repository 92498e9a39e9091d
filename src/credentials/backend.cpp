/*
 * Carries out the service's operations on protected credential state, mostly by passing the state
 * the backend owns to a free function and turning a failure into a refusal. The journal document
 * is the shared source: operations given an expected account check against it before they act.
 * Challenges and enrollment handoffs wait in `rollout_admission_`; beginning or refreshing an
 * enrollment consumes a handoff, and a change of installation clears both. The builder at the end
 * opens the store, prunes it against the journal and builds the validators before a backend
 * exists, so a failed step yields a refusal and no half-built object.
 */
#include "credentials/backend.h"

#include <type_traits>
#include <utility>

#include "admission/admission_challenge.h"
#include "admission/admission_verification.h"
#include "admission/handoff_consumption.h"
#include "credentials/account_scope.h"
#include "credentials/enrollment.h"
#include "credentials/installation_reset.h"
#include "credentials/key_finalize.h"
#include "credentials/key_inventory.h"
#include "credentials/key_proof.h"
#include "credentials/managed_target/authority_status.h"
#include "credentials/managed_target/bundle_acceptance.h"
#include "credentials/managed_target/target_connection.h"
#include "credentials/reset_readiness.h"
#include "delivery/scope_keys.h"
#include "journal/outcome.h"

namespace tessaryn::credentials {
namespace {

// The answer of the three managed-bundle operations below, given whatever their arguments hold.
constexpr std::string_view kInvalidCommand = "IPC_INVALID_COMMAND";

// A key lifecycle body's answer, its outcome turned into the outcome's code.
BackendResult<json::JsonValue> with_outcome_code(journal::JournalResult<json::JsonValue> answer) {
  if (!answer) return admission::refuse(answer.error());
  return std::move(*answer);
}

// A build step's value, or the refusal made of its error.
template <class T, class E, class Refusal>
Result<T, BackendRefusal> passed_on(Result<T, E> step, Refusal refusal) {
  // `refusal` is called only on this branch, so a step that succeeds never builds a cause string.
  if (!step) return fail(refusal(std::move(step).error()));
  // For void there is no value to move out and `std::move(*step)` would not compile; `if
  // constexpr` drops that branch.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*step);
  }
}

// A build step's failure as the backend's refusal: the target-material
// store's, with its code and the cause it gives; any other step's, with its
// code and the step's fixed cause.
template <class T>
Result<T, BackendRefusal> refused_by_backend(Result<T, journal::TargetMaterialRefusal> step) {
  // The code is the same for every failure of the store, so `why` is the only part that tells one
  // from another.
  return passed_on(std::move(step), [](journal::TargetMaterialRefusal refusal) {
    return BackendRefusal{std::string(journal::kTargetMaterialUnavailable), std::move(refusal.why)};
  });
}

// Chosen for steps whose error is already a code string. The lambda holds only a view of `cause`,
// but it runs before this call returns and copies the text into the refusal, so the caller's
// string need not live on.
template <class T>
Result<T, BackendRefusal> refused_by_backend(Result<T> step, std::string_view cause) {
  return passed_on(std::move(step), [cause](std::string code) {
    return BackendRefusal{std::move(code), std::string(cause)};
  });
}

admission::AdmissionKind admission_kind(ipc::RequestedKind kind) {
  // The switch has no default, so a compiler that checks enum coverage can point out a kind added
  // later. The return after it catches a value outside the listed kinds and treats it as enforce.
  switch (kind) {
    case ipc::RequestedKind::enrollment:
      return admission::AdmissionKind::kEnrollment;
    case ipc::RequestedKind::prepare:
      return admission::AdmissionKind::kPrepare;
    case ipc::RequestedKind::enforce:
      return admission::AdmissionKind::kEnforce;
  }
  return admission::AdmissionKind::kEnforce;
}

journal::RandomSource& system_random() {
  // A function-local static is built on first use and lives until the program ends, so the
  // reference a backend keeps in `random_` stays valid for the backend's whole life.
  static journal::SystemRandomSource random;
  return random;
}

}  // namespace

// A null clock or random source falls back to the machine's; one that is given is kept by
// reference and must outlive the backend. `timestamps_` is built on `clock_`, which works because
// `clock_` is declared before it: members are initialized in declaration order, not in the order
// of this list.
CredentialBackend::CredentialBackend(
    journal::KeyLifecycleState key_lifecycle, admission::ProfileTrustVerifier profile_trust,
    std::unique_ptr<journal::TargetMaterialStore> target_material_store,
    std::optional<delivery::ContractValidatorSet> contract_validators,
    admission::RolloutAdmissionValidators rollout_admission, BackendServices services)
    : key_lifecycle_(std::move(key_lifecycle)),
      profile_trust_(std::move(profile_trust)),
      target_material_store_(std::move(target_material_store)),
      contract_validators_(std::move(contract_validators)),
      rollout_admission_(std::move(rollout_admission)),
      clock_(services.clock ? *services.clock : platform::system_clock()),
      random_(services.random ? *services.random : system_random()),
      timestamps_(clock_) {}

Result<DateTime> CredentialBackend::now() const {
  const auto since_epoch = clock_.wall_now().time_since_epoch();
  // `floor` rounds towards the past, which keeps the rest between 0 and 999,999,999 ns even before
  // 1970. At -0.25 s it gives -1 s and 750,000,000 ns; a truncating cast would give 0 s and a
  // negative rest, which the unsigned cast below would wrap.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return date_time_from_unix(seconds.count(), static_cast<std::uint32_t>(nanos.count()));
}

// Takes no account and checks none; `read_account_key_status` gives the same inventory behind the
// scope check.
BackendResult<json::JsonValue> CredentialBackend::read_credential_key_status() {
  return with_outcome_code(build_credential_key_inventory(key_lifecycle_, timestamps_));
}

// Challenges and handoffs were issued for the installation a reset ended:
// none of them may serve its replacement.
BackendResult<json::JsonValue> CredentialBackend::reset_credential_installation(
    const json::JsonValue& receipt) {
  // Reads the document anew at each call, so the second call sees what the reset wrote. The id is
  // cloned to keep the first reading independent of the document the reset may change.
  const auto current_installation = [this] {
    return json::clone_json_value(admission::member_at(
        key_lifecycle_.journal->current_document(), {"journal_record", "current_installation_id"}));
  };
  const json::JsonValue before = current_installation();
  json::JsonValue answer = TRY(
      perform_installation_reset(key_lifecycle_, profile_trust_, receipt, random_, timestamps_));
  // Only a changed id drops the waiting entries. A receipt that is answered while the installation
  // stays the same leaves its challenges and handoffs usable.
  if (current_installation() != before) {
    rollout_admission_.pending_challenges.clear();
    rollout_admission_.pending_enrollment_handoffs.clear();
  }
  return answer;
}

BackendResult<json::JsonValue> CredentialBackend::read_installation_reset_readiness(
    std::string_view expected_account_id_hash) {
  // The scope check comes first, so a caller with the wrong account gets the refusal and learns
  // nothing about readiness.
  TRY(check_account_scope(key_lifecycle_.journal->current_document(), expected_account_id_hash));
  return report_installation_reset_readiness(key_lifecycle_);
}

BackendResult<json::JsonValue> CredentialBackend::read_account_key_status(
    std::string_view expected_account_id_hash) {
  TRY(check_account_scope(key_lifecycle_.journal->current_document(), expected_account_id_hash));
  return with_outcome_code(build_credential_key_inventory(key_lifecycle_, timestamps_));
}

// The handoff is consumed first and stays consumed whatever follows: a
// retry needs a new admission.
BackendResult<json::JsonValue> CredentialBackend::begin_credential_enrollment(
    std::string_view device_id, std::string_view enrollment_handoff_id) {
  const json::JsonValue capability = TRY(admission::consume_enrollment_handoff(
      rollout_admission_, key_lifecycle_.journal->current_document(), device_id,
      enrollment_handoff_id, timestamps_));
  return with_outcome_code(
      allocate_enrollment_key(key_lifecycle_, device_id, capability, random_, timestamps_));
}

BackendResult<json::JsonValue> CredentialBackend::refresh_enrollment_capability(
    std::string_view device_id, std::string_view pending_key_handle,
    std::string_view enrollment_handoff_id) {
  // As in the begin operation, the handoff is spent before the key is looked up: a refresh then
  // refused, for instance because `pending_key_handle` matches no waiting key, still costs the
  // caller its handoff.
  const json::JsonValue capability = TRY(admission::consume_enrollment_handoff(
      rollout_admission_, key_lifecycle_.journal->current_document(), device_id,
      enrollment_handoff_id, timestamps_));
  return with_outcome_code(refresh_pending_enrollment_capability(
      key_lifecycle_, device_id, pending_key_handle, capability, timestamps_));
}

BackendResult<json::JsonValue> CredentialBackend::complete_credential_proof(
    const json::JsonValue& profile_keyset, const json::JsonValue& challenge) {
  // The qualification is needed: inside the class the plain name finds this member and hides the
  // free function. The same holds for the other calls written with `credentials::`.
  return credentials::complete_credential_proof(key_lifecycle_, profile_trust_, timestamps_,
                                                profile_keyset, challenge);
}

BackendResult<json::JsonValue> CredentialBackend::finalize_credential_key(
    const json::JsonValue& profile_keyset, const json::JsonValue& receipt) {
  return credentials::finalize_credential_key(key_lifecycle_, profile_trust_, timestamps_,
                                              profile_keyset, receipt);
}

// The managed-bundle road of `connect_managed` and its rollback have no
// validator set: the backend is never given one, so these three answer the
// absence for good.
BackendResult<ManagedConnectionPlan> CredentialBackend::plan_managed_connection(
    std::string_view, std::string_view, const json::JsonValue&) {
  return admission::refuse(kInvalidCommand);
}

BackendResult<runtime::RenderSecretPayload> CredentialBackend::open_managed_member_secret(
    std::string_view, std::string_view) {
  return admission::refuse(kInvalidCommand);
}

BackendResult<json::JsonValue> CredentialBackend::finalize_rollback(const json::JsonValue&,
                                                                    const json::JsonValue&) {
  // Neither argument is read and the journal is not touched, so a refused rollback leaves no trace
  // in the state.
  return admission::refuse(kInvalidCommand);
}

// Checks no account and binds the challenge to none. `issue_rollout_admission_challenge` adds both
// around this call, so account-scoped requests have to come through there.
BackendResult<json::JsonValue> CredentialBackend::record_admission_challenge(
    ipc::RequestedKind requested_kind, std::string_view device_id) {
  json::JsonValue challenge = TRY(admission::create_rollout_admission_challenge(
      rollout_admission_, *key_lifecycle_.journal, admission_kind(requested_kind), device_id,
      random_, timestamps_));
  json::JsonObject answer;
  answer.insert_or_assign("challenge", std::move(challenge));
  answer.insert_or_assign("kind", json::JsonValue("rollout_admission_challenge"));
  return json::JsonValue(std::move(answer));
}

// Like its challenge counterpart this has no account check of its own;
// `verify_rollout_admission_response` runs its checks first and ends here.
BackendResult<json::JsonValue> CredentialBackend::record_admission_verification(
    const json::JsonValue& response) {
  json::JsonValue verification = TRY(admission::verify_rollout_admission(
      rollout_admission_, *key_lifecycle_.journal, profile_trust_, response, random_, timestamps_));
  json::JsonObject answer;
  answer.insert_or_assign("kind", json::JsonValue("rollout_admission_verification"));
  answer.insert_or_assign("verification", std::move(verification));
  return json::JsonValue(std::move(answer));
}

BackendResult<json::JsonValue> CredentialBackend::issue_rollout_admission_challenge(
    ipc::RequestedKind requested_kind, std::string_view device_id,
    std::string_view expected_account_id_hash) {
  const journal::ProtectedJournal& journal = *key_lifecycle_.journal;
  // A failed journal is refused before its document is read, since every later decision rests on
  // that document.
  if (journal.failed()) return fail(std::string(admission::codes::kStateUnavailable));
  // Only enrollment gets the wider check, which also admits a device still enrolling on its
  // current installation and therefore needs the device id. Prepare and enforce must pass the
  // strict one.
  if (requested_kind == ipc::RequestedKind::enrollment) {
    TRY(check_enrollment_account_scope(journal.current_document(), expected_account_id_hash,
                                       device_id));
  } else {
    TRY(check_account_scope(journal.current_document(), expected_account_id_hash));
  }
  json::JsonValue answer = TRY(record_admission_challenge(requested_kind, device_id));
  // Ties the new challenge to the account so that the verification can later compare the two. It
  // is read back from `answer` because the value was moved there. If binding fails, the error is
  // returned in place of the answer and the caller never receives the unbound challenge.
  TRY(admission::bind_admission_challenge_account(
      rollout_admission_, admission::member_at(answer, {"challenge"}), expected_account_id_hash));
  return answer;
}

// Runs from cheap comparisons to the full verification: account and installation, then the form of
// kind and device, then the journal's account scope, then the account bound to the challenge. The
// first failure ends it, and only a response that passes them all reaches
// `record_admission_verification`.
BackendResult<json::JsonValue> CredentialBackend::verify_rollout_admission_response(
    const json::JsonValue& response, std::string_view expected_account_id_hash) {
  using admission::member_at;
  const journal::ProtectedJournal& journal = *key_lifecycle_.journal;
  if (journal.failed()) return fail(std::string(admission::codes::kStateUnavailable));
  const json::JsonValue& document = journal.current_document();
  const json::JsonValue& p = member_at(response, {"signed_result", "signed_transcript", "payload"});
  const json::JsonValue& r = member_at(p, {"request_authority"});
  // The response must name both the expected account and the installation current now. One made
  // before a reset carries the former installation id and is refused here as a binding mismatch.
  if (!admission::is_text(member_at(p, {"account_id_hash"}), expected_account_id_hash) ||
      member_at(r, {"installation_observation", "installation_id"}) !=
          member_at(document, {"journal_record", "current_installation_id"}))
    return fail(std::string(kAccountBindingMismatch));
  const json::JsonValue& kind = member_at(r, {"requested_kind"});
  const json::JsonValue& device_id = member_at(r, {"device_id"});
  // The string test has to precede `as_string`. Past this point `kind` is a known kind and
  // `device_id` is text, which the scope checks below rely on.
  if (!kind.is_string() || !admission::requested_kind_from_str(kind.as_string()) ||
      !device_id.is_string())
    return fail(std::string(admission::codes::kResponseInvalid));
  // The strict check is tried first for every kind. The enrollment check is a second chance only
  // for kind "enrollment" and only when the scope was unavailable: a "prepare" response with that
  // error is refused, and so is an enrollment whose error is a mismatch or a journal conflict.
  if (auto scope = check_account_scope(document, expected_account_id_hash); !scope) {
    if (kind.as_string() != "enrollment" || scope.error() != kAccountScopeUnavailable)
      return fail(std::move(scope.error()));
    TRY(check_enrollment_account_scope(document, expected_account_id_hash, device_id.as_string()));
  }
  TRY(admission::check_admission_account_binding(rollout_admission_, response,
                                                 expected_account_id_hash));
  return record_admission_verification(response);
}

BackendResult<ManagedTargetBundleAcceptance> CredentialBackend::accept_managed_target_bundle(
    const ipc::ManagedTargetBundleAcceptPayload& payload) {
  ManagedTargetServices services = managed_target_services();
  return credentials::accept_managed_target_bundle(services, payload);
}

BackendResult<ManagedTargetAuthorityStatus> CredentialBackend::read_managed_target_authority_status(
    const ipc::ManagedTargetScope& scope) {
  // Needs only the journal and the store, so it does without the services bundle that the two
  // managed operations around it build.
  return credentials::read_managed_target_authority_status(*key_lifecycle_.journal,
                                                           target_material_store_.get(), scope);
}

BackendResult<ManagedTargetConnection> CredentialBackend::open_managed_target_connection(
    const ipc::ConnectManagedTargetPayload& payload, std::string_view member_id) {
  ManagedTargetServices services = managed_target_services();
  return credentials::open_managed_target_connection(services, payload, member_id);
}

// Builds a fresh bundle for each call. It borrows from the backend: the store and validators go in
// as plain pointers, null when absent, and the clock callback captures `this`. It must not be kept
// beyond the backend's life.
ManagedTargetServices CredentialBackend::managed_target_services() {
  return ManagedTargetServices{key_lifecycle_, target_material_store_.get(),
                               contract_validators_ ? &*contract_validators_ : nullptr,
                               [this] { return now(); }, timestamps_};
}

Result<std::unique_ptr<CredentialBackend>, BackendRefusal> open_protected_state_backend(
    journal::KeyLifecycleState key_lifecycle, BackendServices services) {
  // From here on each failing step returns at once, and `key_lifecycle`, taken by value, is
  // released with it.
  auto store = TRY(refused_by_backend(journal::open_target_material_store()));
  // The start fails on one stray entry of the folder; the service log names
  // it. The journal was opened just now: it has failed no write.
  const delivery::MaterialDigests anchored = TRY(refused_by_backend(
      delivery::collect_anchored_material_digests(key_lifecycle.journal->current_document()),
      "the journal's credential-target delivery anchors cannot be read"));
  // Pruning must follow the reading of the anchors, because they are the list of what to keep. If
  // they cannot be read, the return above comes first and no container is dropped.
  TRY(refused_by_backend(store->retain_target_materials(anchored)));
  auto profile_trust =
      TRY(refused_by_backend(admission::build_profile_trust_verifier(),
                             "the profile trust verifier cannot be built on the build's profile "
                             "root key"));
  auto contract_validators = TRY(refused_by_backend(
      delivery::build_contract_validator_set(), "the managed delivery contracts do not compile"));
  // Takes the provider out of `services`, leaving that pointer null. The constructor reads only
  // the clock and the random source from what is left.
  auto provider = services.package_identity ? std::move(services.package_identity)
                                            : admission::make_service_package_identity_provider();
  auto rollout_admission =
      TRY(refused_by_backend(admission::build_rollout_admission_validators(std::move(provider)),
                             "the rollout admission contracts do not compile"));
  return std::make_unique<CredentialBackend>(std::move(key_lifecycle), std::move(profile_trust),
                                             std::move(store), std::move(contract_validators),
                                             std::move(rollout_admission), std::move(services));
}

}  // namespace tessaryn::credentials
