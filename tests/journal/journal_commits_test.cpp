// The commits of the key lifecycle, rollout admission and managed delivery on
// the real commit procedure over a private machine root. Each row brings a
// device's journal to its start by earlier commits (from genesis) or by a
// planted record, runs one commit and checks the outcome, the record written
// member for member, the sequence and the slot files.

#include <cctype>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/sha.h"
#include "journal/cng_keys.h"
#include "journal/journal_commit.h"
#include "journal/journal_commits.h"
#include "journal/semantics/journal_semantics.h"
#include "json/reader.h"
#include "planted_journal.h"

namespace tessaryn::journal {
namespace {

using enum JournalCommitOutcome;
using json::JsonObject;
using json::JsonValue;
using F = testing::JournalFixture;

constexpr std::string_view kDevice = "device-1";
constexpr std::string_view kProviderKey = "Tessaryn.Phase9.Credential.NNNNNNNNNNNNNNNNNNNNNN";
constexpr std::string_view kSecondProviderKey = "Tessaryn.Phase9.Credential.SSSSSSSSSSSSSSSSSSSSSS";
constexpr std::string_view kHandle = "pkh_AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kSecondHandle = "pkh_BBBBBBBBBBBBBBBBBBBBBB";
constexpr std::string_view kBinding = "adb_NewBinding000000000000";
constexpr std::string_view kLineage = "ilg_NewLineage000000000000";
constexpr std::string_view kKeyId = "key_NewKey0000000000000000";
// Cut mid-word on purpose of length: four prefix characters and 22 more make 26, the same as the
// other prefixed identifiers from kHandle on.
constexpr std::string_view kReplacement = "ins_ReplacementInstallatio";
constexpr std::string_view kResetTransition = "trs_DeleteTransition000000";
const std::string kPublicKeyDigest = json::sha256_base64url("public key");
const std::string kReceiptDigest = json::sha256_base64url("finalize receipt");
const std::string kDeleteDigest = json::sha256_base64url("delete receipt");

JsonValue parse(std::string_view text) { return json::parse_strict_json(text).value(); }

// The revision is what tells one capability from another in these rows: allocation writes 7, a
// refresh writes 9, and the expected record names the one that must be there.
JsonValue capability(std::string_view installation_id, std::uint64_t revision) {
  return F::enrollment_capability(installation_id, revision);
}

// The baseline's present profile keyset floor, at another keyset version when asked.
JsonValue keyset_floor(std::uint64_t version = 3) {
  JsonValue slot = F::baseline();
  JsonValue& floor = F::at(F::record(slot), {"profile_keyset_floor"});
  // The version stands in two places, the floor itself and the payload of the signed transcript
  // inside it. Both change together, and refresh_digests then runs over the whole slot so that
  // digests derived from them match again before the floor is copied out.
  F::set(floor, {"keyset_version"}, JsonValue::from_u64(version));
  F::set(floor, {"profile_keyset", "signed_transcript", "payload", "keyset_version"},
         JsonValue::from_u64(version));
  F::refresh_digests(slot);
  // `floor` refers into the local slot, so the caller gets a clone that outlives it.
  return json::clone_json_value(floor);
}

// Follows member names down from `record` and returns the string at the end. A missing member, or
// one that is neither an object nor a string, gives "<absent>", so a number such as the sequence
// cannot be read this way. The path has to end at a string, since the last value is read with
// as_string().
std::string text(const JsonValue& record, std::initializer_list<std::string_view> path) {
  const JsonValue* value = &record;
  for (const std::string_view name : path) {
    value = value->find(name);
    if (value == nullptr || !(value->is_object() || value->is_string())) return "<absent>";
  }
  return std::string(value->as_string());
}

// Map key of a key record before its proof, for example
// "device=device-1|installation=ins_X|pending=pkh_Y". The proof moves the record to
// bound_pending_key and activation moves it on to active_key, so the expected records must erase
// the old key as well as insert the new one.
std::string pending_key(std::string_view installation, std::string_view handle) {
  return fmt::format("device={}|installation={}|pending={}", kDevice, installation, handle);
}
// Map key after the proof: the binding now leads and the pending handle still closes the key. The
// handle is always kHandle, so this fits only records allocated with the default handle.
std::string bound_pending_key(std::string_view installation, std::string_view binding = kBinding) {
  return fmt::format("binding={}|device={}|installation={}|pending={}", binding, kDevice,
                     installation, kHandle);
}
// Map key after activation, where the key id takes the place of the pending handle. A later mark
// for deletion leaves the record under this same key.
std::string active_key(std::string_view installation) {
  return fmt::format("binding={}|device={}|installation={}|key={}", kBinding, kDevice, installation,
                     kKeyId);
}
std::string installation_key(std::string_view installation) {
  return fmt::format("device={}|installation={}", kDevice, installation);
}

// One device's journal on its own machine root.
struct Device {
  // Declared before the journal, so it is destroyed after it: the journal never outlives the
  // machine it was loaded from. The journal is optional so that it can be closed and loaded again
  // while the machine stays.
  PlantedJournal machine;
  std::optional<ProtectedJournal> journal;

  // Loading from a machine with nothing planted gives the genesis record, which is the start of
  // the walk.
  Device() { journal.emplace(machine.load().value()); }
  // A journal the service left at the planted record.
  void plant(const JsonValue& slot) {
    // The open journal is dropped first, the slot is planted, and only then is a new journal
    // loaded. Without the reload, the commits would go on from the record that was held before.
    journal.reset();
    machine.plant(slot);
    journal.emplace(machine.load().value());
  }
  const JsonValue& record() const { return *journal->current_document().find("journal_record"); }
  std::string installation() const { return text(record(), {"current_installation_id"}); }
  const WallClockTimestamps& clock() const { return machine.clock; }

