// The check's pieces that judge what arrives: the Content-Length rule, the
// release floor, the floor's writing, the disk-space rule, and the download
// against a scripted HTTPS response.

#include "update/update_check.h"

#include "update/stage_folders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "base/datetime.h"
#include "crypto/hex.h"
#include "crypto/sha.h"
#include "json/record.h"
#include "release_signer.h"
#include "temporary_folder.h"
#include "temporary_machine.h"
#include "test_files.h"

namespace tessaryn::update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using update_manifest::ReleaseUpdatePayload;

// The baseline that the tests vary one field at a time. Its hash and default time match the floor
// text in the floor tests, and its size of 10 matches the ten-byte download body, so changing a
// value here means changing those too.
ReleaseUpdatePayload release(std::string published_at = "2026-12-01T00:00:00Z") {
  ReleaseUpdatePayload r;
  r.version = "0.5.41";
  r.sha256 = std::string(64, 'a');
  r.size = 10;
  r.published_at = std::move(published_at);
  return r;
}

// Digits with at most one leading plus are accepted, and leading zeros are harmless. The largest
// 64-bit value passes, while one more gives no number instead of wrapping to 0. A missing header
// and a malformed one give the same empty result.
TEST(ContentLength, OnlyAPlainDecimalNumberCounts) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"10", 10},
      {"+10", 10},
      {"0010", 10},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1\t0", std::nullopt},
      {"1 0", std::nullopt},
      {"1\x7f", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_content_length(c.value), c.number) << c.value.value_or("<none>");
}

TEST(DiskSpace, TheReserveMustFitAndBeFree) {
  testing::TemporaryFolder folder;
  // The space wanted is three times the size plus the reserve, and that sum must fit in 64 bits.
  // With a maximum of 20 and a reserve of 5, the largest size would be 5 (15 + 5 = 20), while 6
  // would need 23. A sum that overflows is blamed on the manifest, not on the disk.
  EXPECT_EQ(
      check_update_disk_space(
          folder.path(), (std::numeric_limits<std::uint64_t>::max() - kDiskSpaceReserve) / 3 + 1),
      UpdateResult<>(fail(code::kInvalidManifest)));
  // The largest size whose reserve fits wants more than any disk holds.
  EXPECT_EQ(check_update_disk_space(
                folder.path(), (std::numeric_limits<std::uint64_t>::max() - kDiskSpaceReserve) / 3),
            UpdateResult<>(fail(code::kDiskSpaceInsufficient)));
  // Even a size of 0 asks for the fixed reserve, so this line needs that much free space where the
  // temporary folder lives.
  EXPECT_TRUE(check_update_disk_space(folder.path(), 0));
}

// A missing floor accepts the release, but one that is present and unusable is an error. If both
// were treated alike, a damaged file would quietly drop the protection against older releases.
TEST(ReleaseFloor, WhatTheFloorAccepts) {
  const std::string floor =
      R"({"published_at":"2026-12-01T00:00:00Z","version":"0.5.41","artifact_sha256":")" +
      std::string(64, 'a') + R"("})";
  struct Case {
    const char* name;
    std::function<void(const fs::path& updates)> plant;
    ReleaseUpdatePayload offered;
    UpdateResult<> expected;
  } cases[] = {
      {"no floor", [](const fs::path&) {}, release(), {}},
      {"the same release again",
       [&](const fs::path& u) { write_file(u / kReleaseFloorName, floor); },
       release(),
       {}},
      {"a later release",
       [&](const fs::path& u) { write_file(u / kReleaseFloorName, floor); },
       release("2026-12-01T00:00:01Z"),
       {}},
      {"an earlier release", [&](const fs::path& u) { write_file(u / kReleaseFloorName, floor); },
       release("2026-11-30T23:59:59Z"), fail(code::kManifestReplay)},
      {"another release at the same time",
       [&](const fs::path& u) { write_file(u / kReleaseFloorName, floor); },
       [] {
         // Time and version equal the floor's and just the hash differs. A tie in time is accepted
         // for the same artifact alone.
         auto r = release();
         r.sha256 = std::string(64, 'b');
         return r;
       }(),
       fail(code::kManifestReplay)},
      {"an empty floor", [](const fs::path& u) { write_file(u / kReleaseFloorName, ""); },
       release(), fail(code::kReleaseFloorUnavailable)},
      {"a floor of 4097 bytes",
       [&](const fs::path& u) {
         // Trailing spaces keep the JSON valid, so the refusal comes from the length of 4097 bytes
         // and not from the content.
         write_file(u / kReleaseFloorName, floor + std::string(4097 - floor.size(), ' '));
       },
       release(), fail(code::kReleaseFloorUnavailable)},
      {"an unreadable floor", [](const fs::path& u) { write_file(u / kReleaseFloorName, "{}"); },
       release(), fail(code::kReleaseFloorUnavailable)},
      {"a dangling link",
       [](const fs::path& u) { fs::create_symlink(u / "nowhere", u / kReleaseFloorName); },
       release(), fail(code::kReleaseFloorUnavailable)},
      {"a link to a floor",
       [&](const fs::path& u) {
         // The link leads to a floor that would be accepted if it were read, which shows that the
         // link itself is the reason for the refusal.
         write_file(u / "other", floor);
         fs::create_symlink(u / "other", u / kReleaseFloorName);
       },
       release(), fail(code::kReleaseFloorUnavailable)},
      {"a folder", [](const fs::path& u) { fs::create_directory(u / kReleaseFloorName); },
       release(), fail(code::kReleaseFloorUnavailable)},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder, so a floor planted by one cannot decide the next.
    testing::TemporaryFolder updates;
    c.plant(updates.path());
    EXPECT_EQ(check_release_floor(updates.path(), c.offered), c.expected) << c.name;
  }
}

