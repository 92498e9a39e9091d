#pragma once

// A device's protected journal on a private machine root, brought to each
// state this service writes by the journal's own commits and the key store
// (the file store of the machine, behind the fault-injecting fake): fresh
// (genesis), installation recorded, enrollment floor committed, pending key
// (allocated and confirmed with its key-store key, as reconciliation leaves
// it), pending proof, bound (active key, bound installation). States the
// service never writes are the JournalFixture baseline, edited, planted as
// signed slot files of this machine.
//
// The machine root is TESSARYN_PLATFORM_ROOT for the object's life; `close`
// drops the open journal so that a real service can start on the root.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fake_key_storage.h"
#include "journal/clock_random.h"
#include "journal/cng_keys.h"
#include "journal/protected_journal.h"
#include "json/value.h"
#include "platform/key_storage.h"
#include "platform/unique_fd.h"
#include "temporary_machine.h"

namespace tessaryn::testing {

// Takes the walked devices' lock (the file `lock_file`), waiting at most
// `limit` for the process that holds it; past that it throws, naming the lock.
platform::UniqueFd lock_walked_devices(const std::filesystem::path& lock_file,
                                       std::chrono::milliseconds limit);

class DeviceJournal {
 public:
  enum class Stage : std::size_t {
    kFresh,
    kInstalled,
    kEnrollmentFloor,
    kPendingKey,
    kPendingProof,
    kBound,
  };

  static constexpr std::string_view kDevice = "device-1";
  static constexpr std::string_view kAccountHash = "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh";
  static constexpr std::string_view kProviderKeyName =
      "Tessaryn.Phase9.Credential.NNNNNNNNNNNNNNNNNNNNNN";
  static constexpr std::string_view kHandle = "pkh_AAAAAAAAAAAAAAAAAAAAAA";
  static constexpr std::string_view kBinding = "adb_NewBinding000000000000";
  static constexpr std::string_view kLineage = "ilg_NewLineage000000000000";
  static constexpr std::string_view kKeyId = "key_NewKey0000000000000000";

  // A new machine with a genesis journal.
  DeviceJournal();
  ~DeviceJournal();

  // A new machine holding a copy of the files (journal and key store) of a
  // device walked once per build folder to `stage`, opened there: the same
  // state as `advance_to(stage)` on a new device, without its commits and
  // key generation.
  static std::unique_ptr<DeviceJournal> copy_at(Stage stage);

  // Runs the commits from the present stage up to `stage`; throws when one
  // does not commit.
  void advance_to(Stage stage);
  Stage stage() const { return stage_; }

  // Signs the slot document with this machine's journal key as its record
  // at sequences 4 (slot B) and 5 (slot A) and reopens the journal there.
  void plant(const json::JsonValue& slot);
  // Closes the journal (its files stay); `reopen` loads it again.
  void close();
  void reopen();

  // The journal and key store as the service holds them, opened again
  // without reconciling; this object's own journal closes first.
  journal::KeyLifecycleState key_lifecycle();

  journal::ProtectedJournal& journal() { return *state_.journal; }
  const json::JsonValue& document() const { return state_.journal->current_document(); }
  // The journal and the credential key store as the service holds them.
  journal::KeyLifecycleState& lifecycle() { return state_; }
  const json::JsonValue& record() const;
  std::string installation() const;
  const journal::Clock& clock() const { return clock_; }

  // The credential key store over the fake (which counts and fails calls).
  journal::CredentialKeyStore& keys() { return *state_.credential_keys; }
  FakeKeyStorageProvider& fake_provider() { return *fake_; }
  // Creates (or opens) the key-store key and answers its public key digest.
  std::string create_key(std::string_view provider_key_name);

  const TemporaryMachine& machine() const { return machine_; }
  // The bytes of a slot file ("slot-a.json", "slot-b.json").
  static std::string read_slot(std::string_view name);

  // The slot document of each stage, from the device `copy_at` copies, as a
  // fresh copy.
  static json::JsonValue stage_document(Stage stage);

  // The commits' inputs: an enrollment capability of the installation and
  // the baseline's profile keyset floor.
  static json::JsonValue enrollment_capability(std::string_view installation_id);
  static json::JsonValue profile_keyset_floor();

 private:
  // A new machine, or one holding a copy of a walked device's machine root.
  DeviceJournal(const std::filesystem::path* walked, Stage stage);
  journal::JournalCommitOutcome run_stage(Stage stage);

  TemporaryMachine machine_;
  std::unique_ptr<platform::KeyStorageProvider> provider_;
  std::unique_ptr<journal::JournalKeyProvider> journal_keys_;
  // Owned by the state's key storage: the fake over the machine's provider,
  // which the credential key store uses.
  FakeKeyStorageProvider* fake_ = nullptr;
  journal::SystemRandomSource random_;
  journal::WallClockTimestamps clock_;
  journal::KeyLifecycleState state_;
  Stage stage_ = Stage::kFresh;
};

// Documents for the rows of a table: a stage's document, or the
// JournalFixture baseline (its derived digests refreshed), each edited.
using SlotEdit = std::function<void(json::JsonValue& slot)>;
using SlotSource = std::function<json::JsonValue()>;
SlotSource stage_slot(DeviceJournal::Stage stage, SlotEdit edit = nullptr);
SlotSource baseline_slot(SlotEdit edit = nullptr);

}  // namespace tessaryn::testing
