// Operations 4 to 7 of the backend on a device journal: handoffs as rollout
// admission leaves them, challenges and receipts signed by the test provider
// under a keyset of the test profile root. The road from an admitted
// enrollment to an active key, and the refusals on the way.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "account_server.h"
#include "admission/handoff_consumption.h"
#include "admission/profile_trust.h"
#include "admission_responses.h"
#include "credentials/backend.h"
#include "crypto/base64.h"
#include "crypto/hmac.h"
#include "device_journal.h"
#include "journal_fixture.h"
#include "json/canonical.h"
#include "key_lifecycle_test_support.h"
#include "platform/clock.h"
#include "profile_provider.h"

namespace tessaryn::credentials {
namespace {

using json::JsonValue;
using testing::AccountServer;
using testing::DeviceJournal;
using F = testing::JournalFixture;
using Stage = DeviceJournal::Stage;

// Every time in this file is counted from this instant: the wall clock, the keyset, the handoff
// expiries and the challenge.
const DateTime kNow = at("2026-12-15T00:00:00Z");

// Opens a real backend over a copied device journal and plays the other parties itself: the
// admission that leaves handoffs and the provider that signs. Member order matters here. The
// backend keeps pointers to the wall clock and the random source, so it is declared after them and
// destroyed before them.
class EnrollmentOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Challenges and receipts are signed under a keyset of the test root, so a build that carries
    // another root could not verify them. The skip leaves the backend null, which does no harm
    // because a skipped test's body does not run.
    if (admission::built_in_profile_root().key_id != testing::kTestProfileRootKeyId) {
      GTEST_SKIP() << "the build does not carry the test profile root";
    }
    // A copy, because the lookup returns a reference into the journal's record and the tests go on
    // to commit to that journal. Each handoff then names the same anchor.
    anchor = json::clone_json_value(enrollment_anchor());
    // The raw pointer is taken before ownership moves into the services. Through it a test can
    // change the identity that the running backend sees.
    auto identity = std::make_unique<testing::FakePackageIdentity>();
    package = identity.get();
    BackendServices services;
    services.clock = &wall;
    services.random = &random;
    services.package_identity = std::move(identity);
    auto opened = open_protected_state_backend(device.key_lifecycle(), std::move(services));
    ASSERT_TRUE(opened) << opened.error().code;
    backend = std::move(*opened);
    keyset = provider.sign_keyset(provider.keyset_payload(4, kNow));
  }

  const JsonValue& enrollment_anchor() {
    // Anchors are keyed by name, so the enrollment one is found by its requested kind. A journal
    // without one throws, since no handoff could be built from it.
    for (const json::JsonMember& entry :
         device.record().find("rollout_admission_completion_anchors")->as_object()) {
      if (entry.value.find("requested_kind")->as_string() == "enrollment") return entry.value;
    }
    throw std::runtime_error("no enrollment anchor");
  }
  journal::ProtectedJournal& journal() { return *backend->key_lifecycle().journal; }

  // A handoff as a verified enrollment admission leaves it, naming the
  // journal's completion anchor.
  std::string offer_handoff() {
    // Starts from the stock capability and overwrites the fields that must agree with the journal:
    // five texts taken from the anchor, the digest of the whole anchor, and the package identity.
    JsonValue capability =
        DeviceJournal::enrollment_capability(anchor.find("installation_id")->as_string());
    for (const std::string_view name : {"account_id_hash", "device_id", "installation_id",
                                        "package_identity_digest", "response_digest"}) {
      F::set(capability, {name}, json::clone_json_value(*anchor.find(name)));
    }
    F::set(capability, {"completion_anchor_digest"}, JsonValue(testing::value_digest(anchor)));
    // Each handoff's capability differs in its expiry.
    F::set(capability, {"response_expires_at"},
           JsonValue(testing::timestamp_at(kNow, 3600 + static_cast<std::int64_t>(++handoffs))));
    // The identity is copied as it stands at the moment of the offer. A later change to the fake
    // therefore makes this handoff disagree with the running package.
    F::set(capability, {"package_identity"}, json::clone_json_value(*package->identity));
    admission::PendingEnrollmentHandoff entry;
    entry.handoff_id = AccountServer::new_id("reh_");
    entry.device_id = std::string(DeviceJournal::kDevice);
    entry.account_id_hash = std::string(anchor.find("account_id_hash")->as_string());
    entry.response_digest = std::string(anchor.find("response_digest")->as_string());
    // One minute of life, counted from the fixed start. The long test moves the clock by 30
    // seconds only after its last handoff is used.
    entry.expires_at = add_seconds_to_datetime(kNow, 60).value();
    entry.enrollment_capability = std::move(capability);
    // The id is copied out first, because the entry is moved into the map on the next line and the
    // caller still needs the id.
    const std::string id = entry.handoff_id;
    backend->rollout_admission().pending_enrollment_handoffs.insert_or_assign(id, std::move(entry));
    return id;
  }

