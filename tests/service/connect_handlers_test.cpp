// The three connect commands over fakes of the connection state, the
// renderer, the network context and the protected state, driven through the
// dispatcher as the pipe drives them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_connection_runtime.h"
#include "fake_seams.h"
#include "ipc/correlation_id.h"
#include "json/writer.h"
#include "service/connection_steps.h"
#include "service/protocol_v3.h"
#include "service/replies.h"
#include "wipe_observer.h"

namespace tessaryn::service {
namespace {

using ipc::EngineKind;
using ipc::ServiceState;
using ipc::TransportKind;
using testing::FakeConnectionRuntime;
using testing::FakeConnectionState;
using testing::FakeNetworkContextProvider;
using testing::FakeProtectedStateBackend;
using testing::FakeRenderer;

const std::string k22 = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kConnectionId = "con_" + k22;
const std::string kDigest(43, 'D');
const std::string kScope = R"({"account_device_binding_id":"adb_)" + k22 +
                           R"(","device_id":"device-1","installation_id":"ins_)" + k22 + R"("})";

// Puts the command, id and payload into the envelope as they are, with no escaping, so the payload
// has to be complete JSON and the other two must not need escapes.
std::string request(std::string_view command, std::string_view payload,
                    std::string_view id = "req-1") {
  return R"({"schema_version":3,"message_type":"request","request_id":")" + std::string(id) +
         R"(","command":")" + std::string(command) + R"(","payload":)" + std::string(payload) + "}";
}
// extra is added right behind local_policy inside the object, so a further member has to bring its
// own leading comma, as in ,"traffic_limit_bytes":500.
std::string user_local(std::string_view transport, std::string_view extra = "") {
  return R"({"origin":"user_local","transport":")" + std::string(transport) +
         R"(","profile":{"password":"user secret"},"local_policy":{"dns":"auto"})" +
         std::string(extra) + "}";
}
// The bundle has z before a, so a test can tell the sorted text the backend gets,
// {"a":[true],"z":1}, from the text that was sent.
const std::string kManaged = R"({"connection_id":")" + kConnectionId +
                             R"(","bundle":{"z":1,"a":[true]},"local_policy":{"p":1}})";
const std::string kTarget = R"({"scope":)" + kScope + R"(,"expected_source_authority_digest":")" +
                            kDigest + R"(","profile_id":"profile-1","local_policy":{}})";

// The text ok stands for a reply without an error, so success and failure can be compared in one
// expectation.
std::string code(const ipc::IpcResponse& reply) { return reply.error ? reply.error->code : "ok"; }

// Builds one entry of a plan. With retry_on_start_failure, engine_start_failed goes into the
// entry's retryable set and lets the loop move on to the next member; without it the set stays
// empty and a failed start ends the request.
ManagedMemberAttempt member(std::string id, bool retry_on_start_failure,
                            TransportKind transport = TransportKind::naive) {
  ManagedMemberAttempt attempt{std::move(id), {}, transport};
  if (retry_on_start_failure)
    attempt.retryable_failures.insert(RetryableFailure::engine_start_failed);
  return attempt;
}

// Holds a service context made of fakes and sends requests through the dispatcher. The context
// owns the fakes; renderer_, provider_ and backend_ are plain pointers into it, kept to script the
// fakes and to read what they saw. A test that resets context_.backend or context_.network_context
// must not use the matching pointer afterwards.
class Connect : public ::testing::Test {
 protected:
  Connect() : context_{runtime_, std::make_unique<FakeConnectionState>()} {
    auto renderer = std::make_unique<FakeRenderer>();
    auto provider = std::make_unique<FakeNetworkContextProvider>();
    auto backend = std::make_unique<FakeProtectedStateBackend>();
    renderer_ = renderer.get();
    provider_ = provider.get();
    backend_ = backend.get();
    context_.renderer = std::move(renderer);
    context_.network_context = std::move(provider);
    context_.backend = std::move(backend);
  }

  FakeConnectionState& state() {
    // The cast is valid because the constructor puts a FakeConnectionState there and no test
    // replaces it.
    return static_cast<FakeConnectionState&>(*context_.connection_state);
  }
  ipc::IpcResponse dispatch(std::string_view command, std::string_view payload,
                            std::string_view id = "req-1") {
    return dispatch_ipc_request(request(command, payload, id), CallerVerdict::kAccepted, context_,
                                "0.5.40");
  }
  std::string status() {
    // The data is read without a check for an error, so this is for states in which status answers
    // with data.
    const auto reply = dispatch("status", "{}");
    return json::to_compact_json(*reply.data);
  }
  // A user-local sing_box connection with a traffic limit, as the previous one.
  void run_user_local() {
    // The id "before" gives this connection a member id, and so a configuration text, other than
    // that of requests sent with the default req-1. Tests can thus make a later start fail while
    // this connection can still be started again. A failed assertion leaves this helper only, not
    // the test that called it.
    ASSERT_EQ(code(dispatch("connect_user_local",
                            user_local("naive", R"(,"traffic_limit_bytes":500)"), "before")),
              "ok");
    ASSERT_EQ(state().starts.back().traffic_limit_bytes, 500u);
  }
  std::string recorded_config() const {
    return context_.active_connection ? std::string(context_.active_connection->config.view())
                                      : "<none>";
  }

  // Declared ahead of context_, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  FakeConnectionRuntime runtime_;
  ServiceContext context_;
  FakeRenderer* renderer_;
  FakeNetworkContextProvider* provider_;
  FakeProtectedStateBackend* backend_;
};

// ---------------------------------------------------------------------------
// Derived identifiers.

