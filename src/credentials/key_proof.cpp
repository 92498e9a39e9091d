/*
 * Answers a signed challenge for a pending register key with a MAC that only the holder of that
 * key can compute. The path runs from reconciliation and signature verification through the
 * challenge's time and content rules, the match with one journal record, and the decryption, to a
 * decision on whether the journal must change. The commit comes after these checks and before the
 * answer, so a refused challenge records no proof and a failed commit returns none. A repeat of
 * the recorded challenge gives the same proof and keeps its first time.
 */
#include "credentials/key_proof.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "admission/admission_values.h"
#include "credentials/key_states.h"
#include "crypto/base64.h"
#include "crypto/hmac.h"
#include "crypto/secret.h"
#include "journal/cng_keys.h"
#include "journal/journal_commits.h"
#include "journal/journal_records.h"
#include "journal/journal_selections.h"
#include "journal/semantics/journal_access.h"
#include "json/canonical.h"

namespace tessaryn::credentials {
namespace {

using admission::copy_at;
using admission::member_at;
using admission::refuse;
using journal::JournalCommitOutcome;
using journal::semantics::equal_or_null;
using journal::semantics::member_is;
using journal::semantics::text_member;
using json::JsonObject;
using json::JsonValue;

// The length the decoded encrypted_secret must have. Unpadded base64url turns 3 bytes into 4
// characters, so 384 bytes arrive as 512 characters.
constexpr std::size_t kEncryptedSecretSize = 384;
constexpr std::size_t kSecretSize = 32;

bool same_member(const JsonValue& a, const JsonValue& b, std::string_view name) {
  return equal_or_null(a.find(name), b.find(name));
}

// The MAC lives on the operation's own storage and is zeroed when it goes,
// on every road.
struct ProofMac {
  crypto::HmacSha256 bytes{};
  ProofMac() = default;
  // Copying is barred because a second object would put the MAC in a second place. Callees fill it
  // by reference instead.
  ProofMac(const ProofMac&) = delete;
  ProofMac& operator=(const ProofMac&) = delete;
  ~ProofMac() { crypto::secure_wipe(bytes.data(), bytes.size()); }
};

// Decrypts the secret and MACs the canonical proof context under it. The
// secret exists only inside this function; every exit releases it through
// its one wiping release.
Result<void> mac_proof_context(journal::CredentialKeyStore& keys, std::string_view key_name,
                               std::span<const std::uint8_t> encrypted_secret,
                               const JsonValue& proof_context, ProofMac& mac) {
  // The key store's own failure says nothing the requester may learn.
  auto decrypted = keys.decrypt_with_credential_key(key_name, encrypted_secret);
  if (!decrypted) return refuse(kChallengeInvalid);
  crypto::SecretBytes secret = std::move(*decrypted);
  // Declared before the size check, so the early refusals below wipe the secret as well as the
  // normal return.
  struct WipeOnExit {
    crypto::SecretBytes& secret;
    ~WipeOnExit() { secret.wipe(); }
  } release{secret};
  if (secret.size() != kSecretSize) return refuse(kChallengeInvalid);
  const auto context = json::canonical_json(proof_context);
  if (!context) return refuse(kChallengeInvalid);
  // The context is MACed in its canonical form, so member order or spacing in the received JSON
  // does not change the result.
  mac.bytes = crypto::hmac_sha256(secret.span(), crypto::as_bytes(*context));
  return {};
}

// What step 23 decides: the proof's time and whether it commits new
// challenge members.
struct ProofDecision {
  // Set for the first proof of a key still waiting for owner approval. Both flags false means the
  // recorded proof is repeated.
  bool from_owner_approval = false;
  bool replaces_challenge = false;
  std::string proof_generated_at;
};

// Chooses between a first proof, a repeat and a replacement from the record's state and its stored
// challenge. The payload texts are dereferenced without a check, so the caller must first have
// made sure that owner_approval_id and challenge_id are there.
Result<ProofDecision> decide_proof(const JsonValue& key_record, const JsonValue& payload,
                                   std::string_view challenge_digest, const OperationTime& now) {
  if (member_is(key_record, "state", "pending_owner_approval")) {
    return ProofDecision{true, false, now.text};
  }
  if (!member_is(key_record, "state", "pending_proof")) return refuse(kChallengeInvalid);
  const auto owner_approval_id = text_member(key_record, "owner_approval_id");
  // A key already proved stays tied to the owner approval it was proved under; a challenge for
  // another approval is refused even after the recorded one has expired.
  if (!owner_approval_id || *owner_approval_id != *text_member(payload, "owner_approval_id")) {
    return refuse(kChallengeInvalid);
  }
  const auto challenge_id = text_member(key_record, "challenge_id");
  if (!challenge_id) return refuse(kChallengeInvalid);
  if (*challenge_id == *text_member(payload, "challenge_id")) {
    const auto recorded_digest = text_member(key_record, "challenge_digest");
    if (!recorded_digest) return refuse(kChallengeInvalid);
    // The same id with a different digest is not a repeat and falls through to the expiry rule
    // below.
    if (*recorded_digest == challenge_digest) {
      // The recorded challenge again: the same proof, from its first time.
      const auto proved_at = text_member(key_record, "proof_generated_at");
      if (!proved_at) return refuse(kChallengeInvalid);
      return ProofDecision{false, false, std::string(*proved_at)};
    }
  }
  // Another challenge replaces the recorded one only once that has expired.
  const auto recorded_expiry = date_time_member(key_record, "challenge_expires_at");
  // With a recorded expiry of 12:05:00, another challenge is refused at 12:04:59 and accepted at
  // 12:05:00.
  if (!recorded_expiry || now.instant < *recorded_expiry) return refuse(kChallengeInvalid);
  return ProofDecision{false, true, now.text};
}

Result<void> check_challenge_rules(const JsonValue& payload, const OperationTime& now) {
  if (!member_is(payload, "purpose", "register") || !member_is(payload, "method", kProofMethod) ||
      payload.find("previous_key_id") != nullptr) {
    return refuse(kChallengeInvalid);
  }
  // Must come before the two dereferences below: it has shown that both times are present and
  // parse.
  if (!has_five_minute_window(payload)) return refuse(kChallengeInvalid);
  const DateTime issued_at = *date_time_member(payload, "issued_at");
  const DateTime expires_at = *date_time_member(payload, "expires_at");
  // Allows for a clock that runs behind the issuer's. At 12:00:00 an issued_at of 12:05:00 still
  // passes and 12:05:01 is refused; an issued_at in the past is limited by the expiry check that
  // follows.
  if (date_time_difference(issued_at, now.instant) > TimeDifference{kSignedWindowSeconds, 0}) {
    return refuse(kChallengeInvalid);
  }
  // The instant of expiry already counts as expired. This case has its own code, so the caller can
  // tell a late challenge from an invalid one.
  if (!(now.instant < expires_at)) return fail(std::string(kChallengeExpired));
  // Compares the whole object, so an extra, missing or changed member is refused. It also shows
  // that proof_context is present, which prove_verified_challenge relies on when it dereferences
  // that member.
  if (build_expected_proof_context(payload) != member_at(payload, {"proof_context"})) {
    return refuse(kChallengeInvalid);
  }
  return {};
}

}  // namespace

// The floor is read before the verification and handed on with the one the verification yields, so
// the later step can see whether it moved. One time reading serves both the verification and the
// proof.
Result<JsonValue> complete_credential_proof(journal::KeyLifecycleState& state,
                                            const admission::ProfileTrustVerifier& verifier,
                                            const journal::Clock& clock,
                                            const JsonValue& profile_keyset,
                                            const JsonValue& challenge) {
  SignedOperationStart start = TRY(start_signed_key_operation(state, clock));
  admission::VerifiedSignedObject verified = TRY(admission::verify_credential_challenge(
      verifier, profile_keyset, challenge, start.now.instant, start.floor_before));
  return prove_verified_challenge(state, clock, start.now, challenge, verified.payload,
                                  start.floor_before, std::move(verified.floor));
}

// Four members are fixed here and eight are copied from the payload, which makes twelve. The fixed
// ones do not follow the payload, so a context naming another method or purpose cannot match.
JsonValue build_expected_proof_context(const JsonValue& payload) {
  JsonObject context;
  context.insert_or_assign("schema", JsonValue("tessaryn.credential-key-proof-context"));
  context.insert_or_assign("schema_version", JsonValue::from_u64(1));
  context.insert_or_assign("method", JsonValue(kProofMethod));
  context.insert_or_assign("purpose", JsonValue("register"));
  for (const std::string_view name :
       {"challenge_id", "owner_approval_id", "device_id", "account_device_binding_id",
        "installation_lineage_id", "installation_id", "pending_key_handle", "key_id"}) {
    context.insert_or_assign(name, copy_at(payload, {name}));
  }
  return JsonValue(std::move(context));
}

Result<void> check_key_record_matches_challenge(const JsonValue& key_record,
                                                const JsonValue& payload) {
  for (const std::string_view name :
       {"device_id", "installation_id", "pending_key_handle", "public_key_sha256", "algorithm"}) {
    if (!same_member(key_record, payload, name)) return refuse(kChallengeInvalid);
  }
  if (!member_is(key_record, "purpose", "register")) return refuse(kChallengeInvalid);
  const bool proved = member_is(key_record, "state", "pending_proof");
  if (!proved && !member_is(key_record, "state", "pending_owner_approval"))
    return refuse(kChallengeInvalid);
  // These three are compared only in pending_proof. For a key still waiting for owner approval
  // they come from the challenge and are handed to the commit.
  if (proved) {
    for (const std::string_view name :
         {"account_device_binding_id", "installation_lineage_id", "key_id"}) {
      if (!same_member(key_record, payload, name)) return refuse(kChallengeInvalid);
    }
  }
  return {};
}

Result<JsonValue> prove_verified_challenge(journal::KeyLifecycleState& state,
                                           const journal::Clock& clock, const OperationTime& now,
                                           const JsonValue& challenge, const JsonValue& payload,
                                           const JsonValue& floor_before, JsonValue floor_after) {
  // Runs before the journal and the key store are touched, so an expired or malformed challenge
  // causes no decryption.
  TRY(check_challenge_rules(payload, now));

  const JsonValue* record = state.journal->current_document().find("journal_record");
  const JsonValue* key_records = record != nullptr ? record->find("key_records") : nullptr;
  if (key_records == nullptr || !key_records->is_object()) return refuse(kChallengeInvalid);
  const journal::RecordRefs waiting =
      journal::collect_same_pending_registrations(key_records->as_object(), payload);
  // Exactly one record must fit: with none there is no key to prove, and with two the payload does
  // not say which one is meant.
  if (waiting.size() != 1) return refuse(kChallengeInvalid);
  const auto provider_key_name = text_member(*waiting.front(), "provider_key_name");
  if (!provider_key_name) return refuse(kChallengeInvalid);
  auto found = journal::lookup_key_record_by_provider_name(state.journal->current_document(),
                                                           *provider_key_name);
  if (!found) return refuse(found.error());
  // A copy: the commit below replaces the document the record lives in.
  const JsonValue key_record = json::clone_json_value(**found);
  // An owned string, because the name is still needed by the commit that replaces the document it
  // was read from.
  const std::string key_name(*provider_key_name);
  TRY(check_key_record_matches_challenge(key_record, payload));

  const auto encrypted_text = text_member(payload, "encrypted_secret");
  if (!encrypted_text) return refuse(kChallengeInvalid);
  const auto encrypted = crypto::decode_base64url_exact(*encrypted_text, kEncryptedSecretSize);
  // Encoding the bytes again must give the same text, so one value has only one accepted spelling.
  if (!encrypted || crypto::encode_base64url(*encrypted) != *encrypted_text)
    return refuse(kChallengeInvalid);

  // The MAC is computed before any commit, so a secret the key cannot decrypt leaves the record
  // unproved.
  ProofMac mac;
  TRY(mac_proof_context(*state.credential_keys, key_name, *encrypted,
                        *payload.find("proof_context"), mac));

  // Its own failure code would name the receipt.
  const auto digest = admission::digest_credential_receipt(challenge);
  // The digest is taken from the whole challenge, not just its payload, and decide_proof uses it
  // to recognise a repeat.
  if (!digest) return refuse(kChallengeInvalid);
  const std::string& challenge_digest = *digest;

  // What the commit and the answer take from the payload are texts; a
  // verified payload always has them.
  std::array<std::string_view, 9> texts;
  // The order must match the names unpacked from texts below. All nine are string views, so a
  // swapped pair would still compile and put one id in another's place.
  const std::array<std::string_view, 9> names = {"challenge_id",
                                                 "expires_at",
                                                 "owner_approval_id",
                                                 "account_device_binding_id",
                                                 "key_id",
                                                 "device_id",
                                                 "installation_lineage_id",
                                                 "installation_id",
                                                 "pending_key_handle"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto text = text_member(payload, names[i]);
    if (!text) return refuse(kChallengeInvalid);
    // These are views into the payload, which must stay alive until the answer is built.
    texts[i] = *text;
  }
  const auto [challenge_id, expires_at, owner_approval_id, binding_id, key_id, device_id,
              lineage_id, installation_id, pending_key_handle] = texts;

  const ProofDecision decision = TRY(decide_proof(key_record, payload, challenge_digest, now));
  // An exact repeat under an unchanged floor writes nothing. If only the floor moved, the commit
  // still runs with both flags false, so the new floor is stored.
  if (decision.from_owner_approval || decision.replaces_challenge || floor_after != floor_before) {
    const JournalCommitOutcome outcome = journal::commit_key_proof(
        *state.journal, clock, decision.from_owner_approval, decision.replaces_challenge, key_name,
        binding_id, lineage_id, key_id, challenge_id, challenge_digest, expires_at,
        owner_approval_id, decision.proof_generated_at, device_id, installation_id,
        pending_key_handle, std::move(floor_after));
    if (outcome != JournalCommitOutcome::kCommitted) {
      // Returning here keeps the proof from leaving the operation before the journal has recorded
      // it.
      return refuse(outcome);
    }
  }

  JsonObject answer;
  answer.insert_or_assign("account_device_binding_id", JsonValue(binding_id));
  answer.insert_or_assign("challenge_id", JsonValue(challenge_id));
  answer.insert_or_assign("installation_lineage_id", JsonValue(lineage_id));
  answer.insert_or_assign("key_id", JsonValue(key_id));
  answer.insert_or_assign("kind", JsonValue("credential_key_proof"));
  answer.insert_or_assign("method", JsonValue(kProofMethod));
  answer.insert_or_assign("pending_key_handle", JsonValue(pending_key_handle));
  answer.insert_or_assign("proof", JsonValue(crypto::encode_base64url(mac.bytes)));
  answer.insert_or_assign("purpose", JsonValue("register"));
  return JsonValue(std::move(answer));
}

}  // namespace tessaryn::credentials
