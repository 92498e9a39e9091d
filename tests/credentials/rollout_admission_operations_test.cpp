// The backend's rollout admission operations (13 and 14) on a real journal:
// the account checks that run before the challenge and before verification,
// in their order.

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "admission_responses.h"
#include "credentials/backend.h"
#include "journal/cng_keys.h"
#include "journal/journal_commits.h"
#include "json/canonical.h"
#include "platform/clock.h"
#include "planted_journal.h"
#include "platform/key_storage.h"

namespace tessaryn::credentials {
namespace {

using json::JsonValue;
using testing::AdmissionResponses;

const std::string kAccount(43, 'a');
const std::string kOther(43, 'b');
constexpr std::string_view kDevice = "device-1";

// The signer_ member must stay above responses_, which is built from it.
class RolloutAdmissionOperations : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and the test body is not run, so no test meets a null backend_.
  // A failed ASSERT below has the same effect.
  void SetUp() override {
#ifndef TESSARYN_TEST_ANCHORS
    GTEST_SKIP() << "the build does not carry the test profile root (cmake/test-trust-anchors.cmake)";
#endif
    journal::KeyLifecycleState state;
    // The provider comes first because the credential key store is made from it.
    state.key_storage = platform::make_file_key_storage_provider();
    state.credential_keys = journal::make_cng_credential_key_store(*state.key_storage);
    state.journal = std::make_unique<journal::ProtectedJournal>(machine_.load().value());
    auto built = open_protected_state_backend(
        std::move(state),
        {.package_identity = std::make_unique<testing::FakePackageIdentity>()});
    ASSERT_TRUE(built.has_value()) << built.error().code;
    backend_ = std::move(*built);
  }

  BackendResult<JsonValue> challenge(std::string_view account = kAccount,
                                     ipc::RequestedKind kind = ipc::RequestedKind::enrollment) {
    return backend_->issue_rollout_admission_challenge(kind, kDevice, account);
  }
  // The provider's answer to a live challenge, edited (and resealed) by `edit`.
  JsonValue answer(const JsonValue& live, std::string_view account = kAccount,
                   const std::function<void(JsonValue& p)>& edit = {}) const {
    // The edit runs on the finished payload, which is then sealed again so that the seal covers
    // the changed fields. An empty `edit` tests false and leaves the payload as built.
    JsonValue p = responses_.payload(live, {.account_id_hash = std::string(account)});
    if (edit) {
      edit(p);
      AdmissionResponses::seal(p);
    }
    return responses_.response(p);
  }
  std::uint64_t sequence() const { return backend_->key_lifecycle().journal->sequence(); }

