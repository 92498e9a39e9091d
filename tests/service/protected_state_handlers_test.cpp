// The credential, rollout and managed target commands over a fake
// protected-state backend and a fake connection state, driven through the
// dispatcher: the order of payload, idle rule and backend, what each
// operation is given, and how its answer or code becomes the reply.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_connection_runtime.h"
#include "fake_seams.h"
#include "json/reader.h"
#include "json/writer.h"
#include "service/protocol_v3.h"
#include "service/replies.h"

namespace tessaryn::service {
namespace {

using ipc::EngineKind;
using ipc::ServiceState;
using testing::FakeConnectionRuntime;
using testing::FakeConnectionState;
using testing::FakeProtectedStateBackend;

const std::string k22 = "AAAAAAAAAAAAAAAAAAAAAA";
// Parentheses matter here: braces would pick the initializer-list constructor and give two
// characters instead of 43. These strings are also defined ahead of kScope and the payloads
// because dynamic initialisation within a file follows the order of definition; moved below, they
// would still be unconstructed when concatenated.
const std::string kDigest(43, 'D');
const std::string kHash(43, 'H');
const std::string kScope = R"({"account_device_binding_id":"adb_)" + k22 +
                           R"(","device_id":"device-1","installation_id":"ins_)" + k22 + R"("})";
const std::string kRollback =
    R"({"accept_kind":"rollback","scope":)" + kScope +
    R"(,"credential_target_account_subject":"acct-1","expected_source_authority_digest":")" +
    kDigest + R"(","profile_keyset":{},"rollback_receipt":{}})";
const std::string kOnline =
    R"({"accept_kind":"online_response","operation":"prepared","scope":)" + kScope +
    R"(,"credential_target_account_subject":"acct-1","expected_source_authority_digest":")" +
    kDigest + R"(","request_context":{"request_id":"pfr_)" + k22 + R"(","request_nonce":")" +
    kDigest + R"(","request_authority_digest":")" + kDigest + R"("},"response_jcs":"{\"a\":1}"})";
const std::string kResetReadiness =
    R"({"expected_account_id_hash":")" + kHash + R"(","reset_readiness":true})";

// The payload is spliced in as raw JSON and nothing is escaped, so callers pass a complete JSON
// value and a command without quotes.
std::string request(std::string_view command, std::string_view payload) {
  return R"({"schema_version":3,"message_type":"request","request_id":"req-1","command":")" +
         std::string(command) + R"(","payload":)" + std::string(payload) + "}";
}
// Judges by the presence of an error, not by the ok flag, which lets one comparison cover both
// success and refusal.
std::string code(const ipc::IpcResponse& reply) { return reply.error ? reply.error->code : "ok"; }

// A valid payload of each command that needs the backend, and the operation
// it reaches.
struct BackendCommand {
  std::string command;
  std::string payload;
  std::string operation;
};
void PrintTo(const BackendCommand& c, std::ostream* os) { *os << c.command; }

// A command can occur more than once because its payload selects the operation:
// credential_key_status reaches three different ones depending on the hash and reset_readiness.
// The two managed_target_bundle_accept rows differ in accept_kind yet reach the same operation.
const std::vector<BackendCommand> kBackendCommands = {
    {"credential_key_status", "{}", "read_credential_key_status"},
    {"credential_key_status", R"({"expected_account_id_hash":")" + kHash + "\"}",
     "read_account_key_status"},
    {"credential_key_status", kResetReadiness, "read_installation_reset_readiness"},
    {"credential_key_begin_enrollment",
     R"({"device_id":"device-1","enrollment_handoff_id":"reh_)" + k22 + "\"}",
     "begin_credential_enrollment"},
    {"credential_key_refresh_enrollment_capability",
     R"({"device_id":"device-1","pending_key_handle":"pkh_)" + k22 +
         R"(","enrollment_handoff_id":"reh_)" + k22 + "\"}",
     "refresh_enrollment_capability"},
    {"credential_key_complete_proof", R"({"profile_keyset":{"k":1},"challenge":{"c":2}})",
     "complete_credential_proof"},
    {"credential_key_finalize", R"({"profile_keyset":{},"receipt":{}})", "finalize_credential_key"},
    {"credential_installation_reset", R"({"receipt":{"r":1}})", "reset_credential_installation"},
    {"rollout_admission_challenge",
     R"({"requested_kind":"enrollment","device_id":"device-1","expected_account_id_hash":")" +
         kHash + "\"}",
     "issue_rollout_admission_challenge"},
    {"rollout_admission_verify", R"({"response":{},"expected_account_id_hash":")" + kHash + "\"}",
     "verify_rollout_admission_response"},
    {"managed_delivery_finalize_rollback", R"({"profile_keyset":{},"rollback_receipt":{}})",
     "finalize_rollback"},
    {"managed_target_bundle_accept", kRollback, "accept_managed_target_bundle"},
    {"managed_target_bundle_accept", kOnline, "accept_managed_target_bundle"},
    {"managed_target_authority_status", R"({"scope":)" + kScope + "}",
     "read_managed_target_authority_status"},
};

