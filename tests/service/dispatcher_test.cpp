/*
 * Feeds request text to the dispatcher and checks the reply, the error code and what is left in
 * the service context. The fixture joins a ServiceContext to the fake runtime and fake connection
 * state, which tests script beforehand and inspect afterwards. A request passes its envelope
 * checks before the caller verdict counts, and only then reaches the command. Parameterised tests
 * put every listed command through the shared refusals, and the remaining tests follow single
 * commands through status, disconnect, diagnostics and shutdown.
 */
#include "service/protocol_v3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_connection_runtime.h"
#include "json/reader.h"
#include "json/writer.h"
#include "service/status_handlers.h"

namespace tessaryn::service {
namespace {

using testing::FakeConnectionRuntime;
using testing::FakeConnectionState;

// Fills the part of an id that follows a prefix such as con_ or ins_. It must stay above kScope
// and kCommands, because constants at namespace scope in one file are initialised in the order
// they are defined and both are built from it.
const std::string k22 = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kDigest(43, 'D');
const std::string kScope = R"({"account_device_binding_id":"adb_)" + k22 +
                           R"(","device_id":"device-1","installation_id":"ins_)" + k22 + R"("})";

// GoogleTest constructs a new fixture for each test, so counters such as polls and stops start at
// zero and no active connection carries over from another test.
class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() : context_{runtime_, std::make_unique<FakeConnectionState>()} {}

  // The cast holds because the constructor put a FakeConnectionState into the context. A test that
  // stored another kind of ConnectionState there would make this undefined behaviour.
  FakeConnectionState& state() {
    return static_cast<FakeConnectionState&>(*context_.connection_state);
  }

  // Returns the reply as a struct, before it is encoded, so tests can look at single fields. The
  // exact wire text is checked through IpcRequestDispatcher instead.
  ipc::IpcResponse dispatch(std::string_view text,
                            CallerVerdict verdict = CallerVerdict::kAccepted) {
    return dispatch_ipc_request(text, verdict, context_, "0.5.40");
  }
  // Pastes its arguments into the envelope without escaping them. The payload is therefore raw
  // JSON text, which lets a test send [] or null, while the command and id must not contain
  // characters that JSON would need escaped.
  static std::string request(std::string_view command, std::string_view payload,
                             std::string_view id = "req-1", int schema = 3) {
    return R"({"schema_version":)" + std::to_string(schema) +
           R"(,"message_type":"request","request_id":")" + std::string(id) + R"(","command":")" +
           std::string(command) + R"(","payload":)" + std::string(payload) + "}";
  }
  // Gives "ok" when the reply has no error object; it does not look at the reply's own ok flag.
  static std::string code(const ipc::IpcResponse& reply) {
    return reply.error ? reply.error->code : "ok";
  }

  // Must be declared before context_, which is constructed from it. The context works on this very
  // object, as the diagnostics test shows by reading exported_after here once a request has been
  // dispatched.
  FakeConnectionRuntime runtime_;
  ServiceContext context_;
};

