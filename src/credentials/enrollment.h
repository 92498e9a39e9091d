#pragma once

// Enrollment of the device's first credential key: the pending key is
// allocated (its intent committed, then the key made by the reconciliation)
// and, while it waits for the owner's approval, may take a newer enrollment
// capability. Both answer the key's pending entry, public key verified
// against the key store. Failures are journal outcomes.

#include <string_view>

#include "journal/clock_random.h"
#include "journal/outcome.h"
#include "journal/protected_journal.h"
#include "json/value.h"

namespace tessaryn::credentials {

// A new register key for the current installation, which must be unbound,
// recorded for this device and hold no key record yet; the answer is its
// pending entry ("credential_key_pending", "pending_owner_approval").
journal::JournalResult<json::JsonValue> allocate_enrollment_key(
    journal::KeyLifecycleState& state, std::string_view device_id,
    const json::JsonValue& enrollment_capability, journal::RandomSource& random,
    const journal::Clock& clock);

// Replaces the capability of the one register key of the current
// installation that waits for the owner's approval under this handle; the
// answer is its pending entry.
journal::JournalResult<json::JsonValue> refresh_pending_enrollment_capability(
    journal::KeyLifecycleState& state, std::string_view device_id,
    std::string_view pending_key_handle, const json::JsonValue& enrollment_capability,
    const journal::Clock& clock);

// The first key record, in key order, with these three texts.
const json::JsonValue* find_pending_key_record(const json::JsonObject& key_records,
                                               std::string_view device_id,
                                               std::string_view installation_id,
                                               std::string_view pending_key_handle);

}  // namespace tessaryn::credentials