  JsonValue sign(const JsonValue& payload) { return provider.sign_object(payload, 0); }

  // The reference below binds to this object, so the owner has to be declared, and thereby
  // initialized, before it.
  std::unique_ptr<DeviceJournal> owned = DeviceJournal::copy_at(Stage::kEnrollmentFloor);
  DeviceJournal& device = *owned;
  platform::FakeClock wall{std::chrono::system_clock::from_time_t(kNow.unix_seconds())};
  TestRandom random;
  testing::FakePackageIdentity* package = nullptr;
  std::unique_ptr<CredentialBackend> backend;
  testing::TestProfileProvider provider;
  JsonValue keyset;
  JsonValue anchor;
  // Counted up before use, so it holds the number of the latest handoff. The first capability
  // expires 3601 seconds after the start, at 01:00:01, and the third at 01:00:03, which lets a
  // test tell from the expiry which one was stored.
  std::uint64_t handoffs = 0;
};

// One key is followed through all four operations. Each step feeds the next: the pending entry
// gives the handle, the refreshed entry gives the registration, and the challenge payload gives
// the receipt. The journal sequence is checked along the way to count the commits.
TEST_F(EnrollmentOperations, FromHandoffToActiveKey) {
  const std::uint64_t start = journal().sequence();
  const std::size_t files = key_files();
  const std::string first_handoff = offer_handoff();
  const auto begun = backend->begin_credential_enrollment(DeviceJournal::kDevice, first_handoff);
  ASSERT_TRUE(begun) << begun.error();
  const JsonValue& pending = *begun;
  EXPECT_EQ(pending.find("kind")->as_string(), "credential_key_pending");
  EXPECT_EQ(pending.find("state")->as_string(), "pending_owner_approval");
  // Two commits: the intent before the key is created, then the record of the created key.
  EXPECT_EQ(journal().sequence(), start + 2);
  EXPECT_EQ(key_files(), files + 1);
  EXPECT_EQ(*backend->read_credential_key_status().value().find("pending_key"), pending);

  // The same handoff again.
  EXPECT_EQ(outcome(backend->begin_credential_enrollment(DeviceJournal::kDevice, first_handoff)),
            admission::kEnrollmentHandoffInvalid);
  // A second begin with a fresh handoff: the first key stays.
  EXPECT_EQ(outcome(backend->begin_credential_enrollment(DeviceJournal::kDevice, offer_handoff())),
            "PROTECTED_JOURNAL_CONFLICT");
  // Both refusals came before any commit and before any key was created, so the counts are those
  // of the first begin.
  EXPECT_EQ(journal().sequence(), start + 2);
  EXPECT_EQ(key_files(), files + 1);

  // Refresh: a newer capability on the same key.
  const std::string handle(pending.find("pending_key_handle")->as_string());
  // This is the third handoff of the test, so the expiry expected below is 3603 seconds after the
  // start.
  const auto refresh_answer =
      backend->refresh_enrollment_capability(DeviceJournal::kDevice, handle, offer_handoff());
  ASSERT_TRUE(refresh_answer) << refresh_answer.error();
  const JsonValue& refreshed = *refresh_answer;
  EXPECT_EQ(*refreshed.find("public_key"), *pending.find("public_key"));
  EXPECT_EQ(refreshed.find("enrollment_capability")->find("response_expires_at")->as_string(),
            testing::timestamp_at(kNow, 3600 + static_cast<std::int64_t>(handoffs)));
  std::string off = handle;
  // Swapping in whichever of the two letters is not there guarantees a different handle, whatever
  // the random one ended with.
  off.back() = off.back() == 'A' ? 'B' : 'A';
  const std::string spent = offer_handoff();
  EXPECT_EQ(outcome(backend->refresh_enrollment_capability(DeviceJournal::kDevice, off, spent)),
            "PROTECTED_JOURNAL_CONFLICT");
  // The handoff is used up although the refresh was refused. Taking it comes before the journal's
  // check of the handle, so a caller needs a new handoff to try again.
  EXPECT_FALSE(backend->rollout_admission().pending_enrollment_handoffs.contains(spent));

  // Proof, twice.
  const testing::Registration registration = AccountServer::approve(refreshed);
  const JsonValue challenge_payload = AccountServer::challenge_payload(registration, kNow, kSecret);
  const JsonValue challenge = sign(challenge_payload);
  const auto proved_answer = backend->complete_credential_proof(keyset, challenge);
  ASSERT_TRUE(proved_answer) << proved_answer.error();
  const JsonValue& proof = *proved_answer;
  const std::string context =
      json::canonical_json(*challenge_payload.find("proof_context")).value();
  // The expected proof is computed here independently: the HMAC-SHA256 of the canonical proof
  // context under the challenge's secret, in base64url.
  EXPECT_EQ(proof.find("proof")->as_string(),
            crypto::encode_base64url(crypto::hmac_sha256(kSecret, crypto::as_bytes(context))));
  // Read after the first proof, so the repeat below must answer from what is stored without
  // another commit.
  const std::uint64_t proved = journal().sequence();
  EXPECT_EQ(backend->complete_credential_proof(keyset, challenge).value(), proof);
  EXPECT_EQ(journal().sequence(), proved);
  // A flipped signature is the verifier's refusal.
  JsonValue forged = json::clone_json_value(challenge);
  std::string signature(forged.find("signature")->as_string());
  // The first character carries six whole bits of the signature, so changing it always changes the
  // decoded bytes. A last character may hold spare bits.
  signature[0] = signature[0] == 'A' ? 'B' : 'A';
  F::set(forged, {"signature"}, JsonValue(signature));
  EXPECT_EQ(outcome(backend->complete_credential_proof(keyset, forged)),
            admission::kCredentialChallengeInvalid);

  // Finalize, twice.
  wall.advance(std::chrono::seconds(30));
  const JsonValue receipt = sign(AccountServer::register_receipt_payload(
      challenge_payload, add_seconds_to_datetime(kNow, 30).value()));
  const auto finalize_answer = backend->finalize_credential_key(keyset, receipt);
  ASSERT_TRUE(finalize_answer) << finalize_answer.error();
  const JsonValue& finalized = *finalize_answer;
  EXPECT_EQ(finalized.find("operation")->as_string(), "finalize");
  const std::uint64_t bound = journal().sequence();
  // Binding the key takes a single commit, and the repeated receipt adds none.
  EXPECT_EQ(bound, proved + 1);
  EXPECT_EQ(backend->finalize_credential_key(keyset, receipt).value(), finalized);
  EXPECT_EQ(journal().sequence(), bound);
  const JsonValue status = backend->read_credential_key_status().value();
  EXPECT_EQ(status.find("inventory_state")->as_string(), "active_only");
  // The active key is the one created at the start: refresh, proof and finalization never replaced
  // it.
  EXPECT_EQ(*status.find("active_key")->find("public_key"), *pending.find("public_key"));
}

