/*
 * Turns error codes into complete error replies through a fixed table. The rows stay in their
 * published order, while a second array of pointers, sorted at compile time, serves the lookup. A
 * handler's outcome enters through reply_from_outcome: a success is wrapped as data, and a failure
 * goes through catalogue_row to get its message, retryable flag and recovery action. All the
 * tables are constant, so lookups share no changing state and need no set-up call.
 */
#include "service/error_catalogue.h"

#include <algorithm>
#include <array>

#include "service/replies.h"

namespace tessaryn::service {
namespace {

using enum ipc::RecoveryAction;

// These texts are named by the rows below, so editing one changes the reply of each row that uses
// it; kEngine, for example, stands in three rows.
constexpr std::string_view kInvalid = "VPN service request is invalid";
constexpr std::string_view kEngine = "VPN engine operation failed";
constexpr std::string_view kTrustMaterial =
    "VPN credential trust material is temporarily unavailable";
constexpr std::string_view kRefreshData = "VPN managed profile data must be refreshed";
constexpr std::string_view kRefreshAuthority = "VPN managed target authority must be refreshed";
constexpr std::string_view kProofExpired = "VPN credential enrollment proof expired";
constexpr std::string_view kUpdateRequired =
    "VPN client update is required for this managed profile";
constexpr std::string_view kTrustFailed = "VPN credential trust verification failed closed";
constexpr std::string_view kAuthorityFailed = "VPN managed target authority failed closed";
constexpr std::string_view kStateFailed = "VPN protected credential state failed closed";
constexpr std::string_view kCallerRejected = "VPN service caller was rejected";

// The first row has to stay IPC_INVALID_COMMAND, because catalogue_row takes the front of this
// table as its fallback. The order of the other rows does not affect the lookup. Codes have to be
// unique: with a duplicate, the lookup could return only one of the two rows, and nothing here
// would report it.
constexpr std::array kRows = std::to_array<CatalogueRow>({
    {"IPC_INVALID_COMMAND", kInvalid, false, NONE},
    {"IPC_REQUEST_TOO_LARGE", "VPN service request is too large", false, NONE},
    {"IPC_CALLER_NOT_INTERACTIVE", kCallerRejected, false, NONE},
    {"IPC_CALLER_SESSION_MISMATCH", kCallerRejected, false, NONE},
    {"IPC_USER_LOCAL_PROFILE_INVALID", "VPN local profile was rejected", false, NONE},
    {"MANAGED_ENGINE_NOT_AVAILABLE", "VPN managed profile is not runnable on this device", false,
     NONE},
    {"MANAGED_TARGET_AUTHORITY_ABSENT", "VPN managed target authority has not been staged", false,
     NONE},
    {"ENGINE_RUNTIME_FAILED", kEngine, true, RETRY},
    {"ENGINE_START_FAILED", kEngine, true, RETRY},
    {"ENGINE_STOP_FAILED", kEngine, true, RETRY},
    {"IPC_RENDERER_UNAVAILABLE", "VPN trusted renderer is temporarily unavailable", true, RETRY},
    {"PROFILE_KEYSET_EXPIRED", kTrustMaterial, true, RETRY},
    {"PROFILE_KEYSET_NOT_YET_VALID", kTrustMaterial, true, RETRY},
    {"MANAGED_ROLLBACK_REQUIRES_IDLE", "Disconnect the VPN before returning to legacy profiles",
     true, RETRY},
    {"SUBSCRIPTION_INACTIVE", "VPN subscription is inactive", false, REFRESH_ACCOUNT},
    {"IPC_MANAGED_REFERENCE_REQUIRED", "VPN managed profile reference was rejected", false,
     REFRESH_PROFILES},
    {"MANAGED_DELIVERY_PREPARE_EXPIRED", "VPN managed delivery preparation expired", false,
     REFRESH_PROFILES},
    {"CREDENTIAL_ENVELOPE_EXPIRED", kRefreshData, true, REFRESH_PROFILES},
    {"CREDENTIAL_ENVELOPE_NOT_FOUND", kRefreshData, true, REFRESH_PROFILES},
    {"MANAGED_BUNDLE_INCOMPLETE", kRefreshData, true, REFRESH_PROFILES},
    {"MANIFEST_EXPIRED", kRefreshData, true, REFRESH_PROFILES},
    {"ROUTING_EXPIRED", kRefreshData, true, REFRESH_PROFILES},
    {"MANAGED_CLIENT_CAPABILITIES_EXPIRED", kRefreshAuthority, true, REFRESH_PROFILES},
    {"MANAGED_FRESHNESS_EXPIRED", kRefreshAuthority, true, REFRESH_PROFILES},
    {"CREDENTIAL_CHALLENGE_EXPIRED", kProofExpired, false, REENROLL_DEVICE},
    {"CREDENTIAL_RECEIPT_EXPIRED", kProofExpired, false, REENROLL_DEVICE},
    {"CREDENTIAL_KEY_RECOVERY_REQUIRED", "VPN credential key requires recovery", false,
     REENROLL_DEVICE},
    {"CREDENTIAL_ENVELOPE_DECRYPT_FAILED", "VPN managed credential could not be decrypted", false,
     REENROLL_DEVICE},
    {"IPC_UNSUPPORTED_SCHEMA", "VPN service schema is unsupported", false, UPDATE_CLIENT},
    {"MANAGED_ENVELOPE_REQUIRED", kUpdateRequired, false, UPDATE_CLIENT},
    {"MIGRATION_REQUIRED", kUpdateRequired, false, UPDATE_CLIENT},
    {"CREDENTIAL_CHALLENGE_INVALID", kTrustFailed, false, CONTACT_SUPPORT},
    {"CREDENTIAL_ENVELOPE_SIGNATURE_INVALID", kTrustFailed, false, CONTACT_SUPPORT},
    {"CREDENTIAL_GENERATION_CONFLICT", kTrustFailed, false, CONTACT_SUPPORT},
    {"CREDENTIAL_GENERATION_REPLAY", kTrustFailed, false, CONTACT_SUPPORT},
    {"CREDENTIAL_RECEIPT_INVALID", kTrustFailed, false, CONTACT_SUPPORT},
    {"MANAGED_BUNDLE_DIGEST_MISMATCH", kTrustFailed, false, CONTACT_SUPPORT},
    {"MANAGED_BUNDLE_LINK_INVALID", kTrustFailed, false, CONTACT_SUPPORT},
    {"MANAGED_BUNDLE_SIGNATURE_INVALID", kTrustFailed, false, CONTACT_SUPPORT},
    {"MANAGED_DELIVERY_TRANSITION_INVALID", kTrustFailed, false, CONTACT_SUPPORT},
    {"MANIFEST_SIGNATURE_INVALID", kTrustFailed, false, CONTACT_SUPPORT},
    {"MANIFEST_VERSION_CONFLICT", kTrustFailed, false, CONTACT_SUPPORT},
    {"MANIFEST_VERSION_REPLAY", kTrustFailed, false, CONTACT_SUPPORT},
    {"PROFILE_KEYSET_CONFLICT", kTrustFailed, false, CONTACT_SUPPORT},
    {"PROFILE_KEYSET_INVALID", kTrustFailed, false, CONTACT_SUPPORT},
    {"PROFILE_KEYSET_REPLAY", kTrustFailed, false, CONTACT_SUPPORT},
    {"ROUTING_SIGNATURE_INVALID", kTrustFailed, false, CONTACT_SUPPORT},
    {"ROUTING_VERSION_CONFLICT", kTrustFailed, false, CONTACT_SUPPORT},
    {"ROUTING_VERSION_REPLAY", kTrustFailed, false, CONTACT_SUPPORT},
    {"CREDENTIAL_TARGET_BINDING_INVALID", kAuthorityFailed, false, CONTACT_SUPPORT},
    {"CREDENTIAL_TARGET_DECRYPT_FAILED", kAuthorityFailed, false, CONTACT_SUPPORT},
    {"CREDENTIAL_TARGET_ENVELOPE_INVALID", kAuthorityFailed, false, CONTACT_SUPPORT},
    {"CREDENTIAL_TARGET_KIND_UNSUPPORTED", kAuthorityFailed, false, CONTACT_SUPPORT},
    {"CREDENTIAL_TARGET_MATERIAL_INVALID", kAuthorityFailed, false, CONTACT_SUPPORT},
    {"MANAGED_FRESHNESS_CONFLICT", kAuthorityFailed, false, CONTACT_SUPPORT},
    {"MANAGED_FRESHNESS_INVALID", kAuthorityFailed, false, CONTACT_SUPPORT},
    {"MANAGED_TARGET_AUTHORITY_MISMATCH", kAuthorityFailed, false, CONTACT_SUPPORT},
    {"MANAGED_TARGET_SOURCE_AUTHORITY_MISMATCH", kAuthorityFailed, false, CONTACT_SUPPORT},
    {"CREDENTIAL_ACCOUNT_BINDING_MISMATCH", kStateFailed, false, CONTACT_SUPPORT},
    {"CREDENTIAL_ACCOUNT_SCOPE_UNAVAILABLE", kStateFailed, false, CONTACT_SUPPORT},
    {"CREDENTIAL_INSTALLATION_RESET_NOT_READY", kStateFailed, false, CONTACT_SUPPORT},
    {"PROTECTED_JOURNAL_CONFLICT", kStateFailed, false, CONTACT_SUPPORT},
    {"PROTECTED_STATE_UNAVAILABLE", kStateFailed, false, CONTACT_SUPPORT},
    {"MANAGED_TARGET_MATERIAL_UNAVAILABLE", "VPN protected managed target material is unavailable",
     false, CONTACT_SUPPORT},
    {"ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE",
     "VPN service could not verify its installed package identity", false, CONTACT_SUPPORT},
    {"IPC_RENDERER_FAILED", "VPN trusted renderer failed closed", false, CONTACT_SUPPORT},
});
// Stops the build when a row is added or lost by accident; a deliberate change to the table has to
// change this number too.
static_assert(kRows.size() == 66);

// The lookup order: by length, then bytes, so a code of a length no row has
// misses after one comparison, and the rest is a binary search.
constexpr bool shorter_or_before(std::string_view a, std::string_view b) {
  // Length decides first and the bytes only break ties. ROUTING_EXPIRED with 15 characters
  // therefore sorts before MANIFEST_EXPIRED with 16, although R comes after M.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

constexpr std::array<const CatalogueRow*, kRows.size()> sorted_rows() {
  std::array<const CatalogueRow*, kRows.size()> rows{};
  // Sorting pointers leaves kRows itself untouched, which ipc_error_catalogue relies on to show
  // the published order. The pointers stay valid because kRows has static storage.
  for (std::size_t i = 0; i < kRows.size(); ++i) rows[i] = &kRows[i];
  std::sort(rows.begin(), rows.end(), [](const CatalogueRow* a, const CatalogueRow* b) {
    return shorter_or_before(a->code, b->code);
  });
  return rows;
}
// Being constexpr, the sort is done by the compiler and costs nothing at start-up.
constexpr auto kLookup = sorted_rows();
// Front and back are the shortest and the longest code only because the order compares lengths
// first. A plain alphabetical sort would break both bounds and, with them, the early exit in
// catalogue_row.
constexpr std::size_t kShortestCode = kLookup.front()->code.size();
constexpr std::size_t kLongestCode = kLookup.back()->code.size();
// The bounds come from ROUTING_EXPIRED and MANAGED_TARGET_SOURCE_AUTHORITY_MISMATCH. A new row
// outside this range has to update the numbers here.
static_assert(kShortestCode == 15 && kLongestCode == 40);

}  // namespace

std::span<const CatalogueRow> ipc_error_catalogue() { return kRows; }

// The returned reference points into the static table, so callers may keep it. There is no failure
// value: an unknown code gets the fallback row, and a caller who needs to tell the two apart has
// to compare row.code with the code it asked for.
const CatalogueRow& catalogue_row(std::string_view code) {
  const CatalogueRow& fallback = kRows.front();
  // An empty code ends here as well, as do texts too long to be a code, before any bytes are
  // compared.
  if (code.size() < kShortestCode || code.size() > kLongestCode) return fallback;
  // The search has to use the same order as the sort, or it could miss rows that exist. With 66
  // rows it takes about seven steps.
  auto it = std::lower_bound(
      kLookup.begin(), kLookup.end(), code,
      [](const CatalogueRow* row, std::string_view c) { return shorter_or_before(row->code, c); });
  // The search gives the first row that does not sort before the code, which need not be a match.
  // ROUTING_EXPIREE, for instance, lands on some later row, fails the comparison and gets the
  // fallback. The end test covers a 40-character code that sorts after the last row.
  return it != kLookup.end() && (*it)->code == code ? **it : fallback;
}

ipc::IpcResponse build_catalogued_error_response(std::string request_id, std::string_view code) {
  const CatalogueRow& row = catalogue_row(code);
  // The reply carries row.code and not the code passed in, so a text outside the table never
  // reaches the client. A three-letter code such as FOO goes out as IPC_INVALID_COMMAND, not
  // retryable and with the recovery NONE.
  return build_ipc_error_response(std::move(request_id), row.code, row.message, row.retryable,
                                  row.recovery);
}

ipc::IpcResponse reply_from_outcome(std::string request_id,
                                    Result<json::JsonValue, std::string> outcome) {
  // The error text serves only as the lookup key, so any detail a step puts into it beyond an
  // exact code turns the reply into the fallback.
  if (!outcome) return build_catalogued_error_response(std::move(request_id), outcome.error());
  // Outcome is this function's own copy, so its data can be moved into the reply.
  return build_ipc_success_response(std::move(request_id), std::move(*outcome));
}

}  // namespace tessaryn::service
