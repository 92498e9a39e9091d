// The protected journal through journal_probe: the first and later opens,
// keys and slots out of step, the choice between two slots signed with the
// machine's key, and the order of the durable steps of a slot write.

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/sha.h"
#include "journal/protected_journal.h"
#include "journal_fixture.h"
#include "journal_probe_support.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "platform/known_folders.h"
#include "scoped_variable.h"
#include "temporary_machine.h"

namespace tessaryn::testing {
namespace {

namespace fs = std::filesystem;
using json::JsonObject;
using json::JsonValue;

constexpr std::string_view kUnavailable = "failed PROTECTED_STATE_UNAVAILABLE\n";
constexpr std::string_view kConflict = "failed PROTECTED_JOURNAL_CONFLICT\n";
constexpr std::string_view kOpened = "opened sequence=1 slot=a\n";
// What the probe says the moment a first start cut short was begun again
// and made a durable slot.
constexpr std::string_view kReplaced = "first start cut short: journal key replaced\n";
// LeakSanitizer refuses to run under ptrace; a sanitized probe (and the
// icacls.exe it starts) is traced without it.
constexpr std::string_view kTraced = "ASAN_OPTIONS=detect_leaks=0 strace";

class JournalStoreTest : public ::testing::Test {
 protected:
  JournalStoreTest() { machine.install_icacls(); }

  fs::path folder() const {
    return platform::program_data_folder().value() / "Tessaryn/state/protected-journal";
  }
  fs::path key_file() const {
    return platform::key_storage_folder().value() / "Tessaryn.Phase9.JournalSigning.v1.key";
  }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder())) found.insert(entry.path().filename());
    return found;
  }
  void plant(std::string_view name, std::string_view bytes) const {
    write_file(folder() / name, bytes);
    ::chmod((folder() / name).c_str(), 0600);
  }

  TemporaryMachine machine;
};

TEST_F(JournalStoreTest, FirstOpenWritesACanonicalSlotALaterOpensChangeNothing) {
  EXPECT_EQ(run_probe("open").out, "opened sequence=1 slot=a\n");
  EXPECT_EQ(names(), std::set<std::string>{"slot-a.json"});
  const std::string bytes = read_file(folder() / "slot-a.json");
  // Python's own serialisation in canonical form gives the same bytes.
  auto python = run_command(
      "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])),"
      " separators=(\",\",\":\"), sort_keys=True, ensure_ascii=False))' " +
      (folder() / "slot-a.json").string());
  EXPECT_EQ(python.out, bytes);
  const std::string key = read_file(key_file());
  EXPECT_EQ(run_probe("open").out, "opened sequence=1 slot=a\n");
  EXPECT_EQ(names(), std::set<std::string>{"slot-a.json"});
  EXPECT_EQ(read_file(folder() / "slot-a.json"), bytes);
  EXPECT_EQ(read_file(key_file()), key);
}

TEST_F(JournalStoreTest, KeyAndSlotsOutOfStepAreUnavailableAndUntouched) {
  ASSERT_EQ(run_probe("commit 1 noop").exit_code, 0);
  const std::string a = read_file(folder() / "slot-a.json");
  const std::string b = read_file(folder() / "slot-b.json");
  const std::string key = read_file(key_file());
  fs::remove(key_file());
  auto run = run_probe("open");
  EXPECT_EQ(run.out, kUnavailable);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_EQ(read_file(folder() / "slot-a.json"), a);
  EXPECT_EQ(read_file(folder() / "slot-b.json"), b);

  write_file(key_file(), key);
  ::chmod(key_file().c_str(), 0600);
  fs::remove(folder() / "slot-a.json");
  fs::remove(folder() / "slot-b.json");
  EXPECT_EQ(run_probe("open").out, kUnavailable);
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(read_file(key_file()), key);
}