// A well-formed payload per command, and the code its parser answers for a
// malformed one.
struct CommandCase {
  std::string command;
  std::string valid_payload;
  // Expected when the envelope is sound and the payload is an object, but the command's own parser
  // refuses its members. A payload that is no object gets kInvalid whatever stands here.
  std::string malformed_code;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the command name for a
// failing parameter instead of the raw bytes of the struct.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.command; }

const std::string kInvalid = "IPC_INVALID_COMMAND";
// The order must follow the IpcCommand enumerators, because the test below turns each index into a
// command. A new command needs its entry at the matching position, with the smallest payload its
// parser accepts.
const std::vector<CommandCase> kCommands = {
    {"version", "{}", kInvalid},
    {"status", "{}", kInvalid},
    {"diagnostic_events", R"({"after_sequence":0})", kInvalid},
    {"disconnect", "{}", kInvalid},
    {"credential_key_status", R"({"expected_account_id_hash":")" + kDigest + "\"}", kInvalid},
    {"credential_key_begin_enrollment",
     R"({"device_id":"d","enrollment_handoff_id":"reh_)" + k22 + "\"}", kInvalid},
    {"credential_key_refresh_enrollment_capability",
     R"({"device_id":"d","pending_key_handle":"pkh_)" + k22 + R"(","enrollment_handoff_id":"reh_)" +
         k22 + "\"}",
     kInvalid},
    {"credential_key_begin_rotation", "{}", kInvalid},
    {"credential_key_begin_recovery", "{}", kInvalid},
    {"credential_key_complete_proof", R"({"profile_keyset":{},"challenge":{}})", kInvalid},
    {"credential_key_finalize", R"({"profile_keyset":{},"receipt":{}})", kInvalid},
    {"credential_key_revoke", "{}", kInvalid},
    {"credential_key_finalize_delete", "{}", kInvalid},
    {"credential_installation_reset", R"({"receipt":{}})", kInvalid},
    {"rollout_admission_challenge",
     R"({"requested_kind":"enrollment","device_id":"d","expected_account_id_hash":")" + kDigest +
         "\"}",
     kInvalid},
    {"rollout_admission_verify", R"({"response":{},"expected_account_id_hash":")" + kDigest + "\"}",
     kInvalid},
    {"managed_delivery_finalize_rollback", R"({"profile_keyset":{},"rollback_receipt":{}})",
     kInvalid},
    {"managed_target_execution_capabilities", "{}", kInvalid},
    {"managed_target_bundle_accept",
     R"({"accept_kind":"rollback","scope":)" + kScope +
         R"(,"credential_target_account_subject":"s","expected_source_authority_digest":")" +
         kDigest + R"(","profile_keyset":{},"rollback_receipt":{}})",
     kInvalid},
    {"managed_target_authority_status", R"({"scope":)" + kScope + "}", kInvalid},
    {"connect_managed_target",
     R"({"scope":)" + kScope + R"(,"expected_source_authority_digest":")" + kDigest +
         R"(","profile_id":"p","local_policy":{}})",
     kInvalid},
    {"connect_managed", R"({"connection_id":"con_)" + k22 + R"(","bundle":{},"local_policy":{}})",
     "IPC_MANAGED_REFERENCE_REQUIRED"},
    {"connect_user_local",
     R"({"origin":"user_local","transport":"vless","profile":{},"local_policy":{}})",
     "IPC_USER_LOCAL_PROFILE_INVALID"},
};

TEST(Commands, AllTwentyThreeAreListed) {
  // Stops the test on a size mismatch, so the loop neither casts an index past the last command
  // nor passes with some commands left out.
  ASSERT_EQ(kCommands.size(), ipc::kIpcCommandCount);
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    EXPECT_EQ(kCommands[i].command, ipc::enum_name(static_cast<ipc::IpcCommand>(i)));
  }
}

// Adds a CommandCase to the fixture, so each TEST_P below runs once per entry of kCommands, with a
// new context each time.
class EveryCommand : public Dispatcher, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(EveryCommand, RefusesPayloadsThatAreNoObject) {
  // The last payload is a JSON string that merely contains braces. All four get the general code
  // even for connect_managed and connect_user_local, so this check comes before the command's own
  // parser.
  for (std::string payload : {"[]", "null", "1", "\"{}\""}) {
    const auto reply = dispatch(request(GetParam().command, payload));
    EXPECT_EQ(code(reply), kInvalid) << payload;
    EXPECT_EQ(reply.request_id, "req-1");
  }
}

TEST_P(EveryCommand, AnExtraMemberGivesTheCommandsOwnCode) {
  std::string payload = GetParam().valid_payload;
  // Index 1 is just behind the opening brace. The comma is needed only if members follow: {} has
  // size 2 and becomes {"extra":1}, while {"after_sequence":0} becomes
  // {"extra":1,"after_sequence":0}.
  payload.insert(1, payload.size() > 2 ? R"("extra":1,)" : R"("extra":1)");
  EXPECT_EQ(code(dispatch(request(GetParam().command, payload))), GetParam().malformed_code)
      << payload;
}

