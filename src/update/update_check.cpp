/*
 * Runs an update check from the signed manifest to a staged package, on a thread that serves a
 * queue with one waiting place. check_for_update fetches and verifies the manifest, takes the
 * stage lock, and has stage_release prepare the folders, compare the release floor, download and
 * check the files, then record the new floor. The outcome becomes one state transition at the end:
 * error, up to date or ready. Cancellation is cooperative: the flag goes into the network calls
 * and is tested between steps, and the generation lets the coordinator refuse reports of an older
 * check.
 */
#include "update/update_check.h"

#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "crypto/hex.h"
#include "crypto/sha.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/file_security.h"
#include "platform/known_folders.h"
#include "platform/path_facts.h"
#include "platform/system_paths.h"
#include "update/stage_folders.h"
#include "update_manifest/release_channel.h"
#include "update_manifest/update_stage.h"
#include "update_manifest/verification.h"

namespace tessaryn::update {

namespace fs = std::filesystem;
using update_manifest::ReleaseUpdatePayload;

namespace {

using update_manifest::kManifestMaxBytes;
using update_manifest::kPartialMsiName;
using update_manifest::kStagedManifestName;
using update_manifest::kStagedUpdaterName;

constexpr std::size_t kFloorMaxBytes = 4096;
constexpr mode_t kUpdaterCopyMode = 0700;

bool raised(const CancellationFlag& flag) { return flag.load(); }

std::span<const std::uint8_t> bytes_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The manifest body, read to one byte past its largest size.
UpdateResult<std::string> read_manifest_body(platform::HttpsResponse& response,
                                             const CancellationFlag& flag) {
  std::string body;
  std::vector<std::byte> chunk(platform::kHttpsChunkBytes);
  for (;;) {
    auto got = response.read(chunk, flag);
    if (!got) return fail(got.error().cancelled ? code::kCancelled : code::kChannelUnreachable);
    if (*got == 0) return body;
    // body.size() never passes the limit plus one, so the subtraction cannot wrap. A body of
    // exactly one byte too many gets through here and is refused by fetch_signed_release as
    // invalid_manifest_size.
    if (*got > kManifestMaxBytes + 1 - body.size()) return fail(code::kChannelUnreachable);
    body.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
}

// The verified release when it is newer than the installed version.
UpdateResult<std::optional<ReleaseUpdatePayload>> fetch_signed_release(
    platform::HttpsClient& client, const ReleaseChannel& channel,
    std::string_view installed_version, const CancellationFlag& flag, std::string& manifest_text) {
  auto response = client.get(channel.manifest_url, flag);
  if (!response)
    return fail(response.error().cancelled ? code::kCancelled : code::kChannelUnreachable);
  if (raised(flag)) return fail(code::kCancelled);
  // Handed out exactly as received, since the same text is later written beside the package.
  manifest_text = TRY(read_manifest_body(**response, flag));
  if (manifest_text.empty() || manifest_text.size() > kManifestMaxBytes)
    return fail(code::kInvalidManifestSize);
  if (!text::is_valid_utf8(manifest_text)) return fail(code::kInvalidManifest);
  const update_manifest::ManifestTrust trust{channel.verification_key, channel.msi_prefix};
  const DateTime now =
      update_manifest::date_time_from_wall_time(platform::system_clock().wall_now());
  auto verified =
      update_manifest::verify_signed_update_envelope(manifest_text, installed_version, trust, now);
  if (!verified) return fail(code::kInvalidManifest);
  return std::move(*verified);
}

// Steps from the first file step on; the caller holds the stage lock.
UpdateResult<StagedUpdate> stage_release(platform::HttpsClient& client,
                                         std::string_view manifest_text,
                                         const ReleaseUpdatePayload& release,
                                         std::uint64_t generation,
                                         const UpdateCoordinator& coordinator,
                                         const CancellationFlag& flag) {
  auto program_data = platform::locate_program_data_directory();
  if (!program_data) return fail(code::kProgramDataUnavailable);
  const fs::path product = *program_data / "Tessaryn";
  const fs::path updates = product / "updates";
  TRY(ensure_update_stage_directory(product));
  TRY(ensure_update_stage_directory(updates));
  // Comes before the version folder is reset, so a refused release leaves that folder as it was.
  TRY(check_release_floor(updates, release));
  const fs::path version_folder = TRY(reset_version_stage_directory(updates, release.version));
  // The lambda gathers the early returns of TRY in one place, so a failure after the reset leads
  // to the clean-up below.
  auto staged = [&]() -> UpdateResult<StagedUpdate> {
    TRY(check_update_disk_space(version_folder, release.size));
    StagedUpdate staged = TRY(download_and_stage_update(
        client, manifest_text, release, version_folder, generation, coordinator, flag));
    // Comes last, so that a release whose download or checks failed does not raise the floor.
    TRY(write_release_floor(updates, release));
    return staged;
  }();
  if (!staged) remove_version_folder(version_folder);
  return staged;
}

}  // namespace

ReleaseChannel built_in_release_channel() {
  ReleaseChannel channel;
  channel.manifest_url = update_manifest::release_manifest_url();
  channel.verification_key = update_manifest::release_verification_key();
  channel.msi_prefix = update_manifest::release_msi_prefix();
  return channel;
}

struct UpdateCheckQueue::Shared {
  // Owns or shares what a check needs, because the caller of submit may be gone by the time it
  // runs.
  struct Check {
    UpdateCoordinator coordinator;
    std::shared_ptr<const ReleaseChannel> channel;
    std::shared_ptr<CancellationFlag> flag;
    std::uint64_t generation;
  };
  std::mutex lock;
  std::optional<Check> waiting;  // guarded by `lock`
  bool running = false;          // guarded by `lock`: a thread serves the queue
};

UpdateCheckQueue::UpdateCheckQueue() : shared_(std::make_shared<Shared>()) {}

bool UpdateCheckQueue::submit(const UpdateCoordinator& coordinator,
                              std::shared_ptr<const ReleaseChannel> channel,
                              std::shared_ptr<CancellationFlag> flag,
                              std::uint64_t generation) const {
  std::lock_guard lock(shared_->lock);
  // There is one place, so the newest check wins: with A running and B waiting, submitting C drops
  // B, and C runs after A.
  shared_->waiting.emplace(
      Shared::Check{coordinator, std::move(channel), std::move(flag), generation});
  if (shared_->running) return true;
  try {
    // The thread is never joined; it holds the queue and the checks it runs.
    std::thread([shared = shared_] {
      for (;;) {
        std::optional<Shared::Check> check;
        {
          // Finding the place empty and clearing running happen under one lock. With a gap between
          // them, a submit could see running still true, start no thread, and leave its check
          // unserved.
          std::lock_guard lock(shared->lock);
          check = std::exchange(shared->waiting, std::nullopt);
          if (!check) {
            shared->running = false;
            return;
          }
        }
        // A check cancelled before it ran has nothing to report: its
        // generation is over.
        if (!raised(*check->flag))
          check_for_update(check->coordinator, *check->channel, check->generation, *check->flag);
      }
    }).detach();
  } catch (const std::system_error&) {
    shared_->waiting.reset();
    return false;
  }
  // The new thread needs the lock held here before it can look at the queue, so this is set before
  // the thread could clear it.
  shared_->running = true;
  return true;
}

void check_for_update(const UpdateCoordinator& coordinator, const ReleaseChannel& channel,
                      std::uint64_t generation, const CancellationFlag& flag) {
  auto outcome = [&]() -> UpdateResult<std::optional<StagedUpdate>> {
    auto client = channel.make_client(channel.https);
    if (!client) return fail(code::kChannelUnreachable);
    std::string manifest_text;
    auto release = TRY(fetch_signed_release(**client, channel, coordinator.installed_version(),
                                            flag, manifest_text));
    // Verified, but nothing newer to install: the empty value becomes up_to_date below.
    if (!release) return std::optional<StagedUpdate>();
    if (raised(flag)) return fail(code::kCancelled);
    std::lock_guard stage(update_stage_lock());
    // A cancellation may have come while this check waited for an older one
    // to clean up; a cancelled check touches no file.
    if (raised(flag)) return fail(code::kCancelled);
    return std::optional<StagedUpdate>(
        TRY(stage_release(**client, manifest_text, *release, generation, coordinator, flag)));
  }();
  (void)coordinator.with_state([&](UpdateCoordinatorState& s) {
    // The transitions return false for an older generation, and that is ignored: such a check no
    // longer owns the state.
    if (!outcome) {
      fail_update_check(s, generation, outcome.error());
    } else if (!*outcome) {
      mark_update_up_to_date(s, generation);
    } else {
      mark_update_ready(s, generation, std::move(**outcome));
    }
  });
}

UpdateResult<> check_update_disk_space(const fs::path& folder, std::uint64_t size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Three times the size plus the reserve must be free, and exactly that much passes. Dividing
  // first keeps the sum below from wrapping: a size that gets through has 3 * size at most kMax -
  // kDiskSpaceReserve.
  if (size > (kMax - kDiskSpaceReserve) / 3) return fail(code::kInvalidManifest);
  auto available = platform::query_available_disk_space(folder);
  if (!available) return fail(code::kDiskSpaceUnavailable);
  if (*available < 3 * size + kDiskSpaceReserve) return fail(code::kDiskSpaceInsufficient);
  return {};
}

UpdateResult<> check_release_floor(const fs::path& updates, const ReleaseUpdatePayload& release) {
  const fs::path path = updates / kReleaseFloorName;
  // Only a floor that is not there means "no floor": any other failure to
  // look at it, or a link in its place (dangling or not), must not turn into
  // "accept anything".
  auto metadata = platform::system_path_metadata().read(path);
  if (!metadata) {
    if (metadata.error() == std::errc::no_such_file_or_directory) return {};
    return fail(code::kReleaseFloorUnavailable);
  }
  if (metadata->kind != platform::PathKind::kFile || platform::is_reparse_point(*metadata))
    return fail(code::kReleaseFloorUnavailable);
  auto file = platform::open_regular_file_for_reading(path);
  if (!file) return fail(code::kReleaseFloorUnavailable);
  auto status = platform::file_status(file->get());
  if (!status || status->size < 1 || status->size > kFloorMaxBytes)
    return fail(code::kReleaseFloorUnavailable);
  // Limited again because the file could have grown since its status was read.
  auto read = platform::read_to_limit(file->get(), kFloorMaxBytes);
  if (!read || read->over_limit || read->bytes.empty()) return fail(code::kReleaseFloorUnavailable);
  auto floor = update_manifest::read_release_floor(
      std::string_view(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size()));
  if (!floor) return fail(code::kReleaseFloorUnavailable);

  // Byte order; a prefix sorts first.
  const int order = std::string_view(release.published_at).compare(floor->published_at);
  // A release at 2030-01-09 against a floor at 2030-01-10 first differs at 0 and 1, compares
  // negative and is refused. Byte order matches time order just for texts of one format.
  if (order < 0) return fail(code::kManifestReplay);
  // The same release may be staged again, for instance after a failed installation; a different
  // one with the same time may not.
  if (order == 0 && (release.version != floor->version || release.sha256 != floor->artifact_sha256))
    return fail(code::kManifestReplay);
  return {};
}

// The text goes to a side file that then replaces the floor in one step, so a reader finds the old
// floor or the whole new one.
UpdateResult<> write_release_floor(const fs::path& updates, const ReleaseUpdatePayload& release) {
  const fs::path floor = updates / kReleaseFloorName;
  const fs::path temporary = updates / (std::string(kReleaseFloorName) + ".part");
  // A path that is not found passes; one that is there but whose metadata cannot be read is
  // refused like a link.
  auto refuse_reparse_point = [](const fs::path& path) -> UpdateResult<> {
    if (!platform::examine_path(path)) return {};
    auto metadata = platform::system_path_metadata().read(path);
    if (!metadata || platform::is_reparse_point(*metadata))
      return fail(code::kReleaseFloorWriteFailed);
    return {};
  };
  // A side file left by an interrupted write has to go first, as write_stage_file creates only new
  // files.
  if (platform::examine_path(temporary)) {
    TRY(refuse_reparse_point(temporary));
    if (!platform::remove_file(temporary)) return fail(code::kReleaseFloorWriteFailed);
  }
  const std::string text =
      update_manifest::write_release_floor({release.published_at, release.version, release.sha256});
  if (!write_stage_file(temporary, text)) return fail(code::kReleaseFloorWriteFailed);
  TRY(refuse_reparse_point(floor));
  if (!platform::replace_file_atomically(temporary, floor))
    return fail(code::kReleaseFloorWriteFailed);
  return {};
}

// No value means no usable length, and the caller then relies on its own byte count. A text of +42
// gives 42; an empty one, 4 2 with a space, and -1 give nothing.
std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  for (char c : *value) {
    if (c != '\t' && (c < 0x21 || c > 0x7E)) return std::nullopt;
  }
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    // Tests before multiplying, so the number cannot wrap. The largest value ends in 1615: with
    // 1844674407370955161 read so far, a next digit of 5 still fits, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// Downloads under a partial name and gives the package its final name only after size, hash and,
// where the release asks for it, Authenticode have passed; the manifest and the updater copy
// follow. The caller holds the stage lock and removes what a failure leaves behind.
UpdateResult<StagedUpdate> download_and_stage_update(
    platform::HttpsClient& client, std::string_view manifest_text,
    const ReleaseUpdatePayload& release, const fs::path& version_folder, std::uint64_t generation,
    const UpdateCoordinator& coordinator, const CancellationFlag& flag) {
  const std::string final_name = update_manifest::staged_msi_name(release.version);
  const fs::path final_path = version_folder / final_name;
  (void)coordinator.with_state([&](UpdateCoordinatorState& s) {
    // Comes ahead of the request, so status replies show target and size while the connection is
    // made. mark_update_ready later depends on this transition.
    start_update_download(s, generation, release.version, release.size);
  });

  auto response = client.get(release.msi_url, flag);
  if (!response) return fail(response.error().cancelled ? code::kCancelled : code::kDownloadFailed);
  // Refuses early when the server states another size; a missing or unreadable length is left to
  // the count in the loop.
  if (auto length = parse_content_length((*response)->content_length());
      length && *length != release.size)
    return fail(code::kArtifactSizeMismatch);

  auto folder = platform::open_folder(version_folder);
  if (!folder) return fail(code::kStageWriteFailed);
  auto file = platform::create_private_file(folder->get(), std::string(kPartialMsiName));
  if (!file) return fail(code::kStageWriteFailed);

  crypto::Sha256Hasher hasher;
  std::vector<std::byte> chunk(platform::kHttpsChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    if (raised(flag)) return fail(code::kCancelled);
    auto got = (*response)->read(chunk, flag);
    if (!got) return fail(got.error().cancelled ? code::kCancelled : code::kDownloadFailed);
    if (*got == 0) break;
    // total never exceeds release.size, so the subtraction cannot wrap. With a size of 10 and 8
    // received, a chunk of 3 is more than the 2 left and is refused before it is written.
    if (*got > release.size - total) return fail(code::kArtifactSizeMismatch);
    const auto received = std::span(chunk).first(*got);
    if (!platform::write_all(file->get(), received)) return fail(code::kStageWriteFailed);
    hasher.update(bytes_of(received));
    total += *got;
    (void)coordinator.with_state(
        [&](UpdateCoordinatorState& s) { record_download_progress(s, generation, total); });
  }
  if (!platform::sync_file(file->get())) return fail(code::kStageWriteFailed);
  // Too many bytes were stopped in the loop, so this catches a body that ended early.
  if (total != release.size) return fail(code::kArtifactSizeMismatch);
  // The text comparison needs release.sha256 in lower case; the same hash in upper case would be
  // refused.
  if (crypto::to_lower_hex(hasher.finish()) != release.sha256)
    return fail(code::kArtifactHashMismatch);
  if (release.artifact_trust == update_manifest::ArtifactTrust::public_authenticode)
    TRY(verify_artifact_authenticode(version_folder / kPartialMsiName,
                                     release.authenticode_certificate_sha256));
  response->reset();
  file->reset();

  // The rename is flushed with the folder: after a crash the final name holds
  // the whole package or does not exist.
  if (!platform::replace_in_folder(folder->get(), std::string(kPartialMsiName), final_name))
    return fail(code::kStageWriteFailed);
  const fs::path manifest_path = version_folder / kStagedManifestName;
  TRY(write_stage_file(manifest_path, manifest_text));

  auto executable = platform::executable_path();
  if (!executable || !executable->has_parent_path()) return fail(code::kInstalledUpdaterMissing);
  // The updater comes from beside the running executable, not from the network, and
  // start_staged_updater runs the copy made below.
  const fs::path installed_updater = executable->parent_path() / kStagedUpdaterName;
  auto facts = platform::examine_path(installed_updater);
  if (!facts || !facts->regular_file) return fail(code::kInstalledUpdaterMissing);
  auto metadata = platform::system_path_metadata().read(installed_updater);
  if (!metadata) return fail(code::kStageMetadataFailed);
  if (platform::is_reparse_point(*metadata)) return fail(code::kStageReparseRejected);
  const fs::path updater_path = version_folder / kStagedUpdaterName;
  if (!platform::copy_file_replacing(installed_updater, updater_path, kUpdaterCopyMode))
    return fail(code::kStageWriteFailed);
  auto copy = platform::open_regular_file_for_reading(updater_path);
  if (!copy || !platform::sync_file(copy->get())) return fail(code::kStageWriteFailed);

  // Fields go by position, and the three paths share a type, so a swap would still compile.
  // cancel_update takes the version folder from the manifest path's parent.
  return StagedUpdate{release.version, final_path, manifest_path, updater_path, release.size};
}

}  // namespace tessaryn::update