TEST(DerivedIds, PrefixAndTheFirstSixteenBytesOfTheRequestIdsDigest) {
  // The expected ids are written out in full, so a change to the digest, the cut or the alphabet
  // shows up here even if the code that uses the function changes along with it.
  EXPECT_EQ(derive_request_scoped_id("cor_", "abc"), "cor_ungWv48Bz-pBQUDeXa4iIw");
  EXPECT_EQ(derive_request_scoped_id("mem_", "req-1"), "mem_lFa9-hLqdpWclKNXL12Rxw");
  // The correlation id of a text is the same construction over that text.
  EXPECT_EQ(derive_request_scoped_id("cor_", "req-1"), ipc::correlation_id_of("req-1"));
  // A prefix of 4 characters and 22 for sixteen bytes in unpadded base64url make 26, whatever the
  // length of the request id.
  EXPECT_EQ(derive_request_scoped_id("mem_", std::string(64, 'x')).size(), 26u);
}

TEST_F(Connect, TheSameRequestIdGivesTheSameIdsInEveryRenderRequest) {
  for (std::string id : {"same-id", "same-id", "other-id"}) {
    // Without the stop, the second and third requests would meet the engine that the round before
    // left running; this way each round starts from none.
    state().stop_active_engine();
    EXPECT_EQ(code(dispatch("connect_user_local", user_local("vless"), id)), "ok");
  }
  ASSERT_EQ(renderer_->seen.size(), 3u);
  // std::tie makes a tuple of references and the names refer to the elements of seen, so no
  // request may be dispatched while they are in use: a new entry could move the elements.
  const auto& [first, second, third] =
      std::tie(renderer_->seen[0], renderer_->seen[1], renderer_->seen[2]);
  EXPECT_EQ(first.correlation_id, derive_request_scoped_id("cor_", "same-id"));
  EXPECT_EQ(first.member_id, derive_request_scoped_id("mem_", "same-id"));
  EXPECT_EQ(second.correlation_id, first.correlation_id);
  EXPECT_EQ(second.member_id, first.member_id);
  EXPECT_NE(third.correlation_id, first.correlation_id);
  EXPECT_NE(third.member_id, first.member_id);
  EXPECT_EQ(first.local_policy, R"({"dns":"auto"})");
  EXPECT_EQ(first.transport, TransportKind::vless);
}

// ---------------------------------------------------------------------------
// The checks on a rendered configuration.

struct ConfigurationCase {
  // Becomes part of the test's name, so it may hold letters, digits and underscores, and no two
  // rows may share it.
  std::string name;
  std::string transport;
  std::string configuration;
  // The engine the renderer claims for the configuration, which has to suit the transport of the
  // request.
  EngineKind engine;
  std::string code;
};
// Google Test calls this to describe a parameter. Printing the name keeps a configuration of
// nearly a megabyte out of the output.
void PrintTo(const ConfigurationCase& c, std::ostream* os) { *os << c.name; }

// 983040 bytes are accepted and 983041 are not. Text made of white space alone is refused, also
// when it goes beyond ASCII, yet "  {}  " passes with its spaces kept. The text with a NUL is
// built with an explicit length of 7, because a constructor that takes just the pointer would stop
// after the first five characters. The last three rows test the pairing: vless may run on
// sing_box, trust_tunnel may not, and naive may not run on caskline.
const std::vector<ConfigurationCase> kConfigurations = {
    {"largest", "naive", std::string(983040, 'c'), EngineKind::sing_box, "ok"},
    {"one_byte_too_long", "naive", std::string(983041, 'c'), EngineKind::sing_box,
     "IPC_RENDERER_FAILED"},
    {"spaces_and_line_breaks", "naive", " \r\n\t  \n", EngineKind::sing_box, "IPC_RENDERER_FAILED"},
    {"unicode_white_space", "naive", "\xE3\x80\x80\xC2\xA0 ", EngineKind::sing_box,
     "IPC_RENDERER_FAILED"},
    {"empty", "naive", "", EngineKind::sing_box, "IPC_RENDERER_FAILED"},
    {"nul_inside", "naive", std::string("{\"a\":\0}", 7), EngineKind::sing_box,
     "IPC_RENDERER_FAILED"},
    {"padded", "caskline", "  {}  ", EngineKind::caskline, "ok"},
    {"vless_on_sing_box", "vless", "{}", EngineKind::sing_box, "ok"},
    {"trust_tunnel_on_sing_box", "trust_tunnel", "{}", EngineKind::sing_box, "IPC_RENDERER_FAILED"},
    {"naive_on_caskline", "naive", "{}", EngineKind::caskline, "IPC_RENDERER_FAILED"},
};

class ConfigurationChecks : public Connect,
                            public ::testing::WithParamInterface<ConfigurationCase> {};

// The script makes the renderer answer with the row's text and engine. An accepted text must be
// recorded byte for byte; a refused one must leave the service idle with nothing started or
// recorded, and its memory must be wiped by the time it is freed.
TEST_P(ConfigurationChecks, IsCheckedAndARefusedOneIsWiped) {
  const ConfigurationCase& c = GetParam();
  renderer_->script = [&](const RenderRequest&, int) {
    return RenderedConfig{crypto::SecretString(c.configuration), c.engine};
  };
  ::tessaryn::testing::WipeObserver observer;
  // The observer is already in place here, so it sees the blocks that this request frees.
  const auto reply = dispatch("connect_user_local", user_local(c.transport));
  EXPECT_EQ(code(reply), c.code);
  EXPECT_EQ(observer.dirty_blocks(), 0u);
  if (c.code == "ok") {
    EXPECT_EQ(recorded_config(), c.configuration);
    return;
  }
  EXPECT_TRUE(state().starts.empty());
  EXPECT_EQ(state().state_, ServiceState::idle);
  EXPECT_FALSE(context_.active_connection);
  // Without this, a dirty count of 0 could also mean that the refused text was not freed at all.
  // For the empty row the bound is 0 bytes, which holds in any case.
  EXPECT_GE(observer.freed_bytes(), c.configuration.size());
}