TEST_P(EveryCommand, EnvelopeErrorsComeBeforeTheCallerVerdict) {
  // Both verdicts would refuse the caller, yet a wrong schema, a payload that is no object and an
  // id with a space are reported first. The verdict decides only once the envelope is sound.
  for (CallerVerdict verdict : {CallerVerdict::kNotInteractive, CallerVerdict::kSessionMismatch}) {
    EXPECT_EQ(
        code(dispatch(request(GetParam().command, GetParam().valid_payload, "req-1", 4), verdict)),
        "IPC_UNSUPPORTED_SCHEMA");
    EXPECT_EQ(code(dispatch(request(GetParam().command, "[]"), verdict)), kInvalid);
    EXPECT_EQ(code(dispatch(request(GetParam().command, GetParam().valid_payload, "a b"), verdict)),
              kInvalid);
  }
  EXPECT_EQ(code(dispatch(request(GetParam().command, GetParam().valid_payload),
                          CallerVerdict::kNotInteractive)),
            "IPC_CALLER_NOT_INTERACTIVE");
  EXPECT_EQ(code(dispatch(request(GetParam().command, GetParam().valid_payload),
                          CallerVerdict::kSessionMismatch)),
            "IPC_CALLER_SESSION_MISMATCH");
  // A verdict value other than the ones named in these tests is refused as a session mismatch, so
  // an unexpected number does not let the caller through.
  EXPECT_EQ(code(dispatch(request(GetParam().command, GetParam().valid_payload),
                          static_cast<CallerVerdict>(7))),
            "IPC_CALLER_SESSION_MISMATCH");
}

// The command becomes the suffix of the test name. GoogleTest requires these suffixes to be unique
// and made of letters, digits and underscores, which the command names satisfy.
INSTANTIATE_TEST_SUITE_P(Dispatcher, EveryCommand, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return info.param.command; });

TEST_F(Dispatcher, RefusedCommandsAnswerInvalidCommand) {
  // The payload is well formed and the caller accepted, so the refusal comes from the command
  // itself, though it carries the same code as a malformed request.
  for (std::string command : {"credential_key_begin_rotation", "credential_key_begin_recovery",
                              "credential_key_revoke", "credential_key_finalize_delete"}) {
    const auto reply = dispatch(request(command, "{}"));
    EXPECT_EQ(code(reply), kInvalid) << command;
    EXPECT_EQ(reply.error->message, "VPN service request is invalid");
  }
}

TEST_F(Dispatcher, RequestsThatDoNotReadEchoOnlyASafeId) {
  auto reply = dispatch("not json");
  EXPECT_EQ(code(reply), kInvalid);
  EXPECT_EQ(reply.request_id, "invalid-request");
  reply = dispatch("");
  EXPECT_EQ(reply.request_id, "invalid-request");
  // The command is unknown but the id can still be read, so the reply carries it. Text that yields
  // no id gets the fixed invalid-request instead.
  reply = dispatch(
      R"({"schema_version":3,"message_type":"request","request_id":"own-id","command":"nope","payload":{}})");
  EXPECT_EQ(code(reply), kInvalid);
  EXPECT_EQ(reply.request_id, "own-id");
  // One byte more than 1 MiB (1024 * 1024 = 1048576). Blanks alone are no JSON either, so the size
  // code shows that length is judged before the text is parsed.
  reply = dispatch(std::string(1048577, ' '));
  EXPECT_EQ(code(reply), "IPC_REQUEST_TOO_LARGE");
  EXPECT_EQ(reply.request_id, "invalid-request");
}

