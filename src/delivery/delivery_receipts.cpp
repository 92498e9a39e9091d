/*
 * Checks a signed delivery receipt and returns its digest, payload and keyset floor as owned
 * copies. The three entry points differ in where the keyset comes from: already verified, verified
 * here first, or taken from a verified response. They all end in the same receipt check, which
 * reads the label, picks the matching time member, and then verifies the signature as of that
 * time.
 */
#include "delivery/delivery_receipts.h"

#include <string>

#include "delivery/delivery_codes.h"
#include "delivery/target_helpers.h"

namespace tessaryn::delivery {
namespace {

using json::JsonValue;

auto transition_invalid() { return fail(std::string(codes::kTransitionInvalid)); }

}  // namespace

Result<VerifiedDeliveryReceipt> verify_managed_delivery_receipt(
    const JsonValue& receipt, const admission::VerifiedKeyset& keyset, const DateTime& time) {
  const JsonValue* transcript = receipt.find("signed_transcript");
  if (transcript == nullptr || !transcript->is_object()) return transition_invalid();
  const JsonValue* payload = transcript->find("payload");
  if (payload == nullptr || !payload->is_object()) return transition_invalid();
  const JsonValue* schema = payload->find("schema");
  if (schema == nullptr || !schema->is_string()) return transition_invalid();
  const std::string_view label = schema->as_string();
  // The label decides which member holds the receipt's time: "prepared_at" for a prepare receipt,
  // "committed_at" for commit and rollback alike. Another label is refused before a time is read.
  std::string_view time_member;
  if (label == "tessaryn.managed-delivery-prepare-receipt") {
    time_member = "prepared_at";
  } else if (label == "tessaryn.managed-delivery-commit-receipt" ||
             label == "tessaryn.managed-delivery-rollback-receipt") {
    time_member = "committed_at";
  } else {
    return transition_invalid();
  }
  const DateTime stamped =
      TRY(read_rfc3339_member(*payload, time_member, codes::kTransitionInvalid));
  // Allows the server's clock to run 300 seconds ahead. At 12:00:00 a receipt stamped 12:05:00
  // passes and one stamped 12:05:01 is refused, as is a `time` too late to be shifted.
  auto latest = add_seconds_to_datetime(time, 300);
  if (!latest || *latest < stamped) return transition_invalid();
  // The keyset is applied at the receipt's own time, not at the caller's, so the stamp must be
  // bounded first.
  TRY(admission::verify_keyset_signed_object(receipt, keyset.payload, stamped,
                                             codes::kTransitionInvalid));
  VerifiedDeliveryReceipt verified;
  // The digest covers the whole receipt, not just its payload.
  verified.receipt_digest = TRY(digest_target_json(receipt));
  verified.payload = json::clone_json_value(*payload);
  verified.profile_keyset_floor = json::clone_json_value(keyset.floor);
  return verified;
}

Result<VerifiedDeliveryReceipt> verify_delivery_receipt_with_keyset(
    const ContractValidatorSet& validators, const JsonValue& keyset, const JsonValue& receipt,
    const JsonValue& profile_keyset_floor, const DateTime& time) {
  // A keyset failure returns here with its own code, before the receipt is looked at.
  const admission::VerifiedKeyset verified = TRY(admission::verify_profile_keyset(
      validators.trust, keyset, time, profile_keyset_floor, std::nullopt));
  return verify_managed_delivery_receipt(receipt, verified, time);
}

Result<VerifiedDeliveryReceipt> verify_bundle_delivery_receipt(
    const VerifiedOnlineResponse& response, const DateTime& time) {
  const JsonValue* transcript = response.bundle.find("signed_transcript");
  const JsonValue* receipt = transcript != nullptr ? transcript->find("delivery_receipt") : nullptr;
  if (receipt == nullptr) return transition_invalid();
  // The response already carries its verified keyset and floor, so they are cloned into the
  // expected form and the keyset is not verified again.
  const admission::VerifiedKeyset keyset{json::clone_json_value(response.profile_keyset),
                                         json::clone_json_value(response.profile_keyset_floor)};
  return verify_managed_delivery_receipt(*receipt, keyset, time);
}

}  // namespace tessaryn::delivery