  // The lineage digest of a fresh installation is simply the hash of its own id here. The row for
  // the first installation record recomputes the same hash, so the two have to change together.
  JournalCommitOutcome install() {
    return commit_current_installation_record(*journal, clock(), kDevice, installation(),
                                              json::sha256_base64url(installation()));
  }
  // Allocates for whatever installation the record currently names, so the same call works again
  // after a reset has replaced it. The capability is built for that same installation.
  JournalCommitOutcome allocate(std::string_view provider_key = kProviderKey,
                                std::string_view handle = kHandle, std::uint64_t revision = 7) {
    return commit_key_allocation(*journal, clock(), kDevice, installation(), provider_key, handle,
                                 capability(installation(), revision));
  }
  // Finds its key by provider key name and moves it to the state given here,
  // pending_owner_approval. Another name or a second call lets the rows reach the conflicts.
  JournalCommitOutcome confirm(std::string_view provider_key = kProviderKey,
                               std::string_view digest = kPublicKeyDigest) {
    return commit_key_allocation_confirmation(*journal, clock(), provider_key,
                                              "pending_owner_approval", digest);
  }
  // With the defaults the proof comes from owner approval and re-keys the pending record under its
  // binding. With both flags false, only the profile keyset floor changes, and `floor_version`
  // makes that change visible: the default 3 equals the floor already committed, 4 does not.
  JournalCommitOutcome prove(bool from_owner_approval = true, bool replaces_challenge = false,
                             std::uint64_t floor_version = 3) {
    return commit_key_proof(*journal, clock(), from_owner_approval, replaces_challenge,
                            kProviderKey, kBinding, kLineage, kKeyId, "chl_AAAAAAAAAAAAAAAAAAAAAA",
                            json::sha256_base64url("challenge"), "2026-01-01T00:05:00Z",
                            "apr_AAAAAAAAAAAAAAAAAAAAAA", "2026-01-01T00:01:00Z", kDevice,
                            installation(), kHandle, keyset_floor(floor_version));
  }
  // kReceiptDigest, the finalize receipt's digest, ends up as the installation's lineage digest,
  // replacing the one install() wrote. A reset afterwards carries it on as the digest of the
  // predecessor.
  JournalCommitOutcome activate() {
    return commit_key_activation(*journal, clock(), kProviderKey, kBinding, kDevice, installation(),
                                 kKeyId, kLineage, kReceiptDigest, keyset_floor());
  }
  // Writes into the key record what reset_request later reads back: the transition id, the receipt
  // digest and the replacement installation. It therefore has to be committed before reset(). The
  // replacement is a parameter because a device that is reset twice needs a new id each time.
  JournalCommitOutcome mark_for_reset(std::string_view replacement = kReplacement) {
    return commit_key_delete_pending(*journal, clock(), kProviderKey,
                                     DeleteScope::kInstallationReset, kResetTransition,
                                     kDeleteDigest, replacement);
  }
  // The reset request the pending key reconciliation builds from the record.
  InstallationResetRequest reset_request(std::string_view provider_key = kProviderKey) const {
    // The key is searched for by provider key name, because its map key depends on the binding and
    // key id it has. The record must hold such a key: the pointer is used without a further check
    // below.
    const JsonValue& rec = record();
    const JsonValue* key = nullptr;
    for (const json::JsonMember& entry : rec.find("key_records")->as_object()) {
      if (text(entry.value, {"provider_key_name"}) == provider_key) key = &entry.value;
    }
    const std::string predecessor = text(*key, {"installation_id"});
    // The installation comes from the key record and not from current_installation_id, so the
    // request describes the installation that the key belongs to.
    const JsonValue& installation =
        *rec.find("installation_records")->find(installation_key(predecessor));
    // Members that are not there arrive as "<absent>" through text(). A key that was not marked
    // for an installation reset would thus fill the delete and replacement members with that word,
    // so the mark has to come first.
    InstallationResetRequest request{
        .provider_key_name = std::string(provider_key),
        .device_id = text(*key, {"device_id"}),
        .account_device_binding_id = text(*key, {"account_device_binding_id"}),
        .predecessor_installation_id = predecessor,
        .key_id = text(*key, {"key_id"}),
        .delete_transition_id = text(*key, {"delete_transition_id"}),
        .delete_receipt_digest = text(*key, {"delete_receipt_digest"}),
        .replacement_installation_id = text(*key, {"replacement_installation_id"}),
        .delivery_mode_at_retirement = "legacy_plaintext",
        .enforcement_anchor = std::nullopt,
        .predecessor_installation_epoch =
            installation.find("installation_epoch")->as_number().as_u64(),
        .installation_lineage_id = text(*key, {"installation_lineage_id"}),
        .minimum_delivery_mode = text(installation, {"minimum_delivery_mode"}),
        .predecessor_lineage_digest = text(installation, {"installation_lineage_digest"}),
    };
    // The first delivery record of the predecessor decides the mode and, if it has one, the
    // enforcement anchor. Without such a record the request keeps its initial values,
    // "legacy_plaintext" and no anchor, which is the case for a device that only walked the key
    // life.
    for (const json::JsonMember& entry : rec.find("delivery_records")->as_object()) {
      if (text(entry.value, {"installation_id"}) != predecessor) continue;
      request.delivery_mode_at_retirement = text(entry.value, {"delivery_mode"});
      if (const JsonValue* anchor = entry.value.find("enforcement_anchor_receipt_digest")) {
        request.enforcement_anchor = std::string(anchor->as_string());
      }
      break;
    }
    return request;
  }
  JournalCommitOutcome reset() {
    return commit_installation_reset(*journal, clock(), reset_request());
  }
};

using Step = std::function<JournalCommitOutcome(Device&)>;

// The walk from genesis to an active key, one step at a time.
const std::vector<Step>& walk() {
  // Step i takes a device from WalkPoint i to WalkPoint i + 1, and each one relies on the record
  // the step before it wrote. A step added here needs its WalkPoint at the same position, or the
  // starts of the rows shift.
  static const std::vector<Step> steps = {
      [](Device& d) { return d.install(); },  [](Device& d) { return d.allocate(); },
      [](Device& d) { return d.confirm(); },  [](Device& d) { return d.prove(); },
      [](Device& d) { return d.activate(); }, [](Device& d) { return d.mark_for_reset(); },
  };
  return steps;
}
// Each value is the number of walk steps to run to get there. kProved is 4, so walk_to runs
// install, allocate, confirm and prove; kMarkedForReset is 6 and runs the whole walk.
enum WalkPoint : std::size_t {
  kGenesis = 0,
  kInstalled,
  kAllocated,
  kConfirmed,
  kProved,
  kActivated,
  kMarkedForReset,
};

// The fatal assertion only leaves this function, not the test. run_row therefore asks for fatal
// failures itself after the start has run.
void walk_to(Device& device, std::size_t point) {
  for (std::size_t i = 0; i < point; ++i) ASSERT_EQ(walk()[i](device), kCommitted) << "step " << i;
}

// Moves the members the procedure writes from `written` into `expected`.
void take_procedure_members(const JsonValue& written, JsonValue& expected) {
  // These four members belong to the commit procedure and not to the single commit, and the
  // previous digest and the time differ from run to run. Copying them lets the rest be compared as
  // a whole; run_row checks the record kind and the sequence separately against values of its own.
  for (const std::string_view name :
       {"record_kind", "sequence", "previous_record_digest", "written_at"}) {
    F::set(expected, {name}, json::clone_json_value(*written.find(name)));
  }
}

// One test case: `start` brings a new device to its starting record, `commit` runs once and
// `outcome` is what it must return. `expect` edits a copy of the earlier record into the one that
// must have been written. A row that commits has to set it, because run_row calls it without a
// check; a row that is refused returns before that and leaves it empty.
struct Row {
  // Serves as the printed parameter and, through row_name, as part of the test's name, so it has
  // to stay distinct within its suite even after everything but letters and digits is dropped.
  const char* what;
  std::function<void(Device&)> start;
  Step commit;
  JournalCommitOutcome outcome;
  // From the record before to the record the commit must write.
  std::function<void(JsonValue& record)> expect = nullptr;
};

void run_row(const Row& row) {
  {
    Device device;
    row.start(device);
    // A start that failed an assertion has left the device at some other record, and the checks
    // below would only add misleading failures.
    if (::testing::Test::HasFatalFailure()) return;
    // Everything the commit may change is captured beforehand. The document is cloned because
    // record() and current_document() show the journal's present state, which the commit replaces.
    const JsonValue before = json::clone_json_value(device.journal->current_document());
    const std::uint64_t sequence = device.journal->sequence();
    const JournalSlotId slot = device.journal->current_slot();
    // Bytes of the slot in use before the commit. They are read again afterwards to show that a
    // commit leaves the last good record on disk.
    const std::string current_file =
        PlantedJournal::read_slot(slot == JournalSlotId::kA ? "slot-a.json" : "slot-b.json");
    const std::string files = PlantedJournal::files();

    EXPECT_EQ(row.commit(device), row.outcome);
    // A refused commit must leave no trace: the same document in memory, the same sequence and the
    // same slot files as before. Nothing was written, so the row's `expect` is not needed.
    if (row.outcome != kCommitted) {
      EXPECT_EQ(device.journal->current_document(), before);
      EXPECT_EQ(device.journal->sequence(), sequence);
      EXPECT_EQ(PlantedJournal::files(), files);
      return;
    }
    // A commit moves on by one sequence number and changes to the other slot. If the record was in
    // slot A, the new one goes to slot B while slot-a.json keeps its exact content, and the other
    // way round.
    EXPECT_EQ(device.journal->sequence(), sequence + 1);
    EXPECT_NE(device.journal->current_slot(), slot);
    EXPECT_EQ(PlantedJournal::read_slot(slot == JournalSlotId::kA ? "slot-a.json" : "slot-b.json"),
              current_file);
    // The expected record is the whole earlier record plus the row's edits. Comparing it in full
    // also catches members that the commit changed, dropped or added without the row saying so.
    JsonValue expected = json::clone_json_value(*before.find("journal_record"));
    row.expect(expected);
    take_procedure_members(device.record(), expected);
    EXPECT_EQ(text(device.record(), {"record_kind"}), "chained");
    EXPECT_EQ(device.record().find("sequence")->as_number().as_u64(), sequence + 1);
    EXPECT_EQ(device.record(), expected);
    // Prints both records in canonical form, where equal content has equal text, so that the
    // differing member can be found by comparing the two lines.
    if (device.record() != expected) {
      ADD_FAILURE() << json::canonical_json(device.record()).value() << "\n!=\n"
                    << json::canonical_json(expected).value();
    }
  }
}

// GoogleTest finds this overload by argument-dependent lookup and prints the sentence for a
// failing row. Without it, the struct would be shown as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.what; }

// One commit row: its own machine root, its start, the commit and its checks.
class JournalCommitRow : public ::testing::TestWithParam<Row> {};
TEST_P(JournalCommitRow, CommitsAsTheRowSays) { run_row(GetParam()); }

// Turns the sentence into a valid test name, since GoogleTest wants letters and digits there and
// no duplicates in a suite. Other characters are dropped and the next letter is raised: "a second
// confirmation is a conflict" becomes ASecondConfirmationIsAConflict, and "key-only" becomes
// KeyOnly.
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  bool upper = true;
  for (const char c : std::string_view(info.param.what)) {
    // The cast matters because isalnum and toupper are undefined for negative values other than
    // EOF, which a plain char can hold.
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

// Makes a row's start out of a walk point. Nothing runs until run_row calls it with the device of
// that row, so the rows can be built without touching a machine.
std::function<void(Device&)> at(std::size_t point) {
  return [point](Device& d) { walk_to(d, point); };
}

JsonValue& key_records(JsonValue& record) { return F::at(record, {"key_records"}); }
JsonValue& installation_records(JsonValue& record) {
  return F::at(record, {"installation_records"});
}

// A start from the fixture's baseline record, edited.
std::function<void(Device&)> planted(std::function<void(JsonValue& record)> edit = nullptr) {
  // Builds the start when the row runs, not when the table is built. The edit is captured by value
  // because the returned function outlives this call, and an empty edit leaves the baseline as it
  // is.
  return [edit](Device& d) {
    JsonValue slot = F::baseline();
    if (edit) edit(F::record(slot));
    // Digests are refreshed after the edit, since the edit may change what they cover. The
    // contract and the semantic rules are then checked before planting, so a later conflict comes
    // from the commit under test and not from a start that was already invalid.
    F::refresh_digests(slot);
    ASSERT_EQ(F::contract_failure(slot), "");
    const auto valid = validate_journal_semantics(slot);
    ASSERT_TRUE(valid) << valid.error();
    d.plant(slot);
  };
}

// The reset of the current installation, bound to the walk's key, into kReplacement.
void expect_reset(JsonValue& record) {
  // Read first, because the last line of this function makes kReplacement the current installation
  // and every key below is built from the old id.
  const std::string ins = text(record, {"current_installation_id"});
  key_records(record).as_object().erase(active_key(ins));
  JsonValue& predecessor = F::at(installation_records(record), {installation_key(ins)});
  // The epoch and the lineage digest are taken from the predecessor because the replacement builds
  // on both: its epoch is one higher, 1 becoming 2 after a first reset, and it names the digest as
  // its predecessor's.
  const std::uint64_t epoch = predecessor.find("installation_epoch")->as_number().as_u64();
  const std::string predecessor_digest = text(predecessor, {"installation_lineage_digest"});
  // The predecessor is kept as a tombstone: it turns retired and records the transition, the
  // receipt, the replacement and the delivery mode at that moment.
  F::set(predecessor, {"state"}, JsonValue("retired"));
  F::set(predecessor, {"retirement_transition_id"}, JsonValue(kResetTransition));
  F::set(predecessor, {"retirement_receipt_digest"}, JsonValue(kDeleteDigest));
  F::set(predecessor, {"replacement_installation_id"}, JsonValue(kReplacement));
  F::set(predecessor, {"delivery_mode_at_retirement"}, JsonValue("legacy_plaintext"));
  // Doubled braces are literal ones for fmt. The reset transition and receipt appear here as
  // lineage members and in the predecessor as retirement members, with the same values, so the two
  // records point at each other.
  JsonValue replacement = parse(fmt::format(
      R"({{"device_id":"device-1","installation_id":"{}","state":"current_unbound",
          "origin":"reset","installation_epoch":{},"installation_lineage_id":"{}",
          "minimum_delivery_mode":"legacy_plaintext","lineage_predecessor_installation_id":"{}",
          "lineage_predecessor_digest":"{}","lineage_reset_transition_id":"{}",
          "lineage_reset_receipt_digest":"{}","lineage_delivery_mode_at_reset":"legacy_plaintext"}})",
      kReplacement, epoch + 1, kLineage, ins, predecessor_digest, kResetTransition, kDeleteDigest));
  // The digest is computed from the replacement record itself, so it is set last, once the other
  // members are in place.
  F::set(replacement, {"installation_lineage_digest"},
         JsonValue(compute_installation_lineage_digest(replacement).value()));
  installation_records(record).as_object().insert_or_assign(installation_key(kReplacement),
                                                            std::move(replacement));
  F::set(record, {"current_installation_id"}, JsonValue(kReplacement));
}