INSTANTIATE_TEST_SUITE_P(Connect, ConfigurationChecks, ::testing::ValuesIn(kConfigurations),
                         [](const auto& info) { return info.param.name; });

// The same checks guard both managed roads.
TEST_F(Connect, ManagedRoadsCheckTheConfigurationToo) {
  // The plan is the list of members and the greatest number of attempts, here one member and 3.
  backend_->plan = {{member("mem-a", true)}, 3};
  renderer_->script = [](const RenderRequest&, int) {
    return RenderedConfig{crypto::SecretString(std::string(983041, 'c')),
                                 EngineKind::sing_box};
  };
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "IPC_RENDERER_FAILED");
  EXPECT_EQ(code(dispatch("connect_managed_target", kTarget)), "IPC_RENDERER_FAILED");
  EXPECT_TRUE(state().starts.empty());
}

// ---------------------------------------------------------------------------
// Render failures, as each road answers them.

TEST_F(Connect, RenderFailuresByRoad) {
  // The codes expected for one failure on the three roads. The renderer reports the same kind to
  // all of them, and the road decides what the client sees.
  struct Row {
    RenderFailure failure;
    std::string user_local, managed, target;
  };
  // kUnsupportedTransport is the kind on which all three roads differ: an invalid profile for
  // connect_user_local, a migration for connect_managed and a renderer failure for
  // connect_managed_target. kRenderFailed, kUnavailable and kOutputRejected each get the same code
  // on all three.
  const std::vector<Row> rows = {
      {RenderFailure::kInvalidRequest, "IPC_USER_LOCAL_PROFILE_INVALID", "IPC_RENDERER_FAILED",
       "IPC_RENDERER_FAILED"},
      {RenderFailure::kInvalidProfile, "IPC_USER_LOCAL_PROFILE_INVALID", "IPC_RENDERER_FAILED",
       "IPC_RENDERER_FAILED"},
      {RenderFailure::kInvalidPolicy, "IPC_USER_LOCAL_PROFILE_INVALID",
       "IPC_MANAGED_REFERENCE_REQUIRED", "IPC_MANAGED_REFERENCE_REQUIRED"},
      {RenderFailure::kUnsupportedTransport, "IPC_USER_LOCAL_PROFILE_INVALID", "MIGRATION_REQUIRED",
       "IPC_RENDERER_FAILED"},
      {RenderFailure::kRenderFailed, "IPC_RENDERER_FAILED", "IPC_RENDERER_FAILED",
       "IPC_RENDERER_FAILED"},
      {RenderFailure::kUnavailable, "IPC_RENDERER_UNAVAILABLE", "IPC_RENDERER_UNAVAILABLE",
       "IPC_RENDERER_UNAVAILABLE"},
      {RenderFailure::kOutputRejected, "IPC_RENDERER_FAILED", "IPC_RENDERER_FAILED",
       "IPC_RENDERER_FAILED"},
  };
  backend_->plan = {{member("mem-a", true)}, 3};
  for (const Row& row : rows) {
    renderer_->script = [&](const RenderRequest&,
                            int) -> Result<RenderedConfig, RenderFailure> {
      return std::unexpected(row.failure);
    };
    // Printed with a failed expectation to tell the rows apart.
    const int failure = static_cast<int>(row.failure);
    EXPECT_EQ(code(dispatch("connect_user_local", user_local("naive"))), row.user_local) << failure;
    EXPECT_EQ(code(dispatch("connect_managed", kManaged)), row.managed) << failure;
    EXPECT_EQ(code(dispatch("connect_managed_target", kTarget)), row.target) << failure;
  }
  // Seven rows on three roads make 21 refused requests, and none of them may reach a start or move
  // the state from idle.
  EXPECT_TRUE(state().starts.empty());
  EXPECT_EQ(state().state_, ServiceState::idle);
}

// ---------------------------------------------------------------------------
// connect_user_local.

TEST_F(Connect, UserLocalFromIdleRecordsTheTransportOnly) {
  // A user-local connection has neither a connection id nor a member id to show, so the status
  // carries active_transport alone and the record leaves both ids unset.
  const auto reply =
      dispatch("connect_user_local", user_local("trust_tunnel", R"(,"traffic_limit_bytes":1000)"));
  EXPECT_EQ(
      json::to_compact_json(*reply.data),
      R"({"active_transport":"trust_tunnel","kind":"status","rx_bytes":"0","state":"connected","traffic_available":false,"traffic_session_id":"1","tx_bytes":"0"})");
  ASSERT_EQ(state().starts.size(), 1u);
  // trust_tunnel runs on an engine of its own, unlike naive and vless, which share sing_box.
  EXPECT_EQ(state().starts[0].engine, EngineKind::trust_tunnel);
  EXPECT_EQ(state().starts[0].traffic_limit_bytes, 1000u);
  EXPECT_EQ(renderer_->seen[0].network_context, R"({"generation":1})");
  ASSERT_TRUE(context_.active_connection);
  EXPECT_EQ(context_.active_connection->engine, EngineKind::trust_tunnel);
  EXPECT_EQ(context_.active_connection->transport, TransportKind::trust_tunnel);
  EXPECT_FALSE(context_.active_connection->connection_id);
  EXPECT_FALSE(context_.active_connection->member_id);
  // The fake renderer's own answer is "config " followed by the member id. The recorded text thus
  // names the render it came from, and other tests use the same text to pick which start fails.
  EXPECT_EQ(recorded_config(), "config " + derive_request_scoped_id("mem_", "req-1"));
  EXPECT_TRUE(backend_->calls.empty());
}