// Holds a context whose connection state and backend are fakes, and sends commands through the
// same dispatch function for each test. runtime_ is declared before context_, which is built from
// it, so it is constructed first and destroyed last. backend_ does not own its object: it dangles
// once context_.backend is reset, and a test that goes on to use it must install a new backend
// first.
class ProtectedState : public ::testing::Test {
 protected:
  ProtectedState() : context_{runtime_, std::make_unique<FakeConnectionState>()} {
    auto backend = std::make_unique<FakeProtectedStateBackend>();
    backend_ = backend.get();
    context_.backend = std::move(backend);
  }

  // Looked up on each call instead of being cached, because IdleRulesInTheirOrder replaces the
  // object. The cast holds as long as whatever is put in connection_state is a
  // FakeConnectionState.
  FakeConnectionState& state() {
    return static_cast<FakeConnectionState&>(*context_.connection_state);
  }
  ipc::IpcResponse dispatch(std::string_view command, std::string_view payload) {
    return dispatch_ipc_request(request(command, payload), CallerVerdict::kAccepted, context_,
                                "0.5.40");
  }
  // Sets both halves of a live connection by hand, without running a connect command: the engine
  // side in the fake state, and the record and transport in the context. The idle rules depend on
  // both, so tests can then take away one half at a time.
  void connect() {
    state().state_ = ServiceState::connected;
    state().engine_ = state().running_ = EngineKind::sing_box;
    context_.active_connection =
        ActiveConnection{crypto::SecretString("{}"), EngineKind::sing_box, std::nullopt,
                         std::nullopt, ipc::TransportKind::naive};
    context_.active_transport = ipc::TransportKind::naive;
  }
  // An engine failure: the state error, no engine, the record not yet cleared
  // by a status request unless `cleared`.
  void engine_failed(bool cleared) {
    // Starts from a full connection so that the record is still present after the failure; it goes
    // only when `cleared` asks for it.
    connect();
    state().fail_with("ENGINE_RUNTIME_FAILED", "VPN engine stopped unexpectedly");
    state().running_.reset();
    if (cleared) context_.clear_active_connection();
  }

  FakeConnectionRuntime runtime_;
  ServiceContext context_;
  FakeProtectedStateBackend* backend_;
};

class EveryBackendCommand : public ProtectedState,
                            public ::testing::WithParamInterface<BackendCommand> {};

TEST_P(EveryBackendCommand, ReachesItsOperationAndAnswersWithItsData) {
  const auto reply = dispatch(GetParam().command, GetParam().payload);
  ASSERT_EQ(code(reply), "ok");
  // Comparing the whole list also catches a second backend call, not just a wrong one.
  EXPECT_EQ(backend_->calls, std::vector<std::string>{GetParam().operation});
}

TEST_P(EveryBackendCommand, WithoutABackendAnswersInvalidCommand) {
  // From here backend_ dangles, so the test looks at the reply alone.
  context_.backend.reset();
  EXPECT_EQ(code(dispatch(GetParam().command, GetParam().payload)), "IPC_INVALID_COMMAND");
}

