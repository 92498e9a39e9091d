/*
 * Builds a server's signed answers to a rollout admission challenge for tests. A challenge goes
 * into `payload`, which echoes its members back as the request authority, adds an admitted or a
 * refused result and finishes with `seal`; `response` then wraps that payload in a signed
 * transcript beside the signer's keyset. Sealing and signing are separate steps so that a test can
 * edit the payload between them and either seal again or leave the digests stale. The fakes at the
 * end give repeatable random bytes and a fixed package identity. Most lookups and conversions here
 * are unchecked, so inputs have to be well formed.
 */
#include "admission_responses.h"

#include "base/datetime.h"
#include "crypto/base64.h"
#include "json/canonical.h"

namespace tessaryn::testing {
namespace {

using json::JsonObject;
using json::JsonValue;

// Clones a looked-up member, so the result owns its data. An absent member (null pointer) becomes
// a default-constructed value, which means the key still appears in the object being built.
JsonValue copy(const JsonValue* value) {
  return value != nullptr ? json::clone_json_value(*value) : JsonValue();
}

// The lookup is dereferenced unchecked: `requested_kind` has to be there and hold a string.
std::string kind_of(const JsonValue& r) { return std::string(r.find("requested_kind")->as_string()); }

struct KindTable {
  const char* code;
  const char* target_mode;
};
// A kind other than "enrollment" or "prepare" gets the enforcement row; an unknown kind is not
// rejected.
KindTable table_of(std::string_view kind) {
  if (kind == "enrollment") return {"ROLLOUT_ENROLLMENT_NOT_ADMITTED", "key_enrolled"};
  if (kind == "prepare") return {"ROLLOUT_PREPARE_NOT_ADMITTED", "envelope_prepared"};
  return {"ROLLOUT_ENFORCEMENT_NOT_ADMITTED", "envelope_enforced"};
}

}  // namespace

// The digest is taken over the canonical text, so two values with the same canonical form share a
// digest. A value that cannot be canonicalised fails at `value()`.
std::string value_digest(const JsonValue& value) {
  return json::sha256_base64url(json::canonical_json(value).value());
}

// Parses, shifts and formats again; negative seconds go back in time. "2026-06-01T12:00:00Z" with
// 60 gives "2026-06-01T12:01:00Z". The text has to parse as RFC 3339.
std::string add_seconds(std::string_view timestamp, std::int64_t seconds) {
  return format_rfc3339_utc(add_seconds_to_datetime(parse_rfc3339(timestamp).value(), seconds).value())
      .value();
}

// The request authority is built first because the kind, the target and the digests are all read
// from it rather than from the challenge.
JsonValue AdmissionResponses::payload(const JsonValue& challenge,
                                      const AdmissionAnswer& answer) const {
  JsonObject r;
  r.insert_or_assign("schema", JsonValue("tessaryn.rollout-admission-request-authority"));
  r.insert_or_assign("schema_version", JsonValue::from_u64(1));
  r.insert_or_assign("idempotency_key", JsonValue("admission-request-1"));
  for (const char* name : {"challenge_id", "request_nonce", "requested_kind", "device_id",
                           "installation_observation", "package_identity"})
    r.insert_or_assign(name, copy(challenge.find(name)));
  JsonValue request(std::move(r));
  const std::string kind = kind_of(request);
  // This refers into `request`, so `request` may be moved into the payload only after the last use
  // of `observation`.
  const JsonValue& observation = *request.find("installation_observation");

  // Counts back from the challenge's expiry: one expiring at 12:01:00 is answered at 12:00:01, and
  // that result expires at 12:01:01. For a challenge that lives 60 s this is one second after its
  // issue.
  const std::string issued_at = answer.issued_at.value_or(
      add_seconds(challenge.find("challenge_expires_at")->as_string(), -59));
  JsonObject p;
  p.insert_or_assign("schema", JsonValue("tessaryn.rollout-admission-result"));
  p.insert_or_assign("schema_version", JsonValue::from_u64(1));
  p.insert_or_assign("account_id_hash", JsonValue(answer.account_id_hash));
  p.insert_or_assign("authority_revision", JsonValue::from_u64(answer.authority_revision));
  p.insert_or_assign("issued_at", JsonValue(issued_at));
  p.insert_or_assign("expires_at", JsonValue(add_seconds(issued_at, 60)));
  if (answer.admitted) {
    p.insert_or_assign("result", JsonValue("admitted"));
    JsonObject target;
    // A binding or lineage id the installation already reports is kept; otherwise a fixed test id
    // takes its place, as if newly assigned.
    target.insert_or_assign("account_device_binding_id", observation.find("account_device_binding_id")
                                                             ? copy(observation.find("account_device_binding_id"))
                                                             : JsonValue("adb_TestBinding00000000000"));
    target.insert_or_assign("installation_lineage_id", observation.find("installation_lineage_id")
                                                           ? copy(observation.find("installation_lineage_id"))
                                                           : JsonValue("ilg_TestLineage00000000000"));
    // Unlike the two ids above, the recipient key has no fallback: when the observation lacks it,
    // the target has no such member at all.
    if (observation.find("recipient_key_id") != nullptr)
      target.insert_or_assign("recipient_key_id", copy(observation.find("recipient_key_id")));
    target.insert_or_assign("device_id", copy(request.find("device_id")));
    target.insert_or_assign("installation_id", copy(observation.find("installation_id")));
    target.insert_or_assign("package_identity", copy(request.find("package_identity")));
    JsonObject admission;
    admission.insert_or_assign("admission_id", JsonValue("rad_TestAdmission000000000"));
    admission.insert_or_assign("admission_kind", JsonValue(kind));
    admission.insert_or_assign("state", JsonValue("active"));
    admission.insert_or_assign("authority_revision", JsonValue::from_u64(answer.authority_revision));
    admission.insert_or_assign("target", JsonValue(std::move(target)));
    admission.insert_or_assign("source_mode", copy(observation.find("observed_mode")));
    admission.insert_or_assign("target_mode", JsonValue(table_of(kind).target_mode));
    admission.insert_or_assign("issued_at", JsonValue(issued_at));
    // The admission outlives the answer that carries it: 3600 s against 60 s, both counted from
    // the same issue time.
    admission.insert_or_assign("expires_at", JsonValue(add_seconds(issued_at, 3600)));
    p.insert_or_assign("admission", JsonValue(std::move(admission)));
  } else {
    p.insert_or_assign("result", JsonValue("not_admitted"));
    p.insert_or_assign("not_admitted_code", JsonValue(table_of(kind).code));
    p.insert_or_assign("next_poll_after_seconds", JsonValue::from_u64(60));
  }
  p.insert_or_assign("request_authority", std::move(request));
  JsonValue result(std::move(p));
  // Has to come last, since the digests are computed from the request authority, result and
  // admission or refusal code already in the payload.
  seal(result);
  return result;
}

// Overwrites both digests in place, so it can be called again after each edit. The payload must be
// an object with a `request_authority`. The state object is only hashed and never stored. It
// leaves out the payload's own `issued_at` and `expires_at`, so editing those does not make the
// state digest stale.
void AdmissionResponses::seal(JsonValue& p) {
  JsonObject& members = p.as_object();
  const JsonValue& r = *members.find("request_authority");
  JsonObject state;
  state.insert_or_assign("schema", JsonValue("tessaryn.rollout-admission-authority-state"));
  state.insert_or_assign("schema_version", JsonValue::from_u64(1));
  state.insert_or_assign("account_id_hash", copy(members.find("account_id_hash")));
  state.insert_or_assign("authority_revision", copy(members.find("authority_revision")));
  state.insert_or_assign("requested_kind", copy(r.find("requested_kind")));
  state.insert_or_assign("result", copy(members.find("result")));
  const JsonValue* result = members.find("result");
  // Checks the type before reading, so a payload whose result was removed or replaced by another
  // type can still be sealed; it takes the refusal branch.
  if (result != nullptr && result->is_string() && result->as_string() == "admitted") {
    state.insert_or_assign("admission", copy(members.find("admission")));
  } else {
    state.insert_or_assign("not_admitted_code", copy(members.find("not_admitted_code")));
  }
  members.insert_or_assign("request_authority_digest", JsonValue(value_digest(r)));
  members.insert_or_assign("authority_state_digest", JsonValue(value_digest(JsonValue(std::move(state)))));
}

// Signs the payload as it stands and does not seal it, so stale digests stay stale under a
// matching signature. The payload is cloned and can be edited and signed again.
JsonValue AdmissionResponses::response(const JsonValue& p) const {
  JsonObject transcript;
  transcript.insert_or_assign("payload", json::clone_json_value(p));
  transcript.insert_or_assign("signature_algorithm", JsonValue("Ed25519"));
  transcript.insert_or_assign("signing_key_id", JsonValue(signer_.signing_key_id()));
  JsonValue signed_transcript(std::move(transcript));
  JsonObject signed_result;
  signed_result.insert_or_assign("schema_version", JsonValue::from_u64(1));
  // The signature is made before the transcript is moved into the result on the next step;
  // swapping the two would sign a moved-from value.
  signed_result.insert_or_assign("signature", JsonValue(signer_.sign_transcript(signed_transcript)));
  signed_result.insert_or_assign("signed_transcript", std::move(signed_transcript));
  JsonObject response;
  response.insert_or_assign("schema_version", JsonValue::from_u64(1));
  response.insert_or_assign("message_type", JsonValue("rollout_admission_response"));
  response.insert_or_assign("profile_keyset", signer_.profile_keyset());
  response.insert_or_assign("signed_result", JsonValue(std::move(signed_result)));
  return JsonValue(std::move(response));
}

ProviderAdmissionSigner::ProviderAdmissionSigner(std::string_view minted_at)
    : minted_at_(parse_rfc3339(minted_at).value()) {}

JsonValue ProviderAdmissionSigner::profile_keyset() const {
  JsonValue payload = provider.keyset_payload(3, minted_at_);
  if (!foreign_root) return provider.sign_keyset(payload);
  JsonObject transcript;
  transcript.insert_or_assign("payload", std::move(payload));
  transcript.insert_or_assign("signature_algorithm", JsonValue("Ed25519"));
  // The transcript names the test root's id although another key signs it, so the id alone does
  // not reveal the foreign root.
  transcript.insert_or_assign("root_signing_key_id", JsonValue(kTestProfileRootKeyId));
  JsonValue signed_transcript(std::move(transcript));
  // Any key but the root's: the signing key 0 stands in for a foreign root.
  const std::string signature =
      provider.sign_with_key(0, json::canonical_json(signed_transcript).value());
  JsonObject keyset;
  keyset.insert_or_assign("schema_version", JsonValue::from_u64(1));
  keyset.insert_or_assign("signature", JsonValue(signature));
  keyset.insert_or_assign("signed_transcript", std::move(signed_transcript));
  return JsonValue(std::move(keyset));
}

// Index 0 here and in `sign_transcript` must stay the same, or the response would name a key that
// did not sign it.
std::string ProviderAdmissionSigner::signing_key_id() const {
  return TestProfileProvider::signing_key_id(0);
}

std::string ProviderAdmissionSigner::sign_transcript(const JsonValue& transcript) const {
  return provider.sign_with_key(0, json::canonical_json(transcript).value());
}

// A failing call returns before the counter moves and leaves the buffer untouched, so the sequence
// continues where it stopped once `fail` is cleared.
journal::JournalResult<void> CountingRandom::fill_random(std::span<std::uint8_t> buffer) {
  if (fail) return journal::unavailable();
  ++counter_;
  // The first call starts 131, 138, 145 and the second 6, 13, 20 (262 wraps to 6). As 131 is odd,
  // the first byte differs among 256 consecutive calls.
  for (std::size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = static_cast<std::uint8_t>((counter_ * 131 + i * 7) & 0xFF);
  return {};
}

// Digests of fixed texts, so the identity is the same in each run. A test can reset `identity` to
// make reads fail.
FakePackageIdentity::FakePackageIdentity() {
  admission::PackageDigests digests{
      .artifact_digest = json::sha256_base64url("the service executable"),
      .signer_digest = json::sha256_base64url("the signer certificate")};
  identity = admission::build_package_identity(digests);
}

}  // namespace tessaryn::testing
