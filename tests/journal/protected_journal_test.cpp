/*
 * Runs the protected journal on real slot files and a stored signing key inside a temporary
 * machine. A first load writes a genesis record to slot A, each commit then writes the slot that
 * is not current, and a later load rebuilds the state from the files and the key. Most tests enter
 * through the fixture's load(), whose store and clock count their uses, so a test can show how far
 * a refused commit got. Others assemble a journal by hand or damage the files, then compare the
 * outcome, the refusal text and the bytes on disk. The contract test at the end needs no files.
 */
#include "journal/protected_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "crypto/sha.h"
#include "forwarding_slot_store.h"
#include "journal/journal_commit.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "platform/known_folders.h"
#include "journal_fixture.h"
#include "temporary_machine.h"
#include "test_files.h"

namespace tessaryn::journal {
namespace {

namespace fs = std::filesystem;
using enum JournalCommitOutcome;
using json::JsonObject;
using json::JsonValue;

using testing::read_file;

// A fixed time that counts its readings.
class CountingClock final : public Clock {
 public:
  JournalResult<std::string> now_timestamp() const override {
    ++reads;
    return std::string("2026-12-14T22:00:00Z");
  }
  // Mutable because now_timestamp() is const in the interface, yet has to count.
  mutable int reads = 0;
};

// Counts the calls that reach the slot files.
class CountingSlotStore final : public testing::ForwardingSlotStore {
 public:
  // `calls` is bound by reference, so the test can still read the count after the store has been
  // moved into a journal. The integer must outlive the store.
  CountingSlotStore(std::unique_ptr<JournalSlotStore> inner, int& calls)
      : ForwardingSlotStore(std::move(inner)), calls_(calls) {}
  JournalResult<std::optional<std::string>> read_journal_slot(JournalSlotId slot) override {
    // Counted before forwarding, so a call that then fails is included.
    ++calls_;
    return ForwardingSlotStore::read_journal_slot(slot);
  }
  JournalResult<void> write_journal_slot(JournalSlotId slot, std::string_view bytes) override {
    ++calls_;
    return ForwardingSlotStore::write_journal_slot(slot, bytes);
  }

 private:
  int& calls_;
};

class ProtectedJournalTest : public ::testing::Test {
 protected:
  ProtectedJournalTest() { machine.install_icacls(); }

  JournalResult<ProtectedJournal> load() {
    // TRY returns early with the error if the folder cannot be prepared. Preparing it on each load
    // also lets a load follow fresh_journal, which removes the whole state folder.
    auto directory = TRY(prepare_journal_directory());
    return load_protected_journal(
        std::make_unique<CountingSlotStore>(make_file_journal_slot_store(std::move(directory)),
                                            slot_calls),
        *keys, random, clock);
  }
  fs::path slot(std::string_view name) const {
    return platform::program_data_folder().value() / "Tessaryn/state/protected-journal" / name;
  }
  // Both slots in one string, so a single comparison shows that neither file changed.
  std::string files() const { return read_file(slot("slot-a.json")) + "|" + read_file(slot("slot-b.json")); }

  // Why a load refused, as the service logs it before its start-up lines.
  std::string refusal() {
    JournalLoadReport report;
    // Uses the plain file store, so these loads do not add to slot_calls.
    auto loaded =
        load_protected_journal(make_file_journal_slot_store(prepare_journal_directory().value()),
                               *keys, random, clock, &report);
    // A load that unexpectedly succeeds fails the test here, but the function still returns the
    // report's text.
    EXPECT_FALSE(loaded);
    return report.refusal;
  }
  // A machine whose journal was just made, or made and committed to once
  // (slot A at sequence 1, slot B at 2).
  void fresh_journal(bool committed) {
    // Slots and key have to go together. If one were left without the other, the next load would
    // refuse instead of making a new journal. An ASSERT that fails in here leaves this helper
    // only; the calling test carries on.
    fs::remove_all(platform::program_data_folder().value() / "Tessaryn/state");
    ASSERT_TRUE(keys->delete_journal_signing_key());
    auto journal = load().value();
    if (committed) {
      ASSERT_EQ(commit_journal_mutation(journal, clock, noop), kCommitted);
    }
  }

