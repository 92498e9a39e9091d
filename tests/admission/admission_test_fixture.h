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
#include "admission/rollout_admission_validators.h"
#include "admission_responses.h"
#include "crypto/base64.h"
#include "json/canonical.h"
#include "planted_journal.h"
#include "release_signer.h"

namespace tessaryn::admission {

using json::JsonObject;
using json::JsonValue;

inline constexpr std::string_view kDevice = "device-1";
inline const std::string kAccount(43, 'h');

// A keyset of one active signing key under a root of fixed seeds.
class KeysetSigner final : public testing::AdmissionSigner {
 public:
  KeysetSigner() : root_(seed(0x10)), key_(seed(0x20)) {}

  JsonValue profile_keyset() const override {
    JsonObject key;
    key.insert_or_assign("key_id", JsonValue(signing_key_id()));
    key.insert_or_assign("algorithm", JsonValue("Ed25519"));
    key.insert_or_assign("public_key", JsonValue(crypto::encode_base64url(key_.public_key())));
    key.insert_or_assign("activate_at", JsonValue("2026-01-01T00:00:00Z"));
    key.insert_or_assign("retire_at", JsonValue("2099-01-01T00:00:00Z"));
    key.insert_or_assign("state", JsonValue("active"));
    json::JsonArray keys;
    keys.push_back(JsonValue(std::move(key)));
    JsonObject payload;
    payload.insert_or_assign("schema", JsonValue("tessaryn.profile-signing-keyset"));
    payload.insert_or_assign("schema_version", JsonValue::from_u64(1));
    payload.insert_or_assign("keyset_version", JsonValue::from_u64(3));
    payload.insert_or_assign("issued_at", JsonValue("2026-01-01T00:00:00Z"));
    payload.insert_or_assign("refresh_after", JsonValue("2027-01-01T00:00:00Z"));
    payload.insert_or_assign("expires_at", JsonValue("2099-01-01T00:00:00Z"));
    payload.insert_or_assign("keys", JsonValue(std::move(keys)));
    JsonObject transcript;
    transcript.insert_or_assign("payload", JsonValue(std::move(payload)));
    transcript.insert_or_assign("signature_algorithm", JsonValue("Ed25519"));
    transcript.insert_or_assign("root_signing_key_id", JsonValue("prk_TestRoot00000000000000"));
    JsonValue signed_transcript(std::move(transcript));
    JsonObject keyset;
    keyset.insert_or_assign("schema_version", JsonValue::from_u64(1));
    keyset.insert_or_assign("signature",
                            JsonValue(root_.sign(json::canonical_json(signed_transcript).value())));
    keyset.insert_or_assign("signed_transcript", std::move(signed_transcript));
    return JsonValue(std::move(keyset));
  }
  std::string signing_key_id() const override { return "psk_TestSigningKey00000000"; }
  std::string sign_transcript(const JsonValue& transcript) const override {
    return key_.sign(json::canonical_json(transcript).value());
  }

 private:
  static std::array<std::uint8_t, 32> seed(std::uint8_t first) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
  }
  testing::ReleaseSigner root_;
  testing::ReleaseSigner key_;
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
  const JsonValue& record() const {
    return *journal->current_document().find("journal_record");
  }
  std::uint64_t sequence() const { return journal->sequence(); }

  journal::PlantedJournal machine;
  std::optional<journal::ProtectedJournal> journal;
  testing::FakeClock clock;
  testing::CountingRandom random;
  testing::FakePackageIdentity* identity = nullptr;
  std::unique_ptr<RolloutAdmissionValidators> admission;
  KeysetSigner signer;
  testing::AdmissionResponses responses{signer};
};

}  // namespace tessaryn::admission