TEST_P(EveryBackendCommand, AnswersTheOperationsCodeThroughTheCatalogue) {
  // The fake keeps failures by operation name, so the parameter's operation has to match the one
  // its payload reaches, or the command would succeed and the test fail.
  backend_->failures[GetParam().operation] = "PROTECTED_JOURNAL_CONFLICT";
  auto reply = dispatch(GetParam().command, GetParam().payload);
  EXPECT_EQ(code(reply), "PROTECTED_JOURNAL_CONFLICT");
  EXPECT_FALSE(reply.data);
  // A code the catalogue does not list goes out as the fallback.
  backend_->failures[GetParam().operation] = "ROLLOUT_ADMISSION_RESPONSE_INVALID";
  reply = dispatch(GetParam().command, GetParam().payload);
  EXPECT_EQ(code(reply), "IPC_INVALID_COMMAND");
  EXPECT_EQ(reply.error->message, "VPN service request is invalid");
}

INSTANTIATE_TEST_SUITE_P(ProtectedState, EveryBackendCommand, ::testing::ValuesIn(kBackendCommands),
                         [](const auto& info) {
                           // The index keeps the names unique, which GoogleTest requires. Rows 11
                           // and 12 share both command and operation, so without the endings _11
                           // and _12 they would collide.
                           return info.param.command + "_" + info.param.operation + "_" +
                                  std::to_string(info.index);
                         });

// The fake answers with an object naming the operation. Seeing exactly that object in the reply
// shows that these commands add no kind member around it, unlike the managed target replies.
TEST_F(ProtectedState, PlainAnswersAreTheDataUnchanged) {
  const auto reply = dispatch("credential_key_complete_proof",
                              R"({"profile_keyset":{"k":1},"challenge":{"c":2}})");
  EXPECT_EQ(json::to_compact_json(*reply.data), R"({"operation":"complete_credential_proof"})");
}

// The expected lists hold what the fake records, in call order, which is not the whole payload:
// requested_kind and response do not appear, and a scope shows up as its
// account_device_binding_id. The refresh case uses d-2 instead of device-1, so a fixed device id
// would be noticed.
TEST_F(ProtectedState, OperationsAreGivenThePayloadsMembers) {
  struct Case {
    std::string command, payload;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {"credential_key_status", R"({"expected_account_id_hash":")" + kHash + "\"}", {kHash}},
      {"credential_key_status", kResetReadiness, {kHash}},
      {"credential_key_begin_enrollment",
       R"({"device_id":"device-1","enrollment_handoff_id":"reh_)" + k22 + "\"}",
       {"device-1", "reh_" + k22}},
      {"credential_key_refresh_enrollment_capability",
       R"({"device_id":"d-2","pending_key_handle":"pkh_)" + k22 +
           R"(","enrollment_handoff_id":"reh_)" + k22 + "\"}",
       {"d-2", "pkh_" + k22, "reh_" + k22}},
      {"rollout_admission_challenge",
       R"({"requested_kind":"enrollment","device_id":"device-1","expected_account_id_hash":")" +
           kHash + "\"}",
       {"device-1", kHash}},
      {"rollout_admission_verify",
       R"({"response":{},"expected_account_id_hash":")" + kHash + "\"}",
       {kHash}},
      {"managed_target_authority_status", R"({"scope":)" + kScope + "}", {"adb_" + k22}},
  };
  for (const Case& c : cases) {
    // Leaves just the current case's arguments to compare, since one backend serves the whole
    // loop.
    backend_->arguments.clear();
    EXPECT_EQ(code(dispatch(c.command, c.payload)), "ok") << c.command;
    EXPECT_EQ(backend_->arguments, c.arguments) << c.command;
  }
}

// A missing backend gives the same code as a malformed payload, so the code alone proves little.
// The connection settles it: a reset that got past its payload would be refused as
// CREDENTIAL_INSTALLATION_RESET_NOT_READY, and the poll count of zero shows that the idle rule was
// not reached either.
TEST_F(ProtectedState, MalformedPayloadsAreRefusedBeforeTheBackendIsLookedFor) {
  context_.backend.reset();
  connect();
  EXPECT_EQ(code(dispatch("credential_installation_reset", R"({"receipt":[]})")),
            "IPC_INVALID_COMMAND");
  EXPECT_EQ(code(dispatch("managed_target_bundle_accept", R"({"accept_kind":"rollback"})")),
            "IPC_INVALID_COMMAND");
  EXPECT_EQ(state().polls, 0);
}