  journal::PlantedJournal machine_;
  std::unique_ptr<CredentialBackend> backend_;
  // The signer gets the time at which this fixture is built, as UTC text, and not a fixed date
  // that would grow old.
  testing::ProviderAdmissionSigner signer_{
      format_rfc3339_utc(date_time_from_unix(std::time(nullptr)).value()).value()};
  AdmissionResponses responses_{signer_};
};

TEST_F(RolloutAdmissionOperations, TheChallengeAnswerCarriesTheChallengeWithoutTheAccount) {
  auto issued = challenge();
  ASSERT_TRUE(issued.has_value()) << issued.error();
  EXPECT_EQ(issued->find("kind")->as_string(), "rollout_admission_challenge");
  const JsonValue& live = *issued->find("challenge");
  EXPECT_EQ(live.find("expected_account_id_hash"), nullptr);
  const auto& pending = backend_->rollout_admission().pending_challenges;
  // The pending entry, found by the same challenge_id, keeps the account hash that the answer
  // leaves out.
  EXPECT_EQ(pending.find(live.find("challenge_id")->as_string())
                ->second.find("expected_account_id_hash")
                ->as_string(),
            kAccount);
}

// The refused cases all answer one live challenge, and the last step verifies that challenge
// unedited. This passes only if a refusal neither uses up the challenge nor advances the journal.
TEST_F(RolloutAdmissionOperations, VerificationPreChecksRefuseInTheirOrder) {
  const JsonValue live = *challenge()->find("challenge");
  std::string upper = kAccount;
  // Only the expected account changes, to "Aaaa..."; the answer still names kAccount. A comparison
  // that ignored case would let it through.
  upper[0] = 'A';
  struct Case {
    const char* name;
    std::string expected_account;
    std::function<void(JsonValue& p)> edit;
    std::string code;
  } cases[] = {
      {"the account differs only in case", upper, {}, "CREDENTIAL_ACCOUNT_BINDING_MISMATCH"},
      {"another installation",
       kAccount,
       [](JsonValue& p) {
         // The account is right in this case, yet a foreign installation_id gives the same code as
         // a wrong account.
         p.as_object().find("request_authority")->as_object()
             .find("installation_observation")->as_object()
             .insert_or_assign("installation_id", JsonValue("ins_AnotherInstallation000"));
       },
       "CREDENTIAL_ACCOUNT_BINDING_MISMATCH"},
      {"a kind that matches ignoring case",
       kAccount,
       [](JsonValue& p) {
         p.as_object().find("request_authority")->as_object().insert_or_assign(
             "requested_kind", JsonValue("Enrollment"));
       },
       "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
      {"a kind's prefix",
       kAccount,
       [](JsonValue& p) {
         // A comparison limited to the length of the given text would take "enroll" for
         // "enrollment".
         p.as_object().find("request_authority")->as_object().insert_or_assign(
             "requested_kind", JsonValue("enroll"));
       },
       "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
      {"no device id",
       kAccount,
       [](JsonValue& p) {
         // The member is present but holds a number, so there is no device id text to read.
         p.as_object().find("request_authority")->as_object().insert_or_assign("device_id",
                                                                               JsonValue(7.0));
       },
       "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
  };
  // Taken after the challenge was issued, so the step of one expected at the end belongs to
  // verification alone.
  const std::uint64_t before = sequence();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified =
        backend_->verify_rollout_admission_response(answer(live, kAccount, c.edit), c.expected_account);
    EXPECT_EQ(verified.error(), c.code);
  }
  EXPECT_EQ(sequence(), before);
  auto verified = backend_->verify_rollout_admission_response(answer(live), kAccount);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->find("kind")->as_string(), "rollout_admission_verification");
  EXPECT_EQ(sequence(), before + 1);
}

// Once kAccount is admitted, kOther is refused at both entry points: when a challenge is requested
// for it, and when it answers a challenge issued for kAccount.
TEST_F(RolloutAdmissionOperations, AnotherAccountIsRefusedOnceTheDeviceIsAdmittedForOne) {
  const JsonValue live = *challenge()->find("challenge");
  ASSERT_TRUE(backend_->verify_rollout_admission_response(answer(live), kAccount).has_value());
  EXPECT_EQ(challenge(kOther).error(), "CREDENTIAL_ACCOUNT_BINDING_MISMATCH");
  // A challenge bound to one account, answered for another.
  const JsonValue again = *challenge()->find("challenge");
  // The answer and the expected account agree on kOther, so comparing those two would find nothing
  // wrong; the refusal has to come from the account already bound.
  EXPECT_EQ(backend_->verify_rollout_admission_response(answer(again, kOther), kOther).error(),
            "CREDENTIAL_ACCOUNT_BINDING_MISMATCH");
}

// Enrollment of a device whose last enrollment result was not admitted while
// a registration key waits for the owner: the general account check reports
// the scope unavailable, and only the enrollment form may then decide.
TEST_F(RolloutAdmissionOperations, AnEnrollmentFallsBackToTheEnrollmentFormOfTheAccountCheck) {
  // This is the backend's own journal, so the key commits below change the state the backend works
  // on.
  auto& journal = *backend_->key_lifecycle().journal;
  journal::WallClockTimestamps clock(platform::system_clock());
  JsonValue live = *challenge()->find("challenge");
  ASSERT_TRUE(backend_->verify_rollout_admission_response(answer(live), kAccount).has_value());
  // A copy with its own storage, which stays usable whatever the commits below do to the pending
  // handoffs.
  const JsonValue capability = json::clone_json_value(
      backend_->rollout_admission().pending_enrollment_handoffs.begin()->second.enrollment_capability);
  const std::string installation(
      journal.current_document().find("journal_record")->find("current_installation_id")->as_string());
  const std::string key_name = "Tessaryn.Phase9.Credential.NNNNNNNNNNNNNNNNNNNNNN";
  // The order matters: the first commit records the key under key_name, and the second names that
  // key again to confirm it as pending_owner_approval.
  ASSERT_EQ(journal::commit_key_allocation(journal, clock, kDevice, installation, key_name,
                                           "pkh_AAAAAAAAAAAAAAAAAAAAAA", capability),
            journal::JournalCommitOutcome::kCommitted);
  ASSERT_EQ(journal::commit_key_allocation_confirmation(journal, clock, key_name,
                                                        "pending_owner_approval",
                                                        json::sha256_base64url("public key")),
            journal::JournalCommitOutcome::kCommitted);

  live = *challenge()->find("challenge");
  // A response that denies admission is still a valid answer, so a value is expected here and not
  // an error.
  auto refused = backend_->verify_rollout_admission_response(
      responses_.response(responses_.payload(
          live, {.admitted = false, .account_id_hash = kAccount, .authority_revision = 8})),
      kAccount);
  ASSERT_TRUE(refused.has_value()) << refused.error();

  live = *challenge()->find("challenge");
  // This differs from an enrollment answer in requested_kind alone, so its refusal shows that
  // "prepare" gets no fallback.
  const JsonValue prepare = answer(live, kAccount, [](JsonValue& p) {
    p.as_object().find("request_authority")->as_object().insert_or_assign("requested_kind",
                                                                          JsonValue("prepare"));
  });
  EXPECT_EQ(backend_->verify_rollout_admission_response(prepare, kAccount).error(),
            "CREDENTIAL_ACCOUNT_SCOPE_UNAVAILABLE");
  // The same challenge is still live after the refused prepare answer. This time the kind is the
  // enrollment it was issued for, and the revision is 9, above the 8 of the denial.
  auto admitted = backend_->verify_rollout_admission_response(
      responses_.response(responses_.payload(live, {.account_id_hash = kAccount,
                                                    .authority_revision = 9})),
      kAccount);
  ASSERT_TRUE(admitted.has_value()) << admitted.error();
}

}  // namespace
}  // namespace tessaryn::credentials
