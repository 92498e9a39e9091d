/*
 * Decides whether a bundle's delivery mode is an allowed step from the state in the journal, and
 * builds the delivery record that results. The states run from legacy through prepared to
 * enforced. check_delivery_mode picks one of three roads from the bundle's mode and minimum; each
 * road compares the stored record, the staged bundle and the signed receipt as far as it needs
 * them. The context is only read here: the new record is handed back to the caller.
 */
#include "delivery/catalog/delivery_mode.h"

#include "admission/profile_trust.h"
#include "delivery/catalog/catalog_codes.h"
#include "delivery/catalog/shared_checks.h"

namespace tessaryn::delivery::catalog {

namespace {

// These texts are compared with bundle fields and also written into records, so changing one would
// make records already stored fail to match their mode.
constexpr std::string_view kLegacy = "legacy_plaintext";
constexpr std::string_view kPrepared = "envelope_prepared";
constexpr std::string_view kEnforced = "envelope_enforced";
// Fifteen minutes: a receipt prepared at 10:00:00 must say it expires at 10:15:00 exactly.
constexpr std::int64_t kPrepareLifetimeSeconds = 900;

using DeliveryResult = Result<std::optional<json::JsonValue>>;

// Two absent members count as equal; one absent and one present do not.
bool members_equal(const json::JsonValue& a, std::string_view a_name, const json::JsonValue& b,
                   std::string_view b_name) {
  const json::JsonValue* x = a.find(a_name);
  const json::JsonValue* y = b.find(b_name);
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

// Handles a bundle that stays on legacy delivery. A stored prepared record can be turned back to
// legacy under the conditions below; an enforced one cannot.
DeliveryResult legacy_road(const ManagedDeliveryJournalContext& context, const DateTime& now) {
  const json::JsonValue* stored = context.stored_delivery_record;
  const auto mode = delivery_mode_of(stored);
  // With no record yet, none is created. This matters because prepared_road refuses a stored
  // legacy record, so writing one here would shut out a later preparation.
  if (stored == nullptr) return std::nullopt;
  if (mode == kLegacy) return json::clone_json_value(*stored);
  if (mode != kPrepared) return code_error(kTransitionInvalid);
  // Giving up a prepared transition once its staged bundle has expired.
  const json::JsonValue* staged = context.stored_staged_bundle;
  if (staged == nullptr || !staged->is_object()) return code_error(kStateUnavailable);
  const DateTime expires_at = TRY(read_timestamp_member(*staged, "expires_at", kStateUnavailable));
  // The prepared transition holds until its staged bundle runs out: with expiry at 10:15:00, a
  // legacy bundle is refused at 10:14:59 and gets through at 10:15:00.
  if (now < expires_at) return code_error(kTransitionInvalid);
  // The staged bundle has to belong to the very preparation in the record, or its expiry would say
  // nothing about that transition.
  if (!members_equal(*stored, "transition_id", *staged, "transition_id") ||
      !members_equal(*stored, "prepare_receipt_digest", *staged, "prepare_receipt_digest") ||
      context.stored_bundle_floor == nullptr)
    return code_error(kTransitionInvalid);
  // The transition id and receipt digest are left out, so nothing of the abandoned preparation
  // remains in the record.
  return build_delivery_record(context, kLegacy, std::nullopt, std::nullopt);
}

// Accepts the start of a transition. The receipt is checked for its dates and signature first,
// then tied to this device and to this exact payload, and last compared with what the journal
// already holds.
DeliveryResult prepared_road(const json::JsonValue& transcript, const json::JsonValue& payload,
                             const json::JsonValue& keyset_payload,
                             const ManagedDeliveryJournalContext& context, const DateTime& now) {
  const json::JsonValue* stored = context.stored_delivery_record;
  // An enforced record cannot go back to prepared, whatever the receipt says.
  if (stored != nullptr && is_enforced_delivery_record(*stored))
    return code_error(kTransitionInvalid);
  const auto transition = text_member(payload, "transition_id");
  if (!transition) return code_error(kBundleIncomplete);
  const json::JsonValue* receipt = transcript.find("delivery_receipt");
  if (receipt == nullptr) return code_error(kTransitionInvalid);
  const json::JsonValue& receipt_payload = *TRY(signed_payload_of(*receipt, kTransitionInvalid));

  const DateTime prepared_at =
      TRY(read_timestamp_member(receipt_payload, "prepared_at", kTransitionInvalid));
  const DateTime expires_at =
      TRY(read_timestamp_member(receipt_payload, "expires_at", kTransitionInvalid));
  if (TRY(shifted_or(prepared_at, kPrepareLifetimeSeconds, kTransitionInvalid)) != expires_at)
    return code_error(kTransitionInvalid);
  TRY(check_not_after_skew(prepared_at, now, kTransitionInvalid));
  if (!(now < expires_at)) return code_error(kPrepareExpired);
  TRY(admission::verify_keyset_signed_object(*receipt, keyset_payload, prepared_at,
                                             kTransitionInvalid));
  const std::string payload_digest = TRY(canonical_digest_or(payload, kBundleIncomplete));

  if (!text_member_is(receipt_payload, "transition_id", *transition) ||
      !text_member_is(receipt_payload, "device_id", context.device_id))
    return code_error(kTransitionInvalid);
  const auto bundle_id = text_member(payload, "bundle_id");
  if (!bundle_id) return code_error(kBundleIncomplete);
  // The id alone could be reused with other content, so the digest of the payload just computed
  // must match as well.
  if (!text_member_is(receipt_payload, "prepared_bundle_id", *bundle_id) ||
      !text_member_is(receipt_payload, "prepared_bundle_digest", payload_digest))
    return code_error(kTransitionInvalid);
  const std::string receipt_digest = TRY(canonical_digest_or(*receipt, kTransitionInvalid));

  // A stored legacy record blocks a new preparation; a prepared one must be
  // this very preparation.
  if (stored != nullptr && (!text_member_is(*stored, "delivery_mode", kPrepared) ||
                            !text_member_is(*stored, "transition_id", *transition) ||
                            !text_member_is(*stored, "prepare_receipt_digest", receipt_digest)))
    return code_error(kTransitionInvalid);
  // Receiving the same preparation again passes the test above and, with the same context, builds
  // the same record, so a repeat does no harm.
  return build_delivery_record(context, kPrepared, *transition,
                               ReceiptDigest{"prepare_receipt_digest", receipt_digest});
}

// Checks the step from prepared to enforced. The caller must have made sure that a stored delivery
// record exists, since it is dereferenced at once.
Result<void> check_commit(const json::JsonValue& receipt, const json::JsonValue& receipt_payload,
                          const json::JsonValue& payload, const json::JsonValue& keyset_payload,
                          const ManagedDeliveryJournalContext& context, std::string_view transition,
                          const DateTime& now) {
  const json::JsonValue& stored = *context.stored_delivery_record;
  const DateTime committed_at =
      TRY(read_timestamp_member(receipt_payload, "committed_at", kTransitionInvalid));
  TRY(check_not_after_skew(committed_at, now, kTransitionInvalid));
  TRY(admission::verify_keyset_signed_object(receipt, keyset_payload, committed_at,
                                             kTransitionInvalid));
  const json::JsonValue* staged = context.stored_staged_bundle;
  if (staged == nullptr || !staged->is_object()) return code_error(kStateUnavailable);
  const DateTime staged_expires =
      TRY(read_timestamp_member(*staged, "expires_at", kStateUnavailable));
  const std::string payload_digest = TRY(canonical_digest_or(payload, kBundleIncomplete));
  // Two bundles are involved: the prepared one must be the staged one, and the committed one must
  // be the payload at hand. The commit date, not the current time, is held against the staged
  // expiry: with expiry at 10:15, a commit made at 10:14 still passes when it arrives at 11:00.
  if (!text_member_is(stored, "transition_id", transition) ||
      !text_member_is(*staged, "transition_id", transition) || !(committed_at < staged_expires) ||
      !members_equal(*staged, "prepare_receipt_digest", stored, "prepare_receipt_digest") ||
      !members_equal(receipt_payload, "prepared_bundle_id", *staged, "bundle_id") ||
      !members_equal(receipt_payload, "prepared_bundle_digest", *staged, "bundle_payload_digest") ||
      !members_equal(receipt_payload, "committed_bundle_id", payload, "bundle_id") ||
      !text_member_is(receipt_payload, "committed_bundle_digest", payload_digest))
    return code_error(kTransitionInvalid);
  return ok();
}

// Accepts an enforced bundle in two cases: the first commit of a stored preparation, or a later
// bundle carrying the receipt that anchored enforcement.
DeliveryResult enforced_road(const json::JsonValue& transcript, const json::JsonValue& payload,
                             const json::JsonValue& keyset_payload,
                             const ManagedDeliveryJournalContext& context, const DateTime& now) {
  const auto transition = text_member(payload, "transition_id");
  if (!transition) return code_error(kBundleIncomplete);
  const json::JsonValue* receipt = transcript.find("delivery_receipt");
  if (receipt == nullptr) return code_error(kTransitionInvalid);
  const json::JsonValue& receipt_payload = *TRY(signed_payload_of(*receipt, kTransitionInvalid));
  if (!text_member_is(receipt_payload, "transition_id", *transition) ||
      !text_member_is(receipt_payload, "device_id", context.device_id))
    return code_error(kTransitionInvalid);
  const std::string receipt_digest = TRY(canonical_digest_or(*receipt, kTransitionInvalid));

  const json::JsonValue* stored = context.stored_delivery_record;
  // Enforcement cannot start from nothing; without a stored record there is no preparation to
  // commit.
  if (stored == nullptr) return code_error(kStateUnavailable);
  const auto mode = delivery_mode_of(stored);
  // The receipt's dates and signature are not checked again on this path. It is recognised by its
  // digest, which must equal the one in the stored record.
  if (mode == kEnforced) {
    // Enforcement already anchored: only the anchoring receipt may come again.
    if (context.stored_bundle_floor == nullptr) return code_error(kStateUnavailable);
    if (!text_member_is(*stored, "transition_id", *transition) ||
        !text_member_is(*stored, "enforcement_anchor_receipt_digest", receipt_digest))
      return code_error(kTransitionInvalid);
  } else if (mode == kPrepared) {
    TRY(check_commit(*receipt, receipt_payload, payload, keyset_payload, context, *transition,
                     now));
  } else {
    // A stored legacy record ends up here: enforcement cannot be reached without passing through
    // prepared.
    return code_error(kTransitionInvalid);
  }
  // On a repeat this gives the same transition and anchor digest as before. The digest of the
  // prepare receipt is not carried over.
  return build_delivery_record(context, kEnforced, *transition,
                               ReceiptDigest{"enforcement_anchor_receipt_digest", receipt_digest});
}

}  // namespace

bool is_enforced_delivery_record(const json::JsonValue& record) {
  return text_member_is(record, "delivery_mode", kEnforced);
}

// Starts from an empty object, so members of the old record do not survive unless passed in again.
// An absent option leaves its member out instead of writing null, which members_equal would treat
// as present.
json::JsonValue build_delivery_record(const ManagedDeliveryJournalContext& context,
                                      std::string_view delivery_mode,
                                      std::optional<std::string_view> transition_id,
                                      std::optional<ReceiptDigest> receipt) {
  json::JsonObject record;
  record.insert_or_assign("account_device_binding_id",
                          json::JsonValue(context.account_device_binding_id));
  record.insert_or_assign("installation_lineage_id",
                          json::JsonValue(context.installation_lineage_id));
  record.insert_or_assign("device_id", json::JsonValue(context.device_id));
  record.insert_or_assign("installation_id", json::JsonValue(context.installation_id));
  record.insert_or_assign("delivery_mode", json::JsonValue(delivery_mode));
  if (transition_id) record.insert_or_assign("transition_id", json::JsonValue(*transition_id));
  // The receipt brings its own member name, which is how prepared and enforced records keep their
  // digests under different keys.
  if (receipt) record.insert_or_assign(receipt->member, json::JsonValue(receipt->digest));
  return json::JsonValue(std::move(record));
}

// The accepted pairs of mode and minimum are legacy/legacy, prepared/legacy and enforced/enforced.
// A pair such as enforced/legacy is refused as an invalid transition.
Result<std::optional<json::JsonValue>> check_delivery_mode(
    const json::JsonValue& signed_transcript, const json::JsonValue& payload,
    const json::JsonValue& keyset_payload, const ManagedDeliveryJournalContext& context,
    const DateTime& now) {
  const auto mode = text_member(payload, "delivery_mode");
  const auto minimum = text_member(payload, "minimum_delivery_mode");
  if (!mode || !minimum) return code_error(kBundleIncomplete);
  // Once the context demands enforcement, the other roads are closed: a prepared/legacy bundle,
  // which could otherwise go to prepared_road, gets kEnvelopeRequired.
  if (context.minimum_delivery_mode == kEnforced) {
    if (*mode != kEnforced || *minimum != kEnforced) return code_error(kEnvelopeRequired);
    return enforced_road(signed_transcript, payload, keyset_payload, context, now);
  }
  // A legacy bundle must not carry a receipt; with one it matches none of the cases and falls
  // through to the error at the end.
  if (*mode == kLegacy && *minimum == kLegacy &&
      signed_transcript.find("delivery_receipt") == nullptr)
    return legacy_road(context, now);
  if (*mode == kPrepared && *minimum == kLegacy)
    return prepared_road(signed_transcript, payload, keyset_payload, context, now);
  if (*mode == kEnforced && *minimum == kEnforced)
    return enforced_road(signed_transcript, payload, keyset_payload, context, now);
  return code_error(kTransitionInvalid);
}

}  // namespace tessaryn::delivery::catalog