// ---------------------------------------------------------------------------
// The idle rules.

TEST_F(ProtectedState, IdleRulesInTheirOrder) {
  // Each entry arranges its situation on top of a fresh connection state. The names are more than
  // labels: the loop derives the expected idleness from them, so renaming "idle" or "after
  // disconnect" changes what is expected.
  const std::vector<std::pair<std::string, std::function<void()>>> situations = {
      {"idle", [] {}},
      {"connected", [&] { connect(); }},
      {"engine failed, record still there", [&] { engine_failed(false); }},
      {"engine failed, status seen", [&] { engine_failed(true); }},
      {"record without engine, state idle",
       [&] {
         // The engine state stays idle here, so the record alone must be enough to refuse.
         context_.active_connection = ActiveConnection{};
         context_.active_transport = ipc::TransportKind::naive;
       }},
      {"engine ends at the poll",
       [&] {
         connect();
         // With the record gone and the state still connected, the failure arrives during the poll
         // itself. The command must be refused on the error state too, even though no engine is
         // running any more.
         context_.clear_active_connection();
         state().on_poll = [](FakeConnectionState& s) {
           s.fail_with("ENGINE_RUNTIME_FAILED", "VPN engine stopped unexpectedly");
           s.running_.reset();
         };
       }},
      {"after disconnect",
       [&] {
         connect();
         // Runs the real disconnect command, so this also shows that it leaves nothing behind that
         // counts as busy. A failing ASSERT leaves just this lambda, and the loop's checks still
         // run.
         ASSERT_EQ(code(dispatch("disconnect", "{}")), "ok");
       }},
  };
  for (const auto& [name, arrange] : situations) {
    const bool idle = name == "idle" || name == "after disconnect";
    // Seven situations with and without a backend make fourteen rounds. Which code comes back when
    // two refusals apply reveals the order of the checks: connected and without a backend, the
    // reset answers not_ready while the readiness query answers IPC_INVALID_COMMAND.
    for (bool with_backend : {true, false}) {
      SCOPED_TRACE(name + (with_backend ? "" : ", no backend"));
      // Undoes the previous round before arranging the next one. Without it an on_poll hook, an
      // error state or a leftover record would carry over and make the idle rounds fail.
      context_.connection_state = std::make_unique<FakeConnectionState>();
      context_.clear_active_connection();
      if (!with_backend) context_.backend.reset();
      arrange();
      const std::string not_ready = "CREDENTIAL_INSTALLATION_RESET_NOT_READY";
      const std::string absent = "IPC_INVALID_COMMAND";
      // The reset looks at the connection before the backend; the readiness
      // query only once the backend is there.
      EXPECT_EQ(code(dispatch("credential_installation_reset", R"({"receipt":{}})")),
                idle ? (with_backend ? "ok" : absent) : not_ready);
      EXPECT_EQ(code(dispatch("credential_key_status", kResetReadiness)),
                with_backend ? (idle ? "ok" : not_ready) : absent);
      // A rollback needs the VPN idle before the backend; an online response
      // does not.
      EXPECT_EQ(code(dispatch("managed_target_bundle_accept", kRollback)),
                idle ? (with_backend ? "ok" : absent) : "MANAGED_ROLLBACK_REQUIRES_IDLE");
      EXPECT_EQ(code(dispatch("managed_target_bundle_accept", kOnline)),
                with_backend ? "ok" : absent);
      // The key status without readiness never looks at the connection.
      EXPECT_EQ(code(dispatch("credential_key_status", "{}")), with_backend ? "ok" : absent);
      // The next situation begins with the round that expects a backend, so a new one is
      // installed, and backend_ is pointed at it because the old object is gone.
      if (!with_backend) {
        auto backend = std::make_unique<FakeProtectedStateBackend>();
        backend_ = backend.get();
        context_.backend = std::move(backend);
      }
    }
  }
}