// The first-start marker decides what a key without slots is: with it, the
// first start that made the key never finished and is begun again; without
// it (or with something that is no protected file in its place) the key is
// refused and left alone.
TEST_F(JournalStoreTest, AKeyWithoutSlotsIsReplacedOnlyUnderTheFirstStartMarker) {
  ASSERT_EQ(run_probe("open").out, "opened sequence=1 slot=a\n");
  fs::remove(folder() / "slot-a.json");
  const std::string key = read_file(key_file());
  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } refused[] = {
      {"no marker", [](const fs::path&) {}},
      {"a folder", [](const fs::path& marker) { fs::create_directory(marker); }},
      {"a readable file", [](const fs::path& marker) {
         write_file(marker, "");
         ::chmod(marker.c_str(), 0644);
       }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const fs::path marker = folder() / "first-start.pending";
    c.plant(marker);
    EXPECT_EQ(run_probe("open").out, kUnavailable);
    EXPECT_EQ(read_file(key_file()), key);
    EXPECT_FALSE(fs::exists(folder() / "slot-a.json"));
    fs::remove_all(marker);
  }
  plant("first-start.pending", "");
  EXPECT_EQ(run_probe("open").out, std::string(kReplaced) + std::string(kOpened));
  EXPECT_EQ(names(), std::set<std::string>{"slot-a.json"});
  EXPECT_NE(read_file(key_file()), key);
}

// A call of a first start that changes something on disk or runs a tool:
// its system call's name, its number among the calls of that name (as
// strace counts them for an injection), and whether it comes once the
// journal's files are reached (from the first-start marker or the journal
// key on).
struct FirstStartStep {
  std::string call;
  int number = 0;
  bool journal_files = false;
};

std::vector<FirstStartStep> first_start_steps(const std::string& trace) {
  std::vector<FirstStartStep> steps;
  std::map<std::string, int> seen;
  bool journal_files = false;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t open = line.find('(');
    if (open == std::string::npos || line.starts_with("---") || line.starts_with("+++")) continue;
    const std::string name = line.substr(0, open);
    const int number = ++seen[name];
    // Reads, calls that failed (a folder that was there already, a stale
    // temporary file that was not), standard output and pipes change
    // nothing. (The sanitizers' runtime probes memory by writing it to a
    // pipe, and stops the program on a failure there it did not expect.)
    if (name == "openat" && line.find("O_CREAT") == std::string::npos) continue;
    if (line.find(") = -1 ") != std::string::npos) continue;
    if (name == "write" &&
        (line.starts_with("write(1<") || line.find("<pipe:[") != std::string::npos))
      continue;
    journal_files = journal_files || line.find("first-start.pending\"") != std::string::npos ||
                    line.find("JournalSigning.v1.key\"") != std::string::npos;
    steps.push_back({name, number, journal_files});
  }
  return steps;
}