  // Reads the sequence from a slot's bytes, independently of what the journal object reports. The
  // bytes must be a complete journal document, as no step is checked.
  static std::uint64_t sequence_of(const std::string& bytes) {
    return json::parse_strict_json(bytes).value().find("journal_record")->find("sequence")->as_number().as_u64();
  }

  // A journal of the parts given, on this machine's slot store and key.
  ProtectedJournal hand_built(JsonValue document, std::uint64_t sequence) {
    // Opens the existing key and creates none, so a load must have made one beforehand.
    auto key = keys->open_journal_signing_key().value();
    // The parts are put together without a load, so the document and the sequence can be made to
    // disagree. The current slot is A, which makes B the next one to be written.
    return testing::JournalFactory::make(
        JournalState{std::move(document),
                     make_file_journal_slot_store(prepare_journal_directory().value()),
                     std::move(key),
                     sequence,
                     compile_journal_contract().value(),
                     JournalSlotId::kA,
                     false,
                     {}});
  }

  // Members are built in this order and destroyed in reverse, so the machine exists before the key
  // objects and outlasts them. `provider` must stay ahead of `keys`, which is built from it.
  testing::TemporaryMachine machine;
  std::unique_ptr<platform::KeyStorageProvider> provider = platform::make_file_key_storage_provider();
  std::unique_ptr<JournalKeyProvider> keys = make_cng_journal_key_provider(*provider);
  SystemRandomSource random;
  CountingClock clock;
  int slot_calls = 0;
  // A journal's first commit adds its current installation's record; the
  // no-op commits start with that one.
  const JournalMutation noop = [](JsonObject& record) {
    testing::JournalFixture::add_current_installation(record);
    return kCommitted;
  };
};

TEST_F(ProtectedJournalTest, GenesisThenCommitsAlternateSlotsAndChainEachFile) {
  {
    // The inner block ends this journal before the second load, which then has just the files and
    // the key to work from.
    auto journal = load().value();
    EXPECT_EQ(journal.sequence(), 1u);
    EXPECT_EQ(journal.current_slot(), JournalSlotId::kA);
    // Genesis writes one slot; B does not exist until the first commit.
    EXPECT_FALSE(fs::exists(slot("slot-b.json")));
    const JsonValue* record = journal.current_document().find("journal_record");
    EXPECT_EQ(record->find("record_kind")->as_string(), "genesis");
    EXPECT_EQ(record->find("previous_record_digest"), nullptr);
    for (int i = 0; i < 3; ++i) {
      // Read before the commit, while the current slot still holds the record about to become the
      // previous one. Afterwards current_slot() names the other file.
      const std::string previous =
          read_file(slot(journal.current_slot() == JournalSlotId::kA ? "slot-a.json" : "slot-b.json"));
      ASSERT_EQ(commit_journal_mutation(journal, clock, noop), kCommitted);
      const std::string written =
          read_file(slot(journal.current_slot() == JournalSlotId::kA ? "slot-a.json" : "slot-b.json"));
      const JsonValue document = json::parse_strict_json(written).value();
      // The chain covers the previous slot file's exact bytes, not a parsed form of it, so any
      // change to how a slot is written would change the digest.
      EXPECT_EQ(document.find("journal_record")->find("previous_record_digest")->as_string(),
                crypto::sha256_base64url(previous));
      EXPECT_EQ(document, journal.current_document());
    }
    // Genesis puts 1 in A, and the three commits put 2 in B, 3 in A and 4 in B. A therefore ends
    // at 3, and B, with 4, is current.
    EXPECT_EQ(sequence_of(read_file(slot("slot-a.json"))), 3u);
    EXPECT_EQ(sequence_of(read_file(slot("slot-b.json"))), 4u);
    EXPECT_EQ(journal.current_slot(), JournalSlotId::kB);
  }
  auto reloaded = load().value();
  EXPECT_EQ(reloaded.sequence(), 4u);
  EXPECT_EQ(reloaded.current_slot(), JournalSlotId::kB);
  // The slot file is exactly the document's canonical JSON, without even a trailing newline.
  EXPECT_EQ(json::canonical_json(reloaded.current_document()).value(), read_file(slot("slot-b.json")));
}

TEST_F(ProtectedJournalTest, RefusedCommitsChangeNothing) {
  auto journal = load().value();
  // One commit up front brings both slots into being and the sequence to 2, so the comparisons
  // below cover two real files.
  ASSERT_EQ(commit_journal_mutation(journal, clock, noop), kCommitted);
  struct Case {
    const char* what;
    JournalMutation mutation;
    JournalCommitOutcome outcome;
    bool clock_read;
  };
  // `clock_read` tells at which stage a commit stopped. When the mutation itself refuses, its
  // outcome is passed on before the time is read. When the mutation agrees but its result cannot
  // be accepted, the time has already been read and the answer is a conflict.
  const std::vector<Case> cases = {
      {"mutation refuses with conflict", [](JsonObject&) { return kConflict; }, kConflict, false},
      {"mutation answers unavailable", [](JsonObject&) { return kUnavailable; }, kUnavailable, false},
      {"undeclared member",
       [](JsonObject& record) {
         record.insert_or_assign("extra", JsonValue("x"));
         return kCommitted;
       },
       kConflict, true},
      {"no canonical form",
       [](JsonObject& record) {
         record.insert_or_assign("key_records", JsonValue(nullptr));
         return kCommitted;
       },
       kConflict, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = files();
    // A deep copy, since current_document() refers to the journal's own document and would
    // otherwise be compared with itself.
    const JsonValue document = json::clone_json_value(journal.current_document());
    clock.reads = 0;
    EXPECT_EQ(commit_journal_mutation(journal, clock, c.mutation), c.outcome);
    EXPECT_EQ(clock.reads > 0, c.clock_read);
    EXPECT_EQ(files(), before);
    EXPECT_EQ(journal.current_document(), document);
    EXPECT_EQ(journal.sequence(), 2u);
    // A refusal is not a failure: the journal stays usable, as the commit after the loop confirms.
    EXPECT_FALSE(journal.failed());
  }
  EXPECT_EQ(commit_journal_mutation(journal, clock, noop), kCommitted);
}

TEST_F(ProtectedJournalTest, FailedWriteFailsEveryLaterCommit) {
  auto journal = load().value();
  // A folder standing where slot B's temporary file goes makes the write fail. With the journal at
  // sequence 1 in slot A, B is the slot the next commit writes.
  fs::create_directory(slot("slot-b.tmp"));
  const std::string before = read_file(slot("slot-a.json"));
  EXPECT_EQ(commit_journal_mutation(journal, clock, noop), kUnavailable);
  EXPECT_TRUE(journal.failed());
  // With the obstacle gone a write could succeed again, so the second refusal can come only from
  // the journal remembering its failure.
  fs::remove(slot("slot-b.tmp"));
  clock.reads = 0;
  slot_calls = 0;
  EXPECT_EQ(commit_journal_mutation(journal, clock, noop), kUnavailable);
  // Once failed, a commit gives up before it reads the clock or touches a slot. The counters were
  // set to zero just above, so any use would show.
  EXPECT_EQ(clock.reads, 0);
  EXPECT_EQ(slot_calls, 0);
  EXPECT_EQ(journal.sequence(), 1u);
  EXPECT_EQ(journal.current_slot(), JournalSlotId::kA);
  EXPECT_EQ(read_file(slot("slot-a.json")), before);
  EXPECT_FALSE(fs::exists(slot("slot-b.json")));
}

TEST_F(ProtectedJournalTest, HandBuiltJournalsAnswerRollbackAndTheSequenceLimit) {
  // Kept outside the block so that the copy outlives the journal it is taken from; both cases
  // below start from it.
  JsonValue genesis;
  {
    auto journal = load().value();
    genesis = json::clone_json_value(journal.current_document());
  }
  {
    // The document says 4 where the journal has reached 5.
    JsonValue behind = json::clone_json_value(genesis);
    behind.as_object().find("journal_record")->as_object().insert_or_assign("sequence", JsonValue::from_u64(4));
    auto journal = hand_built(std::move(behind), 5);
    const std::string before = files();
    // A document behind the sequence already reached is answered with rollback, before any time is
    // read or slot written.
    EXPECT_EQ(commit_journal_mutation(journal, clock, noop), kRollback);
    EXPECT_EQ(files(), before);
    EXPECT_EQ(clock.reads, 1);  // the genesis only
  }
  {
    JsonValue last = json::clone_json_value(genesis);
    JsonObject& record = last.as_object().find("journal_record")->as_object();
    // A sequence above 1 belongs to a chained record, which names its predecessor. The digest is
    // of a made-up text, as no earlier slot takes part in this case.
    record.insert_or_assign("record_kind", JsonValue("chained"));
    record.insert_or_assign("sequence", JsonValue::from_u64(9007199254740991));
    record.insert_or_assign("previous_record_digest", JsonValue(crypto::sha256_base64url("previous")));
    auto journal = hand_built(std::move(last), 9007199254740991);
    // 9007199254740991 is 2^53 - 1, the largest integer up to which JSON numbers read as doubles
    // stay exact. A next sequence of 9007199254740992 is refused as a conflict, and the journal is
    // not marked as failed.
    EXPECT_EQ(commit_journal_mutation(journal, clock, noop), kConflict);
    EXPECT_EQ(journal.sequence(), 9007199254740991u);
    EXPECT_FALSE(journal.failed());
  }
}

TEST_F(ProtectedJournalTest, KeyAndSlotsOutOfStepAreUnavailable) {
  { ASSERT_TRUE(load()); }
  const std::string before = read_file(slot("slot-a.json"));
  const fs::path key = platform::key_storage_folder().value() / "Tessaryn.Phase9.JournalSigning.v1.key";
  // The key is moved aside instead of deleted, so it can be put back for the second half of the
  // test.
  fs::rename(key, machine.root() / "key");
  EXPECT_EQ(load().error(), kUnavailable);
  // The load must not make a replacement key: slot A was signed with the old one and would not
  // verify against it.
  EXPECT_FALSE(fs::exists(key));
  EXPECT_EQ(read_file(slot("slot-a.json")), before);
  fs::rename(machine.root() / "key", key);
  // Now the other way round, a key without slots. The load must not write a new genesis, so both
  // slots have to be absent afterwards.
  fs::rename(slot("slot-a.json"), machine.root() / "slot");
  EXPECT_EQ(load().error(), kUnavailable);
  EXPECT_FALSE(fs::exists(slot("slot-a.json")));
  EXPECT_FALSE(fs::exists(slot("slot-b.json")));
}

// A slot store whose slot writes fail, as on a full disk.
class FullSlotStore final : public testing::ForwardingSlotStore {
 public:
  using ForwardingSlotStore::ForwardingSlotStore;
  // Fails without reaching the inner store, so no slot file appears, while everything not
  // overridden here still goes to the real files.
  JournalResult<void> write_journal_slot(JournalSlotId, std::string_view) override {
    return unavailable();
  }
};

// A first start whose first slot could not be written leaves its key and
// its marker; the next load removes that key and starts over, and says so
// once it has made the journal (a start over that fails again says only
// why). A key without slots and without the marker is refused, and the
// report says why.
TEST_F(ProtectedJournalTest, AFirstStartThatFailedIsBegunAgainAndTheReportSaysWhat) {
  const fs::path key = platform::key_storage_folder().value() / "Tessaryn.Phase9.JournalSigning.v1.key";
  // The second round starts from the key and marker that the first one left, so it is itself a
  // start over that fails. Even then the callback stays silent, and the refusal gives the same
  // reason.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "the first start" : "its start over");
    JournalLoadReport report;
    int said = 0;
    report.first_start_resumed = [&said] { ++said; };
    auto full = load_protected_journal(
        std::make_unique<FullSlotStore>(make_file_journal_slot_store(prepare_journal_directory().value())),
        *keys, random, clock, &report);
    EXPECT_EQ(full.error(), kUnavailable);
    EXPECT_EQ(report.refusal, "the first journal slot cannot be written");
    EXPECT_EQ(said, 0);
  }
  // The key of the failed start, kept to show further down that the successful load replaced it
  // and did not adopt it.
  const std::string abandoned = read_file(key);
  EXPECT_TRUE(fs::exists(slot("first-start.pending")));
  JournalLoadReport report;
  int said = 0;
  report.first_start_resumed = [&] {
    ++said;
    // Told once the first slot is durable, the moment the marker is gone.
    EXPECT_TRUE(fs::exists(slot("slot-a.json")));
    EXPECT_FALSE(fs::exists(slot("first-start.pending")));
  };
  {
    auto directory = prepare_journal_directory().value();
    auto journal = load_protected_journal(make_file_journal_slot_store(std::move(directory)), *keys,
                                          random, clock, &report);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->sequence(), 1u);
  }
  // The callback is reported once for the whole start over, and the refusal stays empty because
  // the load succeeded.
  EXPECT_EQ(said, 1);
  EXPECT_EQ(report.refusal, "");
  EXPECT_NE(read_file(key), abandoned);
  EXPECT_FALSE(fs::exists(slot("first-start.pending")));

