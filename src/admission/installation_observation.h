#pragma once

// What the service itself observes about the current installation, as a
// rollout admission request states it: enrolled or not, under which binding,
// lineage and key, in which delivery mode. Read from the journal document,
// refused when the journal does not allow the requested kind of admission.
//
// Errors: "ROLLOUT_ADMISSION_RESPONSE_INVALID" (no record or installation
// pointer), "PROTECTED_STATE_UNAVAILABLE" (the journal lacks what every
// installation has), "PROTECTED_JOURNAL_CONFLICT" (the journal forbids this
// admission for this device).

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "journal/journal_selections.h"
#include "json/value.h"

namespace tessaryn::admission {

using journal::AdmissionKind;

// The `installationObservation` (unenrolled for enrollment, enrolled for
// prepare and enforce), a new object.
Result<json::JsonValue> derive_installation_observation(const json::JsonValue& document,
                                                        AdmissionKind requested_kind,
                                                        std::string_view device_id);

// Key records of the device and installation whose registration waits for
// the account owner's approval.
std::size_t count_pending_owner_approval_keys(const json::JsonObject& key_records,
                                              std::string_view device_id,
                                              std::string_view installation_id);

// The first "active" key record of the installation, in key order; none when
// there is none.
const json::JsonValue* find_active_installation_key(const json::JsonObject& key_records,
                                                    std::string_view installation_id);

// The first delivery record of the installation, in key order; none when
// there is none.
const json::JsonValue* find_installation_delivery_record(const json::JsonObject& delivery_records,
                                                         std::string_view installation_id);

}  // namespace tessaryn::admission
