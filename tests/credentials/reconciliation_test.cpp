// The pending key reconciliation on real journal commits over a private
// machine root: the key store underneath is the machine's file store, seen
// through a store that records every call in order and fails or loses keys
// on request.

#include "credentials/reconciliation.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/sha.h"
#include "journal/cng_keys.h"
#include "journal/journal_commits.h"
#include "planted_journal.h"

namespace tessaryn::credentials {
namespace {

using enum journal::JournalCommitOutcome;
using journal::JournalCommitOutcome;
using journal::JournalResult;
using json::JsonValue;
using F = testing::JournalFixture;

// The two key names differ only in their last character, so their recorded calls read "KA" and
// "KB", and kFirstKey sorts before kSecondKey in byte order.
constexpr std::string_view kDevice = "device-1";
constexpr std::string_view kFirstKey = "Tessaryn.Phase9.Credential.KKKKKKKKKKKKKKKKKKKKKA";
constexpr std::string_view kSecondKey = "Tessaryn.Phase9.Credential.KKKKKKKKKKKKKKKKKKKKKB";
constexpr std::string_view kFirstHandle = "pkh_AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kSecondHandle = "pkh_BBBBBBBBBBBBBBBBBBBBBB";
constexpr std::string_view kBinding = "adb_NewBinding000000000000";
constexpr std::string_view kLineage = "ilg_NewLineage000000000000";
constexpr std::string_view kKeyId = "key_NewKey0000000000000000";
// The installation an installation reset moves to. A finished reset is recognised by this id
// having become the current one.
constexpr std::string_view kReplacement = "ins_ReplacementInstallatio";

// An in-memory credential key store: each created key's "public key" is a
// byte string of its own, every call is recorded ("create KA": the call and
// the name's last two characters), and a call kind fails on request. The
// reconciliation only names, creates, hashes and deletes keys, so real RSA
// keys would only slow the tables down; the service tests use the real store.
class RecordingKeyStore final : public journal::CredentialKeyStore {
 public:
  // An existing key is returned unchanged and only a missing one is made, so repeating an
  // allocation that already got its key yields the same public key.
  JournalResult<std::vector<std::uint8_t>> open_or_create_credential_key(
      std::string_view name) override {
    // Recorded before anything can fail, so a refused call still shows in `calls`. A planted
    // failure returns here, before the map or the counter changes.
    TRY(record("create", name));
    if (planted_fault) return std::unexpected(kUnavailable);
    auto [key, created] = keys.try_emplace(std::string(name));
    if (created) {
      // The counter makes a key created again after its deletion differ from its predecessor: the
      // same name gives "spki ... #1" first and "spki ... #2" later, so a digest taken of the
      // first does not match the second.
      const std::string bytes = fmt::format("spki {} #{}", name, ++made_);
      key->second.assign(bytes.begin(), bytes.end());
    }
    return key->second;
  }
  // A missing key is an empty optional and not an error, which keeps "the key is gone" apart from
  // "the store failed". A planted fault is not consulted here; inspect_credential_key reports it.
  JournalResult<std::optional<std::vector<std::uint8_t>>> export_credential_public_key(
      std::string_view name) override {
    TRY(record("export", name));
    const auto key = keys.find(name);
    if (key == keys.end()) return std::nullopt;
    return key->second;
  }
  // Refuses even when no failure is planted, because the stored bytes are no real key. A test that
  // needs a decryption cannot use this store.
  JournalResult<crypto::SecretBytes> decrypt_with_credential_key(
      std::string_view name, std::span<const std::uint8_t>) override {
    TRY(record("decrypt", name));
    return std::unexpected(kUnavailable);
  }
  // Deleting a name that is not there succeeds, which lets a deletion interrupted before its
  // commit be run a second time.
  JournalResult<void> delete_credential_key(std::string_view name) override {
    TRY(record("delete", name));
    if (planted_fault) return std::unexpected(kUnavailable);
    if (const auto key = keys.find(name); key != keys.end()) keys.erase(key);
    return {};
  }
  // What the file store tells of a key it cannot use, when one is planted.
  Result<std::vector<std::uint8_t>, journal::KeyRefusal> inspect_credential_key(
      std::string_view name) override {
    // Carries both the outcome and the particular fault, from which the expected wording follows.
    // This override records nothing itself.
    if (planted_fault) return fail(journal::KeyRefusal{kUnavailable, *planted_fault});
    return CredentialKeyStore::inspect_credential_key(name);
  }