const std::vector<Row>& KeyCommits_rows() {
  static const std::vector<Row> rows = {
      {"allocation into empty key records writes the eight members", at(kInstalled),
       [](Device& d) { return d.allocate(); }, kCommitted,
       [](JsonValue& record) {
         // The installation id belongs to this run's device, so the expected keys and records are
         // built from the record and cannot be literals.
         const std::string ins = text(record, {"current_installation_id"});
         key_records(record).as_object().insert_or_assign(
             pending_key(ins, kHandle),
             parse(fmt::format(
                 R"({{"device_id":"device-1","installation_id":"{}","provider_key_name":"{}",
                     "pending_key_handle":"{}","purpose":"register","state":"allocation_pending",
                     "algorithm":"rsa-oaep-3072-sha256-mgf1-sha256+a256gcm"}})",
                 ins, kProviderKey, kHandle)));
         F::set(key_records(record), {pending_key(ins, kHandle), "enrollment_capability"},
                capability(ins, 7));
       }},
      // The transition rules keep an allocation as it was written: the same
      // allocation again replaces the entry instead of adding a second one.
      {"allocation under an existing map key replaces the entry", at(kAllocated),
       [](Device& d) { return d.allocate(); }, kCommitted, [](JsonValue&) {}},
      {"confirmation of a register key waits for the owner", at(kAllocated),
       [](Device& d) { return d.confirm(); }, kCommitted,
       [](JsonValue& record) {
         // Confirmation fills in the public key digest and changes the state. The record still has
         // no binding, so it stays under the map key it was allocated with.
         const std::string ins = text(record, {"current_installation_id"});
         JsonValue& key = F::at(key_records(record), {pending_key(ins, kHandle)});
         F::set(key, {"state"}, JsonValue("pending_owner_approval"));
         F::set(key, {"public_key_sha256"}, JsonValue(kPublicKeyDigest));
       }},
      {"a second confirmation is a conflict", at(kConfirmed), [](Device& d) { return d.confirm(); },
       kConflict},
      {"confirmation of an unknown provider key name is a conflict", at(kAllocated),
       [](Device& d) { return d.confirm(kSecondProviderKey); }, kConflict},
      {"a capability refresh replaces the capability only", at(kConfirmed),
       [](Device& d) {
         // Everything but the revision matches the allocated key, so revision 9 in place of 7 is
         // the only difference the expected record has to show.
         return commit_enrollment_capability_refresh(*d.journal, d.clock(), kDevice,
                                                     d.installation(), kHandle,
                                                     capability(d.installation(), 9));
       },
       kCommitted,
       [](JsonValue& record) {
         const std::string ins = text(record, {"current_installation_id"});
         F::set(key_records(record), {pending_key(ins, kHandle), "enrollment_capability"},
                capability(ins, 9));
       }},
      {"a capability refresh before the confirmation is a conflict", at(kAllocated),
       [](Device& d) {
         // The same refresh as in the row before, but the key is still allocation_pending. Only
         // the start differs, which pins the conflict to the state of the key.
         return commit_enrollment_capability_refresh(*d.journal, d.clock(), kDevice,
                                                     d.installation(), kHandle,
                                                     capability(d.installation(), 9));
       },
       kConflict},
      {"a capability refresh of another handle is a conflict", at(kConfirmed),
       [](Device& d) {
         // Here the state is right and the handle is not: the only pending key was allocated under
         // kHandle.
         return commit_enrollment_capability_refresh(*d.journal, d.clock(), kDevice,
                                                     d.installation(), kSecondHandle,
                                                     capability(d.installation(), 9));
       },
       kConflict},
      {"a proof from owner approval re-keys the record under its binding", at(kConfirmed),
       [](Device& d) { return d.prove(); }, kCommitted,
       [](JsonValue& record) {
         const std::string ins = text(record, {"current_installation_id"});
         JsonObject& keys = key_records(record).as_object();
         // Cloned before the erase, because find() points into the map and the entry is gone
         // afterwards. The copy then gets the members of the proof and goes back in under the key
         // that includes the binding.
         JsonValue key = json::clone_json_value(*keys.find(pending_key(ins, kHandle)));
         keys.erase(pending_key(ins, kHandle));
         // Values are strings of their own, so the temporaries made for the digests and ids live
         // as long as the list that is walked here.
         for (const auto& [name, value] :
              std::initializer_list<std::pair<std::string_view, std::string>>{
                  {"state", "pending_proof"},
                  {"account_device_binding_id", std::string(kBinding)},
                  {"installation_lineage_id", std::string(kLineage)},
                  {"key_id", std::string(kKeyId)},
                  {"challenge_id", "chl_AAAAAAAAAAAAAAAAAAAAAA"},
                  {"challenge_digest", json::sha256_base64url("challenge")},
                  {"challenge_expires_at", "2026-01-01T00:05:00Z"},
                  {"owner_approval_id", "apr_AAAAAAAAAAAAAAAAAAAAAA"},
                  {"proof_generated_at", "2026-01-01T00:01:00Z"}}) {
           F::set(key, {name}, JsonValue(value));
         }
         keys.insert_or_assign(bound_pending_key(ins), std::move(key));
         // A proof also commits the keyset floor it was made under, in the same record as the
         // re-keyed entry.
         F::set(record, {"profile_keyset_floor"}, keyset_floor());
       }},
      {"a proof without either flag changes only the profile keyset floor", at(kProved),
       [](Device& d) { return d.prove(false, false, 4); }, kCommitted,
       [](JsonValue& record) { F::set(record, {"profile_keyset_floor"}, keyset_floor(4)); }},
      {"a proof of an unknown provider key name is a conflict", at(kInstalled),
       [](Device& d) { return d.prove(); }, kConflict},
      {"activation binds a fresh installation to the key", at(kProved),
       [](Device& d) { return d.activate(); }, kCommitted,
       [](JsonValue& record) {
         const std::string ins = text(record, {"current_installation_id"});
         JsonObject& keys = key_records(record).as_object();
         // The same move as for the proof: clone, erase the old map key, edit, insert under the
         // new one, which now ends in the key id.
         JsonValue key = json::clone_json_value(*keys.find(bound_pending_key(ins)));
         keys.erase(bound_pending_key(ins));
         F::set(key, {"state"}, JsonValue("active"));
         // These members describe the enrolment and end with it. The public key digest, binding,
         // lineage and key id are not listed, so the full comparison requires them to survive
         // activation.
         for (const std::string_view name :
              {"pending_key_handle", "purpose", "challenge_id", "challenge_digest",
               "challenge_expires_at", "owner_approval_id", "proof_generated_at",
               "enrollment_capability"}) {
           F::erase(key, {name});
         }
         keys.insert_or_assign(active_key(ins), std::move(key));
         // Activation writes both sides in one commit: the key becomes active and the installation
         // becomes bound to it, with matching binding, lineage and key id.
         JsonValue& installation = F::at(installation_records(record), {installation_key(ins)});
         F::set(installation, {"state"}, JsonValue("current_bound"));
         F::set(installation, {"account_device_binding_id"}, JsonValue(kBinding));
         F::set(installation, {"installation_lineage_id"}, JsonValue(kLineage));
         F::set(installation, {"key_id"}, JsonValue(kKeyId));
         // The finalize receipt's digest replaces the hash of the installation id that install()
         // had put here.
         F::set(installation, {"installation_lineage_digest"}, JsonValue(kReceiptDigest));
       }},
      {"activation of a bound installation is a conflict", at(kActivated),
       [](Device& d) { return d.activate(); }, kConflict},
      {"activation of a proved key of a bound installation is a conflict",
       planted([](JsonValue& record) {
         // A rotation key proved beside the installation's active key.
         F::set(record, {"key_records", bound_pending_key(F::kInstallation, F::kBinding)},
                parse(fmt::format(
                    R"({{"device_id":"device-1","installation_id":"{}","provider_key_name":"{}",
                        "algorithm":"rsa-oaep-3072-sha256-mgf1-sha256+a256gcm",
                        "pending_key_handle":"{}","purpose":"rotate","state":"pending_proof",
                        "previous_key_id":"{}","public_key_sha256":"{}",
                        "account_device_binding_id":"{}","installation_lineage_id":"{}",
                        "key_id":"{}","challenge_id":"chl_AAAAAAAAAAAAAAAAAAAAAA",
                        "challenge_digest":"{}","challenge_expires_at":"2026-01-01T00:05:00Z",
                        "owner_approval_id":"apr_AAAAAAAAAAAAAAAAAAAAAA",
                        "proof_generated_at":"2026-01-01T00:01:00Z"}})",
                    F::kInstallation, kProviderKey, kHandle, F::kKeyId, kPublicKeyDigest,
                    F::kBinding, F::kLineage, kKeyId, kPublicKeyDigest)));
       }),
       [](Device& d) {
         // The arguments agree with the planted rotation key in its provider name, binding,
         // device, installation, key id and lineage. The conflict therefore does not come from a
         // mismatched argument; the installation already has its active key.
         return commit_key_activation(*d.journal, d.clock(), kProviderKey, F::kBinding, kDevice,
                                      F::kInstallation, kKeyId, F::kLineage, kReceiptDigest,
                                      keyset_floor());
       },
       kConflict},
      {"an installation reset mark keeps the map key", at(kActivated),
       [](Device& d) { return d.mark_for_reset(); }, kCommitted,
       [](JsonValue& record) {
         // The mark only adds the delete members and changes the state. The entry must stay under
         // active_key, where the reset will look for what it has to remove.
         const std::string ins = text(record, {"current_installation_id"});
         JsonValue& key = F::at(key_records(record), {active_key(ins)});
         F::set(key, {"state"}, JsonValue("delete_pending"));
         F::set(key, {"delete_scope"}, JsonValue("installation_reset"));
         F::set(key, {"delete_transition_id"}, JsonValue(kResetTransition));
         F::set(key, {"delete_receipt_digest"}, JsonValue(kDeleteDigest));
         F::set(key, {"replacement_installation_id"}, JsonValue(kReplacement));
       }},
      {"an installation reset mark without a replacement fails the contract", at(kActivated),
       [](Device& d) {
         // The same mark as in the row before except for the replacement, which an installation
         // reset has to name. run_row also checks that the refused record never reached the slot
         // files.
         return commit_key_delete_pending(*d.journal, d.clock(), kProviderKey,
                                          DeleteScope::kInstallationReset, kResetTransition,
                                          kDeleteDigest, std::nullopt);
       },
       kConflict},
      {"a key-only delete of an unknown provider key name is a conflict", at(kActivated),
       [](Device& d) { return commit_key_only_delete(*d.journal, d.clock(), kSecondProviderKey); },
       kConflict},
  };
  return rows;
}
INSTANTIATE_TEST_SUITE_P(KeyCommits, JournalCommitRow, ::testing::ValuesIn(KeyCommits_rows()),
                         row_name);