// The refusals come before the runtime is even polled: a limit of 0 is an invalid profile, and a
// network context that fails or is absent makes the renderer unavailable without its being asked.
TEST_F(Connect, UserLocalRefusalsBeforeTheStartChangeNothing) {
  EXPECT_EQ(
      code(dispatch("connect_user_local", user_local("naive", R"(,"traffic_limit_bytes":0)"))),
      "IPC_USER_LOCAL_PROFILE_INVALID");
  // fail_from counts the requests for a network context from 1, so the very first one fails.
  provider_->fail_from = 1;
  EXPECT_EQ(code(dispatch("connect_user_local", user_local("naive"))), "IPC_RENDERER_UNAVAILABLE");
  EXPECT_TRUE(renderer_->seen.empty());
  context_.network_context.reset();
  EXPECT_EQ(code(dispatch("connect_user_local", user_local("naive"))), "IPC_RENDERER_UNAVAILABLE");
  EXPECT_TRUE(state().starts.empty());
  EXPECT_EQ(state().polls, 0);
}

TEST_F(Connect, UserLocalOnTheSameEngineJoinsTheRunningConnection) {
  // naive and vless both run on sing_box, so the second request finds its engine already running
  // and joins it. The reply and the record still describe the managed connection with mem-a and
  // naive, and the vless configuration is not recorded.
  backend_->plan = {{member("mem-a", false)}, 1};
  ASSERT_EQ(code(dispatch("connect_managed", kManaged)), "ok");
  const auto reply = dispatch("connect_user_local", user_local("vless"));
  EXPECT_EQ(code(reply), "ok");
  EXPECT_EQ(reply.data->find("active_connection_id")->as_string(), kConnectionId);
  EXPECT_EQ(reply.data->find("active_member_id")->as_string(), "mem-a");
  EXPECT_EQ(reply.data->find("active_transport")->as_string(), "naive");
  EXPECT_EQ(recorded_config(), "config mem-a");
}

// The running engine ended after the last status request: the start polls,
// finds it gone and starts the new profile, which is then the connection on
// record, whichever engine it runs on.
TEST_F(Connect, UserLocalAfterTheEngineEndedUnnoticedRecordsTheNewConnection) {
  // vless would share the engine that ended and trust_tunnel would not. Were the end missed, the
  // first would join a connection that is gone and the second would be refused with
  // IPC_INVALID_COMMAND, as the tests around this one show.
  for (std::string transport : {"vless", "trust_tunnel"}) {
    SCOPED_TRACE(transport);
    // Ends the connection of the round before and then removes its hook, so the managed connect
    // below starts from nothing.
    state().stop_active_engine();
    state().on_poll = nullptr;
    backend_->plan = {{member("mem-a", false)}, 1};
    ASSERT_EQ(code(dispatch("connect_managed", kManaged)), "ok");
    // The next poll finds the managed connection's engine gone.
    state().on_poll = [exited = false](FakeConnectionState& s) mutable {
      // The hook acts on one poll. Later polls must leave the new connection alone, or it would be
      // reported as failed too. The lambda is mutable so that it can keep exited between calls.
      if (exited) return;
      exited = true;
      s.fail_with("ENGINE_RUNTIME_FAILED", "VPN engine stopped unexpectedly");
      s.running_.reset();
    };
    const auto reply = dispatch("connect_user_local", user_local(transport), "after-exit");
    ASSERT_EQ(code(reply), "ok");
    ASSERT_TRUE(reply.data->find("active_transport"));
    EXPECT_EQ(reply.data->find("active_transport")->as_string(), transport);
    EXPECT_FALSE(reply.data->find("active_connection_id"));
    EXPECT_FALSE(reply.data->find("active_member_id"));
    EXPECT_EQ(recorded_config(), "config " + derive_request_scoped_id("mem_", "after-exit"));
  }
}

TEST_F(Connect, UserLocalOnAnotherEngineIsRefusedAndTheRunningEngineIsNotLost) {
  run_user_local();
  // naive holds sing_box and trust_tunnel needs another engine, so the request is refused rather
  // than joined. The refusal puts the service into the state error and drops the record, while the
  // engine itself runs on.
  EXPECT_EQ(code(dispatch("connect_user_local", user_local("trust_tunnel"))),
            "IPC_INVALID_COMMAND");
  EXPECT_EQ(
      status(),
      R"({"kind":"status","rx_bytes":"0","safe_error_code":"IPC_INVALID_COMMAND","state":"error","traffic_available":false,"traffic_session_id":"1","tx_bytes":"0"})");
  EXPECT_FALSE(context_.active_connection);
  // The runtime still holds the sing_box engine; the next start from the
  // state error stops it before it starts the new one.
  EXPECT_EQ(state().running_, EngineKind::sing_box);
  // Counted ahead of the next request, so the difference of 1 is the stop of the leftover engine.
  const int stops = state().stops;
  EXPECT_EQ(code(dispatch("connect_user_local", user_local("trust_tunnel"))), "ok");
  EXPECT_EQ(state().stops, stops + 1);
  EXPECT_EQ(state().running_, EngineKind::trust_tunnel);
  EXPECT_EQ(context_.active_transport, TransportKind::trust_tunnel);
}