// A first start cut short at each of its steps by a kill, and at each step
// on the journal's files by the step failing as on a full disk (or, for
// the runs of the protection tool, by the tool failing to start), which
// fails that start: the next start, with space, runs and leaves what a
// first start leaves. So does a start that finds such a first start's key
// and marker without a slot, whose key it replaces: whatever cuts it short,
// that start or the next says once that the key was replaced.
TEST_F(JournalStoreTest, AFirstStartCutShortAtAnyStepIsFinishedByTheNextStart) {
  constexpr std::string_view kCalls =
      "openat,write,fsync,rename,renameat,renameat2,unlinkat,mkdir,mkdirat,clone,clone3";
  const fs::path trace = machine.root() / "trace";
  const fs::path state = folder().parent_path().parent_path();
  const fs::path keys = key_file().parent_path();
  const auto clear = [&] {
    fs::remove_all(state);
    fs::remove_all(keys);
  };
  // What a first start cut short once its key was durable leaves: the key
  // and the marker, no slot.
  const fs::path saved = machine.root() / "cut-short";
  ASSERT_EQ(run_probe("open").out, kOpened);
  fs::remove(folder() / "slot-a.json");
  plant("first-start.pending", "");
  fs::create_directories(saved);
  fs::copy(state, saved / "state", fs::copy_options::recursive);
  fs::copy(keys, saved / "keys", fs::copy_options::recursive);
  const std::string abandoned = read_file(key_file());
  const struct {
    const char* what;
    std::function<void()> make;
    // The key of a first start cut short is there: it is replaced whatever
    // cuts the start short. (The folders are there too, and the cuts begin
    // at the journal's files: the first row's starts make the folders.)
    bool abandoned_key;
  } starts[] = {
      {"a first start", clear, false},
      {"a first start cut short, begun again",
       [&] {
         clear();
         fs::copy(saved / "state", state, fs::copy_options::recursive);
         fs::copy(saved / "keys", keys, fs::copy_options::recursive);
       },
       true},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.what);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // What a start begun again leaves and says is the release variant's to
    // prove; its code runs under the sanitizers in the unit tests.
    if (start.abandoned_key) continue;
#endif
    // The protection tool's runs are the first row's to cut: the second
    // runs a stand-in that only succeeds (the service makes its files in
    // their protected form, and checks them itself), which takes two
    // thirds off each of its starts.
    if (start.abandoned_key) machine.install_script("icacls.exe", "exit 0");
    start.make();
    // -y: each descriptor with what it is, a file's path or a pipe.
    ASSERT_EQ(run_command(std::string(kTraced) + " -y -o " + trace.string() + " -e trace=" +
                          std::string(kCalls) + " " + TESSARYN_JOURNAL_PROBE + " open")
                  .out,
              std::string(start.abandoned_key ? kReplaced : "") + std::string(kOpened));
    const auto steps = first_start_steps(read_file(trace));
    // The marker, the key and the first slot: each created, written,
    // flushed, renamed or removed, and the folder flushed.
    ASSERT_GE(std::count_if(steps.begin(), steps.end(),
                            [](const FirstStartStep& step) { return step.journal_files; }),
              14);
    for (const FirstStartStep& step : steps) {
      if (!step.journal_files && start.abandoned_key) continue;
      for (const bool kill : {true, false}) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // Kills prove durability, not memory safety; the release variant runs them.
        if (kill) continue;
#endif
        if (!kill && !step.journal_files) continue;
        SCOPED_TRACE(
            fmt::format("{} at {} #{}", kill ? "kill" : "failure", step.call, step.number));
        start.make();
        const std::string cut =
            kill ? "signal=KILL"
                 : (step.call.starts_with("clone") ? "error=EAGAIN" : "error=ENOSPC");
        const auto cut_run = run_command(
            fmt::format("{} -o /dev/null -e trace={} -e inject={}:{}:when={} {} open", kTraced,
                        step.call, step.call, cut, step.number, TESSARYN_JOURNAL_PROBE));
        // A key left without a slot (the first start's own, or one that the
        // cut start made) is replaced by the next start.
        const bool key_alone = fs::exists(key_file()) && !fs::exists(folder() / "slot-a.json");
        const auto next_run = run_probe("open");
        // The key of a first start cut short is replaced, and one of the
        // two starts says so, once; the one cut short at a failure (a
        // failure the start passed over would prove nothing of the start
        // after it) says that it failed.
        const bool cut_said = cut_run.out.starts_with(kReplaced);
        const bool next_said = next_run.out.starts_with(kReplaced);
        EXPECT_EQ(cut_run.out,
                  std::string(cut_said ? kReplaced : "") + std::string(kill ? "" : kUnavailable));
        EXPECT_EQ(next_run.out, std::string(next_said ? kReplaced : "") + std::string(kOpened));
        EXPECT_EQ(int{cut_said} + int{next_said}, start.abandoned_key || key_alone ? 1 : 0);
        EXPECT_EQ(names(), std::set<std::string>{"slot-a.json"});
        EXPECT_NE(read_file(key_file()), abandoned);
      }
    }
  }
}