// Covers two refusals, a wrong device and a changed package. Each uses up its handoff but touches
// neither the journal nor the key store.
TEST_F(EnrollmentOperations, ARefusedHandoffCommitsNothingAndIsGone) {
  const std::uint64_t start = journal().sequence();
  const std::size_t files = key_files();
  const std::string other_device = offer_handoff();
  EXPECT_EQ(outcome(backend->begin_credential_enrollment("device-2", other_device)),
            admission::kEnrollmentHandoffInvalid);
  // The right device comes too late: the attempt by the other device has already taken the handoff
  // out of the map.
  EXPECT_EQ(outcome(backend->begin_credential_enrollment(DeviceJournal::kDevice, other_device)),
            admission::kEnrollmentHandoffInvalid);

  // Offered before the version changes, so the capability holds the old identity while the backend
  // reads the new one. In the reverse order the two would agree and nothing would be refused.
  const std::string changed = offer_handoff();
  F::set(*package->identity, {"version"}, JsonValue("0.5.41"));
  EXPECT_EQ(outcome(backend->begin_credential_enrollment(DeviceJournal::kDevice, changed)),
            admission::kPackageIdentityChanged);
  EXPECT_EQ(journal().sequence(), start);
  EXPECT_EQ(key_files(), files);
  EXPECT_TRUE(backend->rollout_admission().pending_enrollment_handoffs.empty());
}

}  // namespace
}  // namespace tessaryn::credentials
