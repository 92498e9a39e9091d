/*
 * Tests how a set of three runtimes routes calls to the one that is active, using fakes that write
 * each call into one shared list. A start picks the runtime by kind and makes it active, poll and
 * stop go to that one alone, and a failed poll leads to a stop. The tests compare the returned
 * error, the active kind and, where order matters, the call list. The placeholder for an engine
 * that is not there is tested by itself at the end.
 */
#include "runtime/engine_runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaryn::runtime {
namespace {

// A runtime that logs its calls and answers as told.
class FakeRuntime final : public EngineRuntime {
 public:
  // calls is kept as a reference, so the list must outlive the fake. Sharing one list also shows
  // the order of calls across fakes.
  FakeRuntime(std::string name, std::vector<std::string>& calls)
      : name_(std::move(name)), calls_(calls) {}
  Result<void> start(EngineKind kind, std::string_view configuration) override {
    calls_.push_back(fmt::format("{}.start({},{})", name_, debug_name(kind), configuration));
    return answer(start_failure);
  }
  Result<void> poll() override {
    calls_.push_back(fmt::format("{}.poll", name_));
    return answer(poll_failure);
  }
  Result<void> stop() override {
    calls_.push_back(fmt::format("{}.stop", name_));
    return answer(stop_failure);
  }
  // Read anew at each call, so a test can switch a failure on or off between two calls; unset
  // means success.
  std::optional<std::string> start_failure, poll_failure, stop_failure;

 private:
  static Result<void> answer(const std::optional<std::string>& failure) {
    if (failure) return fail(*failure);
    return {};
  }
  std::string name_;
  std::vector<std::string>& calls_;
};

// The set owns the fakes, and the raw pointers are taken before the move so that tests can still
// steer them. They are valid only while set lives. calls is declared before set and so is
// destroyed after it.
struct SetFixture : ::testing::Test {
  SetFixture() {
    auto s = std::make_unique<FakeRuntime>("sing_box", calls);
    auto t = std::make_unique<FakeRuntime>("trust_tunnel", calls);
    auto c = std::make_unique<FakeRuntime>("caskline", calls);
    sing_box = s.get();
    trust_tunnel = t.get();
    caskline = c.get();
    set = std::make_unique<EngineRuntimeSet>(std::move(s), std::move(t), std::move(c));
  }
  std::vector<std::string> calls;
  FakeRuntime* sing_box;
  FakeRuntime* trust_tunnel;
  FakeRuntime* caskline;
  std::unique_ptr<EngineRuntimeSet> set;
};

// Even the active kind is refused a second time. The call list still holds one entry at the end,
// so the refusal comes before any runtime is asked.
TEST_F(SetFixture, StartsTheRuntimeOfTheKindAndRefusesASecondStart) {
  ASSERT_TRUE(set->start(EngineKind::caskline, "cfg").has_value());
  EXPECT_EQ(set->active(), EngineKind::caskline);
  for (EngineKind kind : {EngineKind::sing_box, EngineKind::trust_tunnel, EngineKind::caskline}) {
    auto refused = set->start(kind, "other");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "engine runtime is already active");
  }
  EXPECT_EQ(calls, std::vector<std::string>{"caskline.start(Caskline,cfg)"});
  EXPECT_EQ(set->active(), EngineKind::caskline);
}

// The runtime's error comes back unchanged, and the kind may become active only after its start
// has succeeded.
TEST_F(SetFixture, AFailedStartLeavesNothingActive) {
  trust_tunnel->start_failure = "nope";
  auto started = set->start(EngineKind::trust_tunnel, "x");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "nope");
  EXPECT_FALSE(set->active().has_value());
}

TEST_F(SetFixture, NothingActiveMeansPollAndStopCallNobody) {
  EXPECT_TRUE(set->poll().has_value());
  EXPECT_TRUE(set->stop().has_value());
  EXPECT_TRUE(calls.empty());
}

// The set calls stop after the failed poll so that the runtime can clean up. As that stop
// succeeds, the kind is cleared and the poll's error is returned.
TEST_F(SetFixture, AFailedPollStopsTheEngine) {
  ASSERT_TRUE(set->start(EngineKind::sing_box, "c").has_value());
  sing_box->poll_failure = "sing-box run exited with exit code: 1";
  auto polled = set->poll();
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error(), "sing-box run exited with exit code: 1");
  EXPECT_FALSE(set->active().has_value());
  EXPECT_EQ(calls, (std::vector<std::string>{"sing_box.start(SingBox,c)", "sing_box.poll",
                                             "sing_box.stop"}));
}

// While the stop fails, the engine may still be running, so the set stays active and refuses other
// starts. The caller sees "stop failure" in place of "poll failure" and can call stop again.
TEST_F(SetFixture, AFailedStopAfterAFailedPollWinsAndKeepsTheEngineActive) {
  ASSERT_TRUE(set->start(EngineKind::sing_box, "c").has_value());
  sing_box->poll_failure = std::string("poll failure");
  sing_box->stop_failure = std::string("stop failure");
  auto polled = set->poll();
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error(), "stop failure");
  EXPECT_EQ(set->active(), EngineKind::sing_box);

  // The next stop tries again.
  auto stopped = set->stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(set->active(), EngineKind::sing_box);
  sing_box->stop_failure.reset();
  // Only a stop that succeeds clears the active kind.
  EXPECT_TRUE(set->stop().has_value());
  EXPECT_FALSE(set->active().has_value());
}

// The given message is used only for the placeholder's own kind; another kind gets the general
// refusal. Poll and stop succeed because nothing can ever have been started.
TEST(MissingEngineRuntime, FailsItsOwnKindWithItsMessage) {
  MissingEngineRuntime missing("gone", EngineKind::sing_box);
  auto own = missing.start(EngineKind::sing_box, "c");
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error(), "gone");
  auto other = missing.start(EngineKind::trust_tunnel, "c");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "unsupported engine for missing runtime placeholder: TrustTunnel");
  EXPECT_TRUE(missing.poll().has_value());
  EXPECT_TRUE(missing.stop().has_value());
}

}  // namespace
}  // namespace tessaryn::runtime
