/*
 * Gathers the error codes of the catalog code in one namespace, so its sources name a constant
 * instead of repeating a string. Codes shared with the target road are pulled in by
 * using-declarations and thus keep a single definition, while the rest are defined here.
 * `code_error` copies the chosen code into an owned string, so the error does not depend on the
 * view passed in.
 */
#pragma once

// The stable codes the catalog road of managed delivery answers with.

#include <string>
#include <string_view>

#include "base/result.h"
#include "delivery/delivery_codes.h"

namespace tessaryn::delivery::catalog {

// The codes the catalog road shares with the target road.
using codes::kBundleDigestMismatch;
using codes::kBundleIncomplete;
using codes::kBundleLinkInvalid;
using codes::kBundleSignatureInvalid;
using codes::kGenerationConflict;
using codes::kGenerationReplay;
using codes::kPrepareExpired;
using codes::kProfileKeysetInvalid;
using codes::kStateUnavailable;
using codes::kSubscriptionInactive;
using codes::kTransitionInvalid;

// Its own.
inline constexpr std::string_view kJournalConflict = "PROTECTED_JOURNAL_CONFLICT";
inline constexpr std::string_view kKeyRecoveryRequired = "CREDENTIAL_KEY_RECOVERY_REQUIRED";
inline constexpr std::string_view kReferenceRequired = "IPC_MANAGED_REFERENCE_REQUIRED";
// Answers a manifest member whose transport, variant and credential contract fit no row of the
// variant table.
inline constexpr std::string_view kMigrationRequired = "MIGRATION_REQUIRED";
// Also covers missing or mistyped manifest members and a wrong lifetime, not just a signature that
// fails.
inline constexpr std::string_view kManifestSignatureInvalid = "MANIFEST_SIGNATURE_INVALID";
inline constexpr std::string_view kManifestExpired = "MANIFEST_EXPIRED";
// The manifest's version is lower than the one in the journal floor.
inline constexpr std::string_view kManifestVersionReplay = "MANIFEST_VERSION_REPLAY";
// The version equals the journal floor's but the digest differs.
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
inline constexpr std::string_view kEnvelopeRequired = "MANAGED_ENVELOPE_REQUIRED";

// The error value of a code, for `return code_error(...)`.
inline auto code_error(std::string_view code) { return fail(std::string(code)); }

}  // namespace tessaryn::delivery::catalog
