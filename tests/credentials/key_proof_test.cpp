// The decrypt-and-mac proof on a device journal of a private machine, with
// challenges made by the account server side of the test provider: the
// first proof, replays and replacements, each refusal (before any decryption
// where the checks allow), and the secret's wiping on every road.

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_server.h"
#include "credentials/key_inventory.h"
#include "credentials/key_proof.h"
#include "crypto/base64.h"
#include "crypto/hmac.h"
#include "crypto/sha.h"
#include "device_journal.h"
#include "fake_key_storage.h"
#include "journal/journal_records.h"
#include "journal_fixture.h"
#include "json/canonical.h"
#include "json_text.h"
#include "key_lifecycle_test_support.h"
#include "wipe_observer.h"

namespace tessaryn::credentials {
namespace {

using json::JsonValue;
using testing::AccountServer;
using testing::DeviceJournal;
using testing::FakeKeyStorageProvider;
using F = testing::JournalFixture;
using Stage = DeviceJournal::Stage;

// Works the proof out independently of the code under test: HMAC-SHA-256 keyed with the secret,
// over the canonical JSON of the payload's `proof_context`, in base64url. Canonical form matters
// because the MAC covers bytes, so another member order or spacing would give another proof.
std::string expected_proof(const JsonValue& payload, const testing::ChallengeSecret& secret) {
  const std::string context = json::canonical_json(*payload.find("proof_context")).value();
  return crypto::encode_base64url(crypto::hmac_sha256(secret, crypto::as_bytes(context)));
}

// Keeps the payload's proof context what the server would MAC for it.
void recontext(JsonValue& payload) {
  // Needed after an edit to a field the context repeats. Without it the stale context could cause
  // the refusal, and the check the test aims at would go untested.
  F::set(payload, {"proof_context"}, AccountServer::proof_context(payload));
}

// Holds a device whose key waits for its proof, plus the server's registration of that key. Tests
// build a payload with `challenge`, edit it if they want a refusal, and pass it to `prove`, then
// compare the journal's sequence, the key record or the decryption count.
class KeyProof : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the journal is already open when the pending
  // entry is read from it for approval.
  KeyProof() { registration = AccountServer::approve(pending_entry()); }

  JsonValue pending_entry() { return device_pending_entry(device); }
  // Looks the record up anew on each call, so an assertion made after a proof sees what the latest
  // commit left.
  const JsonValue& key_record() { return device_key_record(device); }
  JsonValue floor() {
    // A copy, so that a floor read before a proof can still be compared or handed over after a
    // commit changed the journal.
    return json::clone_json_value(*device.record().find("profile_keyset_floor"));
  }

  // Encrypts `kSecret` to the registration's public key, so only the key pair behind that
  // registration can recover it. A second call makes a separate challenge, even for the same issue
  // time.
  JsonValue challenge(DateTime issued_at) {
    return AccountServer::challenge_payload(registration, issued_at, kSecret);
  }
  // Runs the proof as the service would after the envelope was verified. Without `floor_after` the
  // floor before and after are equal, so any commit comes from the challenge itself; with it, the
  // call also brings a newer keyset floor to record.
  Result<JsonValue> prove(const JsonValue& payload,
                          std::optional<JsonValue> floor_after = std::nullopt) {
    // Time is read once from the test clock, and a failing clock returns its error here before the
    // proof is attempted.
    const OperationTime now = TRY(read_operation_time(clock));
    const JsonValue before = floor();
    JsonValue after = floor_after ? std::move(*floor_after) : json::clone_json_value(before);
    return prove_verified_challenge(device.lifecycle(), clock, now, signed_envelope(payload),
                                    payload, before, std::move(after));
  }
  // Counts decryptions at the key storage provider, below the code under test. Zero therefore
  // shows that a refusal came before the private key was used.
  std::size_t decrypts() {
    return device.fake_provider().calls(FakeKeyStorageProvider::Call::kDecrypt);
  }

