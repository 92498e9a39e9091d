// The update coordinator: its transitions, what the replies copy from it, and
// cancellation.

#include "update/coordinator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "temporary_folder.h"

namespace tessaryn::update {
namespace {

namespace fs = std::filesystem;

// Gives the three paths inside one folder but creates nothing on disk, so a test that needs the
// folder to exist makes it first.
StagedUpdate staged_in(const fs::path& folder) {
  return {"0.5.41", folder / "Tessaryn-0.5.41-x64.msi", folder / "stable-v1.json",
          folder / "tessaryn-updater.exe", 4096};
}

// One state object is carried through the whole test, so each step depends on the one before:
// check, download, error, second check, download, ready, installing, error.
TEST(UpdateTransitions, ACheckRunsThroughItsStagesOnlyInItsOwnGeneration) {
  UpdateCoordinatorState s;
  EXPECT_EQ(begin_update_check(s), 1u);
  EXPECT_EQ(begin_update_check(s), std::nullopt);  // a second prepare starts nothing
  EXPECT_EQ(s.generation, 1u);
  // Generation 0 is stale because the check above received 1. The refused call must also leave the
  // state alone, or the same call with generation 1 could not succeed next.
  EXPECT_FALSE(start_update_download(s, 0, "0.5.41", 100));
  ASSERT_TRUE(start_update_download(s, 1, "0.5.41", 100));
  EXPECT_EQ(s.state, UpdateState::downloading);
  EXPECT_EQ(s.target_version, "0.5.41");
  EXPECT_EQ(s.total_bytes, 100u);
  EXPECT_EQ(s.downloaded_bytes, 0u);
  EXPECT_TRUE(record_download_progress(s, 1, 40));
  // A report of 400 against a total of 100 is accepted and cut to 100, so a true result does not
  // mean the number was stored as given.
  EXPECT_TRUE(record_download_progress(s, 1, 400));
  EXPECT_EQ(s.downloaded_bytes, 100u);  // never above the total
  // Generation 1 is still current here, so it is the downloading state that refuses the call.
  EXPECT_FALSE(mark_update_up_to_date(s, 1));
  ASSERT_TRUE(fail_update_check(s, 1, "artifact_hash_mismatch"));
  // The failed download's progress stays next to the code.
  EXPECT_EQ(build_update_status_response(s, "r", std::nullopt),
            (UpdateIpcResponse{.schema_version = 1,
                               .request_id = "r",
                               .ok = false,
                               .state = UpdateState::error,
                               .service_version = std::nullopt,
                               .ipc_schema_version = std::nullopt,
                               .target_version = "0.5.41",
                               .downloaded_bytes = 100,
                               .total_bytes = 100,
                               .error_code = "artifact_hash_mismatch"}));

  // The next check clears them.
  EXPECT_EQ(begin_update_check(s), 2u);
  EXPECT_EQ(s.error_code, std::nullopt);
  EXPECT_EQ(s.target_version, std::nullopt);
  EXPECT_EQ(s.total_bytes, 0u);
  ASSERT_TRUE(start_update_download(s, 2, "0.5.41", 4096));
  // No progress was recorded in generation 2, so the 4096 downloaded bytes expected below have to
  // be set by this transition.
  ASSERT_TRUE(mark_update_ready(s, 2, staged_in("/stage")));
  EXPECT_EQ(s.state, UpdateState::ready);
  EXPECT_EQ(s.downloaded_bytes, 4096u);
  EXPECT_EQ(begin_update_check(s), std::nullopt);
  ASSERT_TRUE(begin_update_install(s).has_value());
  EXPECT_EQ(s.state, UpdateState::installing);
  // The first call already left the ready state, so one ready stage starts one installation.
  EXPECT_EQ(begin_update_install(s), Result<StagedUpdate>(fail("update_not_ready")));
  EXPECT_FALSE(cancel_update_state(s));  // an installation is never cancelled
  ASSERT_TRUE(fail_update_install(s, "updater_failed"));
  EXPECT_EQ(s.state, UpdateState::error);
  EXPECT_TRUE(s.staged.has_value());  // a failed install keeps what was staged
  EXPECT_FALSE(fail_update_install(s, "updater_failed"));
}

// Each begin and each successful cancel raises the generation, here 1, 2, 3 and 4. A worker still
// holding an older number can no longer change the state.
TEST(UpdateTransitions, ALateResultOfAReplacedCheckIsDiscarded) {
  UpdateCoordinatorState s;
  const auto first = *begin_update_check(s);
  ASSERT_TRUE(cancel_update_state(s));
  EXPECT_EQ(s.generation, first + 1);
  EXPECT_EQ(s.state, UpdateState::cancelled);
  EXPECT_FALSE(fail_update_check(s, first, "cancelled"));
  EXPECT_FALSE(mark_update_up_to_date(s, first));
  const auto second = *begin_update_check(s);
  EXPECT_FALSE(start_update_download(s, first, "0.5.41", 1));
  ASSERT_TRUE(start_update_download(s, second, "0.5.41", 1));
  // The state is downloading, from which a current check may become ready, so the old generation
  // alone causes the refusal.
  EXPECT_FALSE(mark_update_ready(s, first, staged_in("/old")));
  EXPECT_EQ(s.state, UpdateState::downloading);
  // A download is cancelled once; the cancelled state is not cancelled again.
  EXPECT_TRUE(cancel_update_state(s));
  EXPECT_EQ(s.state, UpdateState::cancelled);
  EXPECT_EQ(s.generation, second + 1);
  EXPECT_FALSE(cancel_update_state(s));
  EXPECT_EQ(s.generation, second + 1);
}

TEST(CancelUpdate, RaisesTheFlagAndRemovesOnlyAReadyStage) {
  testing::TemporaryFolder root;
  const fs::path folder = root.path() / "0.5.41";
  fs::create_directories(folder);
  std::ofstream(folder / "stable-v1.json") << "x";

  UpdateCoordinator coordinator = new_update_coordinator("0.5.40");
  auto flag = std::make_shared<CancellationFlag>(false);
  // The slot and the test share the flag, which lets the test read it after the cancellation.
  ASSERT_TRUE(coordinator.with_cancellation([&](auto& slot) { slot = flag; }));
  ASSERT_TRUE(coordinator.with_state([&](UpdateCoordinatorState& s) {
    const auto generation = *begin_update_check(s);
    start_update_download(s, generation, "0.5.41", 1);
    // The state is set by hand because this combination, an error with a stage still recorded,
    // otherwise needs a failed installation.
    s.state = UpdateState::error;  // not ready: nothing is removed
    s.staged = staged_in(folder);
  }));
  ASSERT_TRUE(cancel_update(coordinator));
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(fs::exists(folder));

  // Just the state changes here. The removal below therefore relies on the first cancellation
  // having left the staged paths in place.
  ASSERT_TRUE(
      coordinator.with_state([&](UpdateCoordinatorState& s) { s.state = UpdateState::ready; }));
  ASSERT_TRUE(cancel_update(coordinator));
  EXPECT_FALSE(fs::exists(folder));
  auto status = answer_update_status(coordinator, "s");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, UpdateState::cancelled);
  EXPECT_EQ(status->downloaded_bytes, 0u);
  EXPECT_EQ(status->target_version, std::nullopt);
}

TEST(CancelUpdate, AReadyStageThatIsALinkIsNotFollowed) {
  testing::TemporaryFolder root;
  const fs::path target = root.path() / "elsewhere";
  fs::create_directories(target);
  std::ofstream(target / "keep") << "x";
  const fs::path folder = root.path() / "0.5.41";
  // The version folder itself is the link. A removal that went through it would delete the file
  // kept in the target.
  fs::create_directory_symlink(target, folder);
  UpdateCoordinator coordinator = new_update_coordinator("0.5.40");
  ASSERT_TRUE(coordinator.with_state([&](UpdateCoordinatorState& s) {
    s.state = UpdateState::ready;
    s.staged = staged_in(folder);
  }));
  ASSERT_TRUE(cancel_update(coordinator));
  EXPECT_TRUE(fs::exists(target / "keep"));
}

TEST(CoordinatorLock, AnExceptionUnderTheLockPoisonsIt) {
  UpdateCoordinator coordinator = new_update_coordinator("0.5.40");
  // The exception reaches the caller unchanged. What stays behind is the poisoned lock, which
  // later calls report as an error value instead of throwing.
  EXPECT_THROW((void)coordinator.with_state(
                   [](UpdateCoordinatorState&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(answer_update_status(coordinator, "s").error(), "update coordinator mutex poisoned");
  EXPECT_EQ(cancel_update(coordinator).error(), "update coordinator mutex poisoned");

  // A fresh coordinator is needed because the first one's state lock is already poisoned. The two
  // locks fail separately, each with its own message.
  UpdateCoordinator other = new_update_coordinator("0.5.40");
  EXPECT_THROW((void)other.with_cancellation([](auto&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(cancel_update(other).error(), "update cancellation mutex poisoned");
}

}  // namespace
}  // namespace tessaryn::update
