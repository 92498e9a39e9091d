#pragma once

// Withdrawing a pending prepare of managed delivery: the server's signed
// rollback receipt checked against the staged bundle, the delivery record and
// the keyset, and the installation returned to legacy delivery with the
// rollback remembered, in one replacement of the journal record. A repeat of
// a recorded rollback is answered again without a commit.

#include <cstdint>
#include <optional>

#include "base/datetime.h"
#include "base/result.h"
#include "delivery/catalog/bundle_verifier.h"
#include "delivery/catalog/journal_context.h"
#include "journal/clock_random.h"
#include "journal/protected_journal.h"
#include "json/value.h"

namespace tessaryn::delivery::catalog {

// {kind "managed_delivery_operation", operation "rollback", transition_id,
// delivery_mode "legacy_plaintext"}.
Result<json::JsonValue> finalize_managed_delivery_rollback(const ManagedBundleVerifier& verifier,
                                                           journal::ProtectedJournal& journal,
                                                           const json::JsonValue& profile_keyset,
                                                           const json::JsonValue& rollback_receipt,
                                                           const DateTime& now,
                                                           const journal::Clock& clock);

// `signed_transcript`.`payload`.`keyset_version`; "PROFILE_KEYSET_INVALID".
Result<std::uint64_t> read_keyset_version(const json::JsonValue& profile_keyset);
const json::JsonValue* prepared_delivery_record(const json::JsonValue* record);
const json::JsonValue* present_keyset_floor(const json::JsonValue* floor);

}  // namespace tessaryn::delivery::catalog