// A refused open names what is at fault on the journal's roads, with the
// system's reason where it gave one: a volume mounted at the key store
// folder (an empty one would pass for a store that lost its keys), a key
// store restored from another backup than the slots, a FIFO where a stale
// temporary slot file would be, a full disk as a folder is made. A stale
// temporary slot file gone by the time it is removed is no fault. Taken
// away again, each fault leaves the state as it was.
TEST_F(JournalStoreTest, ARefusedOpenSaysWhatIsAtFault) {
  ASSERT_EQ(run_probe("open").out, kOpened);
  const fs::path state = folder().parent_path();
  const fs::path keys = key_file().parent_path();
  const std::string key = read_file(key_file());
  const std::string slot = read_file(folder() / "slot-a.json");
  // The journal key of another machine, as another backup holds it.
  const fs::path other = machine.root() / "other";
  fs::create_directories(other);
  std::string other_key;
  {
    ScopedVariable root("TESSARYN_PLATFORM_ROOT", other.c_str());
    auto provider = platform::make_file_key_storage_provider();
    ASSERT_TRUE(journal::make_cng_journal_key_provider(*provider)->create_journal_signing_key());
    other_key = read_file(key_file());
  }
  const auto put_key = [&](const std::string& bytes) {
    fs::remove(key_file());
    write_file(key_file(), bytes);
    ::chmod(key_file().c_str(), 0600);
  };
  const fs::path volume = machine.root() / "volume";
  fs::create_directory(volume);
  ::chmod(volume.c_str(), 0700);
  const bool can_mount =
      ::geteuid() == 0 &&
      run_command("/usr/bin/unshare -m --propagation private /bin/true && echo yes").out == "yes\n";
  const auto refused = [](std::string_view cause) {
    return fmt::format("refused: {}\n{}", cause, kUnavailable);
  };
  const std::string probe = std::string(TESSARYN_JOURNAL_PROBE) + " open";
  const auto full_disk_at = [&](const fs::path& path) {
    return fmt::format("{} -o /dev/null -P {} -e trace=mkdir -e inject=mkdir:error=ENOSPC {}",
                       kTraced, path.string(), probe);
  };
  const struct {
    const char* what;
    std::function<void()> plant;
    std::string command;
    std::string answer;
    std::function<void()> undo;
  } cases[] = {
      {"a volume mounted at the key store folder", [] {},
       fmt::format("/usr/bin/unshare -m --propagation private /bin/sh -c 'mount --bind {} {} && "
                   "exec {}'",
                   volume.string(), keys.string(), probe),
       refused("the key store folder is not protected: a mount point"), [] {}},
      {"another machine's journal key", [&] { put_key(other_key); }, probe,
       refused("the journal key is not the key the journal slots were signed with"),
       [&] { put_key(key); }},
      {"a FIFO at slot-a.tmp",
       [&] { ASSERT_EQ(::mkfifo((folder() / "slot-a.tmp").c_str(), 0600), 0); }, probe,
       refused("the stale temporary slot file slot-a.tmp is not a protected file of the service, "
               "so it is not removed: protected file type rejected (a FIFO, not a regular file)"),
       [&] { fs::remove(folder() / "slot-a.tmp"); }},
      {"a stale temporary slot file gone before its removal",
       [&] { plant("slot-b.tmp", "left over"); },
       fmt::format("{} -o /dev/null -P {} -e trace=unlink,unlinkat "
                   "-e inject=unlink,unlinkat:error=ENOENT {}",
                   kTraced, (folder() / "slot-b.tmp").string(), probe),
       std::string(kOpened), [&] { fs::remove(folder() / "slot-b.tmp"); }},
      {"a full disk as the journal folder is made",
       [&] { fs::rename(folder(), machine.root() / "journal-away"); }, full_disk_at(folder()),
       refused("the journal folder cannot be made or used: protected directory creation failed: "
               "No space left on device (os error 28)"),
       [&] { fs::rename(machine.root() / "journal-away", folder()); }},
      {"a full disk as the state folder is made",
       [&] { fs::rename(state, machine.root() / "state-away"); }, full_disk_at(state),
       refused("the state folder cannot be prepared: protected directory creation failed: No "
               "space left on device (os error 28)"),
       [&] { fs::rename(machine.root() / "state-away", state); }},
  };
  const std::string_view mounted = "/usr/bin/unshare";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.command.starts_with(mounted) && !can_mount) continue;
    c.plant();
    EXPECT_EQ(run_command(c.command, true).out, c.answer);
    c.undo();
  }
  EXPECT_EQ(run_probe("open").out, kOpened);
  EXPECT_EQ(read_file(key_file()), key);
  EXPECT_EQ(read_file(folder() / "slot-a.json"), slot);
  if (!can_mount) GTEST_SKIP() << "no folder can be mounted here (needs root and unshare -m)";
}

// Slot documents signed with the machine's key, as a journal would have
// written them.
class SignedSlots {
 public:
  explicit SignedSlots(const fs::path& genesis_file)
      : genesis_(json::parse_strict_json(read_file(genesis_file)).value()),
        provider_(platform::make_file_key_storage_provider()),
        key_(journal::make_cng_journal_key_provider(*provider_)->open_journal_signing_key().value()) {}

  // A chained document at `sequence` naming `previous` (or a made-up digest).
  JsonValue chained(std::uint64_t sequence, const JsonValue* previous,
                    std::string_view written_at = "2026-12-14T22:00:00Z") {
    JsonValue document = json::clone_json_value(genesis_);
    JsonObject& record = document.as_object().find("journal_record")->as_object();
    record.insert_or_assign("record_kind", JsonValue("chained"));
    JournalFixture::add_current_installation(record);
    record.insert_or_assign("sequence", JsonValue::from_u64(sequence));
    record.insert_or_assign("written_at", JsonValue(written_at));
    record.insert_or_assign(
        "previous_record_digest",
        JsonValue(crypto::sha256_base64url(previous ? bytes(*previous) : std::string("earlier"))));
    sign(document, *key_);
    return document;
  }

