// A no-op journal commit over a slot of about 16 KiB, beside two floors of a
// durable slot replacement in the same folder: create, write the same bytes,
// fsync, the one icacls.exe /setowner run a protected file needs, rename,
// fsync the folder; and without the tool run but with the signature, so that
// what the commit itself adds shows. Also the open of that journal.
//
// The private machine lives in the working folder (the build disk), not in
// /tmp, which may be memory.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include <fmt/format.h>
#include <fstream>

#include "crypto/sha.h"
#include "journal/journal_commit.h"
#include "journal/protected_journal.h"
#include "journal_fixture.h"
#include "json/canonical.h"
#include "planted_journal.h"
#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/system_paths.h"
#include "platform/system_tool.h"

namespace tessaryn::journal {
namespace {

namespace fs = std::filesystem;
using json::JsonObject;
using json::JsonValue;
using testing::JournalFixture;

std::string id22(int n) {
  std::string suffix = "AAAAAAAAAAAAAAAAAAAAA" + std::string(1, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"[n % 52]);
  suffix[20] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"[n / 52];
  return suffix;
}

// One machine root in the working folder, with icacls.exe, for the process.
struct BenchMachine {
  BenchMachine() {
    root = fs::current_path() / ("journal_commit_bench." + std::to_string(::getpid()));
    fs::create_directories(root / "usr/lib/tessaryn/System32");
    fs::copy_file(TESSARYN_ICACLS_PATH, root / "usr/lib/tessaryn/System32/icacls.exe");
    ::setenv("TESSARYN_PLATFORM_ROOT", root.c_str(), 1);
  }
  ~BenchMachine() { fs::remove_all(root); }
  fs::path root;
};

BenchMachine& machine() {
  static BenchMachine instance;
  return instance;
}

struct OpenJournal {
  std::unique_ptr<platform::KeyStorageProvider> provider = platform::make_file_key_storage_provider();
  std::unique_ptr<JournalKeyProvider> keys = make_cng_journal_key_provider(*provider);
  SystemRandomSource random;
  WallClockTimestamps clock{platform::system_clock()};
  std::optional<ProtectedJournal> journal;

  OpenJournal() {
    machine();
    auto directory = prepare_journal_directory().value();
    journal.emplace(load_protected_journal(make_file_journal_slot_store(std::move(directory)), *keys,
                                           random, clock).value());
  }
};

// The fixture's bound device with credential floors until the slot holds
// about 16 KiB, signed with this machine's journal key at sequences 4 and 5 as
// if the service had written them. (Floors committed one by one onto a fresh
// journal would name a binding it does not hold, which the journal refuses.)
void plant_16_kib_slots() {
  OpenJournal genesis;  // makes the machine's journal key and its first slot
  JsonValue slot = JournalFixture::baseline();
  JsonObject& floors = JournalFixture::at(JournalFixture::record(slot), {"credential_floors"}).as_object();
  const JsonValue model = json::clone_json_value(floors.begin()->value);
  floors.clear();
  for (int n = 0; json::canonical_json(slot).value().size() < 16 * 1024; ++n) {
    const std::string member = "mem_" + id22(n);
    JsonValue floor = json::clone_json_value(model);
    floor.as_object().insert_or_assign("member_id", JsonValue(member));
    floors.insert_or_assign(fmt::format("binding={}|device={}|member={}", JournalFixture::kBinding,
                                        JournalFixture::kDevice, member),
                            std::move(floor));
  }
  const JsonValue first = json::clone_json_value(genesis.journal->current_document());
  auto key = genesis.keys->open_journal_signing_key().value();
  const std::string four = PlantedJournal::sign(json::clone_json_value(slot), first, 4, "earlier", *key);
  const std::string five = PlantedJournal::sign(std::move(slot), first, 5, four, *key);
  genesis.journal.reset();  // frees the folder lock
  PlantedJournal::write_slot("slot-b.json", four);
  PlantedJournal::write_slot("slot-a.json", five);
}

OpenJournal& journal_of_16_kib() {
  [[maybe_unused]] static const bool planted = (plant_16_kib_slots(), true);
  static OpenJournal open;
  return open;
}

void BM_NoopCommit(benchmark::State& state) {
  OpenJournal& open = journal_of_16_kib();
  const JournalMutation noop = [](JsonObject&) { return JournalCommitOutcome::kCommitted; };
  for (auto _ : state) {
    if (commit_journal_mutation(*open.journal, open.clock, noop) != JournalCommitOutcome::kCommitted)
      state.SkipWithError("commit failed");
  }
  state.counters["slot_bytes"] =
      static_cast<double>(json::canonical_json(open.journal->current_document()).value().size());
}
BENCHMARK(BM_NoopCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(9);

// The durable replacement of the same bytes in the same folder, by hand.
void BM_SlotWriteFloor(benchmark::State& state) {
  OpenJournal& open = journal_of_16_kib();
  const std::string bytes = json::canonical_json(open.journal->current_document()).value();
  const fs::path folder = platform::program_data_folder().value() / "Tessaryn/state/protected-journal";
  auto folder_fd = platform::open_folder(folder).value();
  const fs::path icacls = platform::system32_folder().value() / "icacls.exe";
  const std::array<std::string, 3> owner = {(folder / "floor.tmp").string(), "/setowner", "*S-1-5-18"};
  for (auto _ : state) {
    auto fd = platform::create_private_file(folder_fd.get(), "floor.tmp").value();
    (void)platform::write_all(fd.get(), std::as_bytes(std::span(bytes.data(), bytes.size())));
    (void)platform::sync_file(fd.get());
    if (platform::run_system_tool(icacls, owner).value_or(1) != 0) state.SkipWithError("icacls failed");
    fd.reset();
    (void)platform::replace_in_folder(folder_fd.get(), "floor.tmp", "floor.json");
  }
}
BENCHMARK(BM_SlotWriteFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(9);

// The same without the tool run, with the one signature a commit makes:
// sign, create, write, fsync, rename, fsync the folder.
void BM_SignedSlotWriteFloorWithoutTool(benchmark::State& state) {
  OpenJournal& open = journal_of_16_kib();
  const std::string bytes = json::canonical_json(open.journal->current_document()).value();
  const fs::path folder =
      platform::program_data_folder().value() / "Tessaryn/state/protected-journal";
  auto folder_fd = platform::open_folder(folder).value();
  auto key = open.keys->open_journal_signing_key().value();
  for (auto _ : state) {
    if (!key->sign_journal_digest(crypto::compute_sha256(bytes)))
      state.SkipWithError("sign failed");
    auto fd = platform::create_private_file(folder_fd.get(), "floor.tmp").value();
    (void)platform::write_all(fd.get(), std::as_bytes(std::span(bytes.data(), bytes.size())));
    (void)platform::sync_file(fd.get());
    fd.reset();
    (void)platform::replace_in_folder(folder_fd.get(), "floor.tmp", "floor.json");
  }
}
BENCHMARK(BM_SignedSlotWriteFloorWithoutTool)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(9);

// Opening the 16 KiB journal: directory checks, contract compile, both slots
// verified, slot choice.
void BM_Open(benchmark::State& state) {
  OpenJournal& open = journal_of_16_kib();
  open.journal.reset();  // frees the folder lock
  for (auto _ : state) {
    auto directory = prepare_journal_directory();
    if (!directory) {
      state.SkipWithError("prepare failed");
      break;
    }
    auto loaded = load_protected_journal(make_file_journal_slot_store(std::move(*directory)),
                                         *open.keys, open.random, open.clock);
    if (!loaded) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(5);

}  // namespace
}  // namespace tessaryn::journal