  // Tests read and change this map directly to lose or restore keys without adding to `calls`. The
  // transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> keys;
  std::vector<std::string> calls;
  // An entry stays in force until it is cleared: reconcile() empties `calls` but leaves the
  // planted failures alone.
  std::map<std::string, JournalCommitOutcome, std::less<>> failures;  // by call kind
  // Every key there, but not one the store can use: creating, opening and
  // deleting fail.
  std::optional<journal::KeyFault> planted_fault;

 private:
  // The name needs at least two characters: for a shorter one the subtraction wraps around and
  // substr throws. A name ending in "KKKA" recorded with "create" becomes "create KA".
  JournalResult<void> record(std::string_view kind, std::string_view name) {
    calls.push_back(fmt::format("{} {}", kind, name.substr(name.size() - 2)));
    if (auto it = failures.find(kind); it != failures.end()) return std::unexpected(it->second);
    return {};
  }
  // Counts the keys made under all names and never goes back, not even when a key is deleted.
  int made_ = 0;
};

// A missing or non-string member becomes "<absent>", so a comparison fails with a readable value
// instead of dereferencing null. Two absent members compare equal.
std::string text(const JsonValue* value) {
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : "<absent>";
}

// The key record of a provider key name in a record, or null.
const JsonValue* key_record(const JsonValue& record, std::string_view name) {
  // The members of key_records are named by binding, device and installation, not by provider key
  // name, so the values have to be walked. The record must have key_records. The result points
  // into the record and lasts only as long as it does.
  for (const json::JsonMember& entry : record.find("key_records")->as_object())
    if (text(entry.value.find("provider_key_name")) == name) return &entry.value;
  return nullptr;
}

// One device's key lifecycle state on its own machine root.
struct Device {
  // The raw pointer is taken before ownership moves into `state`, since the tests still need the
  // recording store's own members behind the interface.
  Device() {
    auto store = std::make_unique<RecordingKeyStore>();
    keys = store.get();
    state.credential_keys = std::move(store);
    reload();
  }
  // The journal the service would load now.
  void reload() {
    state.journal = std::make_unique<journal::ProtectedJournal>(machine.load().value());
  }
  // Replaces the journal document only and leaves the key store as it was. That is how a test
  // pairs an older record with a key that is already deleted. The loaded journal is released
  // first, so `slot` must be a clone and not a reference obtained from document().
  void plant(const JsonValue& slot) {
    state.journal.reset();
    machine.plant(slot);
    reload();
  }

  // Also sets `why`, the cause of any answer but committed.
  JournalCommitOutcome reconcile() {
    // Starts each run with an empty list, so the calls compared afterwards are those of this run
    // and not of the setup before it.
    keys->calls.clear();
    why.clear();
    return reconcile_pending_key_operations(state, machine.clock, &why);
  }
  // A reference into the loaded journal, which plant() releases. Clone it when it is needed beyond
  // that.
  const JsonValue& document() const { return state.journal->current_document(); }
  const JsonValue& record() const { return *document().find("journal_record"); }
  std::string installation() const { return text(record().find("current_installation_id")); }
  // "<removed>" means no record names the key, while "<absent>" would mean a record without a
  // state.
  std::string key_state(std::string_view name) const {
    const JsonValue* key = key_record(record(), name);
    return key == nullptr ? "<removed>" : text(key->find("state"));
  }
  // Looks into the map directly, so asking does not disturb the recorded calls.
  bool key_stored(std::string_view name) const { return keys->keys.contains(name); }