// Copies one entry out of a newly built baseline. The result is returned by value because the slot
// it comes from ends with this call, so callers can edit it freely.
JsonObject baseline_entry(std::string_view map, std::string_view key) {
  JsonValue slot = F::baseline();
  return F::at(F::record(slot), {map, key}).as_object();
}

// Adds or replaces members on a copy, the object being passed by value, so calls can be nested
// around baseline_entry. The values are cloned because an initializer list gives only const access
// to its elements and they cannot be moved out.
JsonObject with(JsonObject object,
                std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  for (const auto& [name, value] : members)
    object.insert_or_assign(name, json::clone_json_value(value));
  return object;
}
JsonObject without(JsonObject object, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) object.erase(name);
  return object;
}

// The baseline's prepared delivery of its scope, moved on to "enforced".
CredentialTargetDeliveryTransition enforced_delivery() {
  const std::string& scope = F::kScopeKey;
  // One receipt digest goes into both the delivery record and the delivery anchor. In the same
  // step both lose their prepare receipt, because the delivery leaves the prepared stage for the
  // enforced one.
  const JsonValue receipt(json::sha256_base64url("enforcement receipt"));
  // Neither a staged bundle nor a key for one is given, so the bundle the baseline had staged must
  // be gone after the commit. The floors of the scope and the freshness completion are repeated
  // unchanged.
  CredentialTargetDeliveryTransition transition{
      .scope_key = scope,
      .minimum_delivery_mode = "envelope_enforced",
      .staged_bundle_key = std::nullopt,
      .profile_keyset_floor = keyset_floor(),
      .bundle_floor = baseline_entry("bundle_floors", scope),
      .delivery_record =
          with(without(baseline_entry("delivery_records", scope), {"prepare_receipt_digest"}),
               {{"delivery_mode", JsonValue("envelope_enforced")},
                {"enforcement_anchor_receipt_digest", receipt}}),
      .credential_target_envelope_floor =
          baseline_entry("credential_target_envelope_floors", scope),
      .managed_online_freshness_completion =
          baseline_entry("managed_online_freshness_completions", scope),
      .credential_target_delivery_anchor =
          with(without(baseline_entry("credential_target_delivery_anchors", scope),
                       {"prepare_receipt_digest", "prepare_receipt_expires_at"}),
               {{"authority_state", JsonValue("enforced")},
                {"enforcement_anchor_receipt_digest", receipt},
                {"enforced_at", JsonValue("2026-01-01T00:01:00Z")}}),
      .staged_bundle = std::nullopt,
  };
  return transition;
}

