// Verification of the provider's answers to a live challenge on a real
// journal: the checks of the authority and the floors, the commit of the
// floor and the completion anchor, the enrollment handoff, and replays
// answered from the journal.

#include <fmt/format.h>

#include "admission/admission_values.h"
#include "admission_test_fixture.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tessaryn::admission {
namespace {

using enum AdmissionKind;
using testing::AdmissionAnswer;
using testing::AdmissionResponses;

// Follows the names from object to object and returns the member itself, so assigning to the
// result edits the payload in place. Each name on the path must exist, because the pointer found
// is followed directly.
JsonValue& at(JsonValue& value, std::initializer_list<std::string_view> path) {
  JsonValue* current = &value;
  for (const std::string_view name : path) current = current->as_object().find(name);
  return *current;
}

class AdmissionVerification : public AdmissionTest {
 public:
  void SetUp() override {
    // Has to come first: `challenge` needs the journal and the validators that the base class
    // builds.
    AdmissionTest::SetUp();
    // This first enrollment also commits the installation record, so a sequence read in a test
    // body already includes that commit.
    live = challenge().value();
    // Moves the time past the moment of issue but keeps it well within the challenge's 60 seconds.
    clock.advance(2);
  }
  // Answers whatever `live` holds at the time of the call, so a test that wants a new challenge
  // answered must assign it to `live` first.
  JsonValue payload(const AdmissionAnswer& answer = {}) const {
    return responses.payload(live, answer);
  }
  // Starts from the journal's current document on each call, so it also finds anchors committed
  // during the test.
  const JsonValue& anchors() const { return *record().find("rollout_admission_completion_anchors"); }