  JournalCommitOutcome install() {
    return journal::commit_current_installation_record(*state.journal, machine.clock, kDevice,
                                                       installation(),
                                                       crypto::sha256_base64url(installation()));
  }
  JournalCommitOutcome allocate(std::string_view name, std::string_view handle) {
    return journal::commit_key_allocation(*state.journal, machine.clock, kDevice, installation(),
                                          name, handle,
                                          F::enrollment_capability(installation(), 7));
  }
  // Gives the key its binding, lineage and key id. activate() passes the same ids and the same
  // floor, taken from the baseline, so the two steps agree.
  JournalCommitOutcome prove(std::string_view name = kFirstKey,
                             std::string_view handle = kFirstHandle) {
    JsonValue baseline = F::baseline();
    return journal::commit_key_proof(
        *state.journal, machine.clock, true, false, name, kBinding, kLineage, kKeyId,
        "chl_AAAAAAAAAAAAAAAAAAAAAA", crypto::sha256_base64url("challenge"),
        "2026-01-01T00:05:00Z", "apr_AAAAAAAAAAAAAAAAAAAAAA", "2026-01-01T00:01:00Z", kDevice,
        installation(), handle,
        json::clone_json_value(F::at(F::record(baseline), {"profile_keyset_floor"})));
  }
  JournalCommitOutcome activate(std::string_view name = kFirstKey) {
    JsonValue baseline = F::baseline();
    return journal::commit_key_activation(
        *state.journal, machine.clock, name, kBinding, kDevice, installation(), kKeyId,
        kLineage, crypto::sha256_base64url("receipt"),
        json::clone_json_value(F::at(F::record(baseline), {"profile_keyset_floor"})));
  }
  // Only an installation reset names a replacement installation; a key-only deletion passes none.
  // This commits the intent alone, and the key stays in the store until reconcile() runs.
  JournalCommitOutcome mark_for_deletion(std::string_view name, journal::DeleteScope scope) {
    const bool reset = scope == journal::DeleteScope::kInstallationReset;
    return journal::commit_key_delete_pending(
        *state.journal, machine.clock, name, scope, "trs_DeleteTransition000000",
        crypto::sha256_base64url("delete"),
        reset ? std::optional<std::string_view>(kReplacement) : std::nullopt);
  }

  // Genesis, the installation record, and a register allocation reconciled to
  // "pending_owner_approval".
  void allocated_key(std::string_view name = kFirstKey, std::string_view handle = kFirstHandle) {
    // ASSERT_ leaves only this function: the failure is recorded, but the calling test runs on.
    ASSERT_EQ(install(), kCommitted);
    ASSERT_EQ(allocate(name, handle), kCommitted);
    ASSERT_EQ(reconcile(), kCommitted);
  }
  // The key active, then marked for deletion.
  void key_marked_for_deletion(
      std::string_view name = kFirstKey, std::string_view handle = kFirstHandle,
      journal::DeleteScope scope = journal::DeleteScope::kInstallationReset) {
    // The order is the key's lifecycle: reconciling creates the key, the proof binds it,
    // activation follows, and only then is it marked. The deletion is left pending for the test to
    // finish.
    allocated_key(name, handle);
    ASSERT_EQ(prove(name, handle), kCommitted);
    ASSERT_EQ(activate(name), kCommitted);
    ASSERT_EQ(mark_for_deletion(name, scope), kCommitted);
  }