// The baseline's prepared delivery again, its staged bundle kept when asked.
CredentialTargetDeliveryTransition prepared_delivery(bool staged) {
  CredentialTargetDeliveryTransition transition{
      .scope_key = F::kScopeKey,
      .minimum_delivery_mode = "legacy_plaintext",
      .staged_bundle_key = F::kStagedKey,
      .profile_keyset_floor = keyset_floor(),
      .bundle_floor = baseline_entry("bundle_floors", F::kScopeKey),
      .delivery_record = baseline_entry("delivery_records", F::kScopeKey),
      .credential_target_envelope_floor =
          baseline_entry("credential_target_envelope_floors", F::kScopeKey),
      .managed_online_freshness_completion =
          baseline_entry("managed_online_freshness_completions", F::kScopeKey),
      .credential_target_delivery_anchor =
          baseline_entry("credential_target_delivery_anchors", F::kScopeKey),
      .staged_bundle = std::nullopt,
  };
  // The staged key is named in both variants and only the bundle itself is optional. With false,
  // the transition thus names a bundle it does not bring, while its anchor is still the prepared
  // one, and the commit must refuse it.
  if (staged) transition.staged_bundle = baseline_entry("staged_bundles", F::kStagedKey);
  return transition;
}

// The scope and the staged key are taken from the transition itself, so these arguments cannot
// disagree with it and a conflict has to come from its content.
JournalCommitOutcome deliver(Device& d, const CredentialTargetDeliveryTransition& transition) {
  return commit_credential_target_delivery(*d.journal, d.clock(), transition, transition.scope_key,
                                           transition.staged_bundle_key);
}

