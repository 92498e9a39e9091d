/*
 * Hands service tests scripted collaborators and keeps a record of how they were used. A test
 * fills in the public fields, drives the service, then reads the counters and lists. The classes
 * share no state: a recorded render carries its network context as text, which ties it to the
 * collect that produced it. In the backend, operations that answer JSON go through one helper that
 * logs the name and consults the failure map, while those with typed answers do both steps
 * themselves. Nothing here is locked, so calls made on another thread must have finished before a
 * test reads the records.
 */
#pragma once

// In-memory stand-ins for the renderer, the network-context provider and the
// protected-state backend: each records what it was asked and answers what a
// test scripted, with a plausible default.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.h"
#include "service/connection_runtime.h"
#include "service/connection_steps.h"
#include "service/service_context.h"

namespace tessaryn::service::testing {

// Each collect answers {"generation":n}, n counting from 1, so a test sees
// which collect a render used.
class FakeNetworkContextProvider final : public NetworkContextProvider {
 public:
  // The count goes up before the failure check, so failed collects are counted too. With fail_from
  // = 2 the first call answers {"generation":1}, and the second and later ones fail with
  // kRenderFailed.
  Result<json::JsonValue, RenderFailure> collect() const override {
    ++collects;
    if (fail_from && collects >= *fail_from) return fail(RenderFailure::kRenderFailed);
    json::JsonObject context;
    context.insert_or_assign("generation", json::JsonValue::from_u64(collects));
    return json::JsonValue(std::move(context));
  }

  // Mutable because collect() is const in the interface and still has to count.
  mutable int collects = 0;
  std::optional<int> fail_from;  // the first collect that fails
};

// The JSON parts are kept as text, so a test compares them with a plain string and the record does
// not depend on the request staying alive. The secret profile is not recorded.
struct SeenRender {
  std::string correlation_id;
  std::string member_id;
  ipc::TransportKind transport;
  std::string local_policy;     // compact
  std::string network_context;  // compact
};

// By default renders "config <member id>" on the engine the transport needs.
class FakeRenderer final : public Renderer {
 public:
  using Script =
      std::function<Result<RenderedConfig, RenderFailure>(const RenderRequest&, int call)>;

  Result<RenderedConfig, RenderFailure> render(const RenderRequest& request) override {
    // Recorded before the script runs, so a render that the script fails still shows in seen.
    seen.push_back({request.correlation_id, request.secret_payload.member_id,
                    request.secret_payload.transport, json::to_compact_json(request.local_policy),
                    json::to_compact_json(request.network_context)});
    // Counts from 1, since this call's entry is already in the list. Clearing seen between two
    // phases of a test restarts the numbering.
    const int call = static_cast<int>(seen.size());
    // A script replaces the whole default answer, engine included, so it can return a config for
    // an engine the transport does not need.
    if (script) return script(request, call);
    return RenderedConfig{crypto::SecretString("config " + request.secret_payload.member_id),
                                 runtime::required_engine(request.secret_payload.transport)};
  }

  std::vector<SeenRender> seen;
  Script script;
};

class FakeProtectedStateBackend final : public ProtectedStateBackend {
 public:
  // The answer {"operation":name} unless the test set a failure code for it.
  BackendResult<json::JsonValue> answer(std::string name) {
    // Copied, not moved: the name is used again below as the failure key and in the default
    // answer. Logging first means a scripted failure still appears in calls.
    calls.push_back(name);
    if (auto it = failures.find(name); it != failures.end()) return fail(it->second);
    json::JsonObject object;
    object.insert_or_assign("operation", json::JsonValue(std::string_view(name)));
    return json::JsonValue(std::move(object));
  }

