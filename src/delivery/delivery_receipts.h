#pragma once

// The server's signed confirmation of a delivery transition (prepare, commit
// or rollback receipt) verified with a key of the profile signing keyset at
// the receipt's own time. Only the label, the time and the signature are
// judged here; the transitions compare the other members with the journal.

#include "admission/profile_trust.h"
#include "base/datetime.h"
#include "base/result.h"
#include "delivery/contract_validator_set.h"
#include "delivery/verified_messages.h"
#include "json/value.h"

namespace tessaryn::delivery {

// "MANAGED_DELIVERY_TRANSITION_INVALID"; "CREDENTIAL_TARGET_ENVELOPE_INVALID"
// for a receipt without canonical form.
Result<VerifiedDeliveryReceipt> verify_managed_delivery_receipt(
    const json::JsonValue& receipt, const admission::VerifiedKeyset& keyset, const DateTime& time);

// The keyset verified first (its codes unchanged), then the receipt with it.
Result<VerifiedDeliveryReceipt> verify_delivery_receipt_with_keyset(
    const ContractValidatorSet& validators, const json::JsonValue& keyset,
    const json::JsonValue& receipt, const json::JsonValue& profile_keyset_floor,
    const DateTime& time);

// The `delivery_receipt` of a verified response's bundle, with the keyset
// that verified the bundle.
Result<VerifiedDeliveryReceipt> verify_bundle_delivery_receipt(
    const VerifiedOnlineResponse& response, const DateTime& time);

}  // namespace tessaryn::delivery
