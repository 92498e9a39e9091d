/*
 * Turns the raw bytes of a target bundle into an AcceptedTargetBundle, or stops at the first
 * failing check with one code. Both entry points go through ingest_common, which parses, validates
 * the shape, verifies the keyset and then the signature, and ends with the scope and floor checks;
 * each step relies on what the ones before it established. The envelope road goes on to check the
 * nested envelope with the keyset already verified for the bundle. Scope, times and stored floors
 * come in through BundleIngestInputs, and nothing is kept between calls.
 */
#include "delivery/target_bundle_ingest.h"

#include <array>

#include "base/text.h"
#include "delivery/bundle_checks.h"
#include "delivery/delivery_codes.h"
#include "delivery/target_helpers.h"
#include "json/reader.h"

namespace tessaryn::delivery {
namespace {

using json::JsonValue;

auto incomplete() { return fail(std::string(codes::kBundleIncomplete)); }

// A null or non-object at any step ends the walk with null, so a caller can name a long path of
// optional members and test once.
const JsonValue* object_at(const JsonValue* value, std::initializer_list<std::string_view> path) {
  for (std::string_view name : path) {
    if (value == nullptr || !value->is_object()) return nullptr;
    value = value->find(name);
  }
  return value != nullptr && value->is_object() ? value : nullptr;
}

// Tests for null but not for an object, so callers establish that first: the header comes from
// object_at and the plan is tested with is_object.
const json::JsonArray* array_member(const JsonValue* object, std::string_view name) {
  const JsonValue* member = object != nullptr ? object->find(name) : nullptr;
  return member != nullptr ? member->if_array() : nullptr;
}

// The view points into the JSON value and lives no longer than it. A missing member and a
// non-string one both give nullopt, which equals no text, so comparisons on the result fail for
// them.
std::optional<std::string_view> text_of(const JsonValue& object, std::string_view name) {
  const JsonValue* member = object.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

enum class Road { kEnvelope, kLegacy };

// On the envelope road minimum_delivery_mode is not looked at here; ingest_managed_target_bundle
// reads it at its end.
bool delivery_mode_fits(Road road, const JsonValue& transcript, const JsonValue& payload) {
  const auto mode = text_of(payload, "delivery_mode");
  if (road == Road::kEnvelope) return mode == "envelope_prepared" || mode == "envelope_enforced";
  if (mode != "legacy_plaintext" ||
      text_of(payload, "minimum_delivery_mode") != "legacy_plaintext" ||
      transcript.find("delivery_receipt") != nullptr)
    return false;
  // The legacy road runs no envelope checks, so a payload carrying one of these members is refused
  // instead of being accepted with that part unexamined.
  for (std::string_view name :
       {"transition_id", "credential_target_account_subject", "credential_target_envelope",
        "catalog_id", "credential_envelopes", "connection_manifests", "routing_snapshot"}) {
    if (payload.find(name) != nullptr) return false;
  }
  return true;
}

// Steps 1 to 12, shared by both roads.
Result<AcceptedTargetBundle> ingest_common(Road road, std::string_view bytes,
                                           const BundleIngestInputs& in) {
  // The size is tested before the UTF-8 scan and the parse, so oversized input costs no more work.
  // 786432 bytes pass, 786433 do not.
  if (bytes.empty() || bytes.size() > kMaxBundleBytes || !text::is_valid_utf8(bytes))
    return incomplete();
  auto parsed = json::parse_strict_json(bytes);
  if (!parsed) return incomplete();
  AcceptedTargetBundle accepted;
  accepted.document = std::move(*parsed);
  // The pointers taken below point into accepted.document, so it must not be reassigned or moved
  // while they are in use.
  const JsonValue& document = accepted.document;

  if (road == Road::kEnvelope) {
    // A contract the service cannot open is named for what it is, before the
    // schema (which knows only the supported ones) refuses it as malformed.
    const JsonValue* header =
        object_at(&document, {"signed_transcript", "payload", "credential_target_envelope",
                              "signed_transcript", "protected"});
    if (header != nullptr) {
      const JsonValue* plan = header->find("credential_target_plan");
      const json::JsonArray* targets =
          plan != nullptr && plan->is_object() ? array_member(plan, "targets") : nullptr;
      // Either array may be null here, when the member is absent or has another type; judging the
      // shape is left to the validator below.
      if (any_unsupported_credential_contract(targets, array_member(header, "target_generations")))
        return fail(std::string(codes::kKindUnsupported));
    }
  }
  if (!in.validators.bundle.is_valid(document)) return incomplete();

  const JsonValue* transcript = document.find("signed_transcript");
  if (transcript == nullptr || !transcript->is_object()) return incomplete();
  const JsonValue* payload = transcript->find("payload");
  if (payload == nullptr || !payload->is_object()) return incomplete();
  const JsonValue* target_only = payload->find("credential_target_only");
  if (target_only == nullptr || !target_only->is_bool() || !target_only->as_bool() ||
      !delivery_mode_fits(road, *transcript, *payload) ||
      payload->find("profile_keyset") == nullptr)
    return incomplete();

  // The keyset has to come first, because its payload supplies the keys for the bundle signature
  // and later for the envelope signature.
  accepted.keyset =
      TRY(admission::verify_profile_keyset(in.validators.trust, *payload->find("profile_keyset"),
                                           in.keyset_time, in.profile_keyset_floor, std::nullopt));
  const DateTime server_time =
      TRY(read_rfc3339_member(*payload, "server_time", codes::kBundleIncomplete));
  // server_time may run at most 300 seconds ahead of keyset_time: with keyset_time 12:00:00,
  // 12:05:00 passes and 12:05:01 is refused. A failed addition is refused too. An older
  // server_time is not limited here.
  auto latest = add_seconds_to_datetime(in.keyset_time, 300);
  if (!latest || *latest < server_time) return fail(std::string(codes::kBundleSignatureInvalid));
  TRY(admission::verify_keyset_signed_object(document, accepted.keyset.payload, server_time,
                                             codes::kBundleSignatureInvalid));

  TRY(check_bundle_installation_binding(*payload, in.scope));
  TRY(check_bundle_client_capabilities(*payload, server_time, in.check_time));
  TRY(check_bundle_subscription(*payload, in.check_time));
  accepted.bundle_floor = TRY(build_candidate_bundle_floor(document, *payload, in.scope));
  // stored_bundle_floor may be null when there is no earlier floor. The comparison comes last, so
  // a bundle that failed an earlier check is not measured against it.
  accepted.bundle_unchanged =
      TRY(check_bundle_floor(in.stored_bundle_floor, accepted.bundle_floor));
  return accepted;
}

}  // namespace

Result<AcceptedTargetBundle> ingest_managed_target_bundle(std::string_view bundle_bytes,
                                                          const BundleIngestInputs& in) {
  AcceptedTargetBundle accepted = TRY(ingest_common(Road::kEnvelope, bundle_bytes, in));
  // The two lookups need no null test, since ingest_common succeeds only after finding both as
  // objects. The reference points into accepted, which must stay in place while it is used.
  const JsonValue& payload = *accepted.document.find("signed_transcript")->find("payload");

  // An empty scope subject is refused first; otherwise a payload with an empty subject would
  // compare equal to it.
  if (in.scope.credential_target_account_subject.empty() ||
      text_of(payload, "credential_target_account_subject") !=
          in.scope.credential_target_account_subject)
    return fail(std::string(codes::kBindingInvalid));
  const JsonValue* envelope = payload.find("credential_target_envelope");
  const JsonValue* header = object_at(envelope, {"signed_transcript", "protected"});
  // A missing envelope also yields a null header, so the first test guards the dereference in the
  // second.
  if (header == nullptr || !envelope->find("signed_transcript")->is_object())
    return fail(std::string(codes::kEnvelopeInvalid));
  const DateTime issued_at =
      TRY(read_rfc3339_member(*header, "issued_at", codes::kEnvelopeInvalid));
  // The envelope is verified at its own issued_at, not at the bundle's server_time, and before its
  // contents are checked below.
  TRY(admission::verify_keyset_signed_object(*envelope, accepted.keyset.payload, issued_at,
                                             codes::kEnvelopeInvalid));
  CheckedTargetEnvelope checked =
      TRY(check_credential_target_envelope(*envelope, *header, in.scope, in.check_time));
  // Must run before checked is moved into the result on the next statement.
  accepted.envelope_unchanged =
      TRY(compare_target_envelope_floor(in.stored_envelope_floor, checked.floor));
  accepted.envelope = std::move(checked);

  const auto mode = text_of(payload, "delivery_mode");
  const auto minimum = text_of(payload, "minimum_delivery_mode");
  if (!mode || !minimum) return incomplete();
  accepted.delivery_mode = std::string(*mode);
  accepted.minimum_delivery_mode = std::string(*minimum);
  return accepted;
}

// The envelope-only fields keep their defaults: empty modes, no envelope, and envelope_unchanged
// false.
Result<AcceptedTargetBundle> ingest_legacy_target_bundle(std::string_view bundle_bytes,
                                                         const BundleIngestInputs& in) {
  return ingest_common(Road::kLegacy, bundle_bytes, in);
}

}  // namespace tessaryn::delivery