TEST_F(Connect, DisconnectStopsTheEngineARefusedConnectLeftRunning) {
  run_user_local();
  // The refusal drops the record of the connection, so the disconnect cannot depend on one to find
  // the engine it has to stop.
  EXPECT_EQ(code(dispatch("connect_user_local", user_local("caskline"))), "IPC_INVALID_COMMAND");
  EXPECT_EQ(code(dispatch("disconnect", "{}")), "ok");
  EXPECT_FALSE(state().running_);
  EXPECT_EQ(state().state_, ServiceState::idle);
}

TEST_F(Connect, UserLocalStartFailures) {
  // req-1 is the default id of dispatch, so the configuration text of the next request is known in
  // advance and its start can be made to fail.
  state().failing_configurations.insert("config " + derive_request_scoped_id("mem_", "req-1"));
  EXPECT_EQ(code(dispatch("connect_user_local", user_local("naive"))), "ENGINE_START_FAILED");
  EXPECT_FALSE(context_.active_connection);
  EXPECT_FALSE(context_.active_transport);

  // The leftover of a failed stop cannot be stopped either: nothing starts
  // and the stop's own code is answered.
  state().failing_configurations.clear();
  run_user_local();
  state().stop_fails = true;
  ASSERT_EQ(code(dispatch("disconnect", "{}")), "ENGINE_STOP_FAILED");
  // The number of starts must stay the same: the stop is tried first, and its failure ends the
  // request before anything new is started beside the old engine.
  const auto starts = state().starts.size();
  EXPECT_EQ(code(dispatch("connect_user_local", user_local("naive"))), "ENGINE_STOP_FAILED");
  EXPECT_EQ(state().starts.size(), starts);
  state().stop_fails = false;
  // Once the stop works again, the same request clears the leftover and starts.
  EXPECT_EQ(code(dispatch("connect_user_local", user_local("naive"))), "ok");
}

// ---------------------------------------------------------------------------
// connect_managed: the member loop.

struct LoopCase {
  std::string name;
  std::vector<ManagedMemberAttempt> members;
  // Limits the attempts even when more members are left; 0 allows none.
  std::uint64_t max_attempts;
  std::vector<std::string> failing_members;  // their starts fail
  std::string code;
  std::vector<std::string> rendered;  // the members rendered, in order
  std::string active_member;          // after the request; "" for none
};
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

// After a failed start the loop goes on if the member lists that failure as retryable, an attempt
// is left and a member is left. In attempts_exhausted, a and b use up the 2 attempts and c is not
// rendered. In one_attempt_allowed, a is retryable, but the limit of 1 keeps b out. No members or
// no attempts give ENGINE_START_FAILED too, although nothing was tried. In retryable_then_success
// the second member runs on a different engine from the first.
const std::vector<LoopCase> kLoops = {
    {"no_members", {}, 3, {}, "ENGINE_START_FAILED", {}, ""},
    {"max_attempts_zero", {member("a", true)}, 0, {}, "ENGINE_START_FAILED", {}, ""},
    {"first_starts", {member("a", true), member("b", true)}, 3, {}, "ok", {"a"}, "a"},
    {"retryable_then_success",
     {member("a", true), member("b", false, TransportKind::trust_tunnel)},
     3,
     {"a"},
     "ok",
     {"a", "b"},
     "b"},
    {"not_retryable",
     {member("a", false), member("b", true)},
     3,
     {"a"},
     "ENGINE_START_FAILED",
     {"a"},
     ""},
    {"one_attempt_allowed",
     {member("a", true), member("b", true)},
     1,
     {"a", "b"},
     "ENGINE_START_FAILED",
     {"a"},
     ""},
    {"every_member_fails",
     {member("a", true), member("b", true)},
     5,
     {"a", "b"},
     "ENGINE_START_FAILED",
     {"a", "b"},
     ""},
    {"attempts_exhausted",
     {member("a", true), member("b", true), member("c", true)},
     2,
     {"a", "b"},
     "ENGINE_START_FAILED",
     {"a", "b"},
     ""},
};

class MemberLoop : public Connect, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(MemberLoop, TriesMembersByTheRetryRule) {
  const LoopCase& c = GetParam();
  backend_->plan = {c.members, c.max_attempts};
  // Failures are chosen by configuration text, and the fake renders member a as "config a".
  for (const auto& id : c.failing_members) state().failing_configurations.insert("config " + id);
  const auto reply = dispatch("connect_managed", kManaged);
  EXPECT_EQ(code(reply), c.code);
  std::vector<std::string> rendered;
  for (const auto& seen : renderer_->seen) rendered.push_back(seen.member_id);
  // With no connection to take over, a member is rendered once per attempt, so the renders show
  // which members were tried and in what order.
  EXPECT_EQ(rendered, c.rendered);
  EXPECT_EQ(context_.active_connection ? *context_.active_connection->member_id : "",
            c.active_member);
  if (c.code != "ok") {
    EXPECT_FALSE(context_.active_transport);
    return;
  }
  EXPECT_EQ(reply.data->find("active_member_id")->as_string(), c.active_member);
  EXPECT_EQ(reply.data->find("active_connection_id")->as_string(), kConnectionId);
  // The managed payload carries no traffic limit, so the start gets none.
  EXPECT_EQ(state().starts.back().traffic_limit_bytes, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Connect, MemberLoop, ::testing::ValuesIn(kLoops),
                         [](const auto& info) { return info.param.name; });

TEST_F(Connect, ManagedAsksTheBackendWithTheBundleTextAndTheRequestsIds) {
  // a fails and b follows, so there are two attempts, and both must use the ids and texts of the
  // one request.
  backend_->plan = {{member("a", true), member("b", true)}, 3};
  state().failing_configurations.insert("config a");
  ASSERT_EQ(code(dispatch("connect_managed", kManaged, "managed-1")), "ok");
  EXPECT_EQ(backend_->arguments,
            (std::vector<std::string>{R"({"a":[true],"z":1})", kConnectionId, R"({"p":1})"}));
  // The bundle is opened once for a and once for b, with the same sorted text.
  EXPECT_EQ(backend_->opened_bundles,
            (std::vector<std::string>{R"({"a":[true],"z":1})", R"({"a":[true],"z":1})"}));
  for (const auto& seen : renderer_->seen) {
    EXPECT_EQ(seen.correlation_id, derive_request_scoped_id("cor_", "managed-1"));
    EXPECT_EQ(seen.local_policy, R"({"p":1})");
  }
}

TEST_F(Connect, ManagedRefusalsInTheirOrder) {
  EXPECT_EQ(
      code(dispatch("connect_managed", R"({"connection_id":"x","bundle":{},"local_policy":{}})")),
      "IPC_MANAGED_REFERENCE_REQUIRED");
  provider_->fail_from = 1;
  // Now the network context fails and the backend is absent. The answer is the network context's
  // code, so that check comes first; with the provider working again, the absent backend shows as
  // IPC_INVALID_COMMAND. backend_ is not valid from here on.
  context_.backend.reset();
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "IPC_RENDERER_UNAVAILABLE");
  provider_->fail_from.reset();
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "IPC_INVALID_COMMAND");
  EXPECT_TRUE(renderer_->seen.empty());
}

