// Commits refused by the semantic and transition gates, or by the size of a
// slot: the mutation's record breaks an invariant, makes a forbidden move or
// grows past what a slot holds; the commit answers conflict, neither slot
// file changes and the journal goes on.

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "journal/clock_random.h"
#include "journal/journal_commit.h"
#include "journal/protected_journal.h"
#include "journal/slot_files.h"
#include "journal_fixture.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "json/value.h"
#include "planted_journal.h"
#include "platform/clock.h"
#include "platform/known_folders.h"

namespace tessaryn::journal {
namespace {

namespace fs = std::filesystem;
using enum JournalCommitOutcome;
using json::JsonObject;
using json::JsonValue;
using F = testing::JournalFixture;

class JournalGateCommitTest : public ::testing::Test {
 protected:
  // The fixture's record at sequences 4 (slot B) and 5 (slot A).
  JournalGateCommitTest() { planted.plant(F::baseline()); }

  JournalResult<ProtectedJournal> load() { return planted.load(); }
  static std::string files() { return PlantedJournal::files(); }

  PlantedJournal planted;
  WallClockTimestamps& clock = planted.clock;
};

JsonValue& member_at(JsonObject& record, std::initializer_list<std::string_view> path) {
  JsonValue* value = nullptr;
  JsonObject* object = &record;
  for (const std::string_view name : path) {
    value = object->find(name);
    if (value == nullptr) throw std::logic_error(std::string(name));
    object = value->if_object();
  }
  return *value;
}

TEST_F(JournalGateCommitTest, AMutationBreakingAnInvariantOrMakingAForbiddenMoveIsAConflict) {
  auto journal = load().value();
  ASSERT_EQ(journal.sequence(), 5u);
  ASSERT_EQ(journal.current_slot(), JournalSlotId::kA);
  struct Case {
    const char* what;
    JournalMutation mutation;
    JournalCommitOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"two current installations of a device (semantics)",
       [](JsonObject& record) {
         member_at(record, {"installation_records"})
             .as_object()
             .insert_or_assign(
                 "device=device-1|installation=ins_OtherInstallation00000",
                 F::fresh_installation_record(F::kDevice, "ins_OtherInstallation00000"));
         return kCommitted;
       },
       kConflict},
      {"a freshness window of 61 s (semantics)",
       [](JsonObject& record) {
         member_at(record, {"managed_online_freshness_completions", F::kScopeKey})
             .as_object()
             .insert_or_assign("freshness_proof_expires_at", JsonValue("2026-01-01T00:01:01Z"));
         return kCommitted;
       },
       kConflict},
      {"an admission floor rolled back (transition)",
       [](JsonObject& record) {
         for (const std::string_view map :
              {"rollout_admission_floors", "rollout_admission_completion_anchors"}) {
           member_at(record, {map, F::kEnrollmentStageKey})
               .as_object()
               .insert_or_assign("authority_revision", JsonValue::from_u64(3));
         }
         return kCommitted;
       },
       kConflict},
      {"the profile keyset floor dropped (transition)",
       [](JsonObject& record) {
         JsonObject absent;
         absent.insert_or_assign("state", JsonValue("absent"));
         record.insert_or_assign("profile_keyset_floor", JsonValue(std::move(absent)));
         return kCommitted;
       },
       kConflict},
      {"an inventory entry changed (transition)",
       [](JsonObject& record) {
         member_at(record, {"credential_inventory", F::kMemberKey})
             .as_object()
             .insert_or_assign("first_bundle_revision", JsonValue::from_u64(2));
         return kCommitted;
       },
       kConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = files();
    const JsonValue document = json::clone_json_value(journal.current_document());
    // The contract accepts the candidate: the semantic or transition gate refuses it.
    JsonValue candidate = json::clone_json_value(document);
    c.mutation(F::record(candidate).as_object());
    EXPECT_EQ(F::contract_failure(candidate), "");
    EXPECT_EQ(commit_journal_mutation(journal, clock, c.mutation), c.outcome);
    EXPECT_EQ(files(), before);
    EXPECT_EQ(journal.current_document(), document);
    EXPECT_EQ(journal.sequence(), 5u);
    EXPECT_FALSE(journal.failed());
  }
  // An allowed move commits.
  EXPECT_EQ(commit_journal_mutation(
                journal, clock,
                [](JsonObject& record) {
                  for (const std::string_view map :
                       {"rollout_admission_floors", "rollout_admission_completion_anchors"}) {
                    member_at(record, {map, F::kEnrollmentStageKey})
                        .as_object()
                        .insert_or_assign("authority_revision", JsonValue::from_u64(5));
                  }
                  return kCommitted;
                }),
            kCommitted);
  EXPECT_EQ(journal.sequence(), 6u);
}

// The baseline on a device whose id has all the 128 characters the contract
// allows: the floors and inventories at their limits then outgrow a slot.
JsonValue baseline_on_a_long_device_id(const std::string& device) {
  std::string text = json::canonical_json(F::baseline()).value();
  for (auto at = text.find(F::kDevice); at != std::string::npos;
       at = text.find(F::kDevice, at + device.size()))
    text.replace(at, F::kDevice.size(), device);
  JsonValue slot = json::parse_strict_json(text).value();
  F::refresh_digests(slot);
  return slot;
}

// Credential floors and inventory entries of members [from, to), each a copy
// of the baseline's one under a member id of its own.
void add_members(JsonObject& record, const std::string& device, int from, int to) {
  for (const std::string_view map : {"credential_floors", "credential_inventory"}) {
    JsonObject& entries = member_at(record, {map}).as_object();
    const JsonValue model = json::clone_json_value(entries.begin()->value);
    for (int n = from; n < to; ++n) {
      const std::string member = fmt::format("mem_{:0>22}", n);
      JsonValue entry = json::clone_json_value(model);
      entry.as_object().insert_or_assign("member_id", JsonValue(member));
      entries.insert_or_assign(
          fmt::format("binding={}|device={}|member={}", F::kBinding, device, member),
          std::move(entry));
    }
  }
}

TEST_F(JournalGateCommitTest, ARecordTooLargeForASlotIsAConflictAndTheJournalGoesOn) {
  const std::string device = "device-" + std::string(121, 'x');
  planted.plant(baseline_on_a_long_device_id(device));
  auto journal = load().value();
  ASSERT_EQ(journal.sequence(), 5u);
  const auto members = [&device](int from, int to) -> JournalMutation {
    return [&device, from, to](JsonObject& record) {
      add_members(record, device, from, to);
      return kCommitted;
    };
  };
  // Half the members: the record grows and still fits.
  ASSERT_EQ(commit_journal_mutation(journal, clock, members(0, 500)), kCommitted);
  ASSERT_EQ(journal.sequence(), 6u);

  // All of them: a record the contract accepts, too large for a slot.
  JsonValue candidate = json::clone_json_value(journal.current_document());
  members(500, 1023)(F::record(candidate).as_object());
  ASSERT_EQ(F::contract_failure(candidate), "");
  ASSERT_GT(json::canonical_json(candidate).value().size(), kJournalSlotLimit);
  const std::string before = files();
  EXPECT_EQ(commit_journal_mutation(journal, clock, members(500, 1023)), kConflict);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(journal.sequence(), 6u);
  EXPECT_FALSE(journal.failed());

  // The journal goes on.
  EXPECT_EQ(commit_journal_mutation(journal, clock, members(500, 600)), kCommitted);
  EXPECT_EQ(journal.sequence(), 7u);
  EXPECT_FALSE(journal.failed());
}

}  // namespace
}  // namespace tessaryn::journal
