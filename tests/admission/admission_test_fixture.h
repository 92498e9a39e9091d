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
#include "profile_provider.h"
#include "release_signer.h"

namespace tessaryn::admission {

using json::JsonObject;
using json::JsonValue;

inline constexpr std::string_view kDevice = "device-1";
inline const std::string kAccount(43, 'h');

// The test provider's keyset (version 3, minted at the fixture clock's start)
// and its first signing key; `foreign_root` signs the keyset with a root
// nobody trusts instead.
class KeysetSigner final : public testing::AdmissionSigner {
 public:
  explicit KeysetSigner(std::string_view now) : minted_at_(parse_rfc3339(now).value()) {}

  JsonValue profile_keyset() const override {
    JsonValue payload = provider.keyset_payload(3, minted_at_);
    if (!foreign_root) return provider.sign_keyset(payload);
    JsonObject transcript;
    transcript.insert_or_assign("payload", std::move(payload));
    transcript.insert_or_assign("signature_algorithm", JsonValue("Ed25519"));
    transcript.insert_or_assign("root_signing_key_id", JsonValue(testing::kTestProfileRootKeyId));
    JsonValue signed_transcript(std::move(transcript));
    JsonObject keyset;
    keyset.insert_or_assign("schema_version", JsonValue::from_u64(1));
    keyset.insert_or_assign(
        "signature", JsonValue(foreign_root_.sign(json::canonical_json(signed_transcript).value())));
    keyset.insert_or_assign("signed_transcript", std::move(signed_transcript));
    return JsonValue(std::move(keyset));
  }
  std::string signing_key_id() const override { return testing::TestProfileProvider::signing_key_id(0); }
  std::string sign_transcript(const JsonValue& transcript) const override {
    return provider.sign_with_key(0, json::canonical_json(transcript).value());
  }

  testing::TestProfileProvider provider;
  bool foreign_root = false;

 private:
  DateTime minted_at_;
  testing::ReleaseSigner foreign_root_{std::array<std::uint8_t, 32>{0x77}};
};

class AdmissionTest : public ::testing::Test {
 public:
  void SetUp() override {
    journal.emplace(machine.load().value());
    auto provider = std::make_unique<testing::FakePackageIdentity>();
    identity = provider.get();
    admission = std::make_unique<RolloutAdmissionValidators>(
        build_rollout_admission_validators(std::move(provider)).value());
  }

  Result<JsonValue> challenge(AdmissionKind kind = AdmissionKind::kEnrollment,
                              std::string_view device = kDevice) {
    auto made = create_rollout_admission_challenge(*admission, *journal, kind, device, random, clock);
    if (made) TRY(bind_admission_challenge_account(*admission, *made, kAccount));
    return made;
  }
  Result<JsonValue> verify(const JsonValue& response) {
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
  KeysetSigner signer{clock.now()};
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
