#pragma once

// The delivery mode of a catalog bundle as the next state after what the
// journal holds for its installation (legacy, then prepared with a prepare
// receipt, then enforced with the commit receipt of the same transition), and
// the delivery record the journal is to hold once a member is opened.

#include <optional>
#include <string_view>

#include "base/datetime.h"
#include "base/result.h"
#include "delivery/catalog/journal_context.h"
#include "json/value.h"

namespace tessaryn::delivery::catalog {

// None, or the delivery record for the scope.
Result<std::optional<json::JsonValue>> check_delivery_mode(
    const json::JsonValue& signed_transcript, const json::JsonValue& payload,
    const json::JsonValue& keyset_payload, const ManagedDeliveryJournalContext& context,
    const DateTime& now);

struct ReceiptDigest {
  std::string_view member;  // prepare_receipt_digest or enforcement_anchor_receipt_digest
  std::string_view digest;
};
json::JsonValue build_delivery_record(const ManagedDeliveryJournalContext& context,
                                      std::string_view delivery_mode,
                                      std::optional<std::string_view> transition_id,
                                      std::optional<ReceiptDigest> receipt);

bool is_enforced_delivery_record(const json::JsonValue& record);

}  // namespace tessaryn::delivery::catalog
