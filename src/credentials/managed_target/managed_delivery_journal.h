#pragma once

// The vocabulary of managed delivery as the managed target operations use it
// and the small journal reads and entry builders they share. Nothing here
// changes the journal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "base/result.h"
#include "credentials/protected_state_backend.h"
#include "delivery/target_authority.h"
#include "ipc/enums.h"
#include "ipc/payloads.h"
#include "json/value.h"

namespace tessaryn::credentials {

namespace codes {
inline constexpr std::string_view kStateUnavailable = "PROTECTED_STATE_UNAVAILABLE";
inline constexpr std::string_view kJournalConflict = "PROTECTED_JOURNAL_CONFLICT";
inline constexpr std::string_view kAuthorityMismatch = "MANAGED_TARGET_AUTHORITY_MISMATCH";
inline constexpr std::string_view kTransitionInvalid = "MANAGED_DELIVERY_TRANSITION_INVALID";
inline constexpr std::string_view kPrepareExpired = "MANAGED_DELIVERY_PREPARE_EXPIRED";
inline constexpr std::string_view kBundleLinkInvalid = "MANAGED_BUNDLE_LINK_INVALID";
inline constexpr std::string_view kInvalidCommand = "IPC_INVALID_COMMAND";
}  // namespace codes

// Kind k answers the operation k + 2.
enum class DeliveryTransitionKind : std::uint8_t {
  kPrepare = 0,
  kEnforce = 1,
  kRepackage = 2,
  kRefresh = 3,
  kRollback = 4,
  kRecovery = 5,
};
inline ipc::DeliveryOperation operation_of(DeliveryTransitionKind kind) {
  return static_cast<ipc::DeliveryOperation>(static_cast<int>(kind) + 2);
}

// A transition and what it does with the scope's target material, as the
// builders hand it to check_managed_target_authority.
struct ManagedDeliveryTransition {
  delivery::TargetDeliveryTransition transition;
  delivery::TargetMaterialChange target_envelope = delivery::NoMaterial{};
};

std::string managed_target_scope_key(const ipc::ManagedTargetScope& scope);
std::string staged_bundle_key(std::string_view scope_key, std::string_view transition_id);

// The entry, or nothing when the section or key is absent;
// PROTECTED_STATE_UNAVAILABLE without a `journal_record` object,
// PROTECTED_JOURNAL_CONFLICT for a section that is no object.
Result<const json::JsonValue*> find_journal_section_entry(const json::JsonValue& document,
                                                          std::string_view section,
                                                          std::string_view key);

// MANAGED_TARGET_AUTHORITY_MISMATCH for a value without canonical form.
Result<std::string> digest_authority_value(const json::JsonValue& value);

// A copy of `base` with every member of `overlay` put in;
// MANAGED_TARGET_AUTHORITY_MISMATCH unless both are objects.
Result<json::JsonObject> merge_json_objects(const json::JsonValue& base,
                                            const json::JsonValue& overlay);

// MANAGED_DELIVERY_TRANSITION_INVALID unless the member is an RFC 3339 text.
Result<DateTime> read_transition_timestamp(const json::JsonValue& object, std::string_view member);
// MANAGED_DELIVERY_TRANSITION_INVALID unless the member is a text.
Result<std::string_view> read_transition_text(const json::JsonValue& object,
                                              std::string_view member);
// Whole-second UTC text; MANAGED_TARGET_AUTHORITY_MISMATCH when it cannot be written.
Result<std::string> format_transition_timestamp(const DateTime& value);

}  // namespace tessaryn::credentials