TEST_F(Connect, PlanAndOpenFailuresAnswerTheBackendsCode) {
  run_user_local();
  // These failures are set by the name of the backend call, and member_failures by the member
  // whose secret is opened. In both steps the backend's own code goes to the client unchanged.
  backend_->failures["plan_managed_connection"] = "MANAGED_BUNDLE_INCOMPLETE";
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "MANAGED_BUNDLE_INCOMPLETE");
  backend_->failures.clear();
  backend_->plan = {{member("a", true)}, 3};
  backend_->member_failures["a"] = "CREDENTIAL_ENVELOPE_DECRYPT_FAILED";
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "CREDENTIAL_ENVELOPE_DECRYPT_FAILED");
  // Nothing was taken over: the user-local connection runs on.
  EXPECT_EQ(state().stops, 0);
  EXPECT_EQ(context_.active_transport, TransportKind::naive);
  EXPECT_EQ(state().running_, EngineKind::sing_box);
}

TEST_F(Connect, SecretPayloadsThatDoNotMatchTheirMemberNeedAMigration) {
  // Here the plan's transport is what differs; below, the plan stays the same and the secret gets
  // another member id, then another transport. All three cases end before the renderer is asked.
  backend_->plan = {{member("a", true, TransportKind::vless)}, 3};
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "MIGRATION_REQUIRED");
  backend_->plan = {{member("a", true)}, 3};
  backend_->adjust_secret = [](RenderSecretPayload& s) { s.member_id = "other"; };
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "MIGRATION_REQUIRED");
  backend_->adjust_secret = [](RenderSecretPayload& s) { s.transport = TransportKind::caskline; };
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "MIGRATION_REQUIRED");
  EXPECT_TRUE(renderer_->seen.empty());
}

TEST_F(Connect, TakeOverStopsTheRunningEngineAndRendersWithAFreshNetworkContext) {
  run_user_local();
  // a is rendered for the take-over, and once the old engine is stopped it is rendered again with
  // a new network context. Its start fails, and b follows with that same new context, so b is
  // rendered once.
  backend_->plan = {{member("a", true), member("b", true)}, 3};
  state().failing_configurations.insert("config a");
  const auto reply = dispatch("connect_managed", kManaged);
  ASSERT_EQ(code(reply), "ok");
  // The take-over's stop, and the one before b's start from the state error.
  EXPECT_EQ(state().stops, 2);
  // before: 1; a: 2 then fresh 3; b: 3.
  std::vector<std::string> contexts;
  for (const auto& seen : renderer_->seen) contexts.push_back(seen.network_context);
  EXPECT_EQ(contexts, (std::vector<std::string>{R"({"generation":1})", R"({"generation":2})",
                                                R"({"generation":3})", R"({"generation":3})"}));
  EXPECT_EQ(context_.active_connection->member_id, "b");
  EXPECT_EQ(context_.active_connection->connection_id, kConnectionId);
  EXPECT_EQ(context_.active_transport, TransportKind::naive);
}

TEST_F(Connect, AFailedStartRestoresThePreviousConnectionWithoutItsTrafficLimit) {
  run_user_local();
  const std::string previous = recorded_config();
  // a is not retryable, so its failed start ends the loop and the previous configuration is
  // started again. The client gets the error of the managed request while the old connection is
  // back up. Its limit of 500 bytes is not carried over, as the last start shows.
  backend_->plan = {{member("a", false)}, 3};
  state().failing_configurations.insert("config a");
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "ENGINE_START_FAILED");
  EXPECT_EQ(state().starts.back().configuration.view(), previous);
  EXPECT_EQ(state().starts.back().traffic_limit_bytes, std::nullopt);
  EXPECT_EQ(state().state_, ServiceState::connected);
  EXPECT_EQ(recorded_config(), previous);
  EXPECT_EQ(context_.active_transport, TransportKind::naive);
}

