#include "local_pipe/pipe_access.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fake_caller_inspector.h"

namespace tessaryn::local_pipe {
namespace {

using testing::Answers;
using testing::FakeInspector;

// The connection's credentials admit the service's account and
// administrators with nothing asked of their process; any other account is
// admitted only as a proven, unconfined interactive user, and the proof (the
// one question whose cost the caller sets) comes last.
TEST(CheckPipeAccess, TheAccessListInOrder) {
  using enum PipeAccess;
  const std::uint32_t service = std::uint32_t(::geteuid());
  const std::uint32_t other = service == 1000 ? 1001 : 1000;
  struct Case {
    const char* name;
    std::uint32_t user_id;
    std::uint32_t group_id;
    void (*change)(Answers&);
    PipeAccess access;
    // The queries made, in order.
    std::string asked;
  };
  const Case cases[] = {
      {"the service's account", service, 1000, [](Answers&) {}, kServiceAccount, ""},
      {"user id 0", 0, 1000, [](Answers&) {}, service == 0 ? kServiceAccount : kAdministrator, ""},
      {"group id 0", other, 0, [](Answers&) {}, kAdministrator, ""},
      {"an interactive user", other, other, [](Answers&) {}, kInteractiveUser,
       "process token container interactive proof"},
      {"process cannot be opened", other, other, [](Answers& a) { a.process_opens = false; },
       kRefused, "process"},
      {"token cannot be opened", other, other, [](Answers& a) { a.token_opens = false; }, kRefused,
       "process token"},
      {"confined", other, other, [](Answers& a) { a.app_container = true; }, kRefused,
       "process token container"},
      {"confinement unreadable", other, other, [](Answers& a) { a.app_container = fail("x"); },
       kRefused, "process token container"},
      {"outside any logon session", other, other, [](Answers& a) { a.interactive = false; },
       kRefused, "process token container interactive"},
      {"session unreadable", other, other, [](Answers& a) { a.interactive = fail("x"); }, kRefused,
       "process token container interactive"},
      {"its id passed to another process", other, other, [](Answers& a) { a.is_client = false; },
       kRefused, "process token container interactive proof"},
      {"its proof outlasted the time limit", other, other,
       [](Answers& a) {
         a.is_client = false;
         a.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
       },
       kOutOfTime, "process token container interactive proof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers answers;
    c.change(answers);
    FakeInspector inspector(answers);
    const platform::ClientIdentity client{4242, c.user_id, c.group_id, -1, -1};
    PipeCaller caller = check_pipe_access(inspector, client, answers.deadline);
    EXPECT_EQ(caller.access, c.access);
    std::string asked;
    for (const std::string& query : inspector.log) asked += (asked.empty() ? "" : " ") + query;
    EXPECT_EQ(asked, c.asked);
    // The interactive user's process goes on to the pipe's own questions.
    EXPECT_EQ(caller.process != nullptr, c.access == kInteractiveUser);
  }
}

}  // namespace
}  // namespace tessaryn::local_pipe