// Writes what a delivery transition puts into the record.
void expect_delivery(JsonValue& record, const CredentialTargetDeliveryTransition& t) {
  F::set(record, {"profile_keyset_floor"}, json::clone_json_value(t.profile_keyset_floor));
  // The minimum mode belongs to the installation and not to the scope, so a delivery for one scope
  // also edits the installation record.
  F::set(record, {"installation_records", F::kCurrentRecordKey, "minimum_delivery_mode"},
         JsonValue(t.minimum_delivery_mode));
  F::set(record, {"bundle_floors", t.scope_key}, JsonValue(t.bundle_floor));
  F::set(record, {"delivery_records", t.scope_key}, JsonValue(t.delivery_record));
  // The baseline's staged bundle is removed first and put back only if the transition carries one.
  // An enforced delivery so ends with none and a prepared one with exactly its own. Whenever a
  // bundle is set, its key must be set too, as it is dereferenced here.
  F::erase(record, {"staged_bundles", F::kStagedKey});
  if (t.staged_bundle)
    F::set(record, {"staged_bundles", *t.staged_bundle_key}, JsonValue(*t.staged_bundle));
  F::set(record, {"credential_target_envelope_floors", t.scope_key},
         JsonValue(t.credential_target_envelope_floor));
  F::set(record, {"managed_online_freshness_completions", t.scope_key},
         JsonValue(t.managed_online_freshness_completion));
  F::set(record, {"credential_target_delivery_anchors", t.scope_key},
         JsonValue(t.credential_target_delivery_anchor));
}

JsonObject admission_entry(std::string_view map, std::string_view installation,
                           std::uint64_t revision) {
  // Starts from the baseline's enrollment entry and moves it to another installation and revision.
  // The installation id stands both at the top and inside the observation, and both have to change
  // or the entry would contradict itself.
  JsonObject entry = baseline_entry(map, F::kEnrollmentStageKey);
  entry.insert_or_assign("installation_id", JsonValue(installation));
  entry.find("installation_observation")
      ->as_object()
      .insert_or_assign("installation_id", JsonValue(installation));
  entry.insert_or_assign("authority_revision", JsonValue::from_u64(revision));
  return entry;
}
// Only the account and the installation vary; the device and the enrollment stage are fixed. The
// same arguments thus address the existing entry, while another account makes a new scope.
std::string admission_key(std::string_view installation,
                          std::string_view account = F::kAccountHash) {
  return fmt::format("account={}|device=device-1|installation={}|stage=enrollment", account,
                     installation);
}
JournalCommitOutcome admit(Device& d, std::string_view account, std::uint64_t revision) {
  // Taken from the device, so that the same call serves a walked device with a generated id and a
  // planted one with the baseline's id.
  const std::string ins = d.installation();
  JsonObject floor = admission_entry("rollout_admission_floors", ins, revision);
  JsonObject anchor = admission_entry("rollout_admission_completion_anchors", ins, revision);
  // The account has to agree in the map key, the floor and the anchor, so all three are built from
  // the same argument.
  floor.insert_or_assign("account_id_hash", JsonValue(account));
  anchor.insert_or_assign("account_id_hash", JsonValue(account));
  return commit_rollout_admission_result(*d.journal, d.clock(), keyset_floor(),
                                         admission_key(ins, account), floor, anchor);
}
// An account other than the baseline's. Its admission cannot replace an existing entry and so
// would need a scope of its own.
constexpr std::string_view kOtherAccount = "OOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOO";

const std::vector<Row>& AdmissionAndDeliveryCommits_rows() {
  static const std::vector<Row> rows = {
      {"the first installation record on genesis", at(kGenesis),
       [](Device& d) { return d.install(); }, kCommitted,
       [](JsonValue& record) {
         // Genesis already names the current installation but has no record for it; this commit
         // adds one with origin fresh and epoch 1, the number that later resets count up from.
         const std::string ins = text(record, {"current_installation_id"});
         F::set(record, {"installation_records", installation_key(ins)},
                parse(fmt::format(R"({{"device_id":"device-1","installation_id":"{}",
                    "state":"current_unbound","origin":"fresh","installation_epoch":1,
                    "installation_lineage_digest":"{}","minimum_delivery_mode":"legacy_plaintext"}})",
                                  ins, json::sha256_base64url(ins))));
       }},
      {"an admission result creates both admission maps", at(kInstalled),
       [](Device& d) { return admit(d, F::kAccountHash, 4); }, kCommitted,
       [](JsonValue& record) {
         // The start has no admissions, so these edits bring both maps into being. Floor and
         // anchor go under the same key and carry the same revision, 4.
         const std::string ins = text(record, {"current_installation_id"});
         F::set(record, {"profile_keyset_floor"}, keyset_floor());
         F::set(record, {"rollout_admission_floors", admission_key(ins)},
                JsonValue(admission_entry("rollout_admission_floors", ins, 4)));
         F::set(record, {"rollout_admission_completion_anchors", admission_key(ins)},
                JsonValue(admission_entry("rollout_admission_completion_anchors", ins, 4)));
       }},
      {"an admission result replaces the entries of its scope", planted(),
       [](Device& d) { return admit(d, F::kAccountHash, 5); }, kCommitted,
       [](JsonValue& record) {
         // Same account, installation and stage as the baseline's entry, so only the revision, now
         // 5, tells the new entry from the old. The full comparison also shows that the prepare
         // stage's entries stay.
         F::set(record, {"rollout_admission_floors", F::kEnrollmentStageKey},
                JsonValue(admission_entry("rollout_admission_floors", F::kInstallation, 5)));
         F::set(record, {"rollout_admission_completion_anchors", F::kEnrollmentStageKey},
                JsonValue(
                    admission_entry("rollout_admission_completion_anchors", F::kInstallation, 5)));
       }},
      {"a fourth admission scope is a conflict", planted([](JsonValue& record) {
         // A third scope: the prepare stage's entries as stage "enforce".
         for (const std::string_view map :
              {"rollout_admission_floors", "rollout_admission_completion_anchors"}) {
           // The baseline brings the enrollment and prepare scopes, and this adds enforce as the
           // third, in both maps alike. The admission for another account then asks for a fourth.
           JsonValue entry = json::clone_json_value(F::at(record, {map, F::kPrepareStageKey}));
           F::set(entry, {"requested_kind"}, JsonValue("enforce"));
           std::string key = F::kPrepareStageKey;
           // 13 is the length of "stage=prepare". Key and requested_kind change together, so the
           // entry still agrees with the key it is stored under.
           key.replace(key.find("stage=prepare"), 13, "stage=enforce");
           F::set(record, {map, key}, std::move(entry));
         }
       }),
       [](Device& d) { return admit(d, kOtherAccount, 4); }, kConflict},
      {"bundle floors replace the scope's entry", planted(),
       [](Device& d) {
         // The bundle floor given is the one already stored, so the keyset floor at version 4 is
         // the only change left to see.
         return commit_managed_bundle_floors(*d.journal, d.clock(), keyset_floor(4), F::kScopeKey,
                                             baseline_entry("bundle_floors", F::kScopeKey));
       },
       kCommitted,
       [](JsonValue& record) { F::set(record, {"profile_keyset_floor"}, keyset_floor(4)); }},
      {"bundle floors for a scope without one add exactly one entry", at(kInstalled),
       [](Device& d) {
         // The start has no bundle floors at all, so both the floor entry and the keyset floor
         // must appear.
         return commit_managed_bundle_floors(*d.journal, d.clock(), keyset_floor(), F::kScopeKey,
                                             baseline_entry("bundle_floors", F::kScopeKey));
       },
       kCommitted,
       [](JsonValue& record) {
         F::set(record, {"profile_keyset_floor"}, keyset_floor());
         F::set(record, {"bundle_floors", F::kScopeKey},
                JsonValue(baseline_entry("bundle_floors", F::kScopeKey)));
       }},
      {"a prepared delivery keeps exactly its staged bundle", planted(),
       [](Device& d) { return deliver(d, prepared_delivery(true)); }, kCommitted,
       [](JsonValue& record) { expect_delivery(record, prepared_delivery(true)); }},
      {"a prepared delivery without its staged bundle breaks the anchor rule", planted(),
       [](Device& d) { return deliver(d, prepared_delivery(false)); }, kConflict},
      {"an enforced delivery raises the installation's minimum delivery mode", planted(),
       [](Device& d) { return deliver(d, enforced_delivery()); }, kCommitted,
       [](JsonValue& record) { expect_delivery(record, enforced_delivery()); }},
      {"a delivery for an installation without a record is a conflict", planted(),
       [](Device& d) {
         CredentialTargetDeliveryTransition t = enforced_delivery();
         // The rest is the enforced delivery that commits in the row above; only the installation
         // it names changes, to one that no record in the journal has.
         t.credential_target_envelope_floor.insert_or_assign(
             "installation_id", JsonValue("ins_NoSuchInstallation0000"));
         return deliver(d, t);
       },
       kConflict},
      {"a replacement equal to the expected record commits", planted(),
       [](Device& d) {
         JsonValue expected = json::clone_json_value(d.record());
         JsonValue replacement = json::clone_json_value(d.record());
         // The sequence of a replacement must not count: run_row still expects the old sequence
         // plus one, and a written 99 would fail there. The keyset floor is the real change that
         // shows the replacement was used.
         F::set(replacement, {"sequence"}, JsonValue::from_u64(99));
         F::set(replacement, {"profile_keyset_floor"}, keyset_floor(4));
         return commit_journal_record_replacement(*d.journal, d.clock(), std::move(expected),
                                                  std::move(replacement));
       },
       kCommitted,
       [](JsonValue& record) { F::set(record, {"profile_keyset_floor"}, keyset_floor(4)); }},
      {"one changed character in the expected record is a conflict", planted(),
       [](Device& d) {
         JsonValue expected = json::clone_json_value(d.record());
         // The replacement would be acceptable, but the expected record no longer equals the
         // journal's: the device id of its key reads device-2. The comparison must reach down to
         // nested members to notice.
         F::set(expected, {"key_records", F::kKeyRecordKey, "device_id"}, JsonValue("device-2"));
         JsonValue replacement = json::clone_json_value(d.record());
         F::set(replacement, {"profile_keyset_floor"}, keyset_floor(4));
         return commit_journal_record_replacement(*d.journal, d.clock(), std::move(expected),
                                                  std::move(replacement));
       },
       kConflict},
  };
  return rows;
}
INSTANTIATE_TEST_SUITE_P(AdmissionAndDeliveryCommits, JournalCommitRow,
                         ::testing::ValuesIn(AdmissionAndDeliveryCommits_rows()), row_name);