TEST_F(Connect, ARenderFailureAfterAFailedStartIsNotRetried) {
  run_user_local();
  const std::string previous = recorded_config();
  // a may be retried and so b is reached, but the retry rule covers failed starts, not failed
  // renders. The kInvalidPolicy from b therefore ends the request with its own code, and the
  // previous connection is brought back.
  backend_->plan = {{member("a", true), member("b", true)}, 3};
  state().failing_configurations.insert("config a");
  // The lambda returns two different types, so its return type has to be written out for both to
  // convert to it.
  renderer_->script = [](const RenderRequest& r,
                         int) -> Result<RenderedConfig, RenderFailure> {
    if (r.secret_payload.member_id == "b") return std::unexpected(RenderFailure::kInvalidPolicy);
    return RenderedConfig{crypto::SecretString("config " + r.secret_payload.member_id),
                                 EngineKind::sing_box};
  };
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "IPC_MANAGED_REFERENCE_REQUIRED");
  EXPECT_EQ(recorded_config(), previous);
  EXPECT_EQ(state().state_, ServiceState::connected);
}

TEST_F(Connect, AFailedFreshRenderRestoresThePreviousConnection) {
  run_user_local();
  const std::string previous = recorded_config();
  backend_->plan = {{member("a", true)}, 3};
  provider_->fail_from = 3;  // before: 1, a: 2, fresh: 3
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "IPC_RENDERER_UNAVAILABLE");
  EXPECT_EQ(recorded_config(), previous);
  EXPECT_EQ(state().state_, ServiceState::connected);

  provider_->fail_from.reset();
  renderer_->script = [](const RenderRequest& r,
                         int) -> Result<RenderedConfig, RenderFailure> {
    // The provider has counted 3 requests so far, the failed one included. The next managed
    // request renders a with 4 and again with 5, so the test for more than 4 lets the first render
    // pass and fails the fresh one. On a first render kUnsupportedTransport gives
    // MIGRATION_REQUIRED on this road; here it does not.
    if (r.network_context.find("generation")->as_number().as_u64() > 4)
      return std::unexpected(RenderFailure::kUnsupportedTransport);
    return RenderedConfig{crypto::SecretString("config " + r.secret_payload.member_id),
                                 EngineKind::sing_box};
  };
  // The fresh render maps its kinds as connect_managed_target does.
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "IPC_RENDERER_FAILED");
  EXPECT_EQ(recorded_config(), previous);
}

TEST_F(Connect, AFailedStopInTheTakeOverKeepsTrackOfTheEngine) {
  run_user_local();
  backend_->plan = {{member("a", true)}, 3};
  // A stop that fails leaves the old engine running, so the previous connection is not started
  // again next to it. The request ends with the stop's code; the record and the transport go, but
  // the runtime keeps hold of the engine.
  state().stop_fails = true;
  const auto starts = state().starts.size();
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "ENGINE_STOP_FAILED");
  EXPECT_EQ(state().starts.size(), starts);  // the previous connection is not restarted
  EXPECT_FALSE(context_.active_connection);
  EXPECT_FALSE(context_.active_transport);
  EXPECT_EQ(state().running_, EngineKind::sing_box);
  // A later disconnect still reaches the engine the stop left behind.
  state().stop_fails = false;
  EXPECT_EQ(code(dispatch("disconnect", "{}")), "ok");
  EXPECT_FALSE(state().running_);
}

TEST_F(Connect, AFailedStopBeforeALaterStartEndsTheRequestLikeTheTakeOver) {
  run_user_local();
  backend_->plan = {{member("a", true)}, 3};
  state().stop_fails = true;
  ASSERT_EQ(code(dispatch("connect_managed", kManaged)), "ENGINE_STOP_FAILED");
  // State error, no engine kind, the runtime still holding the engine: the
  // take-over finds nothing to stop, the start must stop it first and cannot.
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "ENGINE_STOP_FAILED");
  EXPECT_EQ(code(dispatch("connect_managed_target", kTarget)), "ENGINE_STOP_FAILED");
  EXPECT_FALSE(context_.active_connection);
  state().stop_fails = false;
  // With the stop working, the engine left over from the first request is stopped and a starts as
  // usual.
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "ok");
  EXPECT_EQ(state().running_, EngineKind::sing_box);
  EXPECT_EQ(context_.active_connection->member_id, "a");
}

TEST_F(Connect, AStaleRecordIsThePreviousConnectionAndIsStartedAgain) {
  run_user_local();
  // The record outlives its engine here. The managed request still treats it as the connection to
  // return to, so after a's failed start the old configuration is started anew and the service
  // ends up connected, although no engine was running when the request came in.
  const std::string previous = recorded_config();
  // The engine ended with no status request in between.
  state().fail_with("ENGINE_RUNTIME_FAILED", "VPN engine stopped unexpectedly");
  state().running_.reset();
  backend_->plan = {{member("a", false)}, 3};
  state().failing_configurations.insert("config a");
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "ENGINE_START_FAILED");
  EXPECT_EQ(state().starts.back().configuration.view(), previous);
  EXPECT_EQ(recorded_config(), previous);
  EXPECT_EQ(state().state_, ServiceState::connected);
}

TEST_F(Connect, AStaleRecordIsClearedByAFailureBeforeTheTakeOver) {
  run_user_local();
  state().fail_with("ENGINE_RUNTIME_FAILED", "VPN engine stopped unexpectedly");
  state().running_.reset();
  // With no members the request fails before the take-over, so nothing brings the previous
  // connection back. Its record no longer matches a running engine and is dropped.
  backend_->plan = {{}, 3};
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "ENGINE_START_FAILED");
  EXPECT_FALSE(context_.active_connection);
  EXPECT_FALSE(context_.active_transport);
  EXPECT_TRUE(renderer_->seen.size() == 1u);  // only the user-local render
}

