/*
 * Holds the texts that the delivery checks put into their failures, so that each refusal is
 * spelled in one place. Checks choose a constant and pass it to `fail`, or hand it to a shared
 * helper that reports it for them.
 */
#pragma once

// The stable codes the managed-target checks answer with.

#include <string_view>

namespace tessaryn::delivery::codes {

inline constexpr std::string_view kAuthorityMismatch = "MANAGED_TARGET_AUTHORITY_MISMATCH";
inline constexpr std::string_view kSourceAuthorityMismatch =
    "MANAGED_TARGET_SOURCE_AUTHORITY_MISMATCH";
inline constexpr std::string_view kMaterialUnavailable = "MANAGED_TARGET_MATERIAL_UNAVAILABLE";
inline constexpr std::string_view kStateUnavailable = "PROTECTED_STATE_UNAVAILABLE";
// Concerns anchors still in the "prepared" state, whereas the capabilities limit below holds for
// enforced ones too.
inline constexpr std::string_view kPrepareExpired = "MANAGED_DELIVERY_PREPARE_EXPIRED";
inline constexpr std::string_view kCapabilitiesExpired = "MANAGED_CLIENT_CAPABILITIES_EXPIRED";
inline constexpr std::string_view kBundleLinkInvalid = "MANAGED_BUNDLE_LINK_INVALID";
inline constexpr std::string_view kEnvelopeInvalid = "CREDENTIAL_TARGET_ENVELOPE_INVALID";
// A new envelope names another device, installation, key or similar identity than the stored
// floor.
inline constexpr std::string_view kBindingInvalid = "CREDENTIAL_TARGET_BINDING_INVALID";
// Conflict means two records that cannot both hold, such as one revision with two generation ids.
// Replay means going back, to an earlier issue time or a lower revision.
inline constexpr std::string_view kGenerationConflict = "CREDENTIAL_GENERATION_CONFLICT";
inline constexpr std::string_view kGenerationReplay = "CREDENTIAL_GENERATION_REPLAY";
// Also the answer when the contract texts cannot be parsed, registered or compiled.
inline constexpr std::string_view kProfileKeysetInvalid = "PROFILE_KEYSET_INVALID";
inline constexpr std::string_view kDecryptFailed = "CREDENTIAL_TARGET_DECRYPT_FAILED";
inline constexpr std::string_view kMaterialInvalid = "CREDENTIAL_TARGET_MATERIAL_INVALID";
inline constexpr std::string_view kKindUnsupported = "CREDENTIAL_TARGET_KIND_UNSUPPORTED";
inline constexpr std::string_view kBundleIncomplete = "MANAGED_BUNDLE_INCOMPLETE";
inline constexpr std::string_view kBundleSignatureInvalid = "MANAGED_BUNDLE_SIGNATURE_INVALID";
inline constexpr std::string_view kBundleDigestMismatch = "MANAGED_BUNDLE_DIGEST_MISMATCH";
inline constexpr std::string_view kSubscriptionInactive = "SUBSCRIPTION_INACTIVE";
inline constexpr std::string_view kFreshnessInvalid = "MANAGED_FRESHNESS_INVALID";
inline constexpr std::string_view kFreshnessExpired = "MANAGED_FRESHNESS_EXPIRED";
inline constexpr std::string_view kFreshnessConflict = "MANAGED_FRESHNESS_CONFLICT";
inline constexpr std::string_view kTransitionInvalid = "MANAGED_DELIVERY_TRANSITION_INVALID";

}  // namespace tessaryn::delivery::codes
