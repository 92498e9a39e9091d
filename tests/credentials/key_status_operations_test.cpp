// The backend's two key status operations on a device journal: the account
// check comes first and refuses before the reconciliation touches anything;
// then the reconciliation finishes pending key work, and the inventory
// answers what it left.

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "credentials/backend.h"
#include "device_journal.h"
#include "journal/journal_commits.h"
#include "json/writer.h"
#include "managed_target_scenario.h"
#include "platform/known_folders.h"

namespace tessaryn::credentials {
namespace {

using json::JsonValue;
using testing::DeviceJournal;
using Stage = DeviceJournal::Stage;

constexpr std::string_view kOtherAccountHash = "OOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOO";

std::filesystem::path key_file() {
  return platform::key_storage_folder().value() /
         (std::string(DeviceJournal::kProviderKeyName) + ".key");
}

TEST(KeyStatusOperations, AccountCheckFirstThenReconciliationThenInventory) {
  const std::unique_ptr<DeviceJournal> owned = DeviceJournal::copy_at(Stage::kEnrollmentFloor);
  DeviceJournal& device = *owned;
  // An allocation whose key-store key was never made: the reconciliation's work.
  const std::string installation = device.installation();
  ASSERT_EQ(journal::commit_key_allocation(device.journal(), device.clock(), DeviceJournal::kDevice,
                                           installation, DeviceJournal::kProviderKeyName,
                                           DeviceJournal::kHandle,
                                           DeviceJournal::enrollment_capability(installation)),
            journal::JournalCommitOutcome::kCommitted);
  auto backend = open_protected_state_backend(device.key_lifecycle());
  ASSERT_TRUE(backend.has_value()) << backend.error().code;
  journal::ProtectedJournal& journal = *(*backend)->key_lifecycle().journal;
  const std::uint64_t sequence = journal.sequence();

  for (const std::string_view hash : {kOtherAccountHash, std::string_view()}) {
    const auto refused = (*backend)->read_account_key_status(hash);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "CREDENTIAL_ACCOUNT_BINDING_MISMATCH");
  }
  EXPECT_EQ(journal.sequence(), sequence);
  EXPECT_FALSE(std::filesystem::exists(key_file()));

  const auto answer = (*backend)->read_account_key_status(DeviceJournal::kAccountHash);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(journal.sequence(), sequence + 1);
  EXPECT_TRUE(std::filesystem::exists(key_file()));
  EXPECT_EQ(*answer->find("inventory_state"), JsonValue("pending_only"));
  EXPECT_EQ(*answer->find("pending_key")->find("state"), JsonValue("pending_owner_approval"));

  // Nothing left to finish: the plain form reads the same and commits nothing.
  const auto again = (*backend)->read_credential_key_status();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(json::to_compact_json(*again), json::to_compact_json(*answer));
  EXPECT_EQ(journal.sequence(), sequence + 1);

  // A key-store key gone behind the service: the reconciliation's final pass.
  std::filesystem::remove(key_file());
  for (const auto& failed : {(*backend)->read_credential_key_status(),
                             (*backend)->read_account_key_status(DeviceJournal::kAccountHash)}) {
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "PROTECTED_STATE_UNAVAILABLE");
  }
}

// A build step of the backend that refuses the start names its cause for the
// service log, beside its code: here the delivery anchors of a journal that
// holds them as no map (which the journal's contract never lets a slot on
// disk do).
TEST(BackendBuild, AStepThatRefusesTheStartNamesItsCause) {
  const std::unique_ptr<DeviceJournal> owned = DeviceJournal::copy_at(Stage::kInstalled);
  journal::KeyLifecycleState lifecycle = owned->key_lifecycle();
  JsonValue slot = json::clone_json_value(lifecycle.journal->current_document());
  slot.as_object()
      .find("journal_record")
      ->as_object()
      .insert_or_assign("credential_target_delivery_anchors", JsonValue(json::JsonArray()));
  lifecycle.journal = std::make_unique<journal::ProtectedJournal>(testing::read_only_journal(slot));
  auto refused = open_protected_state_backend(std::move(lifecycle));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "MANAGED_TARGET_AUTHORITY_MISMATCH");
  EXPECT_EQ(refused.error().cause,
            "the journal's credential-target delivery anchors cannot be read");
}

}  // namespace
}  // namespace tessaryn::credentials
