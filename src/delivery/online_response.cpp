/*
 * Takes one serialized response through a fixed chain of checks and stops at the first failure.
 * The two public functions differ only in the bundle ingest they select. Control passes from the
 * raw bytes to canonical form, the contract validator, the proof's times, its request binding, the
 * bundle ingest, the proof's signature and last a comparison of the proof's payload with the scope
 * and the ingested bundle floor. The signature has to wait for the ingest, because the keyset that
 * verifies it comes out of the ingest.
 */
#include "delivery/online_response.h"

#include "base/text.h"
#include "delivery/delivery_codes.h"
#include "delivery/target_bundle_ingest.h"
#include "delivery/target_helpers.h"
#include "json/canonical.h"
#include "json/reader.h"

namespace tessaryn::delivery {
namespace {

using json::JsonObject;
using json::JsonValue;

auto freshness_invalid() { return fail(std::string(codes::kFreshnessInvalid)); }

// A missing member and one that is no text both count as unequal, so callers need no separate
// presence check.
bool text_equals(const JsonValue& object, std::string_view name, std::string_view expected) {
  const JsonValue* member = object.find(name);
  return member != nullptr && member->is_string() && member->as_string() == expected;
}

void put(JsonObject& object, std::string_view name, std::string_view text) {
  object.insert_or_assign(name, JsonValue(text));
}

// Selects the ingest function and nothing else; the checks around it are shared by both values.
enum class Road { kEnvelope, kLegacy };

Result<VerifiedOnlineResponse> verify_online_response(Road road, std::string_view bytes,
                                                      const OnlineResponseInputs& in) {
  // Size and encoding are tested before parsing, so the parser is not handed an empty, oversized
  // or badly encoded text.
  if (bytes.empty() || bytes.size() > kMaxResponseBytes || !text::is_valid_utf8(bytes))
    return freshness_invalid();
  auto parsed = json::parse_strict_json(bytes);
  if (!parsed) return freshness_invalid();
  const JsonValue& response = *parsed;
  {
    // Writing the parsed value again must give back the input byte for byte. A response with added
    // whitespace between members parses to the same value and is still refused here.
    auto canonical = json::canonical_json(response);
    if (!canonical || *canonical != bytes) return freshness_invalid();
  }
  if (!in.validators.response.is_valid(response) || !response.is_object())
    return freshness_invalid();

  const JsonValue* proof = response.find("freshness_proof");
  const JsonValue* transcript = proof != nullptr ? proof->find("signed_transcript") : nullptr;
  if (transcript == nullptr || !transcript->is_object()) return freshness_invalid();
  const JsonValue* payload = transcript->find("payload");
  if (payload == nullptr || !payload->is_object()) return freshness_invalid();
  const auto code = codes::kFreshnessInvalid;
  const DateTime issued_at = TRY(read_rfc3339_member(*payload, "issued_at", code));
  const DateTime expires_at = TRY(read_rfc3339_member(*payload, "expires_at", code));
  // The proof must run for exactly one minute: issued 12:00:00 with expiry 12:01:00 passes, while
  // an expiry of 12:01:00.5 fails on the nanoseconds.
  const TimeDifference lifetime = date_time_difference(expires_at, issued_at);
  if (lifetime.seconds != 60 || lifetime.nanoseconds != 0) return freshness_invalid();
  // The time window comes before the request binding: an old proof is
  // expired whichever request it answered.
  auto latest = add_seconds_to_datetime(in.now, 300);
  // A local clock may lag the issuer by up to 300 seconds, but expiry has no tolerance. A proof
  // issued at 12:05:00 and expiring at 12:06:00 is accepted from 12:00:00 until just before
  // 12:06:00. If adding the 300 seconds fails, the result is also the expired code.
  if (!latest || *latest < issued_at || !(in.now < expires_at))
    return fail(std::string(codes::kFreshnessExpired));
  if (!text_equals(*payload, "request_id", in.request.request_id) ||
      !text_equals(*payload, "request_nonce", in.request.request_nonce) ||
      !text_equals(*payload, "request_authority_digest", in.request.request_authority_digest))
    return fail(std::string(codes::kFreshnessConflict));

  const JsonValue* bundle = response.find("bundle");
  if (bundle == nullptr) return freshness_invalid();
  auto bundle_text = json::canonical_json(*bundle);
  if (!bundle_text) return freshness_invalid();
  // Both time arguments are the proof's issue time rather than in.now, so the local clock does not
  // reach the ingest through these inputs.
  const BundleIngestInputs ingest{in.validators,
                                  in.scope,
                                  issued_at,
                                  issued_at,
                                  in.profile_keyset_floor,
                                  in.stored_bundle_floor,
                                  in.stored_envelope_floor};
  AcceptedTargetBundle accepted =
      TRY(road == Road::kEnvelope ? ingest_managed_target_bundle(*bundle_text, ingest)
                                  : ingest_legacy_target_bundle(*bundle_text, ingest));

  // Proof and bundle must name the same signing key; another key from the same keyset is not
  // enough.
  const JsonValue* bundle_key = accepted.document.find("signed_transcript")->find("signing_key_id");
  const JsonValue* proof_key = transcript->find("signing_key_id");
  if (bundle_key == nullptr || proof_key == nullptr || !bundle_key->is_string() ||
      !proof_key->is_string() || bundle_key->as_string() != proof_key->as_string())
    return freshness_invalid();
  // The keyset is the one the ingest accepted, and the signature is judged as of the issue time.
  TRY(admission::verify_keyset_signed_object(*proof, accepted.keyset.payload, issued_at, code));

  const BundleFloor& floor = accepted.bundle_floor;
  // The number must be unsigned before as_u64 reads it, so a negative revision is refused instead
  // of converted. With an ingested revision of 7, a proof naming 6 is refused as well.
  const JsonValue* revision = payload->find("bundle_revision");
  if (!text_equals(*payload, "account_device_binding_id", in.scope.account_device_binding_id) ||
      !text_equals(*payload, "installation_lineage_id", in.scope.installation_lineage_id) ||
      !text_equals(*payload, "device_id", in.scope.device_id) ||
      !text_equals(*payload, "installation_id", in.scope.installation_id) ||
      !text_equals(*payload, "bundle_id", floor.bundle_id) || revision == nullptr ||
      !revision->is_number() || !revision->as_number().is_unsigned() ||
      revision->as_number().as_u64() != floor.bundle_revision ||
      !text_equals(*payload, "bundle_digest", floor.bundle_digest))
    return freshness_invalid();

  // `floor` refers into `accepted`, so this record has to be complete before the bundle floor is
  // moved out further down.
  JsonObject completion;
  completion.insert_or_assign("schema_version", JsonValue::from_u64(1));
  put(completion, "account_device_binding_id", in.scope.account_device_binding_id);
  put(completion, "installation_lineage_id", in.scope.installation_lineage_id);
  put(completion, "device_id", in.scope.device_id);
  put(completion, "installation_id", in.scope.installation_id);
  put(completion, "request_id", in.request.request_id);
  put(completion, "request_nonce", in.request.request_nonce);
  put(completion, "request_authority_digest", in.request.request_authority_digest);
  put(completion, "bundle_id", floor.bundle_id);
  completion.insert_or_assign("bundle_revision", JsonValue::from_u64(floor.bundle_revision));
  put(completion, "bundle_digest", floor.bundle_digest);
  put(completion, "freshness_proof_digest", TRY(digest_target_json(*proof)));
  const std::string issued_text = TRY(format_rfc3339_text(issued_at));
  put(completion, "freshness_proof_issued_at", issued_text);
  put(completion, "freshness_proof_expires_at", TRY(format_rfc3339_text(expires_at)));
  // Completion carries the proof's issue time, not the local time, so completed_at and
  // freshness_proof_issued_at hold the same text.
  put(completion, "completed_at", issued_text);

  VerifiedOnlineResponse verified;
  verified.account_device_binding_id = in.scope.account_device_binding_id;
  verified.installation_lineage_id = in.scope.installation_lineage_id;
  verified.device_id = in.scope.device_id;
  verified.installation_id = in.scope.installation_id;
  verified.bundle_floor = std::move(accepted.bundle_floor);
  verified.profile_keyset_floor = std::move(accepted.keyset.floor);
  verified.profile_keyset = std::move(accepted.keyset.payload);
  verified.bundle = std::move(accepted.document);
  verified.freshness_completion = JsonValue(std::move(completion));
  // Without an envelope these members keep their defaults. The two digests are copied from the
  // floor already in `verified`, since the one in `accepted` has been moved from.
  if (accepted.envelope) {
    verified.envelope_floor = std::move(accepted.envelope->floor);
    verified.credential_target_plan_digest = verified.envelope_floor.credential_target_plan_digest;
    verified.credential_target_envelope_digest = verified.envelope_floor.envelope_digest;
    verified.delivery_mode = std::move(accepted.delivery_mode);
    verified.minimum_delivery_mode = std::move(accepted.minimum_delivery_mode);
    verified.envelope_unchanged = accepted.envelope_unchanged;
  }
  return verified;
}

}  // namespace

Result<VerifiedOnlineResponse> verify_target_online_response(std::string_view response_jcs,
                                                             const OnlineResponseInputs& inputs) {
  return verify_online_response(Road::kEnvelope, response_jcs, inputs);
}

Result<VerifiedOnlineResponse> verify_transition_online_response(
    std::string_view response_jcs, const OnlineResponseInputs& inputs) {
  return verify_online_response(Road::kLegacy, response_jcs, inputs);
}

}  // namespace tessaryn::delivery