  JsonValue live;
};

TEST_F(AdmissionVerification, AnAdmittedEnrollmentCommitsAndHandsOutAHandoff) {
  const JsonValue response = responses.response(payload());
  const std::uint64_t before = sequence();
  auto verified = verify(response);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  // The floor and the completion anchor checked below both arrive in this one commit.
  EXPECT_EQ(sequence(), before + 1);
  // An accepted answer uses up its challenge.
  EXPECT_FALSE(admission->pending_challenges.contains(live.find("challenge_id")->as_string()));

  const JsonValue& p = *response.find("signed_result")->find("signed_transcript")->find("payload");
  const JsonValue& handoff = *verified->find("enrollment_handoff");
  EXPECT_EQ(verified->find("enrollment_acceptance")->as_string(), "new_acceptance");
  EXPECT_TRUE(handoff.find("handoff_id")->as_string().starts_with("reh_"));
  EXPECT_EQ(handoff.find("handoff_id")->as_string().size(), 26u);
  // The handoff takes its expiry from the signed result and so cannot outlast it.
  EXPECT_EQ(*handoff.find("expires_at"), *p.find("expires_at"));
  EXPECT_EQ(verified->find("response_digest")->as_string(), testing::value_digest(response));
  // This digest covers the admission member alone, while the response digest covers the whole
  // response.
  EXPECT_EQ(verified->find("admission_digest")->as_string(),
            testing::value_digest(*p.find("admission")));
  // Checks both ends of the compact text, so a changed member order or a member added at either
  // end shows up.
  const std::string written = json::to_compact_json(*verified);
  EXPECT_TRUE(written.starts_with(R"({"account_id_hash":)")) << written;
  EXPECT_TRUE(written.ends_with(R"("schema_version":1})")) << written;

  ASSERT_EQ(admission->pending_enrollment_handoffs.size(), 1u);
  const auto& entry = admission->pending_enrollment_handoffs.begin()->second;
  // Floors and anchors use the same key, made of account, device, installation and stage, so one
  // key finds both records.
  const std::string key = rollout_floor_key(kAccount, kDevice,
                                            record().find("current_installation_id")->as_string(),
                                            "enrollment");
  const JsonValue& anchor = *anchors().find(key);
  // The digest ties the in-memory capability to the exact anchor that was written to the journal.
  EXPECT_EQ(entry.enrollment_capability.find("completion_anchor_digest")->as_string(),
            testing::value_digest(anchor));
  // The completion time is the local clock's at verification.
  EXPECT_EQ(anchor.find("completed_at")->as_string(), clock.now());
  EXPECT_EQ(anchor.find("response_digest")->as_string(), testing::value_digest(response));
  EXPECT_EQ(*record().find("rollout_admission_floors")->find(key)->find("outcome"),
            JsonValue("admitted"));
}

TEST_F(AdmissionVerification, TheSameResponseIsAnsweredFromTheJournal) {
  const JsonValue response = responses.response(payload());
  auto first = verify(response);
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::uint64_t committed = sequence();
  const JsonValue& handoff = *first->find("enrollment_handoff");

  // Another member order and white space: the same canonical form.

  JsonValue respaced = json::parse_strict_json(
      fmt::format(" {{ \"signed_result\" : {} , \"profile_keyset\" : {} ,\n"
                  "\"message_type\":\"rollout_admission_response\", \"schema_version\" : 1 }}",
                  json::to_compact_json(*response.find("signed_result")),
                  json::to_compact_json(*response.find("profile_keyset"))))
                           .value();
  // The cast gives both pointers one type, which the initializer list needs: `response` is const
  // and `respaced` is not.
  for (const JsonValue* again : {&response, static_cast<const JsonValue*>(&respaced)}) {
    auto replay = verify(*again);
    ASSERT_TRUE(replay.has_value()) << replay.error();
    // The challenge was used up by the first answer, so a repeated response is recognised by what
    // the journal kept and not by a pending challenge.
    EXPECT_EQ(replay->find("enrollment_acceptance")->as_string(), "live_acceptance_replay");
    // A replay returns the handoff already given out and does not create a second one.
    EXPECT_EQ(*replay->find("enrollment_handoff"), handoff);
    EXPECT_EQ(sequence(), committed);
  }

  // Consumed: acknowledged without a handoff.
  admission->pending_enrollment_handoffs.clear();
  // Handoffs live in memory and the completion anchor in the journal, so the response is still
  // recognised once the map is empty.
  auto acknowledged = verify(response);
  ASSERT_TRUE(acknowledged.has_value());
  EXPECT_EQ(acknowledged->find("enrollment_acceptance")->as_string(), "exact_acknowledgement");
  EXPECT_EQ(acknowledged->find("enrollment_handoff"), nullptr);
  EXPECT_EQ(sequence(), committed);
}

TEST_F(AdmissionVerification, AHandoffPastTheResultsExpiryIsNoLongerReplayed) {
  const JsonValue p = payload();
  const JsonValue response = responses.response(p);
  ASSERT_TRUE(verify(response).has_value());
  // Sets the clock to the very moment of expiry, which already counts as expired.
  clock.set(std::string(p.find("expires_at")->as_string()));
  auto replay = verify(response);
  // The replay still succeeds, although a response first seen at this moment would be refused as
  // expired: the enrollment was completed earlier.
  ASSERT_TRUE(replay.has_value()) << replay.error();
  EXPECT_EQ(replay->find("enrollment_acceptance")->as_string(), "exact_acknowledgement");
  EXPECT_EQ(admission->pending_enrollment_handoffs.size(), 1u);  // dead, not removed
}

TEST_F(AdmissionVerification, ANewerEnrollmentReplacesTheHandoffAndANotAdmittedOneRemovesIt) {
  auto first = verify(responses.response(payload()));
  ASSERT_TRUE(first.has_value());
  // The first challenge is used up, so a second acceptance needs a new one.
  live = challenge().value();
  // The first answer set the floor at revision 7, and the higher revision lets this different
  // admission through.
  auto second = verify(responses.response(payload({.authority_revision = 8})));
  ASSERT_TRUE(second.has_value()) << second.error();
  // The count stays at one because the newer handoff takes the place of the older.
  ASSERT_EQ(admission->pending_enrollment_handoffs.size(), 1u);
  EXPECT_EQ(admission->pending_enrollment_handoffs.begin()->first,
            second->find("enrollment_handoff")->find("handoff_id")->as_string());

  live = challenge().value();
  auto refused = verify(responses.response(payload({.admitted = false, .authority_revision = 9})));
  // A signed refusal is a valid answer: verification succeeds and reports the code and the poll
  // delay as members, not as an error.
  ASSERT_TRUE(refused.has_value()) << refused.error();
  // The handoff of the earlier acceptance goes too, so it cannot be used after the authority has
  // refused the device.
  EXPECT_TRUE(admission->pending_enrollment_handoffs.empty());
  EXPECT_EQ(refused->find("not_admitted_code")->as_string(), "ROLLOUT_ENROLLMENT_NOT_ADMITTED");
  EXPECT_EQ(refused->find("next_poll_after_seconds")->as_number().as_u64(), 60u);
  for (const char* absent : {"admission_id", "admission_digest", "enrollment_acceptance",
                             "enrollment_handoff"})
    EXPECT_EQ(refused->find(absent), nullptr) << absent;
}

// Each row edits the honest payload (and reseals it unless the digests are
// the point) and expects the answer.
TEST_F(AdmissionVerification, TheAuthorityChecksRefuseInTheirOrder) {
  // `edit` also receives the test itself, so a row can move the clock or change the package
  // identity instead of the payload.
  struct Case {
    const char* name;
    std::function<void(JsonValue& p, AdmissionVerification& t)> edit;
    bool reseal;
    std::string code;
  } cases[] = {
      {"another nonce", [](JsonValue& p, auto&) {
         // Resealing makes the digests fit the edited request, so the wrong nonce is the only
         // thing left to refuse.
         at(p, {"request_authority"}).as_object().insert_or_assign(
             "request_nonce", JsonValue(std::string(43, 'n')));
       }, true, "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
      {"a stale request digest", [](JsonValue& p, auto&) {
         // Left unsealed on purpose: the request has changed but its digest still describes the
         // old one.
         at(p, {"request_authority"}).as_object().insert_or_assign("idempotency_key",
                                                                   JsonValue("another"));
       }, false, "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
      {"a state digest over the poll delay", [](JsonValue& p, auto&) {
         // The digest of an empty object is a well-formed digest of the wrong content, so only
         // recomputing it can expose the difference.
         JsonValue state = json::parse_strict_json("{}").value();
         p.as_object().insert_or_assign("authority_state_digest",
                                        JsonValue(testing::value_digest(state)));
       }, false, "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
      {"a challenge never issued", [](JsonValue& p, auto&) {
         // The id has the usual prefix but was never pending, which is answered as expired and not
         // as invalid.
         at(p, {"request_authority"}).as_object().insert_or_assign(
             "challenge_id", JsonValue("rac_NeverIssued00000000000"));
       }, true, "ROLLOUT_ADMISSION_RESPONSE_EXPIRED"},
      {"59 seconds of life", [](JsonValue& p, auto&) {
         // Together with the next row this fixes a result's life at exactly 60 seconds: 59 is too
         // short and 61 too long.
         p.as_object().insert_or_assign(
             "expires_at", JsonValue(testing::add_seconds(p.find("issued_at")->as_string(), 59)));
       }, true, "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
      {"61 seconds of life", [](JsonValue& p, auto&) {
         p.as_object().insert_or_assign(
             "expires_at", JsonValue(testing::add_seconds(p.find("issued_at")->as_string(), 61)));
       }, true, "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
      {"now at the result's expiry", [](JsonValue& p, AdmissionVerification& t) {
         t.clock.set(std::string(p.find("expires_at")->as_string()));
       }, true, "ROLLOUT_ADMISSION_RESPONSE_EXPIRED"},
      {"now at the challenge's expiry", [](JsonValue&, AdmissionVerification& t) {
         // After the two-second step in SetUp the challenge has 58 seconds left; reaching its
         // expiry exactly is already too late.
         t.clock.set(std::string(t.live.find("challenge_expires_at")->as_string()));
       }, true, "ROLLOUT_ADMISSION_RESPONSE_EXPIRED"},
      {"the package replaced", [](JsonValue&, AdmissionVerification& t) {
         // The identity changes after the challenge was issued, so the answer no longer describes
         // the package that is present.
         t.identity->identity->as_object().insert_or_assign(
             "artifact_digest", JsonValue(std::string(43, 'x')));
       }, true, "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
      {"the package unmeasurable", [](JsonValue&, AdmissionVerification& t) {
         // The provider is still there but reports no identity, which has its own code, unlike an
         // identity that differs.
         t.identity->identity.reset();
       }, true, "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE"},
      {"a consumed admission", [](JsonValue& p, auto&) {
         at(p, {"admission"}).as_object().insert_or_assign("state", JsonValue("consumed"));
       }, true, "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
      {"an admission of another installation", [](JsonValue& p, auto&) {
         at(p, {"admission", "target"}).as_object().insert_or_assign(
             "installation_id", JsonValue("ins_AnotherInstallation000"));
       }, true, "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
      {"another source mode", [](JsonValue& p, auto&) {
         at(p, {"admission"}).as_object().insert_or_assign("source_mode",
                                                           JsonValue("legacy_plaintext"));
       }, true, "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
      {"an expired admission", [](JsonValue& p, AdmissionVerification& t) {
         // The admission has an expiry of its own, set here to the current time while the result
         // around it is still live.
         at(p, {"admission"}).as_object().insert_or_assign("expires_at", JsonValue(t.clock.now()));
       }, true, "ROLLOUT_ADMISSION_RESPONSE_EXPIRED"},
      {"an admission issued after the result", [](JsonValue& p, auto&) {
         // One second is enough: an admission may not be issued later than the result that carries
         // it.
         at(p, {"admission"}).as_object().insert_or_assign(
             "issued_at", JsonValue(testing::add_seconds(p.find("issued_at")->as_string(), 1)));
       }, true, "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
      {"an admission of another revision", [](JsonValue& p, auto&) {
         // The result carries revision 7, so an admission at 6 contradicts it.
         at(p, {"admission"}).as_object().insert_or_assign("authority_revision",
                                                           JsonValue::from_u64(6));
       }, true, "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
      {"a member the contract does not allow", [](JsonValue& p, auto&) {
         // The digests are made to fit, so it is the unknown member itself that is refused.
         at(p, {"admission", "target"}).as_object().insert_or_assign("extra", JsonValue(true));
       }, true, "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string now = clock.now();
    // Built before the edit, so rows that move the clock do not shift the payload's own times.
    JsonValue p = payload();
    c.edit(p, *this);
    if (c.reseal) AdmissionResponses::seal(p);
    const std::uint64_t before = sequence();
    EXPECT_EQ(verify(responses.response(p)).error(), c.code);
    EXPECT_EQ(sequence(), before);
    // The rows share one challenge. A refusal must leave it pending, or each later row would be
    // answered as expired.
    EXPECT_TRUE(admission->pending_challenges.contains(live.find("challenge_id")->as_string()));
    // Time and identity are restored so that no row inherits the previous one's arrangement.
    clock.set(now);
    identity->identity = testing::FakePackageIdentity().identity;
  }
  // A not-admitted enrollment carrying another stage's code.
  JsonValue p = payload({.admitted = false});
  p.as_object().insert_or_assign("not_admitted_code", JsonValue("ROLLOUT_PREPARE_NOT_ADMITTED"));
  AdmissionResponses::seal(p);
  EXPECT_EQ(verify(responses.response(p)).error(), "ROLLOUT_ADMISSION_RESPONSE_INVALID");
  // The genuine answer is still accepted for the same challenge.
  EXPECT_TRUE(verify(responses.response(payload())).has_value());
}

TEST_F(AdmissionVerification, WithoutAPackageIdentityProviderTheAnswerIsRefused) {
  // Moved aside and not destroyed, because `identity` points to this provider and it is put back
  // below.
  auto provider = std::move(admission->package_identity_provider);
  const std::uint64_t before = sequence();
  EXPECT_EQ(verify(responses.response(payload())).error(), "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE");
  EXPECT_EQ(sequence(), before);
  admission->package_identity_provider = std::move(provider);
  // The refusal did not use up the challenge, so the same one is accepted once the provider is
  // back.
  EXPECT_TRUE(verify(responses.response(payload())).has_value());
}

TEST_F(AdmissionVerification, FloorsOnlyMoveForward) {
  // Kept because the rows below reuse its admission to express an unchanged authority state.
  const JsonValue first = payload();
  ASSERT_TRUE(verify(responses.response(first)).has_value());  // revision 7
  // The rows depend on their order, since each works against the floor left by the rows before it.
  // With the floor at 7, revision 6 is stale, 7 with another admission conflicts, 7 with the same
  // one passes, and 8 raises the floor. Running 8 first would put the rows at 7 below the floor.
  struct Case {
    std::uint64_t revision;
    bool same_state;
    std::string code;
  } cases[] = {{6, true, "ROLLOUT_ADMISSION_STALE"},
               {7, false, "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
               {7, true, ""},
               {8, true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("revision {}", c.revision));
    admission->pending_enrollment_handoffs.clear();
    // A new challenge for each row makes its answer a new response, judged against the floor and
    // not replayed from the journal.
    live = challenge().value();
    JsonValue p = payload({.authority_revision = c.revision});
    // The same authority state is the same admission, answered again later.
    JsonValue admission = json::clone_json_value(*first.find("admission"));
    // The result and its admission must carry the same revision, so both are set. `admission` is
    // the local copy here and hides the fixture member used at the top of the loop.
    admission.as_object().insert_or_assign("authority_revision", JsonValue::from_u64(c.revision));
    if (!c.same_state)
      admission.as_object().insert_or_assign("admission_id",
                                             JsonValue("rad_AnotherAdmission000000"));
    p.as_object().insert_or_assign("admission", std::move(admission));
    AdmissionResponses::seal(p);
    auto verified = verify(responses.response(p));
    EXPECT_EQ(verified ? "" : verified.error(), c.code);
  }
}

TEST_F(AdmissionVerification, AForgedOrForeignAnswerIsRefusedAndTheGenuineOneStillAccepted) {
  const JsonValue genuine = responses.response(payload());
  JsonValue forged = json::clone_json_value(genuine);
  JsonValue& signature = at(forged, {"signed_result", "signature"});
  std::string flipped(signature.as_string());
  // Picks a letter that differs from the present one, so the signature always changes while its
  // length stays the same.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  signature = JsonValue(flipped);
  const std::uint64_t before = sequence();
  EXPECT_EQ(verify(forged).error(), "ROLLOUT_ADMISSION_RESPONSE_INVALID");
  // Applies to the next response only; `genuine` was built before it. The failure now lies in the
  // keyset, which gives a different code from a bad signature.
  signer.foreign_root = true;
  EXPECT_EQ(verify(responses.response(payload())).error(), "PROFILE_KEYSET_INVALID");
  signer.foreign_root = false;
  EXPECT_EQ(sequence(), before);
  // Neither refusal used up the challenge or moved the journal, so the genuine answer is still
  // accepted and makes the only commit.
  EXPECT_TRUE(verify(genuine).has_value());
  EXPECT_EQ(sequence(), before + 1);
  EXPECT_EQ(*record().find("profile_keyset_floor")->find("keyset_version"), JsonValue::from_u64(3));
}

TEST_F(AdmissionVerification, AChallengeBoundToAnotherAccountIsRefusedFirst) {
  // Replaces the account that the fixture bound in SetUp, while `verify` goes on asking for
  // kAccount.
  ASSERT_TRUE(bind_admission_challenge_account(*admission, live, std::string(43, 'o')));
  EXPECT_EQ(verify(responses.response(payload())).error(), "CREDENTIAL_ACCOUNT_BINDING_MISMATCH");
  // This answer names the same account as the pending challenge, but the caller's account still
  // differs, so agreement between those two is not enough.
  EXPECT_EQ(verify(responses.response(payload({.account_id_hash = std::string(43, 'o')}))).error(),
            "CREDENTIAL_ACCOUNT_BINDING_MISMATCH");
}

}  // namespace
}  // namespace tessaryn::admission
