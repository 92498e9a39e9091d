/*
 * Names the failure texts as constants and gives functions a result type whose error is such a
 * text. check_for_update hands the code it got to fail_update_check, which copies it into the
 * state, and handle_install puts its refusals straight into replies. The codes are views of string
 * literals, so they can be passed on and kept without owning anything.
 */
#pragma once

// The update runtime's failure codes: lower-case texts sent in the update
// pipe's error_code. A failing step returns one of them; the underlying error
// text is dropped.

#include <string_view>

#include "base/result.h"

namespace tessaryn::update {

using UpdateErrorCode = std::string_view;
template <class T = void>
using UpdateResult = Result<T, UpdateErrorCode>;

namespace code {
inline constexpr UpdateErrorCode kInvalidRequest = "invalid_request";
inline constexpr UpdateErrorCode kUnsupportedSchema = "unsupported_schema";
inline constexpr UpdateErrorCode kInvalidRequestId = "invalid_request_id";
inline constexpr UpdateErrorCode kClientIdentityUnavailable = "client_identity_unavailable";
// begin_update_install spells this text itself, so a change here needs the same change there.
inline constexpr UpdateErrorCode kUpdateNotReady = "update_not_ready";
// Also given when the probe did answer but its reply could not be judged.
inline constexpr UpdateErrorCode kVpnStateUnavailable = "vpn_state_unavailable";
inline constexpr UpdateErrorCode kVpnActive = "vpn_active";
inline constexpr UpdateErrorCode kChannelUnreachable = "channel_unreachable";
inline constexpr UpdateErrorCode kInvalidManifestSize = "invalid_manifest_size";
// Covers text that is not UTF-8, a failed verification and a release size too large for the disk
// space sum.
inline constexpr UpdateErrorCode kInvalidManifest = "invalid_manifest";
inline constexpr UpdateErrorCode kCancelled = "cancelled";
inline constexpr UpdateErrorCode kProgramDataUnavailable = "program_data_unavailable";
inline constexpr UpdateErrorCode kReleaseFloorUnavailable = "release_floor_unavailable";
// An older release than the recorded floor, or a different one with the same publication time.
inline constexpr UpdateErrorCode kManifestReplay = "manifest_replay";
inline constexpr UpdateErrorCode kStageCreateFailed = "stage_create_failed";
inline constexpr UpdateErrorCode kStageMetadataFailed = "stage_metadata_failed";
inline constexpr UpdateErrorCode kStageReparseRejected = "stage_reparse_rejected";
inline constexpr UpdateErrorCode kStageAclFailed = "stage_acl_failed";
inline constexpr UpdateErrorCode kStageCleanupFailed = "stage_cleanup_failed";
inline constexpr UpdateErrorCode kDiskSpaceUnavailable = "disk_space_unavailable";
inline constexpr UpdateErrorCode kDiskSpaceInsufficient = "disk_space_insufficient";
inline constexpr UpdateErrorCode kDownloadFailed = "download_failed";
inline constexpr UpdateErrorCode kArtifactSizeMismatch = "artifact_size_mismatch";
inline constexpr UpdateErrorCode kStageWriteFailed = "stage_write_failed";
inline constexpr UpdateErrorCode kArtifactHashMismatch = "artifact_hash_mismatch";
inline constexpr UpdateErrorCode kArtifactAuthenticodeRejected = "artifact_authenticode_rejected";
inline constexpr UpdateErrorCode kInstalledUpdaterMissing = "installed_updater_missing";
inline constexpr UpdateErrorCode kReleaseFloorWriteFailed = "release_floor_write_failed";
inline constexpr UpdateErrorCode kUpdaterStartFailed = "updater_start_failed";
inline constexpr UpdateErrorCode kUpdaterWaitFailed = "updater_wait_failed";
inline constexpr UpdateErrorCode kUpdaterFailed = "updater_failed";
// The updater exited with 0, yet this service was still there to see it.
inline constexpr UpdateErrorCode kInstallDidNotReplaceService = "install_did_not_replace_service";
}  // namespace code

}  // namespace tessaryn::update