  // Declared before `state` so that it is destroyed after it: the journal held there was loaded
  // from this machine root.
  journal::PlantedJournal machine;
  journal::KeyLifecycleState state;
  // Not owned. It points at the store that `state.credential_keys` holds and is valid as long as
  // that store is.
  RecordingKeyStore* keys = nullptr;
  std::string why;
};

// The service log's name of the first key.
const std::string kFirstKeyNamed = fmt::format("the credential key \"{}\"", kFirstKey);

TEST(Reconciliation, NothingPendingAndEveryKeyMatchingCommitsNothing) {
  Device device;
  device.allocated_key();
  const std::uint64_t sequence = device.state.journal->sequence();
  // The setup has already finished the allocation, so this run only reads the stored key to
  // compare it with its record. The unchanged sequence shows that nothing was committed.
  EXPECT_EQ(device.reconcile(), kCommitted);
  EXPECT_EQ(device.state.journal->sequence(), sequence);
  EXPECT_EQ(device.keys->calls, std::vector<std::string>{"export KA"});
  EXPECT_EQ(device.why, "");
}

// A key deleted key-only (planted: only a retired or revoked key gets there)
// and a new allocation pending at once: whichever name sorts first is
// finished first.
TEST(Reconciliation, PendingRecordsFinishInTheByteOrderOfTheirNames) {
  // In both cases the export comes last and names only the allocated key: stored keys are checked
  // after the pending work, and by then the deleted key has no record left to check.
  const struct {
    std::string_view deleted, deleted_handle, allocated, allocated_handle;
    std::vector<std::string> calls;
  } cases[] = {
      {kSecondKey, kSecondHandle, kFirstKey, kFirstHandle, {"create KA", "delete KB", "export KA"}},
      {kFirstKey, kFirstHandle, kSecondKey, kSecondHandle, {"delete KA", "create KB", "export KB"}},
  };
  for (const auto& c : cases) {
    Device device;
    // The key to be deleted first goes through a real allocation, so it exists in the store before
    // its record is rewritten below.
    device.allocated_key(c.deleted, c.deleted_handle);
    JsonValue slot = json::clone_json_value(device.document());
    json::JsonObject& keys = F::at(F::record(slot), {"key_records"}).as_object();
    // This device has allocated one key, so the first record is the one wanted. It is cloned
    // before the erase destroys the original.
    json::JsonObject key = json::clone_json_value(keys.begin()->value).as_object();
    keys.erase(keys.begin()->name);
    // These members belong to a key still waiting for approval and go before the record is given
    // its deletion members.
    for (std::string_view waiting : {"pending_key_handle", "enrollment_capability", "purpose"})
      key.erase(waiting);
    // Used both as the record's key_id and in the name it is filed under, which have to agree.
    const std::string deleted_id = "key_DeletedKey000000000000";
    key.insert_or_assign("state", JsonValue("delete_pending"));
    key.insert_or_assign("delete_scope", JsonValue("key_only"));
    key.insert_or_assign("delete_transition_id", JsonValue("trs_DeleteTransition000000"));
    key.insert_or_assign("delete_receipt_digest", JsonValue(crypto::sha256_base64url("delete")));
    key.insert_or_assign("key_id", JsonValue(deleted_id));
    key.insert_or_assign("account_device_binding_id", JsonValue(kBinding));
    key.insert_or_assign("installation_lineage_id", JsonValue(kLineage));
    // A key with an id is filed under "key=", unlike one still waiting, which is filed under
    // "pending=" and its handle. That is why the record is put back under a new name.
    keys.insert_or_assign(fmt::format("binding={}|device={}|installation={}|key={}", kBinding,
                                      kDevice, device.installation(), deleted_id),
                          JsonValue(std::move(key)));
    device.plant(slot);
    // Committed on top of the planted document, so both operations are pending when the
    // reconciliation starts.
    ASSERT_EQ(device.allocate(c.allocated, c.allocated_handle), kCommitted);
    const std::uint64_t sequence = device.state.journal->sequence();
    EXPECT_EQ(device.reconcile(), kCommitted);
    EXPECT_EQ(device.keys->calls, c.calls);
    // One commit for each pending operation. The sequence was read after the allocation, so that
    // commit is not counted, and the closing export adds none.
    EXPECT_EQ(device.state.journal->sequence(), sequence + 2);
    EXPECT_EQ(device.key_state(c.deleted), "<removed>");
    EXPECT_FALSE(device.key_stored(c.deleted));
    EXPECT_EQ(device.key_state(c.allocated), "pending_owner_approval");
    ASSERT_TRUE(device.key_stored(c.allocated));
    // The record must hold the digest of the very bytes the store made, since later runs compare
    // against it.
    EXPECT_EQ(text(key_record(device.record(), c.allocated)->find("public_key_sha256")),
              crypto::sha256_base64url(device.keys->keys.find(c.allocated)->second));
  }
}

// A rotation or recovery of the active key: a second, bound record waiting
// for its key, planted beside the active one.
TEST(Reconciliation, ThePurposeDecidesTheStateAfterAllocation) {
  const struct {
    const char* purpose;
    const char* state;
  } cases[] = {
      {"rotate", "pending_rotation_request"},
      {"recover", "pending_owner_approval"},
  };
  Device device;
  device.allocated_key();
  ASSERT_EQ(device.prove(), kCommitted);
  ASSERT_EQ(device.activate(), kCommitted);
  // Cloned because plant() releases the journal it comes from. Each case then starts from the same
  // active key.
  const JsonValue active = json::clone_json_value(device.document());
  for (const auto& c : cases) {
    JsonValue slot = json::clone_json_value(active);
    json::JsonObject& keys = F::at(F::record(slot), {"key_records"}).as_object();
    // The pending record starts as a copy of the active one, which keeps it bound to the same
    // device. What identifies or proves the active key is then taken out.
    json::JsonObject pending = json::clone_json_value(*key_record(F::record(slot), kFirstKey)).as_object();
    for (std::string_view member : {"key_id", "public_key_sha256", "enrollment_capability",
                                    "challenge_id", "challenge_digest", "challenge_expires_at",
                                    "owner_approval_id", "proof_generated_at"})
      pending.erase(member);
    pending.insert_or_assign("provider_key_name", JsonValue(kSecondKey));
    pending.insert_or_assign("pending_key_handle", JsonValue(kSecondHandle));
    pending.insert_or_assign("state", JsonValue("allocation_pending"));
    pending.insert_or_assign("purpose", JsonValue(c.purpose));
    // Points at the active key, whose id prove() set to kKeyId.
    pending.insert_or_assign("previous_key_id", JsonValue(kKeyId));
    keys.insert_or_assign(fmt::format("binding={}|device={}|installation={}|pending={}", kBinding,
                                      kDevice, device.installation(), kSecondHandle),
                          JsonValue(std::move(pending)));
    // The key store is not reset between the cases: the "recover" case finds the second key
    // already made by the "rotate" case and opens it.
    device.plant(slot);
    EXPECT_EQ(device.reconcile(), kCommitted) << c.purpose;
    EXPECT_EQ(device.key_state(kSecondKey), c.state) << c.purpose;
    EXPECT_EQ(device.key_state(kFirstKey), "active") << c.purpose;
  }
}

TEST(Reconciliation, AResetWhoseKeyIsAlreadyGoneFinishesLikeOneWhoseKeyIsThere) {
  Device device;
  device.key_marked_for_deletion();
  const JsonValue marked = json::clone_json_value(device.document());
  // Uses EXPECT_ throughout, because ASSERT_ returns without a value and does not compile in a
  // function that returns one.
  const auto finish = [&] {
    EXPECT_EQ(device.reconcile(), kCommitted);
    // The deletion is asked of the store in both runs, whether or not the key is still there. No
    // export follows, as the record is gone.
    EXPECT_EQ(device.keys->calls, std::vector<std::string>{"delete KA"});
    EXPECT_FALSE(device.key_stored(kFirstKey));
    EXPECT_EQ(device.key_state(kFirstKey), "<removed>");
    EXPECT_EQ(device.installation(), kReplacement);
    JsonValue record = json::clone_json_value(device.record());
    // These members depend on when and after what a record was written. Without them the
    // comparison covers only what the reset itself decided.
    for (std::string_view chained : {"written_at", "sequence", "previous_record_digest"})
      record.as_object().erase(chained);
    return record;
  };
  const JsonValue with_key = finish();
  // The same record again, as a start after a deletion interrupted between
  // the key store call and the commit finds it: the key is gone already.
  device.plant(marked);
  // Planting brings back the marked record but not the key, which the first run deleted, so this
  // run deletes a name the store no longer has.
  EXPECT_EQ(finish(), with_key);
}

// Each says which key, and what is wrong with it.
TEST(Reconciliation, AMissingKeyOrAnotherPublicKeyIsUnavailable) {
  Device device;
  device.allocated_key();
  const auto stored = device.keys->keys;
  // The allocation is already finished, so the lost key is reported and not made anew. A new key
  // would have another public key than the one recorded.
  device.keys->keys.clear();
  EXPECT_EQ(device.reconcile(), kUnavailable);
  EXPECT_EQ(device.why, kFirstKeyNamed + " is missing from the key store");
  device.keys->keys = stored;
  // With the same bytes back in place the run succeeds, so the refusal left nothing behind that
  // blocks a later one.
  ASSERT_EQ(device.reconcile(), kCommitted);

  JsonValue slot = json::clone_json_value(device.document());
  // The loop leaves the last record's value here. The device has a single key record, so that is
  // the first key's.
  JsonValue* key = nullptr;
  for (json::JsonMember& entry : F::at(F::record(slot), {"key_records"}).as_object())
    key = &entry.value;
  std::string digest(key->find("public_key_sha256")->as_string());
  // Picks a character that is sure to differ: a final 'A' becomes 'B', anything else becomes 'A'.
  // The digest keeps its length, and only the match fails.
  digest.back() = digest.back() == 'A' ? 'B' : 'A';
  key->as_object().insert_or_assign("public_key_sha256", JsonValue(digest));
  device.plant(slot);
  EXPECT_EQ(device.reconcile(), kUnavailable);
  EXPECT_EQ(device.why, kFirstKeyNamed + " no longer matches the public key its record names");
}

TEST(Reconciliation, AnEnforcedInstallationWithoutItsAnchorKeepsItsKeyAndRecord) {
  Device device;
  device.key_marked_for_deletion();
  JsonValue slot = json::clone_json_value(device.document());
  // A string of its own, so it outlives the journal that plant() releases.
  const std::string predecessor = device.installation();
  for (json::JsonMember& entry : F::at(F::record(slot), {"installation_records"}).as_object()) {
    // Only the installation about to be reset is made to require enforced delivery; other
    // installation records stay as they were.
    if (text(entry.value.find("installation_id")) == predecessor)
      entry.value.as_object().insert_or_assign("minimum_delivery_mode",
                                               JsonValue("envelope_enforced"));
  }
  device.plant(slot);
  const std::uint64_t sequence = device.state.journal->sequence();
  EXPECT_EQ(device.reconcile(), kConflict);
  EXPECT_EQ(device.why, "the pending deletion of " + kFirstKeyNamed +
                            " would reset an installation that requires enforced delivery, "
                            "without its enforcement anchor");
  // The refusal comes before the store is touched at all. Were the key deleted first, the conflict
  // would leave a record whose key is gone.
  EXPECT_TRUE(device.keys->calls.empty());
  EXPECT_TRUE(device.key_stored(kFirstKey));
  EXPECT_EQ(device.key_state(kFirstKey), "delete_pending");
  EXPECT_EQ(device.state.journal->sequence(), sequence);
}

// One device walked through its states; at each, a failing call of the key
// store is the answer, and the same run without it goes on.
TEST(Reconciliation, AKeyStoreFailureIsTheAnswerAndChangesNothing) {
  Device device;
  const std::map<std::string, std::string, std::less<>> causes = {
      {"create",
       kFirstKeyNamed + ", pending allocation, cannot be created or opened: the key store failed"},
      {"export", kFirstKeyNamed + " cannot be read: the key store failed"},
      {"delete", kFirstKeyNamed + ", pending deletion, cannot be deleted: the key store failed"},
  };
  // Expects the planted outcome back unchanged, its cause in `why` and no new commit, then clears
  // the failure so the next run can go on. `call` must be one of the names in `causes`, as the
  // lookup is not checked.
  const auto fails_with = [&](const char* call, JournalCommitOutcome failure) {
    const std::uint64_t sequence = device.state.journal->sequence();
    device.keys->failures[call] = failure;
    EXPECT_EQ(device.reconcile(), failure) << call;
    EXPECT_EQ(device.why, causes.find(call)->second);
    EXPECT_EQ(device.state.journal->sequence(), sequence) << call;
    device.keys->failures.clear();
  };
  ASSERT_EQ(device.install(), kCommitted);
  ASSERT_EQ(device.allocate(kFirstKey, kFirstHandle), kCommitted);
  fails_with("create", kUnavailable);
  // A second outcome for the same call shows that the store's own answer is passed on and not
  // replaced by a fixed one.
  fails_with("create", kConflict);
  EXPECT_EQ(device.key_state(kFirstKey), "allocation_pending");
  ASSERT_EQ(device.reconcile(), kCommitted);
  // An export is reached only now: the key is no longer pending, so the run checks it against its
  // record.
  fails_with("export", kRollback);
  ASSERT_EQ(device.prove(), kCommitted);
  ASSERT_EQ(device.activate(), kCommitted);
  ASSERT_EQ(device.mark_for_deletion(kFirstKey, journal::DeleteScope::kInstallationReset),
            kCommitted);
  fails_with("delete", kUnavailable);
  EXPECT_EQ(device.key_state(kFirstKey), "delete_pending");
  // The planted failure returns before the map is changed, so key and record are both still there
  // for another attempt.
  EXPECT_TRUE(device.key_stored(kFirstKey));
}

// A pending key operation whose key the store cannot use is refused in the
// words the check of a stored key says of it.
TEST(Reconciliation, APendingOperationNamesWhatBecameOfItsKey) {
  using journal::KeyFault;
  const struct {
    KeyFault fault;
    const char* words;
  } faults[] = {
      {KeyFault::kNotAFile, "is not a regular file in the key store"},
      {KeyFault::kDamaged, "is damaged: it cannot be read as a key"},
      {KeyFault::kNotAsMade,
       "is not as the service makes it (its properties or protection differ)"},
  };
  for (const auto& f : faults) {
    // Adds the wording of the current fault to each failure message, which tells the rounds of the
    // loop apart.
    SCOPED_TRACE(f.words);
    Device device;
    ASSERT_EQ(device.install(), kCommitted);
    ASSERT_EQ(device.allocate(kFirstKey, kFirstHandle), kCommitted);
    // No key has been made yet: the fault alone stands for an unusable key under this name.
    // Creating fails with it, and the inspection supplies the reason.
    device.keys->planted_fault = f.fault;
    EXPECT_EQ(device.reconcile(), kUnavailable);
    EXPECT_EQ(device.why, kFirstKeyNamed + ", pending allocation, " + f.words);
    EXPECT_EQ(device.key_state(kFirstKey), "allocation_pending");
    // Lifting the fault lets the same allocation finish, which the proof, the activation and the
    // deletion below need.
    device.keys->planted_fault.reset();
    ASSERT_EQ(device.reconcile(), kCommitted);
    ASSERT_EQ(device.prove(), kCommitted);
    ASSERT_EQ(device.activate(), kCommitted);
    ASSERT_EQ(device.mark_for_deletion(kFirstKey, journal::DeleteScope::kInstallationReset),
              kCommitted);
    // Planted again with the key now in the store, so the same fault is met by the deletion. The
    // expected words differ only in naming the pending operation.
    device.keys->planted_fault = f.fault;
    EXPECT_EQ(device.reconcile(), kUnavailable);
    EXPECT_EQ(device.why, kFirstKeyNamed + ", pending deletion, " + f.words);
    EXPECT_EQ(device.key_state(kFirstKey), "delete_pending");
  }
}

}  // namespace
}  // namespace tessaryn::credentials