  // Order matters here: `device` refers into `owned`, so `owned` has to be declared first.
  std::unique_ptr<DeviceJournal> owned = DeviceJournal::copy_at(Stage::kPendingKey);
  DeviceJournal& device = *owned;
  TestClock clock{kT0};
  testing::Registration registration;
};

TEST_F(KeyProof, AFirstProofRecordsTheChallengeAndAnswersTheMac) {
  const JsonValue payload = challenge(kT0);
  const std::uint64_t sequence = device.journal().sequence();
  const JsonValue answer = prove(payload).value();

  // The whole answer is compared, so a member too many fails the test as surely as a missing or
  // wrong one.
  JsonValue expected = testing::parse(R"({"kind": "credential_key_proof",
      "method": "decrypt-and-mac-v1", "purpose": "register"})");
  for (const std::string_view name : {"account_device_binding_id", "challenge_id",
                                      "installation_lineage_id", "key_id", "pending_key_handle"}) {
    F::set(expected, {name}, json::clone_json_value(*payload.find(name)));
  }
  F::set(expected, {"proof"}, JsonValue(expected_proof(payload, kSecret)));
  EXPECT_EQ(answer, expected);
  // An HMAC-SHA-256 tag is 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
  // without padding.
  EXPECT_EQ(answer.find("proof")->as_string().size(), 43u);

  // One commit covers the whole proof: state, times, digest and ids all arrive in the same journal
  // step.
  EXPECT_EQ(device.journal().sequence(), sequence + 1);
  const JsonValue& record = key_record();
  EXPECT_EQ(record.find("state")->as_string(), "pending_proof");
  EXPECT_EQ(record.find("proof_generated_at")->as_string(), "2026-12-15T00:00:00Z");
  EXPECT_EQ(record.find("challenge_expires_at")->as_string(), "2026-12-15T00:05:00Z");
  // The digest covers the whole signed envelope and not just the payload, so the record is tied to
  // the signature as well.
  EXPECT_EQ(record.find("challenge_digest")->as_string(),
            crypto::sha256_base64url(json::canonical_json(signed_envelope(payload)).value()));
  for (const std::string_view name :
       {"challenge_id", "owner_approval_id", "account_device_binding_id", "installation_lineage_id",
        "key_id"}) {
    EXPECT_EQ(*record.find(name), *payload.find(name)) << name;
  }
}

TEST_F(KeyProof, TheRecordedChallengeAgainAnswersTheSameProofWithoutACommit) {
  const JsonValue payload = challenge(kT0);
  const JsonValue first = prove(payload).value();
  const std::uint64_t sequence = device.journal().sequence();

  // One minute in, the challenge still has four to run, so this is a replay inside its window. The
  // answer must be equal, and the recorded proof time must stay at the first proof's.
  clock.advance(60);
  EXPECT_EQ(prove(payload).value(), first);
  EXPECT_EQ(device.journal().sequence(), sequence);
  EXPECT_EQ(key_record().find("proof_generated_at")->as_string(), "2026-12-15T00:00:00Z");

  // A newer keyset floor is kept, and only that.
  JsonValue newer = floor();
  // The version stands both in the floor and inside the signed keyset, so both are changed to 4 to
  // keep the floor consistent with itself.
  F::set(newer, {"keyset_version"}, JsonValue::from_u64(4));
  F::set(newer, {"profile_keyset", "signed_transcript", "payload", "keyset_version"},
         JsonValue::from_u64(4));
  // Computed last because it covers the keyset edited just above; taken earlier, it would be the
  // digest of the old version.
  F::set(newer, {"profile_keyset_digest"},
         JsonValue(crypto::sha256_base64url(
             json::canonical_json(*newer.find("profile_keyset")).value())));
  EXPECT_EQ(prove(payload, json::clone_json_value(newer)).value(), first);
  // The replay itself commits nothing, so this single step is the floor's. The proof time checked
  // below shows that the key record was not rewritten along with it.
  EXPECT_EQ(device.journal().sequence(), sequence + 1);
  EXPECT_EQ(floor(), newer);
  EXPECT_EQ(key_record().find("proof_generated_at")->as_string(), "2026-12-15T00:00:00Z");
}

