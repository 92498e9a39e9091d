// Rollout admission over the service's pipe: the real service in a product
// tree whose service executable is signed with the test package signer (so
// its package identity is measured through the PowerShell stand-in), and the
// test provider answering its challenges under the test build's profile root.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "admission_responses.h"
#include "json/reader.h"
#include "json/writer.h"
#include "service/named_pipe.h"
#include "system_test_support.h"
#include "temporary_machine.h"
#include "test_files.h"

namespace tessaryn::service {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using testing::Child;
using testing::environment_with;
using testing::read_log;

// Drives one enrollment through the running service: a challenge is fetched over the pipe, the
// test provider signs an answer to it, and the answer goes back for verification. Progress is
// judged twice, by the reply and by the journal's sequence number read from disk, so a reply that
// commits too much or too little is noticed. The fixture installs the product tree first, then
// each start waits until the pipe can be reached. Refused answers come before the genuine one,
// which is then repeated within the same run and once more after a restart.
const std::string kAccount(43, 'a');
constexpr std::string_view kDevice = "desktop-1";

std::string now_text() {
  return format_rfc3339_utc(date_time_from_unix(std::time(nullptr)).value()).value();
}

class RolloutAdmissionSystem : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TESSARYN_TEST_ANCHORS
    // The skip returns from here, so neither the rest of the set-up nor the test body runs.
    GTEST_SKIP() << "the build does not carry the test trust anchors (cmake/test-trust-anchors.cmake)";
#endif
    root_ = fs::canonical(machine_.root());
    fs::permissions(root_, fs::perms(0755));
    auto product = testing::install_product(root_);
    ASSERT_TRUE(product.has_value()) << product.error();
    product_ = *product;
    pipe_ = {root_ / "run/tessaryn/pipe", std::string(kServicePipeSocketName)};
    log_ = root_ / "var/lib/Tessaryn/logs/vpn-service.log";
  }

  // Uses EXPECT, since the fatal ASSERT forms need a function returning void; a failed start is
  // recorded and the child is still handed back. RUNNING alone is not enough to connect, hence the
  // second wait for the socket.
  std::unique_ptr<Child> start() {
    auto supervisor = std::make_unique<Child>(
        std::vector<std::string>{TESSARYN_SUPERVISOR,
                                 (product_ / "service/tessaryn-vpn-service.exe").string(),
                                 "--windows-service"},
        environment_with({fmt::format("TESSARYN_PLATFORM_ROOT={}", root_.string())}));
    EXPECT_TRUE(supervisor->wait_for("X_TESSARYN_STATE=RUNNING"))
        << fmt::format("{}", fmt::join(read_log(log_), "\n"));
    EXPECT_TRUE(testing::wait_for_socket(pipe_.folder / pipe_.name));
    return supervisor;
  }
  // Waits for the end before letting go of the child, so a following start does not overlap with
  // this run. The caller's pointer is null afterwards.
  static void stop(std::unique_ptr<Child>& supervisor) {
    supervisor->signal(SIGINT);
    EXPECT_EQ(supervisor->wait(), 0);
    supervisor.reset();
  }

  // Opens a new connection for each request. The payload is pasted in unescaped, so it must
  // already be valid JSON; the doubled braces are literal ones to fmt. Ids run r-1, r-2 and so on,
  // and go on counting across a restart.
  JsonValue command(std::string_view name, std::string_view payload) {
    auto pipe = open_local_service_pipe(pipe_);
    if (!pipe) {
      ADD_FAILURE() << pipe.error();
      return JsonValue();
    }
    const std::string text = fmt::format(
        R"({{"schema_version":3,"message_type":"request","request_id":"r-{}","command":"{}","payload":{}}})",
        ++requests_, name, payload);
    EXPECT_TRUE((*pipe)->write_message(testing::bytes_of(text)));
    auto reply = read_pipe_response_text(**pipe, kMaxReplyBytes, "test");
    EXPECT_TRUE(reply.has_value());
    return json::parse_strict_json(reply.value_or("null")).value();
  }

  JsonValue challenge() {
    JsonValue reply = command(
        "rollout_admission_challenge",
        fmt::format(R"({{"requested_kind":"enrollment","device_id":"{}","expected_account_id_hash":"{}"}})",
                    kDevice, kAccount));
    EXPECT_EQ(*reply.find("ok"), JsonValue(true)) << json::to_compact_json(reply);
    // Cloned because find() points into the reply, which ends with this function.
    return json::clone_json_value(*reply.find("data")->find("challenge"));
  }
  // The response text is embedded exactly as given, so its member order and spacing reach the
  // service.
  JsonValue verify(std::string_view response_text) {
    return command("rollout_admission_verify",
                   fmt::format(R"({{"response":{},"expected_account_id_hash":"{}"}})",
                               response_text, kAccount));
  }
  // Empty when the reply holds no error, so comparing with an expected code also fails if the
  // service accepted.
  static std::string code_of(const JsonValue& reply) {
    const JsonValue* error = reply.find("error");
    return error != nullptr ? std::string(error->find("code")->as_string()) : "";
  }

  // The sequence of the newest slot file.
  std::uint64_t sequence() const {
    std::uint64_t newest = 0;
    for (const char* slot : {"slot-a.json", "slot-b.json"}) {
      auto document = json::parse_strict_json(
          testing::read_file(root_ / "var/lib/Tessaryn/state/protected-journal" / slot));
      // A slot that does not parse is passed over; with slots at 1 and 2 the result is 2, and with
      // neither readable it is 0.
      if (!document) continue;
      newest = std::max(newest, document->find("journal_record")->find("sequence")->as_number().as_u64());
    }
    return newest;
  }

  testing::TemporaryMachine machine_;
  fs::path root_;
  fs::path product_;
  platform::PipeAddress pipe_;
  fs::path log_;
  int requests_ = 0;
};