// The baseline ready for an installation reset of its current installation:
// its key marked for the reset into kReplacement and, unless kept, nothing
// left that the tombstone rule refuses (inventories) or that needs the bound
// installation (the credential-target authority of its scope).
std::function<void(Device&)> ready_for_reset(std::function<void(JsonValue&)> edit = nullptr,
                                             bool keep_inventories = false) {
  return planted([edit, keep_inventories](JsonValue& record) {
    // These are the same five members that the commit behind mark_for_reset writes, planted
    // directly because the baseline's key was not made by the walk.
    JsonValue& key = F::at(record, {"key_records", F::kKeyRecordKey});
    F::set(key, {"state"}, JsonValue("delete_pending"));
    F::set(key, {"delete_scope"}, JsonValue("installation_reset"));
    F::set(key, {"delete_transition_id"}, JsonValue(kResetTransition));
    F::set(key, {"delete_receipt_digest"}, JsonValue(kDeleteDigest));
    F::set(key, {"replacement_installation_id"}, JsonValue(kReplacement));
    if (!keep_inventories) {
      for (const std::string_view map :
           {"credential_inventory", "manifest_inventory", "routing_inventory"}) {
        // The inventories become empty objects and are not erased, unlike the authority maps
        // below, which go altogether.
        F::set(record, {map}, JsonValue(JsonObject{}));
      }
    }
    for (const std::string_view map :
         {"credential_target_envelope_floors", "managed_online_freshness_completions",
          "credential_target_delivery_anchors"}) {
      F::erase(record, {map});
    }
    // Without the authority, the scope's delivery is a plain legacy one.
    JsonValue& delivery = F::at(record, {"delivery_records", F::kScopeKey});
    F::set(delivery, {"delivery_mode"}, JsonValue("legacy_plaintext"));
    F::erase(delivery, {"transition_id"});
    F::erase(delivery, {"prepare_receipt_digest"});
    F::erase(record, {"staged_bundles", F::kStagedKey});
    // The row's edit comes last so that it can put back what was taken away above, such as an
    // enforced delivery. planted() then refreshes the digests and validates the result.
    if (edit) edit(record);
  });
}

// The request is derived from the planted record, so its delivery mode, anchor and minimum mode
// follow whatever the row's edit did.
JournalCommitOutcome reset_baseline(Device& d) {
  InstallationResetRequest request = d.reset_request(F::kProviderKeyName);
  return commit_installation_reset(*d.journal, d.clock(), request);
}

const std::string kEnforcement = json::sha256_base64url("enforcement receipt");

void enforce_delivery(JsonValue& record) {
  // Gives the delivery back the transition id that ready_for_reset erased and adds the anchor. The
  // installation's minimum mode is left alone on purpose of contrast: one row raises it as well
  // and commits, the other uses this edit by itself and must be a conflict.
  JsonValue& delivery = F::at(record, {"delivery_records", F::kScopeKey});
  F::set(delivery, {"delivery_mode"}, JsonValue("envelope_enforced"));
  F::set(delivery, {"transition_id"}, JsonValue(F::kTransition));
  F::set(delivery, {"enforcement_anchor_receipt_digest"}, JsonValue(kEnforcement));
}

