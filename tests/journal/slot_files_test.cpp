/*
 * Runs the journal's slot storage against real files in a temporary machine.
 * prepare_journal_directory opens the folder and yields an object that carries its lock; that
 * object is moved into the store, which then reads and writes the slot files. The tests plant
 * files beside the store and check both the returned outcome and what is left on disk. Because the
 * lock admits one holder, a prepared directory has to be gone before the same folder can be
 * prepared again.
 */
#include "journal/slot_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "temporary_machine.h"
#include "test_files.h"

namespace tessaryn::journal {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

// Plants a file without going through the store. The temporary stream is flushed and closed at the
// end of its statement, before chmod sets the exact mode, so the umask has no say in the result.
// The default 0600 is the mode the store accepts; the cases for unprotected files pass a wider
// one.
void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

class SlotFilesTest : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so the machine exists here although it is
  // declared further down. The icacls script has to be in place before a test prepares the folder
  // or writes a slot.
  SlotFilesTest() { machine.install_icacls(); }

  fs::path journal_folder() const {
    return platform::program_data_folder().value() / "Tessaryn/state/protected-journal";
  }

  testing::TemporaryMachine machine;
};

TEST_F(SlotFilesTest, SlotReadsAsBytesNoneOrUnavailable) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& slot_a)> plant;
    // Three answers are kept apart: the bytes, an empty optional when there is no file, and an
    // error when something is there but can't be accepted. An empty file belongs to the last
    // group, not to the second.
    JournalResult<std::optional<std::string>> expected;
  };
  // The limit is inclusive: a slot of exactly kJournalSlotLimit bytes is read, and one byte more
  // is unavailable.
  const std::string big(kJournalSlotLimit + 1, 'x');
  const std::string full(kJournalSlotLimit, 'x');
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, std::optional<std::string>()},
      {"one byte", [](const fs::path& a) { write_file(a, "{"); }, std::optional<std::string>("{")},
      {"largest", [&](const fs::path& a) { write_file(a, full); }, std::optional<std::string>(full)},
      {"empty", [](const fs::path& a) { write_file(a, ""); }, unavailable()},
      {"too large", [&](const fs::path& a) { write_file(a, big); }, unavailable()},
      {"extra access entry", [](const fs::path& a) { write_file(a, "{}", 0640); }, unavailable()},
      {"link", [](const fs::path& a) {
         // The link's target would be accepted as a slot by its content and mode, so the link
         // itself is what causes the refusal.
         write_file(a.parent_path() / "elsewhere", "{}");
         fs::create_symlink(a.parent_path() / "elsewhere", a);
       }, unavailable()},
      {"folder", [](const fs::path& a) { fs::create_directory(a); }, unavailable()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(journal_folder());
    auto directory = prepare_journal_directory();
    ASSERT_TRUE(directory);
    c.plant(journal_folder() / "slot-a.json");
    // The store takes over the directory and its lock, and both go away at the end of the
    // iteration, before the next case prepares the folder anew.
    auto store = make_file_journal_slot_store(std::move(*directory));
    EXPECT_EQ(store->read_journal_slot(JournalSlotId::kA), c.expected);
  }
}

TEST_F(SlotFilesTest, StaleTemporaryFilesAreRemovedOnlyWhenTheyAreOurs) {
  struct Case {
    const char* what;
    std::size_t size;
    mode_t mode;
    bool opens;
  };
  const Case cases[] = {
      {"protected 2000 bytes", 2000, 0600, true},
      {"protected, one slot size", kJournalSlotLimit, 0600, true},
      {"too large", kJournalSlotLimit + 1, 0600, false},
      {"not protected", 2000, 0644, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(journal_folder());
    // The first call only creates the folder. Its result is a temporary that dies within this
    // statement and releases the lock; if it were kept, the second call below would fail whatever
    // the planted file looked like.
    ASSERT_TRUE(prepare_journal_directory());
    const fs::path temp = journal_folder() / "slot-b.tmp";
    write_file(temp, std::string(c.size, 'x'), c.mode);
    EXPECT_EQ(prepare_journal_directory().has_value(), c.opens);
    // The file disappears exactly when the folder opens. A refused leftover stays where it is, so
    // a file that fails the size or mode check is not deleted.
    EXPECT_EQ(fs::exists(temp), !c.opens);
  }
  // A folder under a temporary file's name is no leftover of ours either.
  fs::remove_all(journal_folder());
  ASSERT_TRUE(prepare_journal_directory());
  fs::create_directory(journal_folder() / "slot-a.tmp");
  EXPECT_FALSE(prepare_journal_directory());
}

TEST_F(SlotFilesTest, WritesReplaceTheSlotWholeOrNotAtAll) {
  auto store = make_file_journal_slot_store(prepare_journal_directory().value());
  const fs::path slot_a = journal_folder() / "slot-a.json";
  ASSERT_TRUE(store->write_journal_slot(JournalSlotId::kA, "first"));
  EXPECT_EQ(store->read_journal_slot(JournalSlotId::kA).value(), "first");
  struct stat st {};
  ASSERT_EQ(::stat(slot_a.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so none of them
  // may be set either. The file type bits are dropped.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Writes keep the same bounds as reads: content that would read back as unavailable, empty or
  // one byte over the limit, is refused.
  EXPECT_EQ(store->write_journal_slot(JournalSlotId::kA, "").error(), JournalCommitOutcome::kUnavailable);
  EXPECT_EQ(store->write_journal_slot(JournalSlotId::kA, std::string(kJournalSlotLimit + 1, 'x')).error(),
            JournalCommitOutcome::kUnavailable);

  // An existing temporary file fails the write and is removed with it.
  write_file(journal_folder() / "slot-a.tmp", "planted");
  EXPECT_EQ(store->write_journal_slot(JournalSlotId::kA, "second").error(),
            JournalCommitOutcome::kUnavailable);
  EXPECT_FALSE(fs::exists(journal_folder() / "slot-a.tmp"));
  EXPECT_EQ(read_file(slot_a), "first");
  // The same store works again after a failed write, because that failure also cleared the
  // temporary file that stood in the way.
  ASSERT_TRUE(store->write_journal_slot(JournalSlotId::kA, "second"));
  EXPECT_EQ(read_file(slot_a), "second");

  // A failure while protecting the temporary file leaves the slot untouched.
  machine.install_script("icacls.exe", "exit 1\n");
  // With the icacls script now failing, the write has to stop before the slot is replaced: the old
  // content stays and no temporary file remains.
  EXPECT_EQ(store->write_journal_slot(JournalSlotId::kA, "third").error(),
            JournalCommitOutcome::kUnavailable);
  EXPECT_EQ(read_file(slot_a), "second");
  EXPECT_FALSE(fs::exists(journal_folder() / "slot-a.tmp"));
  EXPECT_FALSE(fs::exists(journal_folder() / "slot-b.json"));
}

TEST_F(SlotFilesTest, OneProcessHoldsTheJournalFolder) {
  auto first = prepare_journal_directory();
  ASSERT_TRUE(first);
  // Another open descriptor is another lock holder, as another process is.
  EXPECT_EQ(prepare_journal_directory().error(), JournalCommitOutcome::kUnavailable);
  // Dropping the lock alone is enough to let the next caller in, even though the first directory
  // object is still alive.
  first->lock.reset();
  EXPECT_TRUE(prepare_journal_directory());
}

}  // namespace
}  // namespace tessaryn::journal
