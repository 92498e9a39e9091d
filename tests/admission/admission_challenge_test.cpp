// The local challenge: its checks in order, the first-use installation record
// of an enrollment, and the pending challenges' replacement, expiry and limit.

#include <fmt/format.h>

#include "admission_test_fixture.h"
#include "json/writer.h"

namespace tessaryn::admission {
namespace {

using enum AdmissionKind;

// A pending challenge of another device or kind, expiring at `expires_at`.
JsonValue pending(std::string_view device, std::string_view kind, std::string_view expires_at) {
  // The expiry is stored as given, so a test can also plant text that is no timestamp.
  JsonObject entry;
  entry.insert_or_assign("device_id", JsonValue(device));
  entry.insert_or_assign("requested_kind", JsonValue(kind));
  entry.insert_or_assign("challenge_expires_at", JsonValue(expires_at));
  return JsonValue(std::move(entry));
}

class AdmissionChallenge : public AdmissionTest {};

TEST_F(AdmissionChallenge, WithoutAPackageIdentityProviderNoChallengeIsIssued) {
  admission->package_identity_provider.reset();
  // With a provider present, a prepare on an unbound installation is a PROTECTED_JOURNAL_CONFLICT,
  // as the refusals below show. Getting this code instead means the missing provider is noticed
  // first.
  EXPECT_EQ(challenge(kPrepare).error(), "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE");
  EXPECT_TRUE(admission->pending_challenges.empty());
}

TEST_F(AdmissionChallenge, TheDeviceIdIsCheckedBeforeAnythingElse) {
  clock.set(std::nullopt);  // a journal or clock read would answer otherwise
  const std::string longest(128, 'd');
  // The rows mark the limits: 128 characters pass and 129 do not, the empty id is refused, a space
  // or a slash is refused, and a dot, underscore, colon or hyphen is accepted.
  struct Case {
    std::string device;
    bool valid;
  } cases[] = {{longest, true},       {longest + "d", false}, {"", false},
               {"device 1", false},   {"device/1", false},    {"A.b_c:d-9", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    auto made = challenge(kEnrollment, c.device);
    // No row can succeed while the clock is unset. A valid id is recognised by getting past the id
    // check and failing later, on the protected state.
    EXPECT_EQ(made.error(), c.valid ? "PROTECTED_STATE_UNAVAILABLE" : "IPC_INVALID_PAYLOAD");
  }
}

TEST_F(AdmissionChallenge, TheFirstEnrollmentRecordsTheInstallationAndLaterOnesDoNot) {
  const std::uint64_t before = sequence();
  auto first = challenge();
  ASSERT_TRUE(first.has_value()) << first.error();
  // One step of the sequence stands for one commit, so the installation record is written in a
  // single commit.
  EXPECT_EQ(sequence(), before + 1);
  const std::string installation(record().find("current_installation_id")->as_string());
  const JsonValue* installed = record().find("installation_records")->find(
      fmt::format("device={}|installation={}", kDevice, installation));
  // The lines below dereference `installed`, so a missing record has to end the test here.
  ASSERT_NE(installed, nullptr);
  for (const auto& [name, value] :
       {std::pair{"state", "current_unbound"}, {"origin", "fresh"},
        {"minimum_delivery_mode", "legacy_plaintext"}, {"device_id", "device-1"}})
    EXPECT_EQ(installed->find(name)->as_string(), value) << name;
  EXPECT_EQ(installed->find("installation_epoch")->as_number().as_u64(), 1u);
  EXPECT_EQ(installed->find("installation_lineage_digest")->as_string().size(), 43u);

  // Comparing the whole compact text also pins the member order and shows that no further member
  // is present.
  EXPECT_EQ(json::to_compact_json(*first->find("installation_observation")),
            fmt::format(R"({{"installation_id":"{}","minimum_delivery_mode":"legacy_plaintext",)"
                        R"("observed_mode":"not_enrolled"}})",
                        installation));
  EXPECT_EQ(*first->find("package_identity"), *identity->identity);
  // Of the 26 characters, 4 are the "rac_" prefix and 22 the part that follows it.
  EXPECT_EQ(first->find("challenge_id")->as_string().size(), 26u);
  EXPECT_TRUE(first->find("challenge_id")->as_string().starts_with("rac_"));
  EXPECT_EQ(first->find("request_nonce")->as_string().size(), 43u);
  EXPECT_EQ(first->find("challenge_expires_at")->as_string(), testing::add_seconds(clock.now(), 60));
  // The fixture has already bound the account by now, but that hash goes into the pending entry
  // and not into the challenge handed out.
  EXPECT_EQ(first->find("expected_account_id_hash"), nullptr);

  // The installation is known by now, so this challenge lives in memory only and the journal does
  // not move.
  ASSERT_TRUE(challenge().has_value());
  EXPECT_EQ(sequence(), before + 1);
}

TEST_F(AdmissionChallenge, RefusalsLeaveThePendingChallengesAsTheyWere) {
  // Records the installation and leaves one pending challenge, so the rows below have something
  // that a refusal could wrongly change.
  ASSERT_TRUE(challenge().has_value());
  const std::uint64_t committed = sequence();
  const auto kept = admission->pending_challenges.size();
  struct Case {
    const char* name;
    std::function<void(AdmissionChallenge&)> arrange;
    AdmissionKind kind;
    std::string device;
    std::string code;
  } cases[] = {
      {"another device", [](AdmissionChallenge&) {}, kEnrollment, "device-2",
       "PROTECTED_JOURNAL_CONFLICT"},
      {"prepare while unbound", [](AdmissionChallenge&) {}, kPrepare, "device-1",
       "PROTECTED_JOURNAL_CONFLICT"},
      {"no package identity", [](AdmissionChallenge& t) { t.identity->identity.reset(); },
       kEnrollment, "device-1", "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE"},
      {"an identity outside the contract",
       [](AdmissionChallenge& t) {
         // The identity is present but names a platform that is not accepted, and the answer is
         // the same as for no identity at all.
         t.identity->identity->as_object().insert_or_assign("platform", JsonValue("linux"));
       },
       kEnrollment, "device-1", "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE"},
      {"no clock", [](AdmissionChallenge& t) { t.clock.set(std::nullopt); }, kEnrollment,
       "device-1", "PROTECTED_STATE_UNAVAILABLE"},
      {"no random bytes", [](AdmissionChallenge& t) { t.random.fail = true; }, kEnrollment,
       "device-1", "PROTECTED_STATE_UNAVAILABLE"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before `arrange`, since one row unsets the clock and the time could not be recovered
    // afterwards.
    const std::string now = clock.now();
    c.arrange(*this);
    EXPECT_EQ(challenge(c.kind, c.device).error(), c.code);
    EXPECT_EQ(admission->pending_challenges.size(), kept);
    EXPECT_EQ(sequence(), committed);
    // Undoes whatever the row arranged. Without this, a later row could be refused for an earlier
    // row's reason and still look right.
    identity->identity = testing::FakePackageIdentity().identity;
    clock.set(now);
    random.fail = false;
  }
}

TEST_F(AdmissionChallenge, ANewChallengeReplacesOnlyItsOwnDeviceAndKind) {
  // This entry shares the device but not the kind, and its expiry is far off, so only a
  // replacement that ignored the kind would remove it.
  admission->pending_challenges.insert_or_assign(
      "rac_other-kind", pending(kDevice, "prepare", "2099-01-01T00:00:00Z"));
  auto first = challenge();
  auto second = challenge();
  ASSERT_TRUE(first && second);
  auto& map = admission->pending_challenges;
  // The planted entry and the second challenge remain; the first challenge made way for the
  // second.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.contains("rac_other-kind"));
  EXPECT_FALSE(map.contains(first->find("challenge_id")->as_string()));
  const JsonValue& stored = map.find(second->find("challenge_id")->as_string())->second;
  EXPECT_EQ(stored.find("expected_account_id_hash")->as_string(), kAccount);
}

TEST_F(AdmissionChallenge, ExpiredChallengesLeaveAndSixtyFourLiveOnesBlockTheNext) {
  ASSERT_TRUE(challenge().has_value());  // records the installation
  auto& map = admission->pending_challenges;
  // Drops the challenge just issued, so the entries counted below are exactly the planted ones.
  // `map` refers to the live container, so each edit acts on the admission itself.
  map.clear();
  const std::string later = testing::add_seconds(clock.now(), 30);
  // An expiry equal to the current time already counts as expired.
  map.insert_or_assign("rac_expires-now", pending("device-x", "enrollment", clock.now()));
  // An expiry that cannot be read as a time is cleaned up like an expired one.
  map.insert_or_assign("rac_no-expiry", pending("device-y", "enrollment", "soon"));
  // The devices run from device-100 to device-163. None is the fixture's device-1, so the next
  // challenge cannot gain a slot by replacing its own entry.
  for (int i = 0; i < 64; ++i)
    map.insert_or_assign(fmt::format("rac_live-{:02}", i),
                         pending(fmt::format("device-{}", 100 + i), "enrollment", later));
  // Of 66 planted entries two are cleaned up, and the 64 left are enough to refuse another.
  EXPECT_EQ(challenge().error(), "PROTECTED_JOURNAL_CONFLICT");
  EXPECT_EQ(map.size(), 64u);  // the clean-up stays done
  EXPECT_FALSE(map.contains("rac_expires-now"));
  EXPECT_FALSE(map.contains("rac_no-expiry"));

  // Each entry left is a live one, so it does not matter which goes: 63 remain and the new
  // challenge makes 64 again.
  map.erase(map.begin());
  ASSERT_TRUE(challenge().has_value());
  EXPECT_EQ(map.size(), 64u);
  // Puts the map at 65, above the limit, so the next challenge can pass only if expired entries
  // are removed before the count is judged.
  map.insert_or_assign("rac_live-extra", pending("device-z", "enrollment", later));
  clock.set(later);  // now equals every live expiry
  // The 64 planted entries expire at this moment. The previous device-1 challenge has 30 seconds
  // left but is replaced by the new one, which leaves a single entry.
  ASSERT_TRUE(challenge().has_value());
  EXPECT_EQ(map.size(), 1u);
}

TEST_F(AdmissionChallenge, BindingNeedsAPendingChallengeId) {
  // Calls the function directly because the fixture's `challenge` would bind the account as well.
  auto made = create_rollout_admission_challenge(*admission, *journal, kEnrollment, kDevice,
                                                 random, clock);
  ASSERT_TRUE(made.has_value());
  // A value without a challenge id is invalid, while a well-formed id that is not pending is
  // reported as expired.
  EXPECT_EQ(bind_admission_challenge_account(*admission, JsonValue(), kAccount).error(),
            "ROLLOUT_ADMISSION_RESPONSE_INVALID");
  // The id is changed on a copy, since `made` is still needed for the successful binds.
  JsonValue unknown = json::clone_json_value(*made);
  unknown.as_object().insert_or_assign("challenge_id", JsonValue("rac_NotPending000000000000"));
  EXPECT_EQ(bind_admission_challenge_account(*admission, unknown, kAccount).error(),
            "ROLLOUT_ADMISSION_RESPONSE_EXPIRED");
  ASSERT_TRUE(bind_admission_challenge_account(*admission, *made, "first").has_value());
  // Binding again is allowed, and the later hash replaces the earlier one.
  ASSERT_TRUE(bind_admission_challenge_account(*admission, *made, kAccount).has_value());
  const JsonValue& stored =
      admission->pending_challenges.find(made->find("challenge_id")->as_string())->second;
  EXPECT_EQ(stored.find("expected_account_id_hash")->as_string(), kAccount);
  EXPECT_EQ(made->find("expected_account_id_hash"), nullptr);
}

}  // namespace
}  // namespace tessaryn::admission