  BackendResult<json::JsonValue> read_credential_key_status() override {
    return answer("read_credential_key_status");
  }
  BackendResult<json::JsonValue> reset_credential_installation(const json::JsonValue&) override {
    return answer("reset_credential_installation");
  }
  BackendResult<json::JsonValue> read_installation_reset_readiness(std::string_view hash) override {
    // Appended rather than assigned, so hashes from repeated reads pile up.
    arguments.emplace_back(hash);
    return answer("read_installation_reset_readiness");
  }
  BackendResult<json::JsonValue> read_account_key_status(std::string_view hash) override {
    arguments.emplace_back(hash);
    return answer("read_account_key_status");
  }
  BackendResult<json::JsonValue> begin_credential_enrollment(std::string_view device_id,
                                                             std::string_view handoff) override {
    // Assigned, so the list drops what earlier calls left and holds this call alone, in parameter
    // order.
    arguments = {std::string(device_id), std::string(handoff)};
    return answer("begin_credential_enrollment");
  }
  BackendResult<json::JsonValue> refresh_enrollment_capability(std::string_view device_id,
                                                               std::string_view handle,
                                                               std::string_view handoff) override {
    arguments = {std::string(device_id), std::string(handle), std::string(handoff)};
    return answer("refresh_enrollment_capability");
  }
  BackendResult<json::JsonValue> complete_credential_proof(const json::JsonValue&,
                                                           const json::JsonValue&) override {
    return answer("complete_credential_proof");
  }
  BackendResult<json::JsonValue> finalize_credential_key(const json::JsonValue&,
                                                         const json::JsonValue&) override {
    return answer("finalize_credential_key");
  }
  BackendResult<ManagedConnectionPlan> plan_managed_connection(
      std::string_view bundle, std::string_view connection_id,
      const json::JsonValue& local_policy) override {
    calls.emplace_back("plan_managed_connection");
    // Set before the failure check, so a test can see what was asked even when the plan is
    // refused. The policy becomes compact JSON text.
    arguments = {std::string(bundle), std::string(connection_id),
                 json::to_compact_json(local_policy)};
    if (auto it = failures.find("plan_managed_connection"); it != failures.end())
      return fail(it->second);
    return plan;
  }
  // The member's own secret on the transport of its plan entry, unless the
  // test scripted another.
  BackendResult<RenderSecretPayload> open_managed_member_secret(
      std::string_view bundle, std::string_view member_id) override {
    calls.emplace_back("open_managed_member_secret");
    // Bundles have a list of their own, which leaves the arguments of the preceding plan call
    // readable while its members are opened.
    opened_bundles.emplace_back(bundle);
    // Looked up by member id, not by operation name, so one member can fail while the next one
    // opens. An entry for this operation in failures has no effect.
    if (auto it = member_failures.find(std::string(member_id)); it != member_failures.end())
      return fail(it->second);
    RenderSecretPayload secret;
    secret.member_id = std::string(member_id);
    // The loop does not stop at a match, so if an id is repeated the last entry's transport is
    // used. An id that the plan lacks is not refused; it just gets no transport assigned here.
    for (const auto& member : plan.members)
      if (member.member_id == member_id) secret.transport = member.transport;
    json::JsonObject profile;
    profile.insert_or_assign("password", json::JsonValue("secret of " + std::string(member_id)));
    secret.profile = json::JsonValue(std::move(profile));
    // Runs last, so the hook sees the finished payload and can override the member id, transport
    // or profile.
    if (adjust_secret) adjust_secret(secret);
    return secret;
  }
  BackendResult<json::JsonValue> finalize_rollback(const json::JsonValue&,
                                                   const json::JsonValue&) override {
    return answer("finalize_rollback");
  }
  BackendResult<json::JsonValue> record_admission_challenge(ipc::RequestedKind,
                                                            std::string_view) override {
    return answer("record_admission_challenge");
  }
  BackendResult<json::JsonValue> record_admission_verification(const json::JsonValue&) override {
    return answer("record_admission_verification");
  }
  BackendResult<json::JsonValue> issue_rollout_admission_challenge(ipc::RequestedKind,
                                                                   std::string_view device_id,
                                                                   std::string_view hash) override {
    arguments = {std::string(device_id), std::string(hash)};
    return answer("issue_rollout_admission_challenge");
  }
  BackendResult<json::JsonValue> verify_rollout_admission_response(const json::JsonValue&,
                                                                   std::string_view hash) override {
    arguments = {std::string(hash)};
    return answer("verify_rollout_admission_response");
  }
  BackendResult<ManagedTargetBundleAcceptance> accept_managed_target_bundle(
      const ipc::ManagedTargetBundleAcceptPayload&) override {
    // The payload is not recorded and arguments is left alone, so after an accept that list still
    // shows an earlier operation's values.
    calls.emplace_back("accept_managed_target_bundle");
    if (auto it = failures.find("accept_managed_target_bundle"); it != failures.end())
      return fail(it->second);
    return acceptance;
  }
  BackendResult<ManagedTargetAuthorityStatus> read_managed_target_authority_status(
      const ipc::ManagedTargetScope& scope) override {
    calls.emplace_back("read_managed_target_authority_status");
    arguments = {scope.account_device_binding_id};
    if (auto it = failures.find("read_managed_target_authority_status"); it != failures.end())
      return fail(it->second);
    return authority;
  }
  BackendResult<ManagedTargetConnection> open_managed_target_connection(
      const ipc::ConnectManagedTargetPayload& payload, std::string_view member_id) override {
    calls.emplace_back("open_managed_target_connection");
    arguments = {payload.profile_id, std::string(member_id)};
    if (auto it = failures.find("open_managed_target_connection"); it != failures.end())
      return fail(it->second);
    ManagedTargetConnection connection;
    // The same field that read_managed_target_authority_status answers with, so the two agree
    // unless the test changes it between the calls.
    connection.status = authority;
    connection.secret_payload.member_id = std::string(member_id);
    // Comes from target_transport; the plan is not consulted on this path.
    connection.secret_payload.transport = target_transport;
    connection.secret_payload.profile = json::JsonValue("target secret");
    if (adjust_secret) adjust_secret(connection.secret_payload);
    return connection;
  }

  std::vector<std::string> calls;
  // Mixes two styles. The two hash reads append, while the other operations that record here
  // overwrite: read_account_key_status with h1 and then h2 leaves {h1, h2}, and a
  // begin_credential_enrollment with d and t after that leaves {d, t}.
  std::vector<std::string> arguments;
  std::vector<std::string> opened_bundles;
  std::map<std::string, std::string> failures;         // operation -> code
  std::map<std::string, std::string> member_failures;  // member id -> code
  // Both the answer to plan_managed_connection and the table in which open_managed_member_secret
  // finds a transport, so set it before members are opened.
  ManagedConnectionPlan plan;
  ManagedTargetBundleAcceptance acceptance;
  ManagedTargetAuthorityStatus authority;
  ipc::TransportKind target_transport = ipc::TransportKind::naive;
  // Shared by the managed member and managed target paths: a hook set for one also runs for the
  // other.
  std::function<void(RenderSecretPayload&)> adjust_secret;
};

}  // namespace tessaryn::service::testing
