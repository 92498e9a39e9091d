#pragma once

// The stable codes the catalog road of managed delivery answers with.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaryn::delivery::catalog {

inline constexpr std::string_view kStateUnavailable = "PROTECTED_STATE_UNAVAILABLE";
inline constexpr std::string_view kJournalConflict = "PROTECTED_JOURNAL_CONFLICT";
inline constexpr std::string_view kJournalRollback = "PROTECTED_JOURNAL_ROLLBACK";
inline constexpr std::string_view kKeyRecoveryRequired = "CREDENTIAL_KEY_RECOVERY_REQUIRED";
inline constexpr std::string_view kBundleIncomplete = "MANAGED_BUNDLE_INCOMPLETE";
inline constexpr std::string_view kBundleSignatureInvalid = "MANAGED_BUNDLE_SIGNATURE_INVALID";
inline constexpr std::string_view kBundleLinkInvalid = "MANAGED_BUNDLE_LINK_INVALID";
inline constexpr std::string_view kBundleDigestMismatch = "MANAGED_BUNDLE_DIGEST_MISMATCH";
inline constexpr std::string_view kSubscriptionInactive = "SUBSCRIPTION_INACTIVE";
inline constexpr std::string_view kReferenceRequired = "IPC_MANAGED_REFERENCE_REQUIRED";
inline constexpr std::string_view kMigrationRequired = "MIGRATION_REQUIRED";
inline constexpr std::string_view kManifestSignatureInvalid = "MANIFEST_SIGNATURE_INVALID";
inline constexpr std::string_view kManifestExpired = "MANIFEST_EXPIRED";
inline constexpr std::string_view kManifestVersionReplay = "MANIFEST_VERSION_REPLAY";
inline constexpr std::string_view kManifestVersionConflict = "MANIFEST_VERSION_CONFLICT";
inline constexpr std::string_view kRoutingSignatureInvalid = "ROUTING_SIGNATURE_INVALID";
inline constexpr std::string_view kRoutingExpired = "ROUTING_EXPIRED";
inline constexpr std::string_view kRoutingVersionReplay = "ROUTING_VERSION_REPLAY";
inline constexpr std::string_view kRoutingVersionConflict = "ROUTING_VERSION_CONFLICT";
inline constexpr std::string_view kEnvelopeSignatureInvalid =
    "CREDENTIAL_ENVELOPE_SIGNATURE_INVALID";
inline constexpr std::string_view kEnvelopeExpired = "CREDENTIAL_ENVELOPE_EXPIRED";
inline constexpr std::string_view kEnvelopeNotFound = "CREDENTIAL_ENVELOPE_NOT_FOUND";
inline constexpr std::string_view kEnvelopeDecryptFailed = "CREDENTIAL_ENVELOPE_DECRYPT_FAILED";
inline constexpr std::string_view kGenerationReplay = "CREDENTIAL_GENERATION_REPLAY";
inline constexpr std::string_view kGenerationConflict = "CREDENTIAL_GENERATION_CONFLICT";
inline constexpr std::string_view kEnvelopeRequired = "MANAGED_ENVELOPE_REQUIRED";
inline constexpr std::string_view kTransitionInvalid = "MANAGED_DELIVERY_TRANSITION_INVALID";
inline constexpr std::string_view kPrepareExpired = "MANAGED_DELIVERY_PREPARE_EXPIRED";
inline constexpr std::string_view kProfileKeysetInvalid = "PROFILE_KEYSET_INVALID";

// The error value of a code, for `return code_error(...)`.
inline auto code_error(std::string_view code) { return fail(std::string(code)); }

}  // namespace tessaryn::delivery::catalog
