#pragma once

// The one verification of a signed update manifest, run by the service's
// update check and by the updater with the same rules and the same key.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "base/result.h"
#include "platform/clock.h"
#include "update_manifest/records.h"

namespace tessaryn::update_manifest {

// What a manifest is judged against: the verification key and the fixed
// prefix of every msi_url. The programs use built_in_manifest_trust(); tests
// bring their own keys.
struct ManifestTrust {
  std::span<const std::uint8_t> verification_key;
  std::string msi_prefix;
};
ManifestTrust built_in_manifest_trust();

// Success, or the first rule the release breaks, as its fixed text.
Result<void> validate_release_payload(const ReleaseUpdatePayload& payload, DateTime now,
                                      std::string_view msi_prefix);

// The verified release when it offers a version above `installed_version`;
// std::nullopt (and no error) when it does not; otherwise the first failing
// check's fixed text. Every time rule is judged at `now`.
Result<std::optional<ReleaseUpdatePayload>> verify_signed_update_envelope(
    std::string_view manifest_text, std::string_view installed_version,
    const ManifestTrust& trust, DateTime now);

// The same with the built-in trust, the clock read once at the start.
Result<std::optional<ReleaseUpdatePayload>> verify_signed_update_envelope(
    std::string_view manifest_text, std::string_view installed_version,
    const platform::Clock& clock);

// The wall clock's instant as a date-time (whole seconds floored).
DateTime date_time_from_wall_time(platform::WallTime time);

}  // namespace tessaryn::update_manifest