TEST_F(KeyProof, AnotherChallengeReplacesTheRecordedOneOnlyOnceItHasExpired) {
  const JsonValue first = challenge(kT0);
  ASSERT_TRUE(prove(first));
  const std::uint64_t sequence = device.journal().sequence();

  // This is 00:04:59, one second before the recorded challenge expires at 00:05:00. The new
  // challenge is issued at that moment and valid by itself, so only the recorded one stands in its
  // way.
  clock.advance(299);
  const JsonValue early = challenge(clock.now());
  EXPECT_EQ(outcome(prove(early)), kChallengeInvalid);
  EXPECT_EQ(device.journal().sequence(), sequence);

  clock.advance(1);  // the first challenge's expiry
  // At 00:05:00 exactly the recorded challenge counts as expired, so the replacement needs no
  // extra second. It takes one commit and sets a new proof time and challenge id.
  const JsonValue second = challenge(clock.now());
  const JsonValue answer = prove(second).value();
  EXPECT_EQ(answer.find("challenge_id")->as_string(), second.find("challenge_id")->as_string());
  EXPECT_EQ(answer.find("proof")->as_string(), expected_proof(second, kSecret));
  EXPECT_EQ(device.journal().sequence(), sequence + 1);
  EXPECT_EQ(key_record().find("proof_generated_at")->as_string(), "2026-12-15T00:05:00Z");
  EXPECT_EQ(*key_record().find("challenge_id"), *second.find("challenge_id"));
}

TEST_F(KeyProof, ARecordedChallengeOfAnotherOwnerApprovalIsRefused) {
  const JsonValue payload = challenge(kT0);
  ASSERT_TRUE(prove(payload));
  const std::uint64_t sequence = device.journal().sequence();
  // Keeps the challenge id and times of the recorded challenge and changes only the approval. The
  // context is rebuilt to match, which leaves the disagreement with the record as the ground for
  // refusal.
  JsonValue other = json::clone_json_value(payload);
  F::set(other, {"owner_approval_id"}, JsonValue("apr_OtherApproval000000000"));
  recontext(other);
  EXPECT_EQ(outcome(prove(other)), kChallengeInvalid);
  EXPECT_EQ(device.journal().sequence(), sequence);
}

TEST_F(KeyProof, WindowEdgesAreAcceptedAndTheExpiryIsNot) {
  // Issued exactly five minutes ahead of now.
  const JsonValue payload = challenge(add_seconds_to_datetime(kT0, 300).value());
  const JsonValue first = prove(payload).value();
  // The clock reaches 00:09:59 and the replay is still answered. One second later it equals the
  // expiry and the same payload is refused, although the journal has it recorded: a replay does
  // not outlive its challenge.
  clock.advance(599);  // one second before its expiry
  EXPECT_EQ(prove(payload).value(), first);
  clock.advance(1);
  EXPECT_EQ(outcome(prove(payload)), kChallengeExpired);
}