  // This leaves a key without slots, as after a failed first start, but the marker is gone. The
  // marker alone separates an unfinished start from lost slots, so this load must refuse and leave
  // the key as it is.
  fs::remove(slot("slot-a.json"));
  const std::string kept = read_file(key);
  JournalLoadReport refused;
  auto directory = prepare_journal_directory().value();
  EXPECT_EQ(load_protected_journal(make_file_journal_slot_store(std::move(directory)), *keys, random,
                                   clock, &refused)
                .error(),
            kUnavailable);
  EXPECT_EQ(refused.refusal,
            "the journal key has no journal slot, and no first start was left unfinished");
  EXPECT_EQ(read_file(key), kept);
}

// Where no slot verifies, the report tells slots signed with another key
// than the store's (a key store restored from another backup than the
// slots) from damaged ones: whoever took them for damaged would mend or
// remove the slots. A slot that fails counts as absent all the same.
TEST_F(ProtectedJournalTest, SlotsOfAnotherKeyAreToldFromDamagedOnes) {
  // The table below holds references to these two strings, so they have to be named objects that
  // outlive it.
  const std::string other_key = "the journal key is not the key the journal slots were signed with";
  const std::string damaged = "no journal slot verifies, or the two do not chain";
  const auto replace_key = [&] {
    ASSERT_TRUE(keys->delete_journal_signing_key());
    ASSERT_TRUE(keys->create_journal_signing_key());
  };
  // The bytes with their signature's first character changed: they still
  // name their key.
  const auto damaged_signature = [](std::string bytes) {
    // 13 is the length of the searched text `"signature":"`, which puts the index on the first
    // character of the value. The bytes must contain that text without spaces, as canonical JSON
    // does.
    char& first = bytes[bytes.find("\"signature\":\"") + 13];
    // An 'A' becomes 'B' and anything else becomes 'A', so the character is certain to change and
    // still belongs to the base64url alphabet.
    first = first == 'A' ? 'B' : 'A';
    return bytes;
  };
  const auto put = [&](std::string_view name, const std::string& bytes) {
    // The mode is set to 0600 so that the load gets as far as the signature; a slot with wider
    // permissions is refused for its mode, as the next test shows.
    testing::write_file(slot(name), bytes);
    ::chmod(slot(name).c_str(), 0600);
  };
  const struct {
    const char* what;
    std::function<void()> plant;
    const std::string& refusal;
  } cases[] = {
      {"another valid key in the store", replace_key, other_key},
      {"both slots' signatures damaged",
       [&] {
         for (std::string_view name : {"slot-a.json", "slot-b.json"})
           put(name, damaged_signature(read_file(slot(name))));
       },
       damaged},
      {"another key, and a damaged slot that names it",
       [&] {
         // Slot A now belongs to the old key, while slot B is a genesis made with the new key and
         // then damaged. One slot that names the store's own key and still fails is enough for the
         // report to speak of damage.
         replace_key();
         auto key = keys->open_journal_signing_key().value();
         auto genesis = build_genesis_journal_slot(*key, random, clock).value();
         put("slot-b.json", damaged_signature(json::canonical_json(genesis).value()));
       },
       damaged},
      {"another key, and a slot that names none",
       [&] {
         // This slot cannot be read as a journal and so names no key. It does not count as
         // evidence of damage, and slot A's foreign key decides the refusal.
         replace_key();
         put("slot-b.json", "not a journal");
       },
       other_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs both slots present and a matching key, since the previous case left its
    // damage behind.
    fresh_journal(true);
    c.plant();
    // Taken after the damage is done, so the comparison covers the load alone: a refused load must
    // not repair or remove a slot.
    const std::string before = files();
    EXPECT_EQ(refusal(), c.refusal);
    EXPECT_EQ(files(), before);
  }
}

// The journal's own files are refused for what they are, with the facts
// every other road gives: the owner and mode to give back, or what stands
// in the file's place.
TEST_F(ProtectedJournalTest, TheJournalsOwnFilesAreRefusedForWhatTheyAre) {
  const auto mode = [&](std::string_view name, mode_t bits) {
    ASSERT_EQ(::chmod(slot(name).c_str(), bits), 0);
  };
  const auto fifo = [&](std::string_view name) {
    // mkfifo fails on a name already in use, so anything there is removed first. Removing a name
    // that does not exist is no error, which matters for slot B and the marker in a journal just
    // made.
    fs::remove(slot(name));
    ASSERT_EQ(::mkfifo(slot(name).c_str(), 0600), 0);
  };
  // An empty marker with the right mode, so that the mode changed afterwards is its single fault.
  const auto marker = [&] {
    testing::write_file(slot("first-start.pending"), "");
    ::chmod(slot("first-start.pending").c_str(), 0600);
  };
  // Giving a file to another account takes root. Without it the last case carries an empty
  // refusal, which the loop takes as the sign to skip it.
  const bool root = ::geteuid() == 0;
  const struct {
    const char* what;
    std::function<void()> plant;
    std::string refusal;
  } cases[] = {
      {"slot A readable by others", [&] { mode("slot-a.json", 0644); },
       "slot-a.json cannot be read as a protected file (mode 0644, not 0600)"},
      {"a FIFO for slot B", [&] { fifo("slot-b.json"); },
       "slot-b.json cannot be read as a protected file (a FIFO, not a regular file)"},
      {"a folder for slot B",
       [&] {
         fs::remove(slot("slot-b.json"));
         fs::create_directory(slot("slot-b.json"));
       },
       "slot-b.json cannot be read as a protected file (a folder, not a regular file)"},
      {"the marker readable by others",
       [&] {
         marker();
         mode("first-start.pending", 0644);
       },
       "first-start.pending is not a protected file (mode 0644, not 0600)"},
      {"a FIFO for the marker", [&] { fifo("first-start.pending"); },
       "first-start.pending is not a protected file (a FIFO, not a regular file)"},
      {"slot A of another account",
       [&] {
         if (root) {
           ASSERT_EQ(::chown(slot("slot-a.json").c_str(), 65534, 65534), 0);
         }
       },
       root ? "slot-a.json cannot be read as a protected file (owner uid 65534, not the service "
              "account (uid 0))"
            : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refusal.empty()) continue;
    // Made without a commit, so slot A is intact and slot B's place is empty. Slot B and marker
    // cases are thus refused although a good slot A is present.
    fresh_journal(false);
    c.plant();
    EXPECT_EQ(refusal(), c.refusal);
  }
}

// The compiled contract takes its rules from the texts the journal's own
// refers to: each edit breaks a rule that lives in another text.
TEST(JournalContract, JudgesByTheRulesOfEveryTextItRefersTo) {
  auto contract = compile_journal_contract();
  ASSERT_TRUE(contract);
  using F = testing::JournalFixture;
  // The unedited baseline has to pass first, otherwise the rejections below would prove nothing
  // about the edits.
  EXPECT_TRUE(contract->is_valid(F::baseline()));
  const struct {
    const char* text;
    std::initializer_list<std::string_view> path;
    JsonValue value;
  } cases[] = {
      {"common-v1 memberId", {"credential_floors", F::kMemberKey, "member_id"}, JsonValue("mem_1")},
      {"common-v1 deliveryMode",
       {"delivery_records", F::kScopeKey, "delivery_mode"},
       JsonValue("envelope_sometimes")},
      {"rollout-admission-wire-v1 installationObservation",
       {"rollout_admission_floors", F::kEnrollmentStageKey, "installation_observation",
        "observed_mode"},
       JsonValue("half_enrolled")},
  };
  for (const auto& c : cases) {
    // A new baseline for each case, so exactly one value is wrong at a time and the rejection can
    // be put down to it.
    JsonValue slot = F::baseline();
    // The path is followed from the journal record down to one member, which is overwritten in
    // place with a value of the right type but the wrong content.
    F::at(F::record(slot), c.path) = json::clone_json_value(c.value);
    EXPECT_FALSE(contract->is_valid(slot)) << c.text;
  }
}

}  // namespace
}  // namespace tessaryn::journal