TEST(ReleaseFloor, WrittenCompactThroughItsPartFile) {
  testing::TemporaryFolder updates;
  // A part file left by an interrupted write must not block the next one.
  write_file(updates.path() / "accepted-release-v1.json.part", "left over");
  ASSERT_TRUE(write_release_floor(updates.path(), release()));
  // The exact bytes are compared, so the order of the keys and the absence of spaces are part of
  // what is checked.
  EXPECT_EQ(read_file(updates.path() / kReleaseFloorName),
            R"({"published_at":"2026-12-01T00:00:00Z","version":"0.5.41","artifact_sha256":")" +
                std::string(64, 'a') + R"("})");
  EXPECT_FALSE(fs::exists(updates.path() / "accepted-release-v1.json.part"));
  EXPECT_TRUE(check_release_floor(updates.path(), release()));

  // A link in the part file's place is not followed or removed.
  fs::create_symlink(updates.path() / "target", updates.path() / "accepted-release-v1.json.part");
  // The link was made while its target did not exist. Writing the target now gives it content that
  // a write through the link would change.
  write_file(updates.path() / "target", "x");
  EXPECT_EQ(write_release_floor(updates.path(), release("2027-01-01T00:00:00Z")),
            UpdateResult<>(fail(code::kReleaseFloorWriteFailed)));
  EXPECT_EQ(read_file(updates.path() / "target"), "x");
  // The December release is still accepted, so the old floor survived the failed write. Had the
  // January one been stored, December would now count as a replay.
  EXPECT_TRUE(check_release_floor(updates.path(), release()));
}

// A response that hands out its body in the given pieces.
class ScriptedResponse final : public platform::HttpsResponse {
 public:
  ScriptedResponse(std::optional<std::string> length, std::vector<std::string> pieces,
                   CancellationFlag* raise_after_first = nullptr)
      : length_(std::move(length)), pieces_(std::move(pieces)), raise_(raise_after_first) {}
  int status() const override { return 200; }
  const std::optional<std::string>& content_length() const override { return length_; }
  Result<std::size_t, platform::HttpsError> read(std::span<std::byte> buffer,
                                                 const std::atomic<bool>& cancelled) override {
    // The flag is looked at before the pieces, so a cancellation wins over both remaining data and
    // the end of the body.
    if (cancelled.load()) return fail(platform::HttpsError{true, "cancelled"});
    // Zero bytes without an error marks the end of the body.
    if (next_ == pieces_.size()) return 0;
    const std::string& piece = pieces_[next_++];
    std::memcpy(buffer.data(), piece.data(), piece.size());
    // The flag goes up while this piece is still handed over, so the caller counts its bytes and
    // meets the cancellation afterwards.
    if (raise_) raise_->store(true);
    return piece.size();
  }