TEST_F(KeyProof, RefusalsBeforeTheDecryptionCommitNothing) {
  // A row without an `edit` sends the base payload unchanged and relies on `clock_offset`, counted
  // in seconds from `kT0`, for its refusal.
  struct Row {
    const char* what;
    std::function<void(JsonValue&)> edit;
    std::string_view code;
    std::int64_t clock_offset = 0;
  };
  auto set = [](std::string_view name, std::string_view text) {
    // The lambda owns copies of both strings. Some rows pass a temporary string, and a captured
    // view of it would dangle by the time the row runs.
    return [name = std::string(name), text = std::string(text)](JsonValue& payload) {
      F::set(payload, {name}, JsonValue(text));
    };
  };
  // Makes a ciphertext of a chosen length. A 3072-bit RSA key yields 3072 / 8 = 384 bytes, so 383
  // and 385 miss by one on each side. The third use has the right length, but 384 divides by 3 and
  // its text needs no padding, so the added `=` is wrong.
  auto secret_of = [](std::size_t bytes, std::string_view suffix = "") {
    return [bytes, suffix = std::string(suffix)](JsonValue& payload) {
      const std::vector<std::uint8_t> data(bytes, 7);
      F::set(payload, {"encrypted_secret"}, JsonValue(crypto::encode_base64url(data) + suffix));
    };
  };
  // Edits the context alone and leaves the payload around it as issued, so that the two disagree.
  auto in_context = [](std::function<void(JsonValue&)> edit) {
    return [edit](JsonValue& payload) { edit(F::at(payload, {"proof_context"})); };
  };
  const std::vector<Row> rows = {
      {"expiry 299 s after issue", set("expires_at", "2026-12-15T00:04:59Z"), kChallengeInvalid},
      {"expiry 301 s after issue", set("expires_at", "2026-12-15T00:05:01Z"), kChallengeInvalid},
      {"expiry 300.5 s after issue", set("expires_at", "2026-12-15T00:05:00.5Z"),
       kChallengeInvalid},
      {"issued five minutes and a second ahead",
       [](JsonValue& p) {
         // Both times move together to keep the window at exactly 300 seconds. What is left to
         // refuse is the issue time, 301 seconds ahead of the clock.
         F::set(p, {"issued_at"}, JsonValue("2026-12-15T00:05:01Z"));
         F::set(p, {"expires_at"}, JsonValue("2026-12-15T00:10:01Z"));
       },
       kChallengeInvalid},
      {"an issue time that is no date-time", set("issued_at", "yesterday"), kChallengeInvalid},
      {"now at the expiry", nullptr, kChallengeExpired, 300},
      {"purpose recover", set("purpose", "recover"), kChallengeInvalid},
      {"another method", set("method", "decrypt-and-mac-v2"), kChallengeInvalid},
      {"previous_key_id null", [](JsonValue& p) { F::set(p, {"previous_key_id"}, JsonValue()); },
       kChallengeInvalid},
      {"proof context of another schema",
       in_context([](JsonValue& c) { F::set(c, {"schema"}, JsonValue("tessaryn.other")); }),
       kChallengeInvalid},
      {"proof context without key_id", in_context([](JsonValue& c) { F::erase(c, {"key_id"}); }),
       kChallengeInvalid},
      {"proof context with previous_key_id", in_context([](JsonValue& c) {
         F::set(c, {"previous_key_id"}, JsonValue("key_BBBBBBBBBBBBBBBBBBBBBB"));
       }),
       kChallengeInvalid},
      {"no proof context", [](JsonValue& p) { F::erase(p, {"proof_context"}); }, kChallengeInvalid},
      {"another public key digest", set("public_key_sha256", std::string(43, 'd')),
       kChallengeInvalid},
      {"another algorithm", set("algorithm", "rsa-oaep-3072-sha256-mgf1-sha1+a256gcm"),
       kChallengeInvalid},
      {"another pending key handle",
       [](JsonValue& p) {
         F::set(p, {"pending_key_handle"}, JsonValue("pkh_BBBBBBBBBBBBBBBBBBBBBB"));
         recontext(p);
       },
       kChallengeInvalid},
      {"a secret of 383 bytes", secret_of(383), kChallengeInvalid},
      {"a secret of 385 bytes", secret_of(385), kChallengeInvalid},
      {"a secret text ending in =", secret_of(384, "="), kChallengeInvalid},
  };
  const JsonValue base = challenge(kT0);
  // The bytes of both slot files are kept, which is stricter than a sequence check: any write to
  // either slot would show, even one that left the sequence alone.
  const std::string slots =
      DeviceJournal::read_slot("slot-a.json") + DeviceJournal::read_slot("slot-b.json");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from a fresh copy, and the clock below is set from `kT0` instead of
    // advanced, so neither edits nor offsets carry over to the next row.
    JsonValue payload = json::clone_json_value(base);
    if (row.edit) row.edit(payload);
    clock.set(add_seconds_to_datetime(kT0, row.clock_offset).value());
    EXPECT_EQ(outcome(prove(payload)), row.code);
    // The provider's count runs on across rows, so zero here also speaks for the rows before this
    // one.
    EXPECT_EQ(decrypts(), 0u);
  }
  EXPECT_EQ(DeviceJournal::read_slot("slot-a.json") + DeviceJournal::read_slot("slot-b.json"),
            slots);
}

