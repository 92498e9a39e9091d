#include "service/caller_verification.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessaryn::service {
namespace {

// Every answer of the fake can be set; the log shows which queries ran.
struct Answers {
  bool process_opens = true;
  bool token_opens = true;
  bool user_readable = true;
  bool service_account = false;
  Result<bool> app_container = false;
  Result<bool> interactive = true;
  bool lacks_single_logon = false;
  Result<std::string> session = std::string("2");
  bool session_active = true;
  Result<std::string> image = std::string("/opt/Tessaryn/Client/Tessaryn.exe");
  bool image_opens = true;
  bool is_client = true;
  bool executable_ok = true;
  // The one the pipe gives, which the proof must get.
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(3);
};

class FakeToken final : public platform::CallerToken {
 public:
  FakeToken(const Answers& a, std::vector<std::string>& log) : a_(a), log_(log) {}
  Result<platform::CallerUser> user() override {
    log_.push_back("user");
    if (!a_.user_readable) return fail("no user");
    return platform::CallerUser{1000, a_.service_account};
  }
  Result<bool> is_app_container() override { return log_.push_back("container"), a_.app_container; }
  Result<bool> has_interactive_group() override {
    return log_.push_back("interactive"), a_.interactive;
  }
  bool lacks_single_logon_session() override {
    return log_.push_back("logon"), a_.lacks_single_logon;
  }
  Result<std::string> session_id() override { return log_.push_back("session"), a_.session; }

 private:
  const Answers& a_;
  std::vector<std::string>& log_;
};

class FakeProcess final : public platform::CallerProcess {
 public:
  FakeProcess(const Answers& a, std::vector<std::string>& log) : a_(a), log_(log) {}
  Result<std::unique_ptr<platform::CallerToken>> open_token() override {
    log_.push_back("token");
    if (!a_.token_opens) return fail("no token");
    return std::make_unique<FakeToken>(a_, log_);
  }
  Result<std::string> image_path() override { return log_.push_back("image"), a_.image; }
  Result<platform::UniqueFd> open_image() override {
    if (!a_.image_opens) return fail("gone");
    return platform::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  bool is_the_client(std::chrono::steady_clock::time_point deadline) override {
    log_.push_back(deadline == a_.deadline ? "proof" : "proof with another deadline");
    return a_.is_client;
  }

 private:
  const Answers& a_;
  std::vector<std::string>& log_;
};

class FakeInspector final : public platform::ProcessInspector {
 public:
  explicit FakeInspector(Answers a) : a_(std::move(a)) {}
  Result<std::unique_ptr<platform::CallerProcess>> open_process(
      const platform::ClientIdentity&) override {
    log.push_back("process");
    if (!a_.process_opens) return fail("gone");
    return std::make_unique<FakeProcess>(a_, log);
  }
  bool is_session_active(const std::string&) override {
    return log.push_back("active"), a_.session_active;
  }
  const Answers& answers() const { return a_; }
  std::vector<std::string> log;

 private:
  Answers a_;
};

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
    ASSERT_FALSE(inspector.log.empty());
    EXPECT_EQ(inspector.log.back(), c.decided_by);
    // The proof may cost what the caller makes it cost: only a caller every
    // other rule accepts is put to it.
    EXPECT_EQ(std::count_if(inspector.log.begin(), inspector.log.end(),
                            [](const std::string& query) { return query.starts_with("proof"); }),
              std::string_view(c.decided_by) == "proof" ? 1 : 0);
    bool reached_rule_11 =
        std::find(inspector.log.begin(), inspector.log.end(), "image") != inspector.log.end() &&
        answers.image.has_value() && answers.image_opens;
    EXPECT_EQ(checked_images.size(), reached_rule_11 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tessaryn::service