 private:
  std::optional<std::string> length_;
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  // Not owned, so the flag must outlive the response. Null means that reading never raises a
  // cancellation.
  CancellationFlag* raise_;
};

class ScriptedClient final : public platform::HttpsClient {
 public:
  explicit ScriptedClient(std::unique_ptr<platform::HttpsResponse> response)
      : response_(std::move(response)) {}
  Result<std::unique_ptr<platform::HttpsResponse>, platform::HttpsError> get(
      std::string_view, const std::atomic<bool>&) override {
    // A client built without a response stands for a request that fails. The false sets it apart
    // from the cancellation error above, which carries true.
    if (!response_) return fail(platform::HttpsError{false, "refused"});
    // The response is moved out, so a second request on the same client is refused.
    return std::move(response_);
  }

 private:
  std::unique_ptr<platform::HttpsResponse> response_;
};

TEST(DownloadAndStage, WhatArrivesIsJudgedByTheSignedRelease) {
  const std::string body = "0123456789";
  auto digest = crypto::Sha256Hasher();
  // The hash is taken from the real body, so these ten bytes are the one content the offered
  // release accepts.
  digest.update(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  ReleaseUpdatePayload offered = release();
  offered.sha256 = crypto::to_lower_hex(digest.finish());

  // Declared outside the loop because one scripted response keeps a pointer to it while every
  // download receives it as its cancellation flag.
  CancellationFlag raise_me{false};
  struct Case {
    const char* name;
    std::unique_ptr<platform::HttpsResponse> response;
    UpdateErrorCode code;
    bool part_file;          // whether the temporary file was made
    std::uint64_t progress;  // downloaded_bytes afterwards
  };
  std::vector<Case> cases;
  cases.push_back({"refused", nullptr, code::kDownloadFailed, false, 0});
  // The header says 11 where the release says 10, which ends the download before a part file is
  // made.
  cases.push_back({"another Content-Length",
                   std::make_unique<ScriptedResponse>("11", std::vector<std::string>{body}),
                   code::kArtifactSizeMismatch, false, 0});
  cases.push_back(
      {"a longer body",
       std::make_unique<ScriptedResponse>(std::nullopt, std::vector<std::string>{body, "x"}),
       code::kArtifactSizeMismatch, true, 10});
  // The header agrees with the release, since +10 reads as 10, but the body ends after 5 bytes.
  // The bytes that arrive are therefore counted as well.
  cases.push_back({"a shorter body",
                   std::make_unique<ScriptedResponse>("+10", std::vector<std::string>{"01234"}),
                   code::kArtifactSizeMismatch, true, 5});
  // The length is right and just the last byte differs, so only the hash can catch it.
  cases.push_back(
      {"other bytes",
       std::make_unique<ScriptedResponse>("10", std::vector<std::string>{"01234", "5678X"}),
       code::kArtifactHashMismatch, true, 10});
  cases.push_back({"a cancellation",
                   std::make_unique<ScriptedResponse>(
                       "10", std::vector<std::string>{"01234", "56789"}, &raise_me),
                   code::kCancelled, true, 5});
  // No updater beside this test program: the package is staged, the copy is not.
  cases.push_back(
      {"no installed updater",
       std::make_unique<ScriptedResponse>("x", std::vector<std::string>{"01234", "56789"}),
       code::kInstalledUpdaterMissing, false, 10});
  for (Case& c : cases) {
    // The cancellation case leaves the flag raised, and a case after it would otherwise be
    // cancelled at its first read.
    raise_me = false;
    testing::TemporaryFolder folder;
    UpdateCoordinator coordinator = new_update_coordinator("0.5.40");
    // The download can start only from a running check and with its generation, so the check is
    // begun first.
    const auto generation =
        *coordinator.with_state([](UpdateCoordinatorState& s) { return *begin_update_check(s); });
    ScriptedClient client(std::move(c.response));
    auto staged = download_and_stage_update(client, "manifest", offered, folder.path(), generation,
                                            coordinator, raise_me);
    ASSERT_FALSE(staged.has_value()) << c.name;
    EXPECT_EQ(staged.error(), c.code) << c.name;
    EXPECT_EQ(fs::exists(folder.path() / "Tessaryn-update.msi.part"), c.part_file) << c.name;
    auto status = *coordinator.with_state([](const UpdateCoordinatorState& s) { return s; });
    // A failed download leaves the state at downloading. Turning the error code into the error
    // state is left to the caller.
    EXPECT_EQ(status.state, UpdateState::downloading) << c.name;
    EXPECT_EQ(status.total_bytes, 10u) << c.name;
    EXPECT_EQ(status.downloaded_bytes, c.progress) << c.name;
    // This failure comes last in the staging: the package already has its final name and the
    // manifest is written. The unreadable length "x" did not stop the download, as no number means
    // there is nothing to compare.
    if (c.code == code::kInstalledUpdaterMissing) {
      EXPECT_EQ(read_file(folder.path() / "Tessaryn-0.5.41-x64.msi"), body);
      EXPECT_EQ(read_file(folder.path() / "stable-v1.json"), "manifest");
    }
  }
}

// A check that was cancelled while it waited for the stage lock (an older
// check of the same version still cleaning up) touches no file once it has it.
TEST(StageLock, ACheckCancelledWhileWaitingForTheStageTouchesNothing) {
  testing::TemporaryMachine machine;
  const testing::ReleaseSigner signer;
  ReleaseUpdatePayload offered = release();
  offered.msi_url = "https://channel.test/downloads/windows/Tessaryn-0.5.41-x64.msi";
  offered.artifact_trust = update_manifest::ArtifactTrust::private_ed25519;
  offered.authenticode_certificate_sha256 = std::string(64, 'c');
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Times are offsets in seconds from now, because the check compares them with the real clock.
  // Published 60 seconds ago and expiring in an hour, the manifest is valid whenever the test
  // runs.
  auto stamp = [&](std::int64_t offset) {
    return format_rfc3339_utc(*date_time_from_unix(now.time_since_epoch().count() + offset))
        .value();
  };
  offered.published_at = stamp(-60);
  offered.expires_at = stamp(3600);
  // The running 0.5.40 lies above this minimum and below the offered 0.5.41, so the check has an
  // update to stage and goes on to the stage lock.
  offered.minimum_version = "0.5.0";
  const std::string manifest = signer.envelope(json::write_compact(offered));

  ReleaseChannel channel;
  channel.manifest_url = "https://channel.test/downloads/windows/stable-v1.json";
  channel.verification_key = signer.public_key();
  channel.msi_prefix = "https://channel.test/downloads/windows/Tessaryn-";
  // Each call builds a new client because a scripted client gives up its response once. The
  // manifest is captured by reference and must outlive the checking thread.
  channel.make_client =
      [&](const platform::HttpsSettings&) -> Result<std::unique_ptr<platform::HttpsClient>> {
    return std::make_unique<ScriptedClient>(
        std::make_unique<ScriptedResponse>(std::nullopt, std::vector<std::string>{manifest}));
  };

  UpdateCoordinator coordinator = new_update_coordinator("0.5.40");
  auto flag = std::make_shared<CancellationFlag>(false);
  // The same flag goes into the slot and to the check below, which is how cancel_update reaches
  // the running check.
  ASSERT_TRUE(coordinator.with_cancellation([&](auto& slot) { slot = flag; }));
  const auto generation =
      *coordinator.with_state([](UpdateCoordinatorState& s) { return *begin_update_check(s); });

  // Taken before the thread starts, so the check is certain to stop at the lock instead of passing
  // it first.
  std::unique_lock stage(update_stage_lock());
  std::thread check([&] { check_for_update(coordinator, channel, generation, *flag); });
  // Verified and past the flag's first look, waiting for the stage.
  while (update_stage_lock().waiting() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The cancellation must come before the unlock. In the other order the check could get the stage
  // and create folders before the flag was raised.
  ASSERT_TRUE(cancel_update(coordinator));
  stage.unlock();
  // Joined before anything is examined, so the check has finished with both the files and the
  // state.
  check.join();

  // Not even the parent of the updates folder exists, so the check stopped before preparing its
  // stage.
  EXPECT_FALSE(fs::exists(machine.root() / "var/lib/Tessaryn"));
  auto state = *coordinator.with_state([](const UpdateCoordinatorState& s) { return s; });
  EXPECT_EQ(state.state, UpdateState::cancelled);
  // The generation rose once, by the cancellation. Whatever the check reported afterwards carried
  // the old number and left the cancelled state as it was.
  EXPECT_EQ(state.generation, generation + 1);
}

}  // namespace
}  // namespace tessaryn::update
