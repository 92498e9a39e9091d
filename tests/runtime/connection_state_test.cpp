/*
 * Drives ConnectionState through starts, polls, stops and failures, with fakes standing in for the
 * engine runtime, the traffic meter, the environment and the clock. A test queues results or sets
 * a meter reading, calls the state, then checks both what the state reports and what reached the
 * fakes. Taking a status snapshot while connected also samples the meter, applies the traffic
 * limit and polls the runtime, so it can itself end the connection. The last tests cover the free
 * functions that derive session ids from the time and sort failure texts into classes for the log.
 */
#include "runtime/connection_state.h"

#include <deque>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessaryn::runtime {
namespace {

using namespace std::chrono_literals;
// The largest counter value, used to put traffic sums at and beyond the point of overflow.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A runtime whose answers the test queues; an empty queue means success.
class FakeRuntime final : public EngineRuntime {
 public:
  // Each call takes one result from the front of its own queue, so a test can make one call fail
  // and let later ones succeed.
  std::deque<Result<void>> start_results, poll_results, stop_results;
  // Holds the calls that got as far as the runtime, failed ones included. A start refused earlier
  // by ConnectionState leaves no entry.
  std::vector<std::pair<EngineKind, std::string>> starts;
  int polls = 0, stops = 0;
  // Runs inside stop(), which lets a test call back into the state while a stop is under way.
  std::function<void()> during_stop;

  Result<void> start(EngineKind kind, std::string_view configuration) override {
    starts.emplace_back(kind, configuration);
    return next(start_results);
  }
  Result<void> poll() override {
    ++polls;
    return next(poll_results);
  }
  Result<void> stop() override {
    ++stops;
    // The hook is cleared before it runs, so it fires once, and a stop made from within it would
    // not call it again.
    if (during_stop) std::exchange(during_stop, nullptr)();
    return next(stop_results);
  }

 private:
  static Result<void> next(std::deque<Result<void>>& queue) {
    if (queue.empty()) return {};
    // Copied before pop_front, which destroys the element.
    auto result = queue.front();
    queue.pop_front();
    return result;
  }
};

// A meter that reports what the test sets and counts its calls.
class FakeMeter final : public TrafficMeter {
 public:
  // Returned by both sample() and finish(); a test changes it between calls to simulate traffic.
  TrafficCounters reading{0, 0, true};
  int begins = 0, samples = 0, finishes = 0;
  TrafficCounters begin() override {
    ++begins;
    // A new session starts at zero bytes whatever the reading says; only the availability flag is
    // taken from it.
    return {0, 0, reading.traffic_available};
  }
  TrafficCounters sample() override {
    ++samples;
    return reading;
  }
  TrafficCounters finish() override {
    ++finishes;
    return reading;
  }
};

// Process events and failures go into one list, so a test can compare their order and number as a
// whole. The defaulted comparison is what EXPECT_EQ needs for that.
struct Recorded {
  EngineKind engine;
  std::string what;  // "started", "stopped" or "<phase>: <text>"
  bool operator==(const Recorded&) const = default;
};

class FakeEnvironment final : public ConnectionEnvironment {
 public:
  // Number of correlation ids handed out so far; the newest one is "cor_" followed by this number.
  int ids = 0;
  std::vector<std::string> log;
  std::vector<Recorded> diagnostics;

