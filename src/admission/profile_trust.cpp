/*
 * Verifies a two-step Ed25519 chain: the root key signs a keyset, and a key listed in that keyset
 * signs a challenge or a receipt. Building the verifier compiles the schemas and checks the root
 * key once; a keyset then passes schema, signature, payload rules, time window and floor advance,
 * in that order. The floor is the only memory from one keyset to the next, and it stays with the
 * caller, who passes the old one in and gets the next one back. Challenges and receipts take the
 * same path but differ in whether an expired keyset may still serve them.
 */
#include "admission/profile_trust.h"

#include <array>
#include <set>

#include "admission/admission_values.h"
#include "admission/contract_registry.h"
#include "admission/trust_anchors.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/sha.h"
#include "journal/semantics/journal_access.h"
#include "json/canonical.h"

namespace tessaryn::admission {
namespace {

using journal::semantics::is_text;
using journal::semantics::non_negative_integer;
using journal::semantics::text_member;
using json::JsonObject;
using json::JsonValue;

// Configure has checked both settings.
static_assert(anchors::kProfileRootKeyId.size() == 26);
// 64 hex digits are the 32 bytes that built_in_profile_root decodes.
static_assert(anchors::kProfileRootPublicKeyHex.size() == 64);

// The registry is built from the whole list, although build_profile_trust_verifier compiles
// schemas by name from only two entries, "profile-keyset-v1" and "credential-key-lifecycle-v1". If
// the registry cannot be built from the list, there is no verifier at all.
constexpr std::array<std::string_view, 7> kContracts = {
    "common-v1",
    "owner-approval-v1",
    "profile-keyset-v1",
    "connection-manifest-v1",
    "credential-rollout-authority-v1",
    "rollout-admission-wire-v1",
    "credential-key-lifecycle-v1",
};

// The answer for a malformed or wrongly signed keyset and for a floor that cannot be read. Early
// issue, expiry, replay and conflict have codes of their own.
auto keyset_invalid() { return refuse(kProfileKeysetInvalid); }

// An RFC 3339 text member, or nothing.
std::optional<DateTime> time_member(const JsonValue& object, std::string_view name) {
  // A missing member and one that does not parse both come back as nothing, so callers refuse the
  // two alike.
  const auto text = text_member(object, name);
  if (!text) return std::nullopt;
  auto parsed = parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// issued_at < refresh_after < expires_at; keys with distinct ids, each with
// activate_at < retire_at, a state, and the revocation members exactly when
// revoked.
bool keyset_payload_holds(const JsonValue& payload) {
  const auto issued = time_member(payload, "issued_at");
  const auto refresh = time_member(payload, "refresh_after");
  const auto expires = time_member(payload, "expires_at");
  // Both comparisons are strict: a keyset whose refresh_after equals its issued_at or its
  // expires_at is refused.
  if (!issued || !refresh || !expires || !(*issued < *refresh) || !(*refresh < *expires))
    return false;
  const JsonValue* keys = payload.find("keys");
  if (keys == nullptr || !keys->is_array()) return false;
  std::set<std::string_view> seen;
  for (const JsonValue& key : keys->as_array()) {
    const auto id = text_member(key, "key_id");
    // The insert reports false for an id already in the set, so one repeated key_id refuses the
    // whole keyset. verify_keyset_signed_object stops at the first match and relies on ids being
    // unique.
    if (!id || !seen.insert(*id).second) return false;
    const auto activate = time_member(key, "activate_at");
    const auto retire = time_member(key, "retire_at");
    if (!activate || !retire || !(*activate < *retire)) return false;
    const auto state = text_member(key, "state");
    if (!state) return false;
    const bool revoked = *state == "revoked";
    // Each member's presence must equal `revoked`. An "active" key with a revoked_at gives true !=
    // false and is refused, as is a "revoked" key that lacks either member.
    if ((key.find("revoked_at") != nullptr) != revoked ||
        (key.find("revocation_reason") != nullptr) != revoked)
      return false;
  }
  return true;
}

// Whether the floor holds exactly this keyset; a floor of no known state is
// invalid.
Result<bool> floor_holds_keyset(const JsonValue& floor, const JsonValue& keyset,
                                std::uint64_t version, std::string_view digest) {
  const JsonValue* state = floor.find("state");
  // With no keyset recorded yet, nothing can match, so an expired keyset cannot be accepted as the
  // first one.
  if (is_text(state, "absent")) return false;
  if (!is_text(state, "present")) return keyset_invalid();
  const auto floor_version = non_negative_integer(floor.find("keyset_version"));
  const JsonValue* floor_keyset = floor.find("profile_keyset");
  // Version, digest and the full value must all agree. A present floor without a readable version
  // gives false here rather than an error; check_keyset_floor_advance is the one that refuses it.
  return floor_version == version && is_text(floor.find("profile_keyset_digest"), digest) &&
         floor_keyset != nullptr && *floor_keyset == keyset;
}

// A keyset never moves the floor back, and one version has one keyset.
Result<void> check_keyset_floor_advance(const JsonValue& floor, std::uint64_t version,
                                        std::string_view digest) {
  const JsonValue* state = floor.find("state");
  // An absent floor sets no lower bound, so the first keyset may have any version.
  if (is_text(state, "absent")) return {};
  if (!is_text(state, "present")) return keyset_invalid();
  const auto floor_version = non_negative_integer(floor.find("keyset_version"));
  const auto floor_digest = text_member(floor, "profile_keyset_digest");
  if (!floor_version || !floor_digest) return keyset_invalid();
  // With a floor at version 7, version 6 is a replay, version 7 with another digest is a conflict,
  // and version 7 with the same digest or any higher version passes.
  if (version < *floor_version) return refuse("PROFILE_KEYSET_REPLAY");
  if (version == *floor_version && *floor_digest != digest)
    return refuse("PROFILE_KEYSET_CONFLICT");
  return {};
}

}  // namespace

ProfileRoot built_in_profile_root() {
  // The compile-time checks cover only the lengths of these texts; whether the key is a valid
  // curve point is tested in build_profile_trust_verifier.
  return ProfileRoot{std::string(anchors::kProfileRootKeyId),
                     crypto::decode_checked_lower_hex<32>(anchors::kProfileRootPublicKeyHex)};
}

Result<ProfileTrustVerifier> build_profile_trust_verifier() {
  return build_profile_trust_verifier(built_in_profile_root());
}

// The verifier's constructor is private and this function is its friend, so a verifier is
// constructed only after the three schemas have compiled and the root key has passed its check.
Result<ProfileTrustVerifier> build_profile_trust_verifier(const ProfileRoot& root) {
  auto registry = ContractRegistry::build(kContracts);
  if (!registry) return keyset_invalid();
  auto keyset = registry->compile("profile-keyset-v1");
  auto challenge = registry->compile("credential-key-lifecycle-v1", "signedChallenge");
  auto receipt = registry->compile("credential-key-lifecycle-v1", "keyLifecycleReceipt");
  if (!keyset || !challenge || !receipt) return keyset_invalid();
  // Checked once here, which is why verify_profile_keyset uses the root key without testing it
  // again. Keys from a keyset are tested at each use instead.
  if (!crypto::is_valid_ed25519_public_key(root.public_key)) return keyset_invalid();
  return ProfileTrustVerifier(root, std::move(*keyset), std::move(*challenge), std::move(*receipt));
}

Result<void> verify_transcript_signature(std::span<const std::uint8_t> public_key,
                                         const JsonValue& transcript,
                                         std::string_view signature_text,
                                         std::string_view error_code) {
  const auto signature =
      crypto::decode_base64url_exact(signature_text, crypto::kEd25519SignatureSize);
  if (!signature) return refuse(error_code);
  // Signer and verifier must arrive at the same bytes, so the signature is checked over the
  // canonical form of the parsed transcript, not over the text as it was received.
  const auto canonical = json::canonical_json(transcript);
  if (!canonical) return refuse(error_code);
  if (!crypto::verify_ed25519_signature(public_key, crypto::as_bytes(*canonical), *signature))
    return refuse(error_code);
  return {};
}

Result<VerifiedKeyset> verify_profile_keyset(const ProfileTrustVerifier& verifier,
                                             const JsonValue& keyset, DateTime now,
                                             const JsonValue& floor,
                                             std::optional<DateTime> reference_time) {
  if (!verifier.profile_keyset_validator().is_valid(keyset)) return keyset_invalid();
  const JsonValue* transcript = keyset.find("signed_transcript");
  if (transcript == nullptr || !transcript->is_object()) return keyset_invalid();
  // The named id is only compared with the verifier's root; it never selects a key, so a keyset
  // cannot choose what it is verified against.
  if (!is_text(transcript->find("root_signing_key_id"), verifier.root().key_id))
    return keyset_invalid();
  if (!is_text(transcript->find("signature_algorithm"), "Ed25519")) return keyset_invalid();
  const auto signature = text_member(keyset, "signature");
  if (!signature) return keyset_invalid();
  // This comes before the payload is read: the version, the times and the keys used below are then
  // known to be what the root signed.
  TRY(verify_transcript_signature(verifier.root().public_key, *transcript, *signature,
                                  kProfileKeysetInvalid));
  const JsonValue* payload = transcript->find("payload");
  if (payload == nullptr || !payload->is_object()) return keyset_invalid();
  if (!keyset_payload_holds(*payload)) return keyset_invalid();
  const auto version = non_negative_integer(payload->find("keyset_version"));
  if (!version) return keyset_invalid();
  // The digest covers the whole keyset, signature included, not just the transcript. The same
  // payload at the same version under a different signature text would therefore count as a
  // conflict with the floor.
  const auto canonical = json::canonical_json(keyset);
  if (!canonical) return keyset_invalid();
  const std::string digest = crypto::sha256_base64url(*canonical);
  // Worked out before the time checks because the expiry decision needs it. A floor of unknown
  // state already ends the verification here.
  const bool floor_is_this_keyset = TRY(floor_holds_keyset(floor, keyset, *version, digest));

  // keyset_payload_holds parsed these times too but returns only a yes or no, so they are read
  // again.
  const auto issued_at = time_member(*payload, "issued_at");
  const auto expires_at = time_member(*payload, "expires_at");
  if (!issued_at || !expires_at) return keyset_invalid();
  // Allows the issuer's clock to run up to 300 seconds ahead. At 12:00:00 an issued_at of 12:05:00
  // passes and 12:05:01 is refused; a sum beyond the date range is refused with the same code.
  const auto latest_issue = add_seconds_to_datetime(now, 300);
  if (!latest_issue || *issued_at > *latest_issue) return refuse("PROFILE_KEYSET_NOT_YET_VALID");
  // An expired keyset still vouches for what was issued inside its window,
  // as long as the journal holds exactly this keyset.
  const bool current = now < *expires_at;
  // The window includes issued_at and excludes expires_at. For a keyset valid from 1 March to 1
  // April, a receipt issued on 31 March still verifies on 5 April if the floor holds that keyset.
  // Without a reference time this is false.
  const bool vouches_for_reference = reference_time && *issued_at <= *reference_time &&
                                     *reference_time < *expires_at && floor_is_this_keyset;
  // refresh_after has no say here: a keyset past it but before expires_at is still current.
  if (!current && !vouches_for_reference) return refuse("PROFILE_KEYSET_EXPIRED");
  // Comes after the time checks, so an old keyset that has also expired is reported as expired,
  // not as a replay.
  TRY(check_keyset_floor_advance(floor, *version, digest));

  // Built even when the version is unchanged. The full keyset is stored beside its digest because
  // floor_holds_keyset later compares the whole value.
  JsonObject next_floor;
  next_floor.insert_or_assign("state", JsonValue("present"));
  next_floor.insert_or_assign("keyset_version", JsonValue::from_u64(*version));
  next_floor.insert_or_assign("profile_keyset_digest", JsonValue(digest));
  next_floor.insert_or_assign("profile_keyset", json::clone_json_value(keyset));
  return VerifiedKeyset{json::clone_json_value(*payload), JsonValue(std::move(next_floor))};
}

Result<void> verify_keyset_signed_object(const JsonValue& object, const JsonValue& keyset_payload,
                                         DateTime at, std::string_view error_code) {
  const JsonValue* transcript = object.find("signed_transcript");
  if (transcript == nullptr || !transcript->is_object() ||
      !is_text(transcript->find("signature_algorithm"), "Ed25519"))
    return refuse(error_code);
  // The id sits inside the signed transcript, so changing it to point at another key also breaks
  // the signature.
  const auto signing_key_id = text_member(*transcript, "signing_key_id");
  const JsonValue* keys = keyset_payload.find("keys");
  if (!signing_key_id || keys == nullptr || !keys->is_array()) return refuse(error_code);
  // Points into keyset_payload, which must stay alive and unchanged until the function returns.
  const JsonValue* key = nullptr;
  for (const JsonValue& candidate : keys->as_array()) {
    if (is_text(candidate.find("key_id"), *signing_key_id)) {
      key = &candidate;
      break;
    }
  }
  if (key == nullptr) return refuse(error_code);
  const auto state = text_member(*key, "state");
  const auto activate_at = time_member(*key, "activate_at");
  const auto retire_at = time_member(*key, "retire_at");
  // Only these two states are accepted, so a revoked key verifies nothing, not even an object
  // issued before the revocation.
  if (!state || !activate_at || !retire_at || (*state != "active" && *state != "retiring"))
    return refuse(error_code);
  // The key is valid from activate_at inclusive to retire_at exclusive: an object dated exactly at
  // retire_at is refused.
  if (at < *activate_at || !(at < *retire_at)) return refuse(error_code);
  const auto public_key_text = text_member(*key, "public_key");
  if (!public_key_text) return refuse(error_code);
  const auto public_key =
      crypto::decode_base64url_exact(*public_key_text, crypto::kEd25519PublicKeySize);
  if (!public_key || !crypto::is_valid_ed25519_public_key(*public_key)) return refuse(error_code);
  const auto signature = text_member(object, "signature");
  if (!signature) return refuse(error_code);
  return verify_transcript_signature(*public_key, *transcript, *signature, error_code);
}

Result<JsonValue> verify_signed_payload(const JsonValue& object, const JsonValue& keyset_payload,
                                        std::string_view error_code) {
  const JsonValue* transcript = object.find("signed_transcript");
  const JsonValue* payload = transcript != nullptr ? transcript->find("payload") : nullptr;
  if (payload == nullptr || !payload->is_object()) return refuse(error_code);
  const auto issued_at = time_member(*payload, "issued_at");
  if (!issued_at) return refuse(error_code);
  // issued_at is read before the signature is checked, but it lies in the transcript the signature
  // covers, so an altered time fails in this call. Judging the key at that time lets an object
  // outlive the retire_at of its key.
  TRY(verify_keyset_signed_object(object, keyset_payload, *issued_at, error_code));
  return json::clone_json_value(*payload);
}

Result<VerifiedSignedObject> verify_credential_challenge(const ProfileTrustVerifier& verifier,
                                                         const JsonValue& keyset,
                                                         const JsonValue& challenge, DateTime now,
                                                         const JsonValue& floor) {
  if (!verifier.signed_challenge_validator().is_valid(challenge))
    return refuse(kCredentialChallengeInvalid);
  // No reference time is given, so a challenge needs a keyset that is current now. A keyset
  // failure keeps its own code; only faults of the challenge itself become
  // kCredentialChallengeInvalid.
  VerifiedKeyset verified = TRY(verify_profile_keyset(verifier, keyset, now, floor, std::nullopt));
  JsonValue payload =
      TRY(verify_signed_payload(challenge, verified.payload, kCredentialChallengeInvalid));
  return VerifiedSignedObject{std::move(payload), std::move(verified.floor)};
}

Result<VerifiedSignedObject> verify_credential_receipt(const ProfileTrustVerifier& verifier,
                                                       const JsonValue& keyset,
                                                       const JsonValue& receipt, DateTime now,
                                                       const JsonValue& floor) {
  if (!verifier.key_lifecycle_receipt_validator().is_valid(receipt))
    return refuse(kCredentialReceiptInvalid);
  const JsonValue* transcript = receipt.find("signed_transcript");
  const JsonValue* payload = transcript != nullptr ? transcript->find("payload") : nullptr;
  // Not yet verified at this point and used only as the reference time for the keyset.
  // verify_signed_payload reads the same member again and checks the signature over it before any
  // payload is returned.
  const auto issued_at = payload != nullptr ? time_member(*payload, "issued_at") : std::nullopt;
  if (!issued_at) return refuse(kCredentialReceiptInvalid);
  // Passing issued_at is what lets a receipt verify after its keyset has expired, as long as the
  // floor still holds that keyset.
  VerifiedKeyset verified = TRY(verify_profile_keyset(verifier, keyset, now, floor, issued_at));
  JsonValue verified_payload =
      TRY(verify_signed_payload(receipt, verified.payload, kCredentialReceiptInvalid));
  return VerifiedSignedObject{std::move(verified_payload), std::move(verified.floor)};
}

Result<std::string> digest_credential_receipt(const JsonValue& value) {
  // The value is hashed whole, so the signature of a signed object is part of its digest.
  const auto canonical = json::canonical_json(value);
  if (!canonical) return refuse(kCredentialReceiptInvalid);
  return crypto::sha256_base64url(*canonical);
}

}  // namespace tessaryn::admission