TEST_F(Dispatcher, EnvelopeChecksInTheirOrderEchoTheRequestsId) {
  const std::string long_id(100, 'x');
  // Two things are wrong here, schema 2 and an id of 100 characters. The schema code wins, so the
  // schema is checked before the id's length, and the overlong id is still echoed.
  auto reply = dispatch(request("version", "{}", long_id, 2));
  EXPECT_EQ(code(reply), "IPC_UNSUPPORTED_SCHEMA");
  EXPECT_EQ(reply.request_id, long_id);
  // An id of 65 characters is refused and one of 64 is accepted further down, which pins the limit
  // from both sides.
  reply = dispatch(request("version", "{}", std::string(65, 'x')));
  EXPECT_EQ(code(reply), kInvalid);
  EXPECT_EQ(reply.request_id, std::string(65, 'x'));
  reply = dispatch(request("version", "{}", "a b"));
  EXPECT_EQ(reply.request_id, "a b");
  EXPECT_EQ(code(dispatch(request("version", "{}", std::string(64, 'x')))), "ok");
  EXPECT_EQ(code(dispatch(request("version", "{}", ""))), kInvalid);
}

TEST_F(Dispatcher, TwoErrorRepliesToOneRequestHaveTheirOwnCorrelationIds) {
  const std::string text = request("credential_key_revoke", "{}");
  EXPECT_NE(dispatch(text).error->correlation_id, dispatch(text).error->correlation_id);
}

TEST_F(Dispatcher, VersionAndIdleStatusAreExact) {
  // handle returns the encoded reply, so these comparisons cover dispatching and writing together.
  IpcRequestDispatcher handler(context_, "0.5.40");
  EXPECT_EQ(
      handler.handle(request("version", "{}", "v-1"), CallerVerdict::kAccepted).value(),
      R"({"schema_version":3,"message_type":"response","request_id":"v-1","ok":true,"data":{"ipc_schema_version":3,"kind":"version","service_version":"0.5.40"}})");
  EXPECT_EQ(
      handler.handle(request("status", "{}", "local-status"), CallerVerdict::kAccepted).value(),
      R"({"schema_version":3,"message_type":"response","request_id":"local-status","ok":true,"data":{"kind":"status","rx_bytes":"0","state":"idle","traffic_available":false,"tx_bytes":"0"}})");
  for (std::string command : {"version", "status", "disconnect"}) {
    EXPECT_EQ(code(dispatch(request(command, R"({"x":1})"))), kInvalid) << command;
  }
}

// Sets the fake state and the context by hand, as if a managed connection were up. It bypasses
// start_engine, so starts, sessions and running_ keep their values. Both halves are needed, since
// status takes its counters from the state and the active ids from the context.
void start_managed(ServiceContext& context, FakeConnectionState& state) {
  state.state_ = ipc::ServiceState::connected;
  state.engine_ = ipc::EngineKind::sing_box;
  state.traffic_session_id_ = 1700000000000000000ULL;
  state.rx_bytes_ = 10;
  state.tx_bytes_ = 20;
  state.traffic_available_ = true;
  context.active_connection =
      ActiveConnection{crypto::SecretString("{\"secret\":1}"), ipc::EngineKind::sing_box,
                       "con_" + k22, "mem_1", ipc::TransportKind::vless};
  context.active_transport = ipc::TransportKind::vless;
}

TEST_F(Dispatcher, StatusReportsTheActiveConnection) {
  start_managed(context_, state());
  const auto reply = dispatch(request("status", "{}"));
  EXPECT_EQ(
      json::to_compact_json(*reply.data),
      R"({"active_connection_id":"con_AAAAAAAAAAAAAAAAAAAAAA","active_member_id":"mem_1","active_transport":"vless","kind":"status","rx_bytes":"10","state":"connected","traffic_available":true,"traffic_session_id":"1700000000000000000","tx_bytes":"20"})");
  // The one poll comes from the snapshot that status takes; a second poll could show a different
  // state within the same reply.
  EXPECT_EQ(state().polls, 1);
}