// What the reset of the baseline's current installation writes.
void expect_baseline_reset(JsonValue& record, std::string_view mode, bool enforced_minimum) {
  // Lists what has to disappear with the installation: its key, the floors and the delivery of its
  // binding, and its admissions, which have two stages in each of two maps. Whatever is not listed
  // must survive the reset unchanged.
  for (const auto& [map, key] : std::initializer_list<std::pair<std::string_view, std::string>>{
           {"key_records", F::kKeyRecordKey},
           {"credential_floors", F::kMemberKey},
           {"manifest_floors", F::kConnectionKey},
           {"routing_floors", F::kCatalogKey},
           {"bundle_floors", F::kScopeKey},
           {"delivery_records", F::kScopeKey},
           {"rollout_admission_floors", F::kEnrollmentStageKey},
           {"rollout_admission_floors", F::kPrepareStageKey},
           {"rollout_admission_completion_anchors", F::kEnrollmentStageKey},
           {"rollout_admission_completion_anchors", F::kPrepareStageKey},
           // The tombstone of the first reset goes: one retired record per device.
           {"installation_records", F::kRetiredRecordKey}}) {
    F::erase(record, {map, key});
  }
  JsonValue& predecessor = F::at(record, {"installation_records", F::kCurrentRecordKey});
  // Taken for the replacement's predecessor digest. Retiring the record changes its state but not
  // this member.
  const std::string predecessor_digest = text(predecessor, {"installation_lineage_digest"});
  F::set(predecessor, {"state"}, JsonValue("retired"));
  F::set(predecessor, {"retirement_transition_id"}, JsonValue(kResetTransition));
  F::set(predecessor, {"retirement_receipt_digest"}, JsonValue(kDeleteDigest));
  F::set(predecessor, {"replacement_installation_id"}, JsonValue(kReplacement));
  F::set(predecessor, {"delivery_mode_at_retirement"}, JsonValue(mode));
  // `mode` is the delivery mode at the reset and decides whether an anchor is recorded.
  // `enforced_minimum` is separate and only sets the minimum mode the replacement inherits.
  const bool anchored = mode == "envelope_enforced";
  if (anchored) F::set(predecessor, {"enforcement_anchor_at_retirement"}, JsonValue(kEnforcement));
  // Epoch 3 because the baseline's current installation already came out of one reset and stands
  // at epoch 2. The lineage id is passed on unchanged, so the replacement continues the same
  // lineage.
  JsonValue replacement = parse(fmt::format(
      R"({{"device_id":"device-1","installation_id":"{}","state":"current_unbound",
          "origin":"reset","installation_epoch":3,"installation_lineage_id":"{}",
          "minimum_delivery_mode":"{}","lineage_predecessor_installation_id":"{}",
          "lineage_predecessor_digest":"{}","lineage_reset_transition_id":"{}",
          "lineage_reset_receipt_digest":"{}","lineage_delivery_mode_at_reset":"{}"}})",
      kReplacement, F::kLineage, enforced_minimum ? "envelope_enforced" : "legacy_plaintext",
      F::kInstallation, predecessor_digest, kResetTransition, kDeleteDigest, mode));
  // The anchor is added before the digest is computed, because it is one of the lineage members of
  // the replacement. With a legacy mode it stays absent.
  if (anchored) {
    F::set(replacement, {"lineage_enforcement_anchor_receipt_digest"}, JsonValue(kEnforcement));
  }
  F::set(replacement, {"installation_lineage_digest"},
         JsonValue(compute_installation_lineage_digest(replacement).value()));
  F::set(record, {"installation_records", installation_key(kReplacement)}, std::move(replacement));
  F::set(record, {"current_installation_id"}, JsonValue(kReplacement));
}

const std::vector<Row>& InstallationResets_rows() {
  static const std::vector<Row> rows = {
      {"a reset of a fresh installation at epoch 1", at(kMarkedForReset),
       [](Device& d) { return d.reset(); }, kCommitted, expect_reset},
      {"a reset drops its binding's entries, the admission of its installation and the older "
       "tombstone",
       ready_for_reset(), reset_baseline, kCommitted,
       [](JsonValue& record) { expect_baseline_reset(record, "legacy_plaintext", false); }},
      {"a reset with non-empty inventories is refused by the tombstone rule",
       ready_for_reset(nullptr, true), reset_baseline, kConflict},
      {"a reset with an enforced delivery under an enforced minimum",
       ready_for_reset([](JsonValue& record) {
         // Delivery and minimum mode are raised together here. The conflict row below passes
         // enforce_delivery alone, so the minimum mode is the one difference between the two
         // starts.
         enforce_delivery(record);
         F::set(record, {"installation_records", F::kCurrentRecordKey, "minimum_delivery_mode"},
                JsonValue("envelope_enforced"));
       }),
       reset_baseline, kCommitted,
       [](JsonValue& record) { expect_baseline_reset(record, "envelope_enforced", true); }},
      {"a reset with an enforced delivery under a legacy minimum is a conflict",
       ready_for_reset(enforce_delivery), reset_baseline, kConflict},
      {"a reset whose predecessor names another key is a conflict", ready_for_reset(),
       [](Device& d) {
         // Starts from a request that is right in every member and then changes the key id alone,
         // so the conflict can only come from that.
         InstallationResetRequest request = d.reset_request(F::kProviderKeyName);
         request.key_id = "key_OtherKey00000000000000";
         return commit_installation_reset(*d.journal, d.clock(), request);
       },
       kConflict},
  };
  return rows;
}
INSTANTIATE_TEST_SUITE_P(InstallationResets, JournalCommitRow,
                         ::testing::ValuesIn(InstallationResets_rows()), row_name);

TEST(JournalCommitsTest, ADeviceWalksItsKeyLifeTwiceAndAFreshOpenLoadsTheLastRecord) {
  Device d;
  auto provider = platform::make_file_key_storage_provider();
  auto keys = make_cng_credential_key_store(*provider);
  constexpr std::string_view kSecondReplacement = "ins_SecondReplacement00000";
  for (const std::string_view replacement : {kReplacement, kSecondReplacement}) {
    SCOPED_TRACE(replacement);
    // Only the first round installs. In the second, the reset has already written the record of
    // the replacement and made it current, so the walk goes on from allocation.
    if (replacement == kReplacement) {
      ASSERT_EQ(d.install(), kCommitted);
    }
    ASSERT_EQ(d.allocate(), kCommitted);
    // Unlike in the rows, a real key is made here and its public key's digest is confirmed. Both
    // rounds use the same provider key name, which works because each round deletes the key before
    // it resets.
    const std::vector<std::uint8_t> spki =
        keys->open_or_create_credential_key(kProviderKey).value();
    ASSERT_EQ(d.confirm(kProviderKey, crypto::sha256_base64url(spki)), kCommitted);
    ASSERT_EQ(d.prove(), kCommitted);
    ASSERT_EQ(d.activate(), kCommitted);
    // The digest given at confirmation must have survived the two moves of the key record to a new
    // map key.
    EXPECT_EQ(text(d.record(), {"key_records", active_key(d.installation()), "public_key_sha256"}),
              crypto::sha256_base64url(spki));
    // The order matters: the journal first records that the key is to go, then the key is deleted
    // from the provider, and the reset comes last because it reads the mark and removes the key
    // record.
    ASSERT_EQ(d.mark_for_reset(replacement), kCommitted);
    ASSERT_TRUE(keys->delete_credential_key(kProviderKey));
    ASSERT_EQ(d.reset(), kCommitted);
    EXPECT_EQ(d.installation(), replacement);
    EXPECT_TRUE(d.record().find("key_records")->as_object().empty());
    // One retired and one current installation record, whatever the number of resets.
    const JsonObject& installations = d.record().find("installation_records")->as_object();
    EXPECT_EQ(installations.size(), 2u);
    // The epoch rises by one per reset: the first installation had 1, so the first replacement has
    // 2 and the second has 3.
    EXPECT_EQ(installations.find(installation_key(replacement))
                  ->find("installation_epoch")
                  ->as_number()
                  .as_u64(),
              replacement == kReplacement ? 2u : 3u);
  }
  // The second replacement can allocate under the same provider key name and handle once more,
  // since no key record is left to collide with.
  ASSERT_EQ(d.allocate(), kCommitted);
  // Genesis has sequence 1. One install, two rounds of six commits (allocate, confirm, prove,
  // activate, mark, reset) and this last allocation make 14 more, which gives 15.
  EXPECT_EQ(d.journal->sequence(), 15u);
  // Cloned because the journal that holds the document is closed on the next line. Loading again
  // after that shows that the last record came from the slot files and not from memory.
  const JsonValue last = json::clone_json_value(d.journal->current_document());
  d.journal.reset();
  auto reopened = d.machine.load();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->current_document(), last);
  EXPECT_EQ(reopened->sequence(), 15u);
}

}  // namespace
}  // namespace tessaryn::journal
