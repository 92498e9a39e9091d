/*
 * Answers a caller check from one `Answers` value and notes the queries in one shared log.
 * `FakeInspector` owns both and passes references to the `FakeProcess` it opens, which passes them
 * on to its `FakeToken`, so the inspector must outlive both. Queries that log do so before they
 * answer, so a failed one still shows as the last entry.
 */
#pragma once

// A process inspector whose every answer a test sets, and whose log shows
// which queries ran, in order: for the tables of the pipes' caller checks.

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/process_inspector.h"

namespace tessaryn::testing {

// Every answer of the fake can be set; the log shows which queries ran.
struct Answers {
  // The defaults describe an interactive client in active session "2", so a test changes only the
  // answer its case is about. A false `_opens` or `user_readable` turns into a failed Result.
  bool process_opens = true;
  bool token_opens = true;
  bool user_readable = true;
  bool service_account = false;
  // The Result fields are returned as they stand, so a test can set either a value or an error.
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
  // The comma operator logs first, then yields the answer.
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
  // Leaves no log entry, so an expected log must not list it. `/dev/null` gives a real descriptor
  // to own and close.
  Result<platform::UniqueFd> open_image() override {
    if (!a_.image_opens) return fail("gone");
    return platform::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  bool is_the_client(std::chrono::steady_clock::time_point deadline) override {
    // Compared for exact equality: a check that works out its own deadline, even a slightly later
    // one, logs the second text.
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
  // The deadline is fixed when the `Answers` are made; a test reads it here to pass the same one
  // to the check.
  const Answers& answers() const { return a_; }
  std::vector<std::string> log;

 private:
  Answers a_;
};

}  // namespace tessaryn::testing
