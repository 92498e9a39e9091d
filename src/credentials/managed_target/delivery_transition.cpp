/*
 * Checks a delivery receipt against the verified response and, for a commit, against the journal,
 * and builds the entries of one delivery transition without writing them. Members common to all
 * kinds are gathered first, including an anchor that is still incomplete. The kind then selects
 * the prepare or the commit path, which adds the receipt's members to that anchor and sets the
 * delivery record, the minimum mode and the envelope choice. What a prepare puts in the staged
 * bundle is what the first enforce is later measured against.
 */
#include "credentials/managed_target/delivery_transition.h"

#include <utility>

#include "admission/admission_values.h"
#include "delivery/floor_records.h"
#include "journal/semantics/journal_access.h"

namespace tessaryn::credentials {

namespace {

using admission::put_text;
using admission::refuse;
using journal::semantics::text_member;
using json::JsonObject;
using json::JsonValue;

// The receipt's member is the text `wanted`, byte for byte.
bool receipt_says(const JsonValue& receipt, std::string_view name, std::string_view wanted) {
  // An absent member gives an empty optional, which is unequal to any text, even an empty one.
  return text_member(receipt, name) == wanted;
}

// A receipt member that must be a text, copied into an entry.

struct Common {
  // It points into the response's bundle, so a Common must not outlive the response it was built
  // from. The anchor beside it stays incomplete until build_prepare or build_commit has added the
  // receipt's members.
  const JsonValue* payload = nullptr;  // the bundle payload
  std::string transition_id;
  JsonValue scope;
  JsonObject anchor;
};

// Gathers the scope ids and the anchor members that do not depend on the receipt's kind. The
// receipt is only checked for being an object here; its contents are compared later.
Result<Common> build_common(const delivery::VerifiedTargetResponse& response,
                            const delivery::VerifiedDeliveryReceipt& receipt,
                            DeliveryTransitionKind kind, const DateTime& completed_at) {
  const JsonValue* transcript = response.bundle.find("signed_transcript");
  const JsonValue* payload = transcript != nullptr ? transcript->find("payload") : nullptr;
  if (payload == nullptr || !payload->is_object() || !receipt.payload.is_object())
    return refuse(codes::kTransitionInvalid);

  // These four ids identify the device in the anchor, the delivery record and the staged bundle.
  // They are taken from the response, whereas a recovery takes its identity from the stored
  // anchor.
  JsonObject scope;
  put_text(scope, "account_device_binding_id", response.account_device_binding_id);
  put_text(scope, "installation_lineage_id", response.installation_lineage_id);
  put_text(scope, "device_id", response.device_id);
  put_text(scope, "installation_id", response.installation_id);

  const auto transition_id = text_member(*payload, "transition_id");
  const JsonValue* capabilities = payload->find("client_capabilities");
  if (!transition_id || capabilities == nullptr || !capabilities->is_object())
    return refuse(codes::kTransitionInvalid);
  const std::string capabilities_digest = TRY(digest_authority_value(*capabilities));

  JsonObject members;
  members.insert_or_assign("schema_version", JsonValue::from_u64(1));
  // Enforce, repackage and refresh all store "enforced". An unknown kind would too, but the switch
  // in build_managed_delivery_transition refuses it before the anchor is used.
  put_text(members, "authority_state",
           kind == DeliveryTransitionKind::kPrepare ? "prepared" : "enforced");
  const delivery::BundleFloor& bundle = response.bundle_floor;
  put_text(members, "bundle_id", bundle.bundle_id);
  members.insert_or_assign("bundle_revision", JsonValue::from_u64(bundle.bundle_revision));
  put_text(members, "bundle_payload_digest", bundle.bundle_payload_digest);
  put_text(members, "bundle_digest", bundle.bundle_digest);
  put_text(members, "client_capabilities_digest", capabilities_digest);
  for (const auto& [member, name] :
       {std::pair{"client_capabilities_issued_at", "issued_at"},
        std::pair{"client_capabilities_verified_until", "verified_until"},
        std::pair{"client_capabilities_cache_until", "cache_until"}}) {
    put_text(members, member, TRY(read_transition_text(*capabilities, name)));
  }
  // The caller's completion time, formatted as text. It changes with each accepted response,
  // unlike enforced_at, which follows the receipt.
  put_text(members, "accepted_at", TRY(format_transition_timestamp(completed_at)));
  put_text(members, "transition_id", *transition_id);
  put_text(members, "credential_target_envelope_digest",
           response.credential_target_envelope_digest);

  JsonValue scope_value(std::move(scope));
  // The merge has to read scope_value before the return statement moves it into the result.
  JsonObject anchor = TRY(merge_json_objects(scope_value, JsonValue(std::move(members))));
  return Common{payload, std::string(*transition_id), std::move(scope_value), std::move(anchor)};
}

// Puts the scope ids beside an entry's own members, so a delivery record or staged bundle names
// the device it belongs to.
Result<JsonObject> merged(const JsonValue& scope, JsonObject members) {
  return merge_json_objects(scope, JsonValue(std::move(members)));
}

// On a refusal `common` and `built` may be partly filled; the caller returns the error and drops
// both.
Result<void> build_prepare(const delivery::VerifiedTargetResponse& response,
                           const delivery::VerifiedDeliveryReceipt& receipt,
                           const DateTime& completed_at, std::string_view scope_key, Common& common,
                           ManagedDeliveryTransition& built) {
  const JsonValue& r = receipt.payload;
  const delivery::BundleFloor& bundle = response.bundle_floor;
  // Ties the receipt to this transition, this device and this bundle. prepared_bundle_digest is
  // compared with the payload digest, not with bundle_digest.
  if (!receipt_says(r, "schema", "tessaryn.managed-delivery-prepare-receipt") ||
      !receipt_says(r, "transition_id", common.transition_id) ||
      !receipt_says(r, "device_id", response.device_id) ||
      !receipt_says(r, "previous_mode", "legacy_plaintext") ||
      !receipt_says(r, "prepared_mode", "envelope_prepared") ||
      !receipt_says(r, "prepared_bundle_id", bundle.bundle_id) ||
      !receipt_says(r, "prepared_bundle_digest", bundle.bundle_payload_digest)) {
    return refuse(codes::kTransitionInvalid);
  }
  const DateTime prepared_at = TRY(read_transition_timestamp(r, "prepared_at"));
  const DateTime expires_at = TRY(read_transition_timestamp(r, "expires_at"));
  const TimeDifference window = date_time_difference(expires_at, prepared_at);
  // The receipt must last exactly 900 seconds: 10:00:00 to 10:15:00 passes, while 10:15:01 or a
  // single extra nanosecond is refused. check_first_enforce relies on this length to work back
  // from the expiry.
  if (window.seconds != 900 || window.nanoseconds != 0) return refuse(codes::kPrepareExpired);
  // The start is included and the end is not. With a receipt from 10:00:00 to 10:15:00, completion
  // at 10:00:00 is accepted and at 10:15:00 refused.
  if (completed_at < prepared_at || !(completed_at < expires_at))
    return refuse(codes::kPrepareExpired);
  // Read again as text so that the anchor and the staged bundle keep the receipt's own spelling of
  // the time.
  const std::string_view expires_text = TRY(read_transition_text(r, "expires_at"));

  put_text(common.anchor, "prepare_receipt_digest", receipt.receipt_digest);
  put_text(common.anchor, "prepare_receipt_expires_at", expires_text);

  JsonObject record;
  put_text(record, "delivery_mode", "envelope_prepared");
  put_text(record, "transition_id", common.transition_id);
  put_text(record, "prepare_receipt_digest", receipt.receipt_digest);
  built.transition.delivery_record = TRY(merged(common.scope, std::move(record)));

  // check_first_enforce later reads the id, payload digest, revision and expiry from this entry,
  // and a recovery reads its source bundle from it, so these member names must stay in step with
  // both.
  JsonObject staged;
  put_text(staged, "transition_id", common.transition_id);
  put_text(staged, "bundle_id", bundle.bundle_id);
  staged.insert_or_assign("bundle_revision", JsonValue::from_u64(bundle.bundle_revision));
  put_text(staged, "bundle_payload_digest", bundle.bundle_payload_digest);
  put_text(staged, "bundle_digest", bundle.bundle_digest);
  put_text(staged, "prepare_receipt_digest", receipt.receipt_digest);
  put_text(staged, "expires_at", expires_text);
  built.transition.staged_bundle = TRY(merged(common.scope, std::move(staged)));
  built.transition.staged_bundle_key = staged_bundle_key(scope_key, common.transition_id);

  const JsonValue* envelope = common.payload->find("credential_target_envelope");
  if (envelope == nullptr) return refuse(codes::kTransitionInvalid);
  // Cloned because the payload belongs to the response, which is const and may go away before the
  // transition does.
  built.target_envelope = delivery::NewEnvelope{json::clone_json_value(*envelope)};
  // The minimum stays at plaintext while the scope is only prepared, the same value a recovery
  // writes; build_commit raises it.
  built.transition.minimum_delivery_mode = "legacy_plaintext";
  return ok();
}

// The first enforce of a prepared scope: the staged bundle of the transition
// and the 15-minute window before its prepare receipt expires.
Result<void> check_first_enforce(const JsonValue& document, std::string_view scope_key,
                                 const delivery::VerifiedTargetResponse& response,
                                 const JsonValue& r, const Common& common) {
  // The key uses the response's transition_id, so an entry is found only if that same transition
  // was staged for this scope.
  const JsonValue* staged = TRY(find_journal_section_entry(
      document, "staged_bundles", staged_bundle_key(scope_key, common.transition_id)));
  if (staged == nullptr || !staged->is_object()) return refuse(codes::kTransitionInvalid);
  const DateTime committed_at = TRY(read_transition_timestamp(r, "committed_at"));
  const DateTime staged_expires = TRY(read_transition_timestamp(*staged, "expires_at"));
  const auto staged_id = text_member(*staged, "bundle_id");
  const auto staged_digest = text_member(*staged, "bundle_payload_digest");
  // The receipt's prepared bundle must be the staged one. Its committed bundle is compared
  // separately below, because it may differ.
  if (!staged_id || !staged_digest || !receipt_says(r, "prepared_bundle_id", *staged_id) ||
      !receipt_says(r, "prepared_bundle_digest", *staged_digest)) {
    return refuse(codes::kTransitionInvalid);
  }
  // Expiry minus fifteen minutes is the time of the prepare. A staged expiry of 10:15:00 allows
  // commits from 10:00:00 up to, but not including, 10:15:00. A subtraction without a result is
  // refused.
  const auto window_start = subtract_fifteen_minutes(staged_expires);
  if (!window_start || committed_at < *window_start || !(committed_at < staged_expires))
    return refuse(codes::kTransitionInvalid);
  const DateTime server_time = TRY(read_transition_timestamp(*common.payload, "server_time"));
  // The response cannot have been issued before the commit it reports; equal times pass.
  if (server_time < committed_at) return refuse(codes::kTransitionInvalid);
  const delivery::BundleFloor& bundle = response.bundle_floor;
  const bool same_id = receipt_says(r, "committed_bundle_id", bundle.bundle_id);
  const bool same_digest = receipt_says(r, "committed_bundle_digest", bundle.bundle_payload_digest);
  // The response usually carries the committed bundle itself, and then nothing more is needed. If
  // only the id or only the digest agrees, the two contradict each other and the receipt is
  // refused.
  if (same_id && same_digest) return ok();
  if (same_id || same_digest) return refuse(codes::kTransitionInvalid);
  // Neither matches, so the response carries another bundle than the one committed, and it must be
  // newer than the staged one: with staged revision 4, revision 5 passes and 4 does not. The type
  // checks come first because as_u64 needs an unsigned number.
  const JsonValue* staged_revision = staged->find("bundle_revision");
  if (staged_revision == nullptr || !staged_revision->is_number() ||
      !staged_revision->as_number().is_unsigned() ||
      !(staged_revision->as_number().as_u64() < bundle.bundle_revision)) {
    return refuse(codes::kTransitionInvalid);
  }
  return ok();
}

// Enforce, repackage and refresh all present a commit receipt and share these checks. The kind
// matters only for the envelope; the stored anchor's state decides how the receipt is judged.
Result<void> build_commit(const JsonValue& document, std::string_view scope_key,
                          DeliveryTransitionKind kind,
                          const delivery::VerifiedTargetResponse& response,
                          const delivery::VerifiedDeliveryReceipt& receipt, Common& common,
                          ManagedDeliveryTransition& built) {
  const JsonValue& r = receipt.payload;
  if (!receipt_says(r, "schema", "tessaryn.managed-delivery-commit-receipt") ||
      !receipt_says(r, "transition_id", common.transition_id) ||
      !receipt_says(r, "device_id", response.device_id) ||
      !receipt_says(r, "previous_mode", "envelope_prepared") ||
      !receipt_says(r, "committed_mode", "envelope_enforced")) {
    return refuse(codes::kTransitionInvalid);
  }
  const JsonValue* current =
      TRY(find_journal_section_entry(document, "credential_target_delivery_anchors", scope_key));
  if (current == nullptr) return refuse(codes::kTransitionInvalid);
  const auto state = text_member(*current, "authority_state");
  // An enforced scope accepts only the receipt it was enforced with, so later deliveries rest on
  // the original commit and cannot bring in another. A prepared scope has no such receipt yet and
  // goes through the staged bundle and window checks instead.
  if (state == std::string_view("enforced")) {
    const auto anchored = text_member(*current, "enforcement_anchor_receipt_digest");
    if (anchored != std::string_view(receipt.receipt_digest))
      return refuse(codes::kTransitionInvalid);
  } else if (state == std::string_view("prepared")) {
    TRY(check_first_enforce(document, scope_key, response, r, common));
  } else {
    return refuse(codes::kTransitionInvalid);
  }
  put_text(common.anchor, "enforcement_anchor_receipt_digest", receipt.receipt_digest);
  // Taken from the receipt, so a later refresh with the same receipt stores the same time again.
  put_text(common.anchor, "enforced_at", TRY(read_transition_text(r, "committed_at")));

  // A repackage keeps the stored envelope, and so does an enforce that leaves it unchanged. A
  // refresh takes the other branch whatever envelope_unchanged says, and so needs an envelope in
  // the payload.
  if (kind == DeliveryTransitionKind::kRepackage ||
      (kind == DeliveryTransitionKind::kEnforce && response.envelope_unchanged)) {
    // The new anchor is built from scratch, so the digest of the kept material would be lost if it
    // were not copied over. If the current anchor has none, the new one has none either.
    if (const JsonValue* digest = current->find("target_material_digest")) {
      common.anchor.insert_or_assign("target_material_digest", json::clone_json_value(*digest));
    }
    built.target_envelope = delivery::KeepStored{};
  } else {
    const JsonValue* envelope = common.payload->find("credential_target_envelope");
    if (envelope == nullptr) return refuse(codes::kTransitionInvalid);
    built.target_envelope = delivery::NewEnvelope{json::clone_json_value(*envelope)};
  }

  JsonObject record;
  put_text(record, "delivery_mode", "envelope_enforced");
  put_text(record, "transition_id", common.transition_id);
  put_text(record, "enforcement_anchor_receipt_digest", receipt.receipt_digest);
  built.transition.delivery_record = TRY(merged(common.scope, std::move(record)));
  // From here on the minimum is enforced delivery, for all three commit kinds.
  built.transition.minimum_delivery_mode = "envelope_enforced";
  return ok();
}

}  // namespace

// `document` is read only on the commit path; a prepare is judged by the response, the receipt and
// the completion time alone.
Result<ManagedDeliveryTransition> build_managed_delivery_transition(
    const JsonValue& document, std::string_view scope_key, DeliveryTransitionKind kind,
    const delivery::VerifiedTargetResponse& response,
    const delivery::VerifiedDeliveryReceipt& receipt, const DateTime& completed_at) {
  Common common = TRY(build_common(response, receipt, kind, completed_at));
  ManagedDeliveryTransition built;
  delivery::TargetDeliveryTransition& t = built.transition;
  t.scope_key = std::string(scope_key);
  t.profile_keyset_floor = json::clone_json_value(response.profile_keyset_floor);
  t.bundle_floor = delivery::bundle_floor_to_json(response.bundle_floor);
  auto envelope_floor = delivery::target_envelope_floor_to_json(response.envelope_floor);
  // A floor that cannot be turned into JSON is reported as an authority mismatch, whatever the
  // conversion found.
  if (!envelope_floor) return fail(std::string(codes::kAuthorityMismatch));
  t.credential_target_envelope_floor = std::move(*envelope_floor);
  if (!response.freshness_completion.is_object()) return refuse(codes::kTransitionInvalid);
  t.managed_online_freshness_completion = response.freshness_completion.as_object();

  switch (kind) {
    case DeliveryTransitionKind::kPrepare:
      TRY(build_prepare(response, receipt, completed_at, scope_key, common, built));
      break;
    case DeliveryTransitionKind::kEnforce:
    case DeliveryTransitionKind::kRepackage:
    case DeliveryTransitionKind::kRefresh:
      TRY(build_commit(document, scope_key, kind, response, receipt, common, built));
      break;
    default:
      return refuse(codes::kTransitionInvalid);
  }
  // Moved only after the switch, because both paths still add receipt members to it; moving it
  // earlier would leave those out of the transition.
  t.credential_target_delivery_anchor = std::move(common.anchor);
  return built;
}

}  // namespace tessaryn::credentials