  std::string new_correlation_id() override { return fmt::format("cor_{}", ++ids); }
  void append_service_log(std::string_view message) override { log.emplace_back(message); }
  void record_process_diagnostic(EngineKind engine, bool started) override {
    diagnostics.push_back({engine, started ? "started" : "stopped"});
  }
  void record_failure_diagnostic(EngineKind engine, DiagnosticPhase phase,
                                 std::string_view text) override {
    // The phase goes in front of the text, so that a failure in the wrong phase shows up in the
    // comparison.
    diagnostics.push_back({engine, fmt::format("{}: {}", diagnostic_phase_name(phase), text)});
  }
};

class ConnectionStateTest : public ::testing::Test {
 protected:
  // The raw pointers are taken before ownership moves into the state. They stay valid for the
  // whole test because the state keeps the fakes alive.
  ConnectionStateTest() {
    auto runtime_owned = std::make_unique<FakeRuntime>();
    auto meter_owned = std::make_unique<FakeMeter>();
    runtime = runtime_owned.get();
    meter = meter_owned.get();
    state = std::make_unique<ConnectionState>(std::move(runtime_owned), std::move(meter_owned),
                                              environment, clock);
  }
  // start_engine returns true when the start failed, hence ASSERT_FALSE. A failed assertion here
  // leaves only this helper, not the calling test.
  void connect(EngineKind kind = EngineKind::sing_box,
               std::optional<std::uint64_t> limit = std::nullopt) {
    ASSERT_FALSE(state->start_engine(kind, "{\"config\":1}", limit));
    ASSERT_EQ(state->state(), ServiceState::connected);
  }
  // Checks that an error also clears the engine. Comparing with the newest id shows that the error
  // carries its own correlation id and that no other was drawn after it.
  void expect_error(std::string_view code, std::string_view message) {
    EXPECT_EQ(state->state(), ServiceState::error);
    EXPECT_EQ(state->engine(), std::nullopt);
    ASSERT_TRUE(state->last_error());
    EXPECT_EQ(state->last_error()->code, code);
    EXPECT_EQ(state->last_error()->message, message);
    EXPECT_EQ(state->last_error()->correlation_id, fmt::format("cor_{}", environment.ids));
  }