TEST_F(KeyProof, ADecryptionFailureIsAnInvalidChallenge) {
  const JsonValue payload = challenge(kT0);
  const std::uint64_t sequence = device.journal().sequence();
  JsonValue foreign = json::clone_json_value(payload);
  {
    // Encrypted to another key: OAEP fails.
    testing::Registration other = registration;
    // The foreign key has the same size as the device's, so its ciphertext is also 384 bytes and
    // passes the length check. The refusal then comes from the decryption.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(3072), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    unsigned char* der = nullptr;
    // Given a null pointer, `i2d_PUBKEY` allocates the buffer itself. The caller owns it, so the
    // bytes are copied out before `OPENSSL_free`; a size of zero or less means the encoding
    // failed.
    const int size = i2d_PUBKEY(key.get(), &der);
    ASSERT_GT(size, 0);
    other.public_key.assign(der, der + size);
    OPENSSL_free(der);
    // Only the ciphertext is taken from the other registration. Everything else still names this
    // device's key, so no earlier check can refuse it.
    F::set(foreign, {"encrypted_secret"},
           *AccountServer::challenge_payload(other, kT0, kSecret).find("encrypted_secret"));
  }
  EXPECT_EQ(outcome(prove(foreign)), kChallengeInvalid);
  // The secret has 32 bytes, so a decryption that succeeds with 31 is refused too. All three
  // failures give the same code and leave the sequence unchanged.
  device.fake_provider().replace_plaintext_size(31);
  EXPECT_EQ(outcome(prove(payload)), kChallengeInvalid);
  device.fake_provider().fail(FakeKeyStorageProvider::Call::kDecrypt, platform::KeyStatus::kFail);
  EXPECT_EQ(outcome(prove(payload)), kChallengeInvalid);
  EXPECT_EQ(device.journal().sequence(), sequence);
}

TEST_F(KeyProof, TheSecretIsWipedOnEveryRoad) {
  const JsonValue payload = challenge(kT0);
  {
    testing::WipeObserver observer;
    ASSERT_TRUE(prove(payload));
    // Guards the next check: an observer that saw no block freed would report no dirty ones
    // either, and the test would pass without proving anything.
    EXPECT_GT(observer.freed_blocks(), 0u);
    EXPECT_EQ(observer.dirty_blocks(), 0u);
  }
  {
    // Refused after the MAC: another challenge before the first one expired.
    testing::WipeObserver observer;
    EXPECT_EQ(outcome(prove(challenge(kT0))), kChallengeInvalid);
    EXPECT_GT(observer.freed_blocks(), 0u);
    EXPECT_EQ(observer.dirty_blocks(), 0u);
  }
  {
    testing::WipeObserver observer;
    // The payload is the challenge already recorded, and the short plaintext still refuses it. A
    // replay therefore decrypts again instead of answering from the journal, and its buffers need
    // wiping as well.
    device.fake_provider().replace_plaintext_size(31);
    EXPECT_EQ(outcome(prove(payload)), kChallengeInvalid);
    EXPECT_GT(observer.freed_blocks(), 0u);
    EXPECT_EQ(observer.dirty_blocks(), 0u);
  }
}

