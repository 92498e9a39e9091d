#pragma once

// One update check, on the check queue's thread: fetch and verify the signed
// channel manifest, hold a newer release against the release floor, stage it
// (download, verification, copies) and record the new floor, then report the
// outcome to the coordinator, which discards it when the check's generation
// has been replaced meanwhile.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/https_client.h"
#include "update/coordinator.h"
#include "update/error_codes.h"
#include "update_manifest/records.h"

namespace tessaryn::update {

inline constexpr std::uint64_t kDiskSpaceReserve = 268435456;
inline constexpr std::string_view kReleaseFloorName = "accepted-release-v1.json";

// Where releases come from and how they are trusted: the programs take the
// build's release settings; tests bring their own.
struct ReleaseChannel {
  std::string manifest_url;
  std::array<std::uint8_t, 32> verification_key{};
  std::string msi_prefix;
  platform::HttpsSettings https{};
  std::function<Result<std::unique_ptr<platform::HttpsClient>>(const platform::HttpsSettings&)>
      make_client = [](const platform::HttpsSettings& settings) {
        return platform::make_https_client(settings);
      };
};

// The build's channel: its URL, key and msi_url prefix.
ReleaseChannel built_in_release_channel();

// Runs the checks that `prepare` starts one at a time, each on a short-lived
// thread: a check waits until the one before it has ended. Only a cancelled
// check can be before it (a check runs until it reaches a state that lets
// the next prepare begin, or is cancelled), and a cancelled check ends
// within a moment, so the wait is short; but a client that prepares and
// cancels in a loop no longer piles up threads and connections. Of the
// waiting checks only the newest is kept: the older ones were cancelled
// before they ran. Copies share the one queue.
class UpdateCheckQueue {
 public:
  UpdateCheckQueue();
  // Queues the check; false when no thread could be started for it.
  bool submit(const UpdateCoordinator& coordinator, std::shared_ptr<const ReleaseChannel> channel,
              std::shared_ptr<CancellationFlag> flag, std::uint64_t generation) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The check's algorithm; its outcome goes to the coordinator only.
void check_for_update(const UpdateCoordinator& coordinator, const ReleaseChannel& channel,
                      std::uint64_t generation, const CancellationFlag& flag);

// Enough room for the MSI three times over plus a reserve on the folder's disk.
UpdateResult<> check_update_disk_space(const std::filesystem::path& folder, std::uint64_t size);

// Whether the release may be staged given the floor in `updates`.
UpdateResult<> check_release_floor(const std::filesystem::path& updates,
                                   const update_manifest::ReleaseUpdatePayload& release);

// Records the release as the floor, through "<floor>.part" and an atomic
// replace.
UpdateResult<> write_release_floor(const std::filesystem::path& updates,
                                   const update_manifest::ReleaseUpdatePayload& release);

// Downloads, verifies and stages the release in `version_folder`.
UpdateResult<StagedUpdate> download_and_stage_update(
    platform::HttpsClient& client, std::string_view manifest_text,
    const update_manifest::ReleaseUpdatePayload& release,
    const std::filesystem::path& version_folder, std::uint64_t generation,
    const UpdateCoordinator& coordinator, const CancellationFlag& flag);

// The Content-Length value as a number: visible ASCII and tabs only, one
// optional leading plus sign, decimal digits that fit 64 bits. None when it
// is missing or cannot be read so.
std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& value);

}  // namespace tessaryn::update