TEST_F(Connect, AnEmptyPlanLeavesARunningConnectionAlone) {
  run_user_local();
  const std::string previous = recorded_config();
  // There is a member, but no attempt is allowed. The answer is the same as in the test before,
  // yet the engine still runs here, so its record stays and no stop is made.
  backend_->plan = {{member("a", true)}, 0};
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "ENGINE_START_FAILED");
  EXPECT_EQ(state().stops, 0);
  EXPECT_EQ(recorded_config(), previous);
  EXPECT_EQ(context_.active_transport, TransportKind::naive);
}

// ---------------------------------------------------------------------------
// connect_managed_target.

TEST_F(Connect, TargetConnectsTheDerivedMemberAndAnswersTheAuthorityStatus) {
  backend_->authority.authority_state = "active";
  backend_->authority.journal_sequence = 7;
  // The reply to this command is the authority's status and does not describe the connection, so
  // the connection itself is checked with a separate status request further down.
  backend_->target_transport = TransportKind::vless;
  const auto reply = dispatch("connect_managed_target", kTarget, "target-1");
  ASSERT_EQ(code(reply), "ok");
  // The request names a profile and no member, so the member id is derived from the request id and
  // handed to the backend.
  const std::string member_id = derive_request_scoped_id("mem_", "target-1");
  EXPECT_EQ(backend_->arguments, (std::vector<std::string>{"profile-1", member_id}));
  EXPECT_EQ(json::to_compact_json(*reply.data),
            R"({"kind":"managed_target_connection","status":)" +
                json::to_compact_json(write_target_authority_status(backend_->authority)) + "}");
  EXPECT_EQ(reply.data->find("status")->find("authority_state")->as_string(), "active");
  EXPECT_EQ(renderer_->seen[0].correlation_id, derive_request_scoped_id("cor_", "target-1"));
  const std::string shown = status();
  EXPECT_NE(shown.find(R"("active_member_id":")" + member_id), std::string::npos);
  // A target connection has a member id to show but no connection id.
  EXPECT_EQ(shown.find("active_connection_id"), std::string::npos);
  EXPECT_NE(shown.find(R"("active_transport":"vless")"), std::string::npos);
}

TEST_F(Connect, TargetRefusals) {
  EXPECT_EQ(code(dispatch("connect_managed_target", R"({"scope":{}})")), "IPC_INVALID_COMMAND");
  provider_->fail_from = 1;
  // As on the managed road, the network context is checked ahead of the backend: with both
  // failing, its code is the answer.
  context_.backend.reset();
  EXPECT_EQ(code(dispatch("connect_managed_target", kTarget)), "IPC_RENDERER_UNAVAILABLE");
  provider_->fail_from.reset();
  EXPECT_EQ(code(dispatch("connect_managed_target", kTarget)), "IPC_INVALID_COMMAND");
  EXPECT_TRUE(renderer_->seen.empty());
}

TEST_F(Connect, TargetFailuresBeforeTheTakeOverChangeNothing) {
  run_user_local();
  const std::string previous = recorded_config();
  backend_->failures["open_managed_target_connection"] = "MANAGED_TARGET_AUTHORITY_ABSENT";
  EXPECT_EQ(code(dispatch("connect_managed_target", kTarget)), "MANAGED_TARGET_AUTHORITY_ABSENT");
  backend_->failures.clear();
  // The opened secret has to carry the member id derived from this request. A mismatch gives
  // MANAGED_ENGINE_NOT_AVAILABLE here, where connect_managed answers MIGRATION_REQUIRED. Like the
  // backend's own failure above, it leaves the running engine untouched.
  backend_->adjust_secret = [](RenderSecretPayload& s) { s.member_id = "mem_other"; };
  EXPECT_EQ(code(dispatch("connect_managed_target", kTarget)), "MANAGED_ENGINE_NOT_AVAILABLE");
  EXPECT_EQ(state().stops, 0);
  EXPECT_EQ(recorded_config(), previous);
}

TEST_F(Connect, TargetStartFailureRestoresThePreviousConnection) {
  run_user_local();
  const std::string previous = recorded_config();
  // This matches the target's configuration, made under req-1, and not the previous one, made
  // under the id "before", so the previous connection can be started again.
  state().failing_configurations.insert("config " + derive_request_scoped_id("mem_", "req-1"));
  EXPECT_EQ(code(dispatch("connect_managed_target", kTarget)), "ENGINE_START_FAILED");
  EXPECT_EQ(recorded_config(), previous);
  EXPECT_EQ(state().state_, ServiceState::connected);
  EXPECT_EQ(renderer_->seen.size(), 3u);  // before, first render, fresh render
}

TEST_F(Connect, SecretsOfEveryAttemptAreWiped) {
  run_user_local();
  backend_->plan = {{member("a", true), member("b", true)}, 3};
  state().failing_configurations.insert("config a");
  ::tessaryn::testing::WipeObserver observer;
  // The three requests cover a failed attempt, two take-overs and a final disconnect, so the
  // configurations of a, b, the target and the user-local connection are all released while the
  // observer watches.
  EXPECT_EQ(code(dispatch("connect_managed", kManaged)), "ok");
  EXPECT_EQ(code(dispatch("connect_managed_target", kTarget)), "ok");
  EXPECT_EQ(code(dispatch("disconnect", "{}")), "ok");
  // Guards the next expectation, which would also hold if no block had been freed.
  EXPECT_GT(observer.freed_blocks(), 0u);
  EXPECT_EQ(observer.dirty_blocks(), 0u);
}

}  // namespace
}  // namespace tessaryn::service