TEST_F(ProtectedState, TheIdleChecksPoll) {
  // The state is idle until the poll turns it into an error. A check that read the state without
  // polling first would let both commands through to the backend.
  state().on_poll = [](FakeConnectionState& s) { s.state_ = ServiceState::error; };
  EXPECT_EQ(code(dispatch("credential_installation_reset", R"({"receipt":{}})")),
            "CREDENTIAL_INSTALLATION_RESET_NOT_READY");
  // One poll for each command, so the count goes from 1 to 2.
  EXPECT_EQ(state().polls, 1);
  EXPECT_EQ(code(dispatch("managed_target_bundle_accept", kRollback)),
            "MANAGED_ROLLBACK_REQUIRES_IDLE");
  EXPECT_EQ(state().polls, 2);
  EXPECT_TRUE(backend_->calls.empty());
}

// A refused command leaves the connection as it was, so one connect serves both. The two refusals
// differ in what the client may do: the reset is not retryable and points to support, while the
// rollback can be retried after disconnecting.
TEST_F(ProtectedState, RefusalsCarryTheirCatalogueValues) {
  connect();
  auto reply = dispatch("credential_installation_reset", R"({"receipt":{}})");
  EXPECT_EQ(reply.error->message, "VPN protected credential state failed closed");
  EXPECT_FALSE(reply.error->retryable);
  EXPECT_EQ(reply.error->recovery, ipc::RecoveryAction::CONTACT_SUPPORT);
  reply = dispatch("managed_target_bundle_accept", kRollback);
  EXPECT_EQ(reply.error->message, "Disconnect the VPN before returning to legacy profiles");
  EXPECT_TRUE(reply.error->retryable);
  EXPECT_EQ(reply.error->recovery, ipc::RecoveryAction::RETRY);
}

TEST_F(ProtectedState, ResetReadinessComesWithTheHash) {
  // The parser admits reset_readiness only beside a hash.
  backend_->arguments.clear();
  EXPECT_EQ(code(dispatch("credential_key_status", kResetReadiness)), "ok");
  EXPECT_EQ(backend_->arguments, std::vector<std::string>{kHash});
  // The backend is present and the connection idle, so this refusal can come from the payload
  // alone.
  EXPECT_EQ(code(dispatch("credential_key_status", R"({"reset_readiness":true})")),
            "IPC_INVALID_COMMAND");
}

// ---------------------------------------------------------------------------
// The managed target replies.

TEST_F(ProtectedState, AcceptanceAndAuthorityStatusAreWrappedWithTheirKind) {
  backend_->acceptance.authority_state = "staged";
  backend_->acceptance.bundle_revision = 9;
  backend_->authority.authority_state = "active";
  backend_->authority.profiles = {{"profile-1", "Home"}};

  auto reply = dispatch("managed_target_bundle_accept", kOnline);
  EXPECT_EQ(json::to_compact_json(*reply.data),
            R"({"kind":"managed_target_bundle_acceptance","result":)" +
                json::to_compact_json(write_bundle_acceptance_result(backend_->acceptance)) + "}");
  reply = dispatch("managed_target_authority_status", R"({"scope":)" + kScope + "}");
  EXPECT_EQ(json::to_compact_json(*reply.data),
            R"({"kind":"managed_target_authority_status","status":)" +
                json::to_compact_json(write_target_authority_status(backend_->authority)) + "}");
  // Guards against both sides of the comparison above agreeing on an empty profile list.
  EXPECT_EQ(reply.data->find("status")->find("profiles")->as_array().size(), 1u);
}

// With no backend and a live connection the command still succeeds and polls nothing, so a client
// can ask at any time. A single unknown member in the payload is enough for a refusal.
TEST_F(ProtectedState, ExecutionCapabilitiesNeedAnEmptyPayloadAndNothingElse) {
  context_.backend.reset();
  connect();
  const auto reply = dispatch("managed_target_execution_capabilities", "{}");
  ASSERT_EQ(code(reply), "ok");
  EXPECT_EQ(json::to_compact_json(*reply.data),
            R"({"execution_capabilities":{},"kind":"managed_target_execution_capabilities"})");
  EXPECT_EQ(code(dispatch("managed_target_execution_capabilities", R"({"a":1})")),
            "IPC_INVALID_COMMAND");
  EXPECT_EQ(state().polls, 0);
}

}  // namespace
}  // namespace tessaryn::service