  static void sign(JsonValue& document, journal::JournalSigningKey& key) {
    document.as_object().insert_or_assign("signature",
                                          JsonValue(journal::sign_journal_record(key, document).value()));
  }
  static std::string bytes(const JsonValue& document) { return json::canonical_json(document).value(); }
  journal::JournalSigningKey& key() { return *key_; }

 private:
  JsonValue genesis_;
  std::unique_ptr<platform::KeyStorageProvider> provider_;
  std::unique_ptr<journal::JournalSigningKey> key_;
};

TEST_F(JournalStoreTest, SlotChoiceBetweenSignedSlots) {
  ASSERT_EQ(run_probe("open").out, "opened sequence=1 slot=a\n");
  SignedSlots slots(folder() / "slot-a.json");
  const JsonValue five = slots.chained(5, nullptr);
  const JsonValue six = slots.chained(6, &five);
  const JsonValue seven = slots.chained(7, &five);
  const JsonValue other_five = slots.chained(5, nullptr, "2026-12-14T22:00:01Z");

  // Six signed by another machine's key, and six naming another key's hash.
  JsonValue foreign_signature = json::clone_json_value(six);
  JsonValue foreign_hash = json::clone_json_value(six);
  {
    const fs::path other = machine.root() / "other";
    fs::create_directories(other);
    ScopedVariable root("TESSARYN_PLATFORM_ROOT", other.c_str());
    auto provider = platform::make_file_key_storage_provider();
    auto other_key = journal::make_cng_journal_key_provider(*provider)->create_journal_signing_key().value();
    SignedSlots::sign(foreign_signature, *other_key);
    foreign_hash.as_object().find("journal_record")->as_object().insert_or_assign(
        "journal_public_key_sha256",
        JsonValue(crypto::sha256_base64url(other_key->export_journal_public_key().value())));
  }
  SignedSlots::sign(foreign_hash, slots.key());

  std::string flipped = SignedSlots::bytes(six);
  flipped[flipped.find("\"sequence\":6") + 12] = ' ';
  struct Case {
    const char* what;
    std::optional<std::string> a, b;
    std::string_view answer;
  };
  const std::vector<Case> cases = {
      {"5 and 6 chained", SignedSlots::bytes(five), SignedSlots::bytes(six), "opened sequence=6 slot=b\n"},
      {"6 and 5 chained", SignedSlots::bytes(six), SignedSlots::bytes(five), "opened sequence=6 slot=a\n"},
      {"5 and 7", SignedSlots::bytes(five), SignedSlots::bytes(seven), kConflict},
      {"6 with a flipped byte", SignedSlots::bytes(five), flipped, "opened sequence=5 slot=a\n"},
      {"6 with a trailing newline", SignedSlots::bytes(five), SignedSlots::bytes(six) + "\n",
       "opened sequence=5 slot=a\n"},
      {"6 signed by another key", SignedSlots::bytes(five), SignedSlots::bytes(foreign_signature),
       "opened sequence=5 slot=a\n"},
      {"6 naming another key", SignedSlots::bytes(five), SignedSlots::bytes(foreign_hash),
       "opened sequence=5 slot=a\n"},
      {"only b", std::nullopt, SignedSlots::bytes(six), "opened sequence=6 slot=b\n"},
      {"equal sequences, equal bytes", SignedSlots::bytes(five), SignedSlots::bytes(five),
       "opened sequence=5 slot=a\n"},
      {"equal sequences, other bytes", SignedSlots::bytes(five), SignedSlots::bytes(other_five), kConflict},
      {"both damaged", flipped, SignedSlots::bytes(six) + "\n", kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(folder() / "slot-a.json");
    fs::remove(folder() / "slot-b.json");
    if (c.a) plant("slot-a.json", *c.a);
    if (c.b) plant("slot-b.json", *c.b);
    EXPECT_EQ(run_probe("open").out, c.answer);
    // A load repairs nothing.
    if (c.a) { EXPECT_EQ(read_file(folder() / "slot-a.json"), *c.a); }
    if (c.b) { EXPECT_EQ(read_file(folder() / "slot-b.json"), *c.b); }
  }
}

// The lines of a trace that name the slot files and the calls on them.
std::vector<std::string> durable_steps(const std::string& trace, std::string_view temp) {
  std::vector<std::string> steps;
  std::string temp_fd, folder_fd;
  std::size_t at = 0;
  while (at < trace.size()) {
    std::size_t end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(at, end - at);
    at = end + 1;
    if (line.find(std::string("\"") + std::string(temp) + "\"") != std::string::npos &&
        line.find("O_CREAT") != std::string::npos) {
      steps.push_back(std::string("create") + (line.find("O_EXCL") != std::string::npos ? " excl" : "") +
                      (line.find("0600") != std::string::npos ? " 0600" : ""));
      temp_fd = line.substr(line.rfind("= ") + 2);
      folder_fd = line.substr(line.find("openat(") + 7, line.find(',') - line.find("openat(") - 7);
    } else if (!temp_fd.empty() && line.find("fsync(" + temp_fd + ")") != std::string::npos) {
      steps.push_back("fsync file");
    } else if (line.find("rename") != std::string::npos && line.find(std::string(temp)) != std::string::npos) {
      steps.push_back("rename");
    } else if (!folder_fd.empty() && steps.size() >= 3 && steps.back() == "rename" &&
               line.find("fsync(" + folder_fd + ")") != std::string::npos) {
      steps.push_back("fsync folder");
      temp_fd.clear();
      folder_fd.clear();
    }
  }
  return steps;
}

TEST_F(JournalStoreTest, SlotWritesCreateFlushRenameAndFlushTheFolderInOrder) {
  const fs::path trace = machine.root() / "trace";
  auto run = run_command(std::string(kTraced) + " -e trace=openat,fsync,rename,renameat,renameat2 -o " + trace.string() +
                         " " + TESSARYN_JOURNAL_PROBE + " commit 1 noop");
  EXPECT_EQ(run.out, "opened sequence=1 slot=a\ncommitted sequence=2\n");
  const std::string text = read_file(trace);
  const std::vector<std::string> expected = {"create excl 0600", "fsync file", "rename", "fsync folder"};
  EXPECT_EQ(durable_steps(text, "slot-a.tmp"), expected);
  EXPECT_EQ(durable_steps(text, "slot-b.tmp"), expected);
}

TEST_F(JournalStoreTest, AFailedSlotWriteEndsTheRunBeforeAnyOtherSlotCall) {
  ASSERT_EQ(run_probe("open").exit_code, 0);
  // A folder under the temporary name once the open has cleaned up: the
  // probe waits on a FIFO until the test has seen its "opened" line.
  const fs::path trace = machine.root() / "trace";
  const fs::path fifo = machine.root() / "fifo";
  const fs::path out = machine.root() / "out";
  auto script = "mkfifo " + fifo.string() + "; JOURNAL_PROBE_PAUSE=1 " + std::string(kTraced) +
                " -f -e trace=%file,fsync -o " + trace.string() + " " + TESSARYN_JOURNAL_PROBE +
                " commit 2 noop < " + fifo.string() + " > " + out.string() + " & probe=$!; exec 3>" +
                fifo.string() + "; until grep -q opened " + out.string() +
                " || ! kill -0 $probe 2>/dev/null; do sleep 0.05; done; mkdir " +
                (folder() / "slot-b.tmp").string() + "; echo >&3; wait $probe; echo exit=$?";
  auto shell = run_command("bash -c '" + script + "'");
  const CommandRun run{shell.out == "exit=1\n" ? 1 : -1, read_file(out)};
  // Both commits answer; the second without a slot call of its own.
  EXPECT_EQ(run.out, std::string("opened sequence=1 slot=a\n") + std::string(kUnavailable) +
                         std::string(kUnavailable));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(names(), (std::set<std::string>{"slot-a.json", "slot-b.tmp"}));
  const std::string text = read_file(trace);
  // The write stopped at its creation of the temporary file: nothing was
  // renamed over slot B, and nothing of the journal was touched afterwards,
  // not by the rest of the write and not by the second commit.
  const std::string creation = "\"slot-b.tmp\", O_WRONLY|O_CREAT|O_EXCL";
  const std::size_t create = text.find(creation);
  ASSERT_NE(create, std::string::npos);
  const std::string after = text.substr(text.find('\n', create));
  EXPECT_EQ(after.find(creation), std::string::npos) << after;
  EXPECT_EQ(after.find("slot-b.json"), std::string::npos) << after;
  EXPECT_EQ(after.find("slot-a"), std::string::npos) << after;
}

}  // namespace
}  // namespace tessaryn::testing
