/*
 * Builds the state the admission tests share: a journal loaded from the planted machine root, and
 * validators that own a fake package identity. A test asks for a challenge, lets `responses`
 * answer it and passes the answer to `verify`. The helpers draw on the same journal, clock and
 * random source, so a test steers them by changing these members between calls.
 */
#pragma once

// One device's rollout admission on a real journal over a private machine
// root, with a fake clock, random source and package identity, and the test
// provider answering its challenges.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "admission/admission_challenge.h"
#include "admission/admission_verification.h"
#include "admission/rollout_admission_validators.h"
#include "admission_responses.h"
#include "crypto/base64.h"
#include "json/canonical.h"
#include "planted_journal.h"

namespace tessaryn::admission {

using json::JsonObject;
using json::JsonValue;

inline constexpr std::string_view kDevice = "device-1";
inline const std::string kAccount(43, 'h');

class AdmissionTest : public ::testing::Test {
 public:
  void SetUp() override {
    journal.emplace(machine.load().value());
    auto provider = std::make_unique<testing::FakePackageIdentity>();
    // `admission` takes ownership below, so this pointer is valid only while that provider lives.
    // Do not use it after resetting the provider.
    identity = provider.get();
    admission = std::make_unique<RolloutAdmissionValidators>(
        build_rollout_admission_validators(std::move(provider)).value());
  }

  Result<JsonValue> challenge(AdmissionKind kind = AdmissionKind::kEnrollment,
                              std::string_view device = kDevice) {
    auto made = create_rollout_admission_challenge(*admission, *journal, kind, device, random, clock);
    // A refused challenge skips the binding and is returned with its own error.
    if (made) TRY(bind_admission_challenge_account(*admission, *made, kAccount));
    return made;
  }
  Result<JsonValue> verify(const JsonValue& response) {
    // The account is checked first, so a mismatch is answered before the response is verified.
    TRY(check_admission_account_binding(*admission, response, kAccount));
    return verify_rollout_admission(*admission, *journal, trust, response, random, clock);
  }
  const JsonValue& record() const {
    return *journal->current_document().find("journal_record");
  }
  std::uint64_t sequence() const { return journal->sequence(); }

  journal::PlantedJournal machine;
  std::optional<journal::ProtectedJournal> journal;
  testing::FakeClock clock;
  // Members are initialised in declaration order: the signer needs the clock above it, and
  // `responses` and `trust` below need the signer.
  testing::ProviderAdmissionSigner signer{clock.now()};
  testing::AdmissionResponses responses{signer};
  testing::CountingRandom random;
  testing::FakePackageIdentity* identity = nullptr;
  std::unique_ptr<RolloutAdmissionValidators> admission;
  ProfileTrustVerifier trust =
      build_profile_trust_verifier(
          ProfileRoot{std::string(testing::kTestProfileRootKeyId), signer.provider.root_public_key()})
          .value();
};

}  // namespace tessaryn::admission