// At this stage the journal holds no key record to approve, so the registration is filled in by
// hand and the fixture above cannot be used.
TEST(KeyProofRecords, ANoKeyRecordForTheChallengeIsRefused) {
  std::unique_ptr<DeviceJournal> owned = DeviceJournal::copy_at(Stage::kEnrollmentFloor);
  DeviceJournal& device = *owned;
  TestClock clock{kT0};
  testing::Registration registration;
  registration.device_id = "device-1";
  registration.installation_id = device.installation();
  registration.pending_key_handle = "pkh_AAAAAAAAAAAAAAAAAAAAAA";
  registration.public_key_sha256 = std::string(43, 'd');
  // The key has to be a real one, since building the challenge encrypts the secret to it. It is
  // made in the key store only, with no allocation committed to the journal.
  registration.public_key =
      device.keys().open_or_create_credential_key(DeviceJournal::kProviderKeyName).value();
  registration.owner_approval_id = "apr_AAAAAAAAAAAAAAAAAAAAAA";
  registration.account_device_binding_id = "adb_AAAAAAAAAAAAAAAAAAAAAA";
  registration.installation_lineage_id = "ilg_AAAAAAAAAAAAAAAAAAAAAA";
  registration.key_id = "key_AAAAAAAAAAAAAAAAAAAAAA";
  const JsonValue payload = AccountServer::challenge_payload(registration, kT0, kSecret);
  const OperationTime now = read_operation_time(clock).value();
  const JsonValue floor = json::clone_json_value(*device.record().find("profile_keyset_floor"));
  EXPECT_EQ(prove_verified_challenge(device.lifecycle(), clock, now, signed_envelope(payload),
                                     payload, floor, json::clone_json_value(floor))
                .error(),
            kChallengeInvalid);
}

// Tries the matching rule alone, on small hand-made objects with one-letter values, so no journal,
// key or clock takes part.
TEST(KeyProofRecords, TheRecordMustBeThePendingRegisterKeyOfThePayload) {
  const JsonValue payload = testing::parse(R"({"device_id": "d", "installation_id": "i",
      "pending_key_handle": "h", "public_key_sha256": "p", "algorithm": "a",
      "account_device_binding_id": "b", "installation_lineage_id": "l", "key_id": "k"})");
  // A record waiting for approval has no binding, lineage or key id yet, and it is accepted
  // without them; the remaining shared fields must equal the payload's.
  const JsonValue waiting = testing::parse(R"({"device_id": "d", "installation_id": "i",
      "pending_key_handle": "h", "public_key_sha256": "p", "algorithm": "a",
      "purpose": "register", "state": "pending_owner_approval"})");
  struct Row {
    const char* what;
    std::function<void(JsonValue&)> edit;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"waiting for approval", nullptr, true},
      {"proved for the same binding",
       [](JsonValue& r) {
         // Once a proof is recorded, the three ids are there and count. Here they equal the
         // payload's `b`, `l` and `k`; the next row differs only in `k2` and is refused.
         F::set(r, {"state"}, JsonValue("pending_proof"));
         F::set(r, {"account_device_binding_id"}, JsonValue("b"));
         F::set(r, {"installation_lineage_id"}, JsonValue("l"));
         F::set(r, {"key_id"}, JsonValue("k"));
       },
       true},
      {"proved for another key",
       [](JsonValue& r) {
         F::set(r, {"state"}, JsonValue("pending_proof"));
         F::set(r, {"account_device_binding_id"}, JsonValue("b"));
         F::set(r, {"installation_lineage_id"}, JsonValue("l"));
         F::set(r, {"key_id"}, JsonValue("k2"));
       },
       false},
      {"a rotation", [](JsonValue& r) { F::set(r, {"purpose"}, JsonValue("rotate")); }, false},
      {"active", [](JsonValue& r) { F::set(r, {"state"}, JsonValue("active")); }, false},
      {"another algorithm", [](JsonValue& r) { F::set(r, {"algorithm"}, JsonValue("b")); }, false},
      {"no public key digest", [](JsonValue& r) { F::erase(r, {"public_key_sha256"}); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    JsonValue record = json::clone_json_value(waiting);
    if (row.edit) row.edit(record);
    const auto checked = check_key_record_matches_challenge(record, payload);
    EXPECT_EQ(checked.has_value(), row.accepted);
    if (!checked) {
      // Every mismatch gives the same code, so the caller does not learn which field differed.
      EXPECT_EQ(checked.error(), kChallengeInvalid);
    }
  }
}

}  // namespace
}  // namespace tessaryn::credentials
