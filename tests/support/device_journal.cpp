/*
 * Takes a test device's journal through its stages with the journal's own commits, and lets a test
 * start from a saved copy of a stage or from hand-made slot files. `advance_to` calls `run_stage`
 * once per stage; `walked_devices` does that walk on one device and saves its machine root after
 * each stage, and `copy_at` builds a new object on such a copy. `plant` bypasses the commits by
 * signing a slot with the machine's own key and writing the files itself. Construction and `plant`
 * both end in `reopen`, which loads what the files hold, so the files must be in place before it
 * runs.
 */
#include "device_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "built_program.h"
#include "crypto/sha.h"
#include "journal/journal_commits.h"
#include "journal/slot_files.h"
#include "journal_fixture.h"
#include "json/canonical.h"
#include "platform/clock.h"
#include "platform/known_folders.h"
#include "platform/unique_fd.h"
#include "test_files.h"

namespace tessaryn::testing {

namespace {

using journal::JournalCommitOutcome;
using json::JsonObject;
using json::JsonValue;
using F = JournalFixture;

// Worked out on each call, not kept, because the folder follows the machine root in force and
// another DeviceJournal in the same process has a different one.
std::filesystem::path slot_path(std::string_view name) {
  return platform::program_data_folder().value() / "Tessaryn/state/protected-journal" / name;
}

std::string sign_slot(JsonValue slot, const JsonValue& genesis, std::uint64_t sequence,
                      std::string_view previous_bytes, journal::JournalSigningKey& key) {
  // A reference into `slot`, so the edits below change the document that is signed. The journal id
  // and public key digest come from this machine's own journal; otherwise the record would name a
  // journal other than the one whose key signs it.
  JsonObject& record = F::record(slot).as_object();
  for (const std::string_view name : {"journal_id", "journal_public_key_sha256"}) {
    record.insert_or_assign(name,
                            json::clone_json_value(*genesis.find("journal_record")->find(name)));
  }
  record.insert_or_assign("sequence", JsonValue::from_u64(sequence));
  record.insert_or_assign("previous_record_digest",
                          JsonValue(json::sha256_base64url(previous_bytes)));
  // Signed last, once the identity, sequence and previous digest are set. The returned canonical
  // text is also what the next slot's `previous_record_digest` is computed over, so it must reach
  // the file byte for byte.
  slot.as_object().insert_or_assign("signature",
                                    JsonValue(journal::sign_journal_record(key, slot).value()));
  return json::canonical_json(slot).value();
}

void write_slot(std::string_view name, std::string_view bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the mode is set.
  std::ofstream(slot_path(name), std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(slot_path(name).c_str(), 0600);
}

// The baseline's enrollment floor (or its anchor) moved to the installation.
JsonObject enrollment_entry(std::string_view map, std::string_view installation_id) {
  JsonValue slot = F::baseline();
  JsonObject entry = F::at(F::record(slot), {map, F::kEnrollmentStageKey}).as_object();
  // The installation id stands both in the entry and in its observation; both are changed so that
  // the entry speaks of one installation.
  entry.insert_or_assign("installation_id", JsonValue(installation_id));
  entry.find("installation_observation")
      ->as_object()
      .insert_or_assign("installation_id", JsonValue(installation_id));
  return entry;
}

// Counts from the last enumerator: `kBound` is 5, so there are 6 stages and the folders are named
// "0" to "5". A stage added after `kBound` must take its place here.
constexpr std::size_t kStages = static_cast<std::size_t>(DeviceJournal::Stage::kBound) + 1;

// Folders are made with their original's permissions, files copied with
// theirs: the protected folders stay protected.
void copy_machine(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Merges into a destination that already exists: files of the same name are replaced, others
  // stay.
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
}

// A walk takes seconds (under the sanitizers on a loaded machine, well under
// a minute); a process that holds the lock far longer is hung, and every
// protected-state test would otherwise wait for it until CTest's own limit.
constexpr std::chrono::seconds kWalkLockWait{180};

// The machine roots of one device walked through every stage, once per build
// folder: <build>/tests/walked-devices/<stage>. A walk costs an RSA-3072 key
// generation and a dozen journal commits with their checks, and nearly every
// test process of the protected state starts from one. The first process
// that needs them walks the device while holding the folder's lock; the
// others wait for it and copy. The folder is removed whenever a library the
// walk runs is rebuilt (tests/support/CMakeLists.txt).
const std::filesystem::path& walked_devices() {
  // Runs once per process. If the walk throws, the static stays uninitialised and the next call
  // tries again.
  static const std::filesystem::path folder = [] {
    namespace fs = std::filesystem;
    const fs::path walked = build_folder() / "tests/walked-devices";
    fs::create_directories(walked);
    // Held until the lambda returns, so checking for the mark and walking are one step to other
    // processes. Copying needs no lock, since the stage folders no longer change once the mark
    // exists.
    const platform::UniqueFd lock = lock_walked_devices(walked / "lock", kWalkLockWait);
    // The mark is written last: a walk cut short is done again.
    if (!fs::exists(walked / "complete")) {
      DeviceJournal device;
      // One device goes through all passes, each adding a single stage. Pass 0 commits nothing and
      // saves the genesis journal.
      for (std::size_t i = 0; i < kStages; ++i) {
        device.advance_to(static_cast<DeviceJournal::Stage>(i));
        // Clears what a walk cut short may have left, which the merging copy would otherwise keep.
        fs::remove_all(walked / std::to_string(i));
        copy_machine(device.machine().root(), walked / std::to_string(i));
      }
      std::ofstream(walked / "complete").close();
    }
    return walked;
  }();
  return folder;
}

}  // namespace

// The lock belongs to the open file, so it lasts as long as the returned descriptor, and the
// kernel drops it if the holder dies. Close-on-exec keeps a started program from inheriting it.
platform::UniqueFd lock_walked_devices(const std::filesystem::path& lock_file,
                                       std::chrono::milliseconds limit) {
  platform::UniqueFd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) throw std::runtime_error("failed to open " + lock_file.string());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Tries without blocking, because a blocking `flock` could not keep to the deadline. The time is
  // checked after a failed try, so even a limit of zero gets one attempt.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      throw std::runtime_error("failed to lock " + lock_file.string());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error(fmt::format(
          "the walked test devices stayed locked for {} s ({}): another test process is "
          "walking them and seems hung",
          std::chrono::duration_cast<std::chrono::seconds>(limit).count(), lock_file.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lock;
}

DeviceJournal::DeviceJournal() : DeviceJournal(nullptr, Stage::kFresh) {}

DeviceJournal::DeviceJournal(const std::filesystem::path* walked, Stage stage)
    : provider_(platform::make_file_key_storage_provider()),
      journal_keys_(journal::make_cng_journal_key_provider(*provider_)),
      clock_(platform::system_clock()) {
  // The raw pointer is taken before ownership moves to the state; moving the unique_ptr leaves the
  // object where it is. `provider_` is declared before `state_`, so it outlives the fake that
  // refers to it.
  auto fake = std::make_unique<FakeKeyStorageProvider>(*provider_);
  fake_ = fake.get();
  state_.key_storage = std::move(fake);
  state_.credential_keys = journal::make_cng_credential_key_store(*fake_);
  if (walked == nullptr) {
    machine_.install_icacls();
  } else {
    copy_machine(*walked, machine_.root());
    // Taken on the caller's word, not read from the files; `advance_to` goes on from here.
    stage_ = stage;
  }
  reopen();
}

std::unique_ptr<DeviceJournal> DeviceJournal::copy_at(Stage stage) {
  // The walk, which makes a DeviceJournal of its own, must be over before the new device sets up
  // its machine root.
  const std::filesystem::path walked =
      walked_devices() / std::to_string(static_cast<std::size_t>(stage));
  return std::unique_ptr<DeviceJournal>(new DeviceJournal(&walked, stage));
}

DeviceJournal::~DeviceJournal() = default;

void DeviceJournal::close() { state_.journal.reset(); }

void DeviceJournal::reopen() {
  // The old journal goes first, so two are not open on the same files. If a step below throws, no
  // journal is open and `document()` must not be used.
  state_.journal.reset();
  auto directory = journal::prepare_journal_directory();
  if (!directory) throw std::runtime_error("journal directory");
  auto loaded =
      journal::load_protected_journal(journal::make_file_journal_slot_store(std::move(*directory)),
                                      *journal_keys_, random_, clock_);
  if (!loaded) throw std::runtime_error("journal load");
  state_.journal = std::make_unique<journal::ProtectedJournal>(std::move(*loaded));
}

journal::KeyLifecycleState DeviceJournal::key_lifecycle() {
  close();
  // The callback takes the place of reconciliation and reports success without touching the state,
  // so a pending key stays pending. This object's journal remains closed afterwards until
  // `reopen`.
  auto state =
      journal::open_protected_journal([](journal::KeyLifecycleState&, const journal::Clock&) {
        return JournalCommitOutcome::kCommitted;
      });
  if (!state) throw std::runtime_error("journal open");
  return std::move(*state);
}

const JsonValue& DeviceJournal::record() const { return *document().find("journal_record"); }

std::string DeviceJournal::installation() const {
  return std::string(record().find("current_installation_id")->as_string());
}

std::string DeviceJournal::read_slot(std::string_view name) { return read_file(slot_path(name)); }

void DeviceJournal::plant(const JsonValue& slot) {
  // Copied before `close`, which destroys the document it comes from.
  const JsonValue genesis = json::clone_json_value(document());
  close();
  auto key = journal_keys_->open_journal_signing_key().value();
  // Slot 4 has no real predecessor, so its digest is taken over a placeholder text; slot 5 chains
  // to the exact bytes of slot 4. `stage_` is left as it was.
  const std::string four = sign_slot(json::clone_json_value(slot), genesis, 4, "earlier", *key);
  const std::string five = sign_slot(json::clone_json_value(slot), genesis, 5, four, *key);
  write_slot("slot-b.json", four);
  write_slot("slot-a.json", five);
  reopen();
}

std::string DeviceJournal::create_key(std::string_view provider_key_name) {
  auto public_key = state_.credential_keys->open_or_create_credential_key(provider_key_name);
  if (!public_key) throw std::runtime_error("credential key");
  return crypto::sha256_base64url(*public_key);
}

JsonValue DeviceJournal::enrollment_capability(std::string_view installation_id) {
  return F::enrollment_capability(installation_id);
}

JsonValue DeviceJournal::profile_keyset_floor() {
  JsonValue slot = F::baseline();
  return json::clone_json_value(F::at(F::record(slot), {"profile_keyset_floor"}));
}

JournalCommitOutcome DeviceJournal::run_stage(Stage stage) {
  journal::ProtectedJournal& j = *state_.journal;
  // A copy, since the commits below may replace the document it is read from.
  const std::string ins = installation();
  switch (stage) {
    case Stage::kFresh:
      return JournalCommitOutcome::kCommitted;
    case Stage::kInstalled:
      return journal::commit_current_installation_record(j, clock_, kDevice, ins,
                                                         json::sha256_base64url(ins));
    case Stage::kEnrollmentFloor: {
      JsonObject floor = enrollment_entry("rollout_admission_floors", ins);
      JsonObject anchor = enrollment_entry("rollout_admission_completion_anchors", ins);
      const std::string key = fmt::format("account={}|device={}|installation={}|stage=enrollment",
                                          kAccountHash, kDevice, ins);
      return journal::commit_rollout_admission_result(j, clock_, profile_keyset_floor(), key, floor,
                                                      anchor);
    }
    case Stage::kPendingKey: {
      const auto allocated = journal::commit_key_allocation(
          j, clock_, kDevice, ins, kProviderKeyName, kHandle, enrollment_capability(ins));
      if (allocated != JournalCommitOutcome::kCommitted) return allocated;
      // The key is created only after its allocation has committed, so the journal already names
      // it when it appears in the key store.
      return journal::commit_key_allocation_confirmation(
          j, clock_, kProviderKeyName, "pending_owner_approval", create_key(kProviderKeyName));
    }
    case Stage::kPendingProof:
      return journal::commit_key_proof(j, clock_, true, false, kProviderKeyName, kBinding, kLineage,
                                       kKeyId, "chl_AAAAAAAAAAAAAAAAAAAAAA",
                                       json::sha256_base64url("challenge"), "2026-01-01T00:05:00Z",
                                       "apr_AAAAAAAAAAAAAAAAAAAAAA", "2026-01-01T00:01:00Z",
                                       kDevice, ins, kHandle, profile_keyset_floor());
    case Stage::kBound:
      // Names the same binding, lineage and key id as the proof stage; the two calls must be
      // changed together.
      return journal::commit_key_activation(
          j, clock_, kProviderKeyName, kBinding, kDevice, ins, kKeyId, kLineage,
          json::sha256_base64url("finalize receipt"), profile_keyset_floor());
  }
  // Reached only by a value outside the enumerators; `advance_to` turns it into an exception.
  return JournalCommitOutcome::kConflict;
}

JsonValue DeviceJournal::stage_document(Stage stage) {
  static std::map<Stage, JsonValue> documents;
  auto found = documents.find(stage);
  if (found == documents.end()) {
    // The temporary device lives until the end of this statement, long enough for its document to
    // be cloned. Later calls for the stage copy no machine.
    found = documents.emplace(stage, json::clone_json_value(copy_at(stage)->document())).first;
  }
  return json::clone_json_value(found->second);
}

void DeviceJournal::advance_to(Stage stage) {
  // From `kInstalled` (1) to `kPendingKey` (3) this runs stages 2 and 3. A stage already reached
  // does nothing, and after a failure `stage_` still names the last one committed.
  while (stage_ < stage) {
    const auto next = static_cast<Stage>(static_cast<std::size_t>(stage_) + 1);
    const JournalCommitOutcome outcome = run_stage(next);
    if (outcome != JournalCommitOutcome::kCommitted) {
      throw std::runtime_error(fmt::format("device journal stage {} did not commit: {}",
                                           static_cast<std::size_t>(next),
                                           static_cast<int>(outcome)));
    }
    stage_ = next;
  }
}

SlotSource stage_slot(DeviceJournal::Stage stage, SlotEdit edit) {
  // Nothing is walked or copied until the source is called, so building a table of rows costs
  // little.
  return [stage, edit] {
    JsonValue slot = DeviceJournal::stage_document(stage);
    if (edit) edit(slot);
    return slot;
  };
}

SlotSource baseline_slot(SlotEdit edit) {
  return [edit] {
    JsonValue slot = F::baseline();
    if (edit) edit(slot);
    // Refreshed after the edit so that the derived digests match the edited content; `stage_slot`
    // leaves digests as the edit left them.
    F::refresh_digests(slot);
    return slot;
  };
}

}  // namespace tessaryn::testing