TEST_F(Dispatcher, StatusClearsAConnectionWhoseEngineEnded) {
  start_managed(context_, state());
  // Runs inside the poll that status itself triggers, so the engine ends in the middle of the
  // request. The reply already shows the error and drops the active members, while the counters
  // and session id stay because the callback leaves them alone.
  state().on_poll = [](FakeConnectionState& s) {
    s.state_ = ipc::ServiceState::error;
    s.engine_.reset();
    s.last_error_ = LastError{"cor_x", "ENGINE_RUNTIME_FAILED", "VPN engine stopped unexpectedly"};
  };
  const auto reply = dispatch(request("status", "{}"));
  EXPECT_EQ(
      json::to_compact_json(*reply.data),
      R"({"kind":"status","rx_bytes":"10","safe_error_code":"ENGINE_RUNTIME_FAILED","state":"error","traffic_available":true,"traffic_session_id":"1700000000000000000","tx_bytes":"20"})");
  EXPECT_FALSE(context_.active_connection.has_value());
  EXPECT_FALSE(context_.active_transport.has_value());
}

TEST_F(Dispatcher, DisconnectStopsAndClears) {
  auto reply = dispatch(request("disconnect", "{}"));
  EXPECT_EQ(
      json::to_compact_json(*reply.data),
      R"({"kind":"status","rx_bytes":"0","state":"idle","traffic_available":false,"tx_bytes":"0"})");
  // The engine is told to stop even though the service was idle.
  EXPECT_EQ(state().stops, 1);

  start_managed(context_, state());
  state().stop_fails = true;
  reply = dispatch(request("disconnect", "{}"));
  EXPECT_EQ(code(reply), "ENGINE_STOP_FAILED");
  EXPECT_EQ(reply.error->message, "VPN engine operation failed");
  // The context forgets the connection even though the stop failed; only the error reply and the
  // connection state still tell of the failure.
  EXPECT_FALSE(context_.active_connection.has_value());
  EXPECT_FALSE(context_.active_transport.has_value());

  // An engine left running after a refused start is stopped too.
  state().stop_fails = false;
  state().state_ = ipc::ServiceState::error;
  state().engine_ = ipc::EngineKind::trust_tunnel;
  EXPECT_EQ(code(dispatch(request("disconnect", "{}"))), "ok");
  EXPECT_FALSE(state().engine_.has_value());
}

TEST_F(Dispatcher, DiagnosticEventsFollowTheCursor) {
  // The values of each event are sequence, time, engine, phase, causes and exit code. The cursor
  // is exclusive: after 1 only event 2 is returned, and after 0 both are.
  runtime_.events = {{1,
                      5,
                      ipc::EngineKind::sing_box,
                      ipc::DiagnosticPhase::start,
                      {ipc::DiagnosticCause::process_started},
                      std::nullopt},
                     {2, 6, ipc::EngineKind::sing_box, ipc::DiagnosticPhase::exit, {}, -1}};
  auto reply = dispatch(request("diagnostic_events", R"({"after_sequence":1})"));
  EXPECT_EQ(
      json::to_compact_json(*reply.data),
      R"({"events":[{"causes":[],"engine":"sing_box","exit_code":-1,"phase":"exit","sequence":2,"unix_time":6}],"instance_id":"cor_AAAAAAAAAAAAAAAAAAAAAA","kind":"diagnostic_events","last_sequence":2,"oldest_sequence":1})");
  reply = dispatch(request("diagnostic_events", R"({"after_sequence":0})"));
  EXPECT_EQ(reply.data->find("events")->as_array().size(), 2u);
  // Compared before the malformed payloads are sent, so it holds exactly the cursors of the two
  // good requests, in order.
  EXPECT_EQ(runtime_.exported_after, (std::vector<std::uint64_t>{1, 0}));
  for (std::string payload : {"{}", R"({"after_sequence":-1})", R"({"after_sequence":"1"})"}) {
    EXPECT_EQ(code(dispatch(request("diagnostic_events", payload))), kInvalid) << payload;
  }
}

TEST_F(Dispatcher, ShutdownStopsTheEngineAndClears) {
  start_managed(context_, state());
  // Shutdown has no reply in which to report a failed stop, so it must still clear the connection,
  // and it calls stop just once.
  state().stop_fails = true;
  stop_engine_for_shutdown(context_);
  EXPECT_EQ(state().stops, 1);
  EXPECT_FALSE(context_.active_connection.has_value());
}

}  // namespace
}  // namespace tessaryn::service
