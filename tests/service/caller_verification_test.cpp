/*
 * Runs the pipe caller check against a fake inspector and compares both the verdict and the query
 * that decided it. A table starts from answers that describe an acceptable launcher and changes a
 * few per row; the fake logs its queries in order, so the last entry tells where the check ended.
 * The executable check is passed in as a callback that records the images it is given. A second
 * test hands over a process that is already open and expects the remaining queries without a new
 * open.
 */
#include "service/caller_verification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_caller_inspector.h"

namespace tessaryn::service {
namespace {

using testing::Answers;
using testing::FakeInspector;

// A row's change is a plain function pointer, so its lambda can capture nothing and acts on the
// Answers passed in. What it leaves alone keeps the default, which describes a launcher that is
// accepted.
struct Case {
  const char* name;
  void (*change)(Answers&);
  CallerVerdict verdict;
  // The last query made: the rule that decided.
  const char* decided_by;
};

TEST(VerifyPipeCaller, RulesApplyInOrderAndTheFirstThatDecidesEndsTheCheck) {
  using enum CallerVerdict;
  const Case cases[] = {
      {"launcher in the active session", [](Answers&) {}, kAccepted, "proof"},
      {"process cannot be opened", [](Answers& a) { a.process_opens = false; }, kNotInteractive,
       "process"},
      {"token cannot be opened", [](Answers& a) { a.token_opens = false; }, kNotInteractive,
       "token"},
      {"user unreadable", [](Answers& a) { a.user_readable = false; }, kNotInteractive, "user"},
      {"service account, even with nothing else right",
       [](Answers& a) {
         // The service account is accepted on its proof: the answers spoiled here, the group, the
         // session and the executable, do not count against it.
         a.service_account = true;
         a.interactive = false;
         a.session = std::string("0");
         a.executable_ok = false;
       },
       kAccepted, "proof"},
      {"service account, its id passed to another process",
       [](Answers& a) {
         a.service_account = true;
         a.is_client = false;
       },
       kNotInteractive, "proof"},
      {"confined", [](Answers& a) { a.app_container = true; }, kNotInteractive, "container"},
      {"confinement unreadable", [](Answers& a) { a.app_container = fail("x"); }, kNotInteractive,
       "container"},
      {"not interactive, even in session 0",
       [](Answers& a) {
         // Both answers would refuse the caller, but with different verdicts. Ending at
         // interactive shows that this rule comes before the session rule, which would give
         // kSessionMismatch.
         a.interactive = false;
         a.session = std::string("0");
       },
       kNotInteractive, "interactive"},
      {"interactive group unreadable", [](Answers& a) { a.interactive = fail("x"); },
       kNotInteractive, "interactive"},
      {"no single logon session", [](Answers& a) { a.lacks_single_logon = true; }, kNotInteractive,
       "logon"},
      {"interactive in session 0", [](Answers& a) { a.session = std::string("0"); },
       kSessionMismatch, "session"},
      {"session unreadable", [](Answers& a) { a.session = fail("x"); }, kSessionMismatch,
       "session"},
      {"disconnected session", [](Answers& a) { a.session_active = false; }, kSessionMismatch,
       "active"},
      {"image unreadable", [](Answers& a) { a.image = fail("x"); }, kNotInteractive, "image"},
      {"not the installed launcher", [](Answers& a) { a.executable_ok = false; }, kNotInteractive,
       "image"},
      {"running image not readable", [](Answers& a) { a.image_opens = false; }, kNotInteractive,
       "image"},
      {"its id passed to another process, or it ended during the check",
       [](Answers& a) { a.is_client = false; }, kNotInteractive, "proof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers answers;
    c.change(answers);
    FakeInspector inspector(answers);
    std::vector<std::string> checked_images;
    CallerExecutableCheck check = [&](std::string_view image, int image_fd) -> Result<void> {
      EXPECT_GE(image_fd, 0);
      checked_images.emplace_back(image);
      if (!inspector.answers().executable_ok)
        return fail("named-pipe caller executable path rejected");
      return ok();
    };
    platform::ClientIdentity client{4242, 1000, 1000, -1};
    EXPECT_EQ(verify_pipe_caller(inspector, check, client, answers.deadline), c.verdict);
    // back() on an empty vector is undefined, so an empty log ends the test here.
    ASSERT_FALSE(inspector.log.empty());
    EXPECT_EQ(inspector.log.back(), c.decided_by);
    // The proof may cost what the caller makes it cost: only a caller every
    // other rule accepts is put to it.
    EXPECT_EQ(std::count_if(inspector.log.begin(), inspector.log.end(),
                            [](const std::string& query) { return query.starts_with("proof"); }),
              std::string_view(c.decided_by) == "proof" ? 1 : 0);
    // The callback runs once when the image was asked for, its path could be read and the image
    // could be opened. For example, "image unreadable" logs image but gives no path, so no call is
    // expected, while "not the installed launcher" expects one.
    bool reached_rule_11 =
        std::find(inspector.log.begin(), inspector.log.end(), "image") != inspector.log.end() &&
        answers.image.has_value() && answers.image_opens;
    EXPECT_EQ(checked_images.size(), reached_rule_11 ? 1u : 0u);
  }
}

// The process the pipe's access check opened (and proved, for an
// interactive user) is the one asked on: it is not opened again.
TEST(VerifyPipeCaller, AsksOnTheProcessTheAccessCheckOpened) {
  Answers answers;
  FakeInspector inspector(answers);
  const platform::ClientIdentity client{4242, 1000, 1000, -1, -1};
  auto opened = inspector.open_process(client);
  ASSERT_TRUE(opened.has_value());
  // Opening the process above was itself logged; clearing leaves just the queries the check makes.
  inspector.log.clear();
  CallerExecutableCheck check = [](std::string_view, int) -> Result<void> { return ok(); };
  EXPECT_EQ(verify_pipe_caller(inspector, check, client, answers.deadline, std::move(*opened)),
            CallerVerdict::kAccepted);
  // The list begins at token: a process query in front would mean that the process was opened a
  // second time.
  EXPECT_EQ(inspector.log,
            (std::vector<std::string>{"token", "user", "container", "interactive", "logon",
                                      "session", "active", "image", "proof"}));
}

}  // namespace
}  // namespace tessaryn::service