  FakeEnvironment environment;
  // The odd 123 ns show that session ids keep full nanosecond precision.
  platform::FakeClock clock{platform::WallTime(1'700'000'000s + 123ns)};
  FakeRuntime* runtime;
  FakeMeter* meter;
  // Declared last and so destroyed first, while the environment and the clock it was given still
  // exist.
  std::unique_ptr<ConnectionState> state;
};

TEST_F(ConnectionStateTest, InitialState) {
  auto status = state->snapshot_connection_status();
  EXPECT_EQ(status.state, ServiceState::idle);
  EXPECT_EQ(status.engine, std::nullopt);
  EXPECT_EQ(status.traffic_session_id, std::nullopt);
  EXPECT_EQ(status.last_error, std::nullopt);
  // Traffic counts as unavailable until a start has asked the meter to begin.
  EXPECT_EQ(status.counters, (TrafficCounters{0, 0, false}));
  EXPECT_EQ(runtime->polls, 0);  // nothing to poll while idle
}

TEST_F(ConnectionStateTest, StartConnects) {
  meter->reading = {0, 0, true};
  EXPECT_FALSE(state->start_engine(EngineKind::trust_tunnel, "conf", 5000));
  EXPECT_EQ(state->state(), ServiceState::connected);
  EXPECT_EQ(state->engine(), EngineKind::trust_tunnel);
  EXPECT_EQ(state->last_error(), std::nullopt);
  // The session id is the wall clock in nanoseconds since the epoch: 1,700,000,000 s and 123 ns,
  // written as one number.
  EXPECT_EQ(state->traffic_session_id(), 1'700'000'000'000'000'123u);
  EXPECT_EQ(state->traffic_limit_bytes(), 5000u);
  EXPECT_EQ(state->counters(), (TrafficCounters{0, 0, true}));
  EXPECT_EQ(meter->begins, 1);
  ASSERT_EQ(runtime->starts.size(), 1u);
  EXPECT_EQ(runtime->starts[0], std::make_pair(EngineKind::trust_tunnel, std::string("conf")));
  EXPECT_EQ(environment.diagnostics,
            (std::vector<Recorded>{{EngineKind::trust_tunnel, "started"}}));
  // A successful start leaves a diagnostic but no line in the service log.
  EXPECT_TRUE(environment.log.empty());
}

TEST_F(ConnectionStateTest, FailedStart) {
  runtime->start_results.push_back(
      fail("failed to start sing-box run: No such file or directory (os error 2)"));
  EXPECT_TRUE(state->start_engine(EngineKind::sing_box, "conf", std::nullopt));
  expect_error("ENGINE_START_FAILED", "VPN engine failed to start");
  // The meter is finished even though the engine never ran.
  EXPECT_EQ(meter->finishes, 1);
  // The log line carries only the failure class, while the diagnostic below keeps the full text.
  // There is no "started" entry before it.
  EXPECT_EQ(
      environment.log,
      std::vector<std::string>{
          "engine_runtime_failure phase=start engine=Some(SingBox) class=PROCESS_SPAWN_FAILED"});
  EXPECT_EQ(environment.diagnostics,
            (std::vector<Recorded>{
                {EngineKind::sing_box,
                 "start: failed to start sing-box run: No such file or directory (os error 2)"}}));
  // The session id of the attempt stays; a stop goes back to idle without error.
  EXPECT_TRUE(state->traffic_session_id());
  state->stop_active_engine();
  EXPECT_EQ(state->state(), ServiceState::idle);
  EXPECT_EQ(state->last_error(), std::nullopt);
}

TEST_F(ConnectionStateTest, BlankConfigurationIsRejectedInEveryState) {
  // Blank covers ASCII white space, including vertical tab and form feed, and multi-byte Unicode
  // white space in UTF-8.
  const char* blanks[] = {
      "", " ", " \r\n\t ", "\v\f", "\xC2\x85\xC2\xA0", "\xE3\x80\x80\xE2\x80\xA8\xE2\x81\x9F"};
  for (const char* blank : blanks) {
    EXPECT_TRUE(is_blank_configuration(blank)) << blank;
    // Returns the state to idle, so that the error checked below comes from this round and not
    // from the one before.
    state->stop_active_engine();
    EXPECT_TRUE(state->start_engine(EngineKind::sing_box, blank, std::nullopt));
    expect_error("IPC_USER_LOCAL_PROFILE_INVALID", "VPN engine configuration was rejected");
  }
  // Bytes that do not form a complete UTF-8 character count as content, so such a configuration is
  // not rejected as blank.
  const char* not_blank[] = {"x", " {} ", "\xE2\x80\x8B" /* zero width space */, "\xFF", "\xC2"};
  for (const char* text : not_blank) EXPECT_FALSE(is_blank_configuration(text)) << text;

  // While connected: the engine keeps running, only the state says error.
  state->stop_active_engine();
  connect();
  // The stops in the loop above have already been counted, so only the difference from here on
  // matters.
  const int stops = runtime->stops, begins = meter->begins;
  EXPECT_TRUE(state->start_engine(EngineKind::sing_box, "  \n", 10));
  expect_error("IPC_USER_LOCAL_PROFILE_INVALID", "VPN engine configuration was rejected");
  EXPECT_EQ(runtime->stops, stops);
  EXPECT_EQ(meter->begins, begins);
  // The one entry is from connect(): none of the blank configurations reached the runtime.
  EXPECT_EQ(runtime->starts.size(), 1u);
  EXPECT_EQ(state->traffic_limit_bytes(), std::nullopt);  // the connected session had none
}

TEST_F(ConnectionStateTest, SecondStartWithTheSameKindChangesNothing) {
  // The limit of 1000 is well above the 30 bytes reported next, so the poll does not end the
  // session.
  connect(EngineKind::caskline, 1000);
  meter->reading = {10, 20, true};
  state->poll_engine_runtime();
  const auto session = state->traffic_session_id();
  // With the clock moved on, a new session would get a different id, so an equal id proves that
  // the old session goes on.
  clock.advance(5s);
  // Not a failure: the call reports success, but its configuration and its limit of 99 are
  // ignored.
  EXPECT_FALSE(state->start_engine(EngineKind::caskline, "other configuration", 99));
  EXPECT_EQ(state->state(), ServiceState::connected);
  EXPECT_EQ(state->traffic_session_id(), session);
  EXPECT_EQ(state->traffic_limit_bytes(), 1000u);
  EXPECT_EQ(state->counters(), (TrafficCounters{10, 20, true}));
  EXPECT_EQ(runtime->starts.size(), 1u);
  EXPECT_EQ(meter->begins, 1);
}

TEST_F(ConnectionStateTest, SecondEngineKindIsRefusedAndLeavesTheEngineRunning) {
  connect(EngineKind::sing_box);
  // Refused by the state itself, before the runtime is asked. The state turns to error and forgets
  // the engine, yet does not stop it.
  EXPECT_TRUE(state->start_engine(EngineKind::trust_tunnel, "conf", std::nullopt));
  expect_error("IPC_INVALID_COMMAND", "VPN service command was rejected");
  EXPECT_EQ(runtime->stops, 0);
  EXPECT_TRUE(environment.log.empty());

  // The runtime set still holds the first engine and refuses another start.
  runtime->start_results.push_back(fail("engine runtime is already active"));
  // The error has cleared the engine kind, so this attempt gets past the state's own check and it
  // is the runtime that refuses. That is why the code differs from the first refusal and a log
  // line appears.
  EXPECT_TRUE(state->start_engine(EngineKind::trust_tunnel, "conf", std::nullopt));
  expect_error("ENGINE_START_FAILED", "VPN engine failed to start");
  EXPECT_EQ(
      environment.log.back(),
      "engine_runtime_failure phase=start engine=Some(TrustTunnel) class=ROUTER_ALREADY_OWNED");

  // Stopping from the error state still reaches the runtime, which is what ends the first engine.
  // The count of one shows that neither refused start had stopped it.
  state->stop_active_engine();
  EXPECT_EQ(state->state(), ServiceState::idle);
  EXPECT_EQ(runtime->stops, 1);
}

TEST_F(ConnectionStateTest, StartWhileDisconnectingIsRefused) {
  connect();
  bool failed = false;
  // Called from within the runtime's stop(), when the state is already disconnecting. The captured
  // flag is still alive because the hook runs inside the stop_active_engine call below.
  runtime->during_stop = [&] {
    failed = state->start_engine(EngineKind::sing_box, "conf", std::nullopt);
  };
  state->stop_active_engine();
  EXPECT_TRUE(failed);
  // The stop then completes and clears the refusal.
  EXPECT_EQ(state->state(), ServiceState::idle);
  // The one id belongs to the refused start; the stop that completed drew none.
  EXPECT_EQ(environment.ids, 1);
}

TEST_F(ConnectionStateTest, StopWhileIdle) {
  state->stop_active_engine();
  EXPECT_EQ(state->state(), ServiceState::idle);
  EXPECT_EQ(state->engine(), std::nullopt);
  EXPECT_EQ(state->last_error(), std::nullopt);
  // Without an engine there is nothing to name in a "stopped" entry, so none is recorded.
  EXPECT_TRUE(environment.diagnostics.empty());
  EXPECT_EQ(runtime->stops, 1);  // the runtime set stops whatever it may still hold
}

TEST_F(ConnectionStateTest, StopAfterConnect) {
  connect(EngineKind::trust_tunnel, 777);
  // Set after the start and with no poll in between, so the counters found below must come from
  // the last reading taken during the stop.
  meter->reading = {5, 6, true};
  state->stop_active_engine();
  EXPECT_EQ(state->state(), ServiceState::idle);
  EXPECT_EQ(state->engine(), std::nullopt);
  // A successful stop drops the limit, while the counters and the session id remain for display.
  EXPECT_EQ(state->traffic_limit_bytes(), std::nullopt);
  EXPECT_EQ(state->counters(), (TrafficCounters{5, 6, true}));
  EXPECT_EQ(meter->finishes, 1);
  EXPECT_EQ(environment.diagnostics.back(), (Recorded{EngineKind::trust_tunnel, "stopped"}));
  // The session id of the finished connection stays readable.
  EXPECT_EQ(state->snapshot_connection_status().traffic_session_id, 1'700'000'000'000'000'123u);
}

TEST_F(ConnectionStateTest, FailedStopKeepsTheLimit) {
  connect(EngineKind::sing_box, 4096);
  // The limit survives only because the stop fails; StopAfterConnect shows it cleared on success.
  // The engine is cleared and the meter finished all the same.
  runtime->stop_results.push_back(fail("CreateJobObjectW failed: boom"));
  state->stop_active_engine();
  expect_error("ENGINE_STOP_FAILED", "VPN engine failed to stop");
  EXPECT_EQ(state->traffic_limit_bytes(), 4096u);
  EXPECT_EQ(meter->finishes, 1);
  EXPECT_EQ(environment.log.back(),
            "engine_runtime_failure phase=stop engine=Some(SingBox) class=JOB_CREATE_FAILED");
  // A second stop with no engine set logs "None" and records no diagnostic.
  runtime->stop_results.push_back(fail("something else"));
  // Remembered so that the check below shows the second failure adding no entry, although it does
  // add a log line.
  const auto recorded = environment.diagnostics.size();
  state->stop_active_engine();
  EXPECT_EQ(environment.log.back(),
            "engine_runtime_failure phase=stop engine=None class=UNCLASSIFIED");
  EXPECT_EQ(environment.diagnostics.size(), recorded);
}

TEST_F(ConnectionStateTest, PollOnlyWhileConnected) {
  // While idle the call returns without sampling the meter.
  state->poll_engine_runtime();
  EXPECT_EQ(meter->samples, 0);
  connect();
  state->poll_engine_runtime();
  EXPECT_EQ(runtime->polls, 1);
  EXPECT_EQ(meter->samples, 1);
  state->stop_active_engine();
  // A poll after the stop must leave this count unchanged.
  const int polls = runtime->polls;
  state->poll_engine_runtime();
  EXPECT_EQ(runtime->polls, polls);
}

TEST_F(ConnectionStateTest, EngineExitFoundByPoll) {
  connect(EngineKind::trust_tunnel, 1 << 20);
  runtime->poll_results.push_back(fail("TrustTunnel client exited with exit code: 3"));
  // The snapshot polls first and reports afterwards, so the exit is visible in this very status
  // and not only in the next one. The meter still reads zero bytes, which rules out the limit of 1
  // << 20 as the cause.
  auto status = state->snapshot_connection_status();
  EXPECT_EQ(status.state, ServiceState::error);
  EXPECT_EQ(status.engine, std::nullopt);
  ASSERT_TRUE(status.last_error);
  EXPECT_EQ(status.last_error->code, "ENGINE_RUNTIME_FAILED");
  EXPECT_EQ(status.last_error->message, "VPN engine stopped unexpectedly");
  EXPECT_EQ(meter->finishes, 0);                      // the meter is not finished
  EXPECT_EQ(state->traffic_limit_bytes(), 1u << 20);  // nor the limit cleared
  EXPECT_EQ(environment.log.back(),
            "engine_runtime_failure phase=poll engine=Some(TrustTunnel) class=PROCESS_EXITED");
  EXPECT_EQ(
      environment.diagnostics.back(),
      (Recorded{EngineKind::trust_tunnel, "poll: TrustTunnel client exited with exit code: 3"}));
}

// The limit is reached when the two byte counts together are equal to or above it: 40 + 59 = 99
// stays below 100, 40 + 60 = 100 ends the connection. Lost accounting matters only when a limit is
// set, and is then checked before the sum.
TEST_F(ConnectionStateTest, TrafficLimitTable) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    TrafficCounters reading;
    std::deque<Result<void>> stop_results;
    const char* code;  // nullptr: still connected
    const char* message;
  };
  // The sum must stop at the maximum instead of wrapping: kMax + 5 would wrap to 4 and look far
  // below the limit. kMax - 1 + 1 reaches the limit exactly, and kMax - 2 + 1 stays one below. A
  // limit of 0 lets the start succeed but ends the connection at the first check, with no traffic
  // at all.
  const Case cases[] = {
      {"no limit, accounting lost", std::nullopt, {1, 2, false}, {}, nullptr, nullptr},
      {"below the limit", 100, {40, 59, true}, {}, nullptr, nullptr},
      {"limit 0", 0, {0, 0, true}, {}, "ENGINE_RUNTIME_FAILED", "VPN traffic limit was reached"},
      {"limit reached exactly",
       100,
       {40, 60, true},
       {},
       "ENGINE_RUNTIME_FAILED",
       "VPN traffic limit was reached"},
      {"sum saturates",
       kMax,
       {kMax, 5, true},
       {},
       "ENGINE_RUNTIME_FAILED",
       "VPN traffic limit was reached"},
      {"sum saturates at max",
       kMax,
       {kMax - 1, 1, true},
       {},
       "ENGINE_RUNTIME_FAILED",
       "VPN traffic limit was reached"},
      {"just below max", kMax, {kMax - 2, 1, true}, {}, nullptr, nullptr},
      {"accounting lost",
       kMax,
       {0, 0, false},
       {},
       "ENGINE_RUNTIME_FAILED",
       "VPN traffic accounting is unavailable"},
      {"accounting lost wins over the limit",
       1,
       {5, 5, false},
       {},
       "ENGINE_RUNTIME_FAILED",
       "VPN traffic accounting is unavailable"},
      {"stop fails",
       10,
       {10, 0, true},
       {fail("stop failed")},
       "ENGINE_STOP_FAILED",
       "VPN engine failed to stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes and a fresh state for each case, so counts and queued results do not carry over.
    FakeEnvironment env;
    auto runtime_owned = std::make_unique<FakeRuntime>();
    auto meter_owned = std::make_unique<FakeMeter>();
    auto* fake_runtime = runtime_owned.get();
    auto* fake_meter = meter_owned.get();
    platform::FakeClock clock;
    ConnectionState s(std::move(runtime_owned), std::move(meter_owned), env, clock);
    ASSERT_FALSE(s.start_engine(EngineKind::sing_box, "conf", c.limit));
    // Set after the start, so the start sees an available meter at zero and the case takes effect
    // in the snapshot below.
    fake_meter->reading = c.reading;
    fake_runtime->stop_results = c.stop_results;
    auto status = s.snapshot_connection_status();
    // The reading that ended the connection is still reported, also when accounting is lost.
    EXPECT_EQ(status.counters, c.reading);
    if (!c.code) {
      EXPECT_EQ(status.state, ServiceState::connected);
      // The runtime is polled only after the limit check has passed.
      EXPECT_EQ(fake_runtime->polls, 1);
      continue;
    }
    EXPECT_EQ(status.state, ServiceState::error);
    EXPECT_EQ(status.engine, std::nullopt);
    ASSERT_TRUE(status.last_error);
    EXPECT_EQ(status.last_error->code, c.code);
    EXPECT_EQ(status.last_error->message, c.message);
    EXPECT_EQ(fake_runtime->polls, 0);  // the runtime is not polled on this road
    EXPECT_EQ(fake_runtime->stops, 1);
    EXPECT_EQ(fake_meter->finishes, 1);
    // Cleared even when the stop fails, unlike a failed stop_active_engine, which keeps the limit.
    EXPECT_EQ(s.traffic_limit_bytes(), std::nullopt);
    EXPECT_TRUE(env.log.empty());  // no log line and no diagnostic on this road
    // The single entry is the "started" one from the successful start.
    EXPECT_EQ(env.diagnostics.size(), 1u);
  }
}

// The same mistake made twice gives the same code and message, so only the id tells the two events
// apart.
TEST_F(ConnectionStateTest, EveryErrorGetsANewCorrelationId) {
  EXPECT_TRUE(state->start_engine(EngineKind::sing_box, "", std::nullopt));
  const auto first = state->last_error()->correlation_id;
  EXPECT_TRUE(state->start_engine(EngineKind::sing_box, "", std::nullopt));
  EXPECT_NE(state->last_error()->correlation_id, first);
  EXPECT_EQ(environment.ids, 2);
}

TEST_F(ConnectionStateTest, RestartAfterErrorClearsTheError) {
  runtime->start_results.push_back(fail("x"));
  // The restart that follows goes straight from the error state, with no stop in between.
  EXPECT_TRUE(state->start_engine(EngineKind::sing_box, "conf", std::nullopt));
  clock.advance(1s);
  connect(EngineKind::sing_box, 5);
  EXPECT_EQ(state->last_error(), std::nullopt);
  // The id comes from the second start: one second later is 1,000,000,000 more than the id of the
  // first attempt.
  EXPECT_EQ(state->traffic_session_id(), 1'700'000'001'000'000'123u);
}

TEST(TrafficSessionId, FromTheWallClock) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point now;
    std::uint64_t expected;
  };
  // Zero is not handed out: the epoch itself gives 1, as does a time before it. Negative times are
  // not simply masked, since the low 63 bits of -1 would be the largest id and not 1.
  const Case cases[] = {
      {system_clock::time_point{}, 1},
      {system_clock::time_point{} - 1ns, 1},
      {system_clock::time_point{} - 100s, 1},
      {system_clock::time_point{} + 1ns, 1},
      {system_clock::time_point{} + 2ns, 2},
      {system_clock::time_point(1'700'000'000s + 5ns), 1'700'000'000'000'000'005u},
      // The low 63 bits only; a value that keeps none of them becomes 1.
      {system_clock::time_point(std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max())),
       0x7FFF'FFFF'FFFF'FFFFu},
  };
  for (const auto& c : cases) EXPECT_EQ(traffic_session_id_at(c.now), c.expected);
}

// Classes are derived from the wording of the failure texts, so rewording a message where it is
// produced can turn its class into UNCLASSIFIED.
TEST(EngineFailureClassification, Table) {
  struct Case {
    const char* text;
    EngineFailureClass expected;
  };
  using C = EngineFailureClass;
  // The "already active" text must match exactly: a final full stop or a leading blank is enough
  // to miss. The other known texts may be followed by details such as a pid or an error. Case
  // matters, an exit during startup is kept apart from a later one, and a leftover temp directory
  // is not treated like a leftover temp config.
  const Case cases[] = {
      {"engine runtime is already active", C::ROUTER_ALREADY_OWNED},
      {"engine runtime is already active.", C::UNCLASSIFIED},
      {" engine runtime is already active", C::UNCLASSIFIED},
      {"TrustTunnel client process is already running", C::PROCESS_ALREADY_RUNNING},
      {"sing-box process is already running (pid 4)", C::PROCESS_ALREADY_RUNNING},
      {"TrustTunnel client exited during startup with exit code: 1",
       C::PROCESS_EXIT_DURING_STARTUP},
      {"sing-box run exited during startup with exit code: 1; stderr: x",
       C::PROCESS_EXIT_DURING_STARTUP},
      {"TrustTunnel client exited with exit code: 2", C::PROCESS_EXITED},
      {"sing-box run exited with exit code: 2", C::PROCESS_EXITED},
      {"TrustTunnel client process already exited with 3", C::PROCESS_EXITED},
      {"sing-box process already exited with 3", C::PROCESS_EXITED},
      {"sing-box run exited with", C::UNCLASSIFIED},  // the blank is part of the literal
      {"failed to write TrustTunnel run config: denied", C::CONFIG_WRITE_FAILED},
      {"failed to write sing-box run config:", C::CONFIG_WRITE_FAILED},
      {"failed to create TrustTunnel stdout log: x", C::LOG_CREATE_FAILED},
      {"failed to create TrustTunnel stderr log: x", C::LOG_CREATE_FAILED},
      {"failed to create sing-box stdout log: x", C::LOG_CREATE_FAILED},
      {"failed to create sing-box stderr log: x", C::LOG_CREATE_FAILED},
      {"failed to start TrustTunnel client: x", C::PROCESS_SPAWN_FAILED},
      {"failed to start sing-box run: x", C::PROCESS_SPAWN_FAILED},
      {"CreateJobObjectW failed: Operation not permitted (os error 1)", C::JOB_CREATE_FAILED},
      {"SetInformationJobObject(KILL_ON_JOB_CLOSE) failed: x", C::JOB_LIMITS_FAILED},
      {"AssignProcessToJobObject failed: x", C::JOB_ASSIGN_FAILED},
      {"failed to remove engine temp config C:\\x: y", C::CONFIG_REMOVE_FAILED},
      {"failed to remove engine temp directory C:\\x: y", C::UNCLASSIFIED},
      {"Caskline helper exited with exit code: 1", C::UNCLASSIFIED},
      {"", C::UNCLASSIFIED},
      {"FAILED TO START SING-BOX RUN: x", C::UNCLASSIFIED},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_engine_failure(c.text), c.expected) << c.text;
}

// The failure text decides the class but is not copied into the line, so details such as a
// configuration value stay out of the service log. A missing engine is written as None, a known
// one as Some(...).
TEST(EngineFailureClassification, LogLine) {
  EXPECT_EQ(
      engine_runtime_failure_line(EngineKind::caskline, DiagnosticPhase::poll, "secret detail"),
      "engine_runtime_failure phase=poll engine=Some(Caskline) class=UNCLASSIFIED");
  EXPECT_EQ(engine_runtime_failure_line(std::nullopt, DiagnosticPhase::stop,
                                        "AssignProcessToJobObject failed: x"),
            "engine_runtime_failure phase=stop engine=None class=JOB_ASSIGN_FAILED");
}

}  // namespace
}  // namespace tessaryn::runtime