TEST_F(RolloutAdmissionSystem, AnEnrollmentIsAdmittedOnceAndRepliedFromTheJournal) {
  auto supervisor = start();
  // Counts are taken relative to this value, read after the start.
  const std::uint64_t fresh = sequence();
  challenge();
  EXPECT_EQ(sequence(), fresh + 1);  // the installation's first record
  // A second challenge adds no record, and it is the one answered below.
  const JsonValue live = challenge();
  EXPECT_EQ(sequence(), fresh + 1);

  testing::ProviderAdmissionSigner signer(now_text());
  testing::AdmissionResponses responses(signer);
  const JsonValue p = responses.payload(live, {.account_id_hash = kAccount});
  const std::string genuine = json::to_compact_json(responses.response(p));

  // A flipped signature byte, then a keyset under another root: refused,
  // nothing committed.
  JsonValue forged = json::parse_strict_json(genuine).value();
  JsonValue& signature = *forged.as_object().find("signed_result")->as_object().find("signature");
  std::string flipped(signature.as_string());
  // The character changes whatever it was, A to B or x to A, and the length stays the same.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  signature = JsonValue(flipped);
  EXPECT_EQ(code_of(verify(json::to_compact_json(forged))), "IPC_INVALID_COMMAND");
  // The responses object signs through this signer, so the flag affects the next response() for
  // the same payload. It must be put back before later use.
  signer.foreign_root = true;
  EXPECT_EQ(code_of(verify(json::to_compact_json(responses.response(p)))), "PROFILE_KEYSET_INVALID");
  signer.foreign_root = false;
  // The refusals also leave the challenge open: the genuine answer to it is accepted next.
  EXPECT_EQ(sequence(), fresh + 1);

  const JsonValue accepted = verify(genuine);
  ASSERT_EQ(*accepted.find("ok"), JsonValue(true)) << json::to_compact_json(accepted);
  const JsonValue& result = *accepted.find("data")->find("verification");
  EXPECT_EQ(result.find("enrollment_acceptance")->as_string(), "new_acceptance");
  // Kept as a copy to compare with the handoffs of the replays.
  const JsonValue handoff = json::clone_json_value(*result.find("enrollment_handoff"));
  EXPECT_TRUE(handoff.find("handoff_id")->as_string().starts_with("reh_"));
  EXPECT_EQ(*handoff.find("expires_at"), *p.find("expires_at"));
  // Two records so far: one from the first challenge, one from the acceptance.
  EXPECT_EQ(sequence(), fresh + 2);

  // The same response, and a copy in another member order and spacing.
  const JsonValue parsed = json::parse_strict_json(genuine).value();
  // Only the outer object is rearranged; the values are unchanged, so a match on raw bytes would
  // miss this copy.
  const std::string respaced = fmt::format(
      "{{ \"signed_result\": {},\n  \"profile_keyset\" : {}, \"schema_version\":1,"
      " \"message_type\" : \"rollout_admission_response\" }}",
      json::to_compact_json(*parsed.find("signed_result")),
      json::to_compact_json(*parsed.find("profile_keyset")));
  for (const std::string& again : {genuine, respaced}) {
    const JsonValue replay = verify(again);
    ASSERT_EQ(*replay.find("ok"), JsonValue(true)) << json::to_compact_json(replay);
    const JsonValue& replayed = *replay.find("data")->find("verification");
    EXPECT_EQ(replayed.find("enrollment_acceptance")->as_string(), "live_acceptance_replay");
    EXPECT_EQ(*replayed.find("enrollment_handoff"), handoff);
  }
  EXPECT_EQ(sequence(), fresh + 2);

  stop(supervisor);
  supervisor = start();
  // The new process still knows the acceptance, but answers with an acknowledgement that carries
  // no handoff. Neither the restart nor this answer adds a record.
  const JsonValue after_restart = verify(genuine);
  ASSERT_EQ(*after_restart.find("ok"), JsonValue(true)) << json::to_compact_json(after_restart);
  const JsonValue& acknowledged = *after_restart.find("data")->find("verification");
  EXPECT_EQ(acknowledged.find("enrollment_acceptance")->as_string(), "exact_acknowledgement");
  EXPECT_EQ(acknowledged.find("enrollment_handoff"), nullptr);
  EXPECT_EQ(sequence(), fresh + 2);
  stop(supervisor);
}

}  // namespace
}  // namespace tessaryn::service
