/*
 * Checks the credential envelopes of a bundle one after the other, without opening them, and
 * builds an index from member id to transport and generation. For each envelope the cheap checks
 * of form, binding and dates run before the signature, and the journal's floor is consulted once
 * the signature holds. An accepted envelope then yields a new floor record, whose fields are the
 * ones check_credential_floor reads back on a later run. The first failure ends the call.
 */
#include "delivery/catalog/credential_envelopes.h"

#include "admission/profile_trust.h"
#include "crypto/base64.h"
#include "delivery/catalog/catalog_codes.h"
#include "delivery/catalog/shared_checks.h"

namespace tessaryn::delivery::catalog {

namespace {

constexpr std::string_view kEnvelopeAlgorithm = "rsa-oaep-3072-sha256-mgf1-sha256+a256gcm";

// The decoded bytes are dropped; what counts is that the text decodes to exactly the wanted
// length.
Result<void> check_exact_field(const json::JsonValue& transcript, std::string_view name,
                               std::size_t length) {
  const auto text = text_member(transcript, name);
  if (!text || !crypto::decode_base64url_exact(*text, length))
    return code_error(kEnvelopeSignatureInvalid);
  return ok();
}

// Strict unpadded base64url of 1 to 65536 bytes that encodes back to itself.
Result<void> check_ciphertext(const json::JsonValue& transcript) {
  const auto text = text_member(transcript, "ciphertext");
  if (!text) return code_error(kEnvelopeSignatureInvalid);
  auto bytes = crypto::decode_base64url(*text);
  // Encoding back gives each payload a single spelling. One zero byte is written "AA", but a
  // lenient decoder also reads "AB" as that byte because the last four bits are spare; the
  // comparison refuses the second form.
  if (!bytes || bytes->empty() || bytes->size() > kMaxSealedPayloadBytes ||
      crypto::encode_base64url(*bytes) != *text)
    return code_error(kEnvelopeSignatureInvalid);
  return ok();
}

// Permission has to be stated: a missing or empty constraints object, or a missing platform list,
// means no, not "all platforms".
bool allows_windows(const json::JsonValue& protected_header) {
  const json::JsonValue* constraints = protected_header.find("use_constraints");
  if (constraints == nullptr || !constraints->is_object() || constraints->as_object().empty())
    return false;
  const json::JsonValue* platforms = constraints->find("allowed_platforms");
  if (platforms == nullptr || !platforms->is_array()) return false;
  for (const json::JsonValue& platform : platforms->as_array()) {
    if (platform.is_string() && platform.as_string() == "windows") return true;
  }
  return false;
}

// G, R against the floor's FG, FR, in the order of the rule table.
Result<void> check_credential_floor(const json::JsonValue& floor, std::uint64_t generation,
                                    std::uint64_t revision, std::string_view digest) {
  const auto floor_generation = unsigned_member(floor, "credential_generation");
  const auto floor_revision = unsigned_member(floor, "envelope_revision");
  // A floor that cannot be read is a fault of the local state, not of the envelope, hence the
  // different code.
  if (!floor_generation || !floor_revision) return code_error(kStateUnavailable);
  // Take a floor of generation 3, revision 7. 3/8 and 4/8 pass; 2/9 and 3/6 are replays because
  // one number went back; 4/7 is a replay too, since a new generation needs a new revision.
  if (generation < *floor_generation || revision < *floor_revision ||
      (generation > *floor_generation && revision == *floor_revision))
    return code_error(kGenerationReplay);
  // Equal numbers mean the same envelope is seen again, which is fine as long as its digest is
  // unchanged. 3/7 with another digest is a conflict.
  if (generation == *floor_generation && revision == *floor_revision &&
      !text_member_is(floor, "envelope_digest", digest))
    return code_error(kGenerationConflict);
  return ok();
}

}  // namespace

Result<EnvelopeIndex> verify_credential_envelopes(const json::JsonArray& envelopes,
                                                  const json::JsonValue& keyset_payload,
                                                  const ManagedDeliveryJournalContext& context,
                                                  const DateTime& now, FloorRecords& floors) {
  EnvelopeIndex index;
  std::string previous_member;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    const json::JsonValue& envelope = envelopes[i];
    const json::JsonValue* transcript = envelope.find("signed_transcript");
    if (transcript == nullptr || !transcript->is_object() || transcript->as_object().empty())
      return code_error(kEnvelopeSignatureInvalid);
    const json::JsonValue* header = transcript->find("protected");
    if (header == nullptr || !header->is_object() || header->as_object().empty())
      return code_error(kEnvelopeSignatureInvalid);
    const auto member_id = text_member(*header, "member_id");
    if (!member_id) return code_error(kEnvelopeSignatureInvalid);
    // Ids must rise strictly, which also rules out duplicates: "a", "b", "b" fails at the third.
    // The index test keeps the first id from being compared with the initial empty string.
    if (i > 0 && !(previous_member < *member_id)) return code_error(kBundleLinkInvalid);
    previous_member = std::string(*member_id);

    if (!text_member_is(*header, "device_id", context.device_id) ||
        !text_member_is(*header, "installation_id", context.installation_id) ||
        !text_member_is(*header, "recipient_key_id", context.key_id) ||
        !text_member_is(*header, "algorithm", kEnvelopeAlgorithm) ||
        !text_member_is(*header, "credential_scope", "account_rotated") || !allows_windows(*header))
      return code_error(kBundleLinkInvalid);

    // 384 bytes is what RSA with a 3072-bit key produces (3072 / 8); 12 and 16 are the usual nonce
    // and tag sizes of AES-GCM.
    TRY(check_exact_field(*transcript, "encrypted_key", kWrappedKeyBytes));
    TRY(check_exact_field(*transcript, "nonce", kNonceBytes));
    TRY(check_exact_field(*transcript, "tag", kTagBytes));
    TRY(check_ciphertext(*transcript));

    const DateTime issued_at =
        TRY(read_timestamp_member(*header, "issued_at", kEnvelopeSignatureInvalid));
    const DateTime refresh_after =
        TRY(read_timestamp_member(*header, "refresh_after", kEnvelopeSignatureInvalid));
    const DateTime expires_at =
        TRY(read_timestamp_member(*header, "expires_at", kEnvelopeSignatureInvalid));
    const DateTime grace_until =
        TRY(read_timestamp_member(*header, "offline_grace_until", kEnvelopeSignatureInvalid));
    // The three dates are fixed offsets of 12, 24 and 72 hours and must match exactly. Issued on
    // day 1 at 00:00 means refresh at 12:00, expiry on day 2 and end of grace on day 4, both at
    // 00:00.
    if (TRY(shifted_or(issued_at, 43200, kEnvelopeSignatureInvalid)) != refresh_after ||
        TRY(shifted_or(issued_at, 86400, kEnvelopeSignatureInvalid)) != expires_at ||
        TRY(shifted_or(issued_at, 259200, kEnvelopeSignatureInvalid)) != grace_until)
      return code_error(kEnvelopeSignatureInvalid);
    TRY(check_not_after_skew(issued_at, now, kEnvelopeSignatureInvalid));
    // An envelope is already expired at the exact second of expires_at. The offline grace does not
    // help here; it is just checked for its offset above.
    if (!(now < expires_at)) return code_error(kEnvelopeExpired);
    // The time handed over is issued_at, not the current time.
    TRY(admission::verify_keyset_signed_object(envelope, keyset_payload, issued_at,
                                               kEnvelopeSignatureInvalid));

    const auto generation = unsigned_member(*header, "credential_generation");
    const auto revision = unsigned_member(*header, "envelope_revision");
    if (!generation || !revision) return code_error(kEnvelopeSignatureInvalid);
    // The digest covers the whole envelope, so a change outside the header also shows up as a
    // conflict at equal numbers.
    std::string digest = TRY(canonical_digest_or(envelope, kEnvelopeSignatureInvalid));

    std::string key =
        member_scope_key(context.account_device_binding_id, context.device_id, *member_id);
    // Without a floor for this member, its first envelope is accepted at whatever generation and
    // revision it carries. The floors pointer itself must not be null.
    if (const json::JsonValue* floor = context.credential_floors->find(key))
      TRY(check_credential_floor(*floor, *generation, *revision, digest));

    json::JsonObject record;
    record.insert_or_assign("account_device_binding_id",
                            json::JsonValue(context.account_device_binding_id));
    record.insert_or_assign("device_id", json::JsonValue(context.device_id));
    record.insert_or_assign("member_id", json::JsonValue(*member_id));
    record.insert_or_assign("credential_generation", json::JsonValue::from_u64(*generation));
    record.insert_or_assign("envelope_revision", json::JsonValue::from_u64(*revision));
    record.insert_or_assign("envelope_digest", json::JsonValue(digest));
    floors.insert_or_assign(std::move(key), json::JsonValue(std::move(record)));

    const auto transport = text_member(*header, "transport");
    if (!transport) return code_error(kBundleLinkInvalid);
    // The strict order above already excludes a repeated id; this keeps the index sound should
    // that check ever change.
    if (!index.emplace(std::string(*member_id), EnvelopeEntry{std::string(*transport), *generation})
             .second)
      return code_error(kBundleLinkInvalid);
  }
  return index;
}

}  // namespace tessaryn::delivery::catalog
