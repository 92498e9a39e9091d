#include "journal/protected_journal.h"

#include <array>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "contracts/embedded.h"
#include "crypto/base64.h"
#include "crypto/sha.h"
#include "journal/semantics/journal_access.h"
#include "journal/semantics/journal_semantics.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "base/text.h"
#include "platform/clock.h"

namespace tessaryn::journal {
namespace {

using json::JsonObject;
using json::JsonValue;

// The contract set in the order it is registered; the journal contract last.
constexpr std::array<std::string_view, 9> kContractOrder = {
    "common-v1",
    "common-v2",
    "profile-keyset-v1",
    "credential-rollout-authority-v1",
    "connection-manifest-v1",
    "rollout-admission-wire-v1",
    "credential-target-plan-v2",
    "credential-target-envelope-v2",
    "windows-protected-journal-v1",
};

JsonValue empty_object() { return JsonValue(JsonObject()); }

std::string public_key_digest(std::span<const std::uint8_t> spki) {
  return crypto::sha256_base64url(spki);
}

// Whether the slots name (`journal_public_key_sha256`) another key than
// `key`, and none names `key`: the key in the store is not the key they
// were signed with.
bool slots_name_another_key(JournalSigningKey& key, const std::optional<std::string>& slot_a,
                            const std::optional<std::string>& slot_b) {
  auto spki = key.export_journal_public_key();
  if (!spki) return false;
  const std::string present = public_key_digest(*spki);
  bool another = false;
  for (const auto* bytes : {&slot_a, &slot_b}) {
    if (!*bytes) continue;
    auto document = json::parse_strict_json(**bytes);
    if (!document) continue;
    const JsonValue* record = document->find("journal_record");
    const JsonValue* named = record ? record->find("journal_public_key_sha256") : nullptr;
    if (named == nullptr || !named->is_string()) continue;
    if (named->as_string() == present) return false;
    another = true;
  }
  return another;
}

}  // namespace

JournalResult<std::uint64_t> read_record_sequence(const JsonValue& document) {
  auto sequence = semantics::read_journal_sequence(document);
  if (!sequence) return conflict();
  return *sequence;
}

JournalResult<schema::Validator> compile_journal_contract() {
  schema::Registry registry;
  std::string journal_id;
  for (std::string_view name : kContractOrder) {
    auto text = contracts::contract_text(name);
    if (!text) return unavailable();
    auto document = json::parse_strict_json(*text);
    if (!document) return unavailable();
    const JsonValue* id = document->find("$id");
    if (id == nullptr || !id->is_string()) return unavailable();
    if (name == kContractOrder.back()) journal_id = std::string(id->as_string());
    if (!registry.add(std::string(id->as_string()), std::move(*document))) return unavailable();
  }
  if (!registry.finish()) return unavailable();
  auto validator = registry.compile_reference(journal_id, {.assert_formats = false});
  if (!validator) return unavailable();
  return std::move(*validator);
}

JournalResult<void> validate_journal_schema(const schema::Validator& validator,
                                            const JsonValue& document) {
  if (!validator.is_valid(document)) return unavailable();
  return {};
}

JournalResult<std::string> sign_journal_record(JournalSigningKey& key, const JsonValue& document) {
  const JsonValue* record = document.find("journal_record");
  if (record == nullptr) return unavailable();
  auto canonical = json::canonical_json(*record);
  if (!canonical) return unavailable();
  const auto signature = TRY(key.sign_journal_digest(crypto::compute_sha256(*canonical)));
  return crypto::encode_base64url(signature);
}

JournalResult<void> verify_journal_record_signature(JournalSigningKey& key,
                                                    const JsonValue& document) {
  const auto spki = TRY(key.export_journal_public_key());
  const JsonValue* record = document.find("journal_record");
  const JsonValue* key_digest = record ? record->find("journal_public_key_sha256") : nullptr;
  if (key_digest == nullptr || !key_digest->is_string() ||
      key_digest->as_string() != public_key_digest(spki))
    return unavailable();
  const JsonValue* signature_text = document.find("signature");
  if (signature_text == nullptr || !signature_text->is_string()) return unavailable();
  auto signature = crypto::decode_base64url_exact(signature_text->as_string(), 64);
  if (!signature) return unavailable();
  auto canonical = json::canonical_json(*record);
  if (!canonical) return unavailable();
  if (!key.verify_journal_digest(crypto::compute_sha256(*canonical), *signature)) return unavailable();
  return {};
}

JournalResult<JsonValue> verify_journal_slot_bytes(const schema::Validator& validator,
                                                   JournalSigningKey& key, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kJournalSlotLimit || !text::is_valid_utf8(bytes))
    return unavailable();
  auto document = json::parse_strict_json(bytes);
  if (!document) return unavailable();
  auto canonical = json::canonical_json(*document);
  if (!canonical || *canonical != bytes) return unavailable();
  TRY(validate_journal_schema(validator, *document));
  if (!validate_journal_semantics(*document)) return unavailable();
  TRY(verify_journal_record_signature(key, *document));
  return std::move(*document);
}

JournalResult<std::pair<JsonValue, JournalSlotId>> choose_current_journal_slot(
    std::optional<JsonValue> slot_a, std::optional<JsonValue> slot_b) {
  using Choice = std::pair<JsonValue, JournalSlotId>;
  if (!slot_a && !slot_b) return unavailable();
  if (!slot_b) return Choice(std::move(*slot_a), JournalSlotId::kA);
  if (!slot_a) return Choice(std::move(*slot_b), JournalSlotId::kB);
  const std::uint64_t a = TRY(read_record_sequence(*slot_a));
  const std::uint64_t b = TRY(read_record_sequence(*slot_b));
  if (a != b) {
    const bool a_lower = a < b;
    const JsonValue& lower = a_lower ? *slot_a : *slot_b;
    const JsonValue& higher = a_lower ? *slot_b : *slot_a;
    if (!validate_journal_transition(lower, higher)) return conflict();
    return a_lower ? Choice(std::move(*slot_b), JournalSlotId::kB)
                   : Choice(std::move(*slot_a), JournalSlotId::kA);
  }
  auto bytes_a = json::canonical_json(*slot_a);
  auto bytes_b = json::canonical_json(*slot_b);
  if (!bytes_a || !bytes_b || *bytes_a != *bytes_b) return conflict();
  return Choice(std::move(*slot_a), JournalSlotId::kA);
}

JournalResult<JsonValue> build_genesis_journal_slot(JournalSigningKey& key, RandomSource& random,
                                                    const Clock& clock) {
  const auto spki = TRY(key.export_journal_public_key());
  JsonObject record;
  record.insert_or_assign("schema", JsonValue("tessaryn.windows-protected-journal-record"));
  record.insert_or_assign("schema_version", JsonValue::from_u64(1));
  record.insert_or_assign("journal_id", JsonValue(TRY(new_prefixed_id("jnl_", random))));
  record.insert_or_assign("record_kind", JsonValue("genesis"));
  record.insert_or_assign("sequence", JsonValue::from_u64(1));
  record.insert_or_assign("journal_public_key_sha256", JsonValue(public_key_digest(spki)));
  record.insert_or_assign("current_installation_id", JsonValue(TRY(new_prefixed_id("ins_", random))));
  record.insert_or_assign("written_at", JsonValue(TRY(clock.now_timestamp())));
  JsonObject floor;
  floor.insert_or_assign("state", JsonValue("absent"));
  record.insert_or_assign("profile_keyset_floor", JsonValue(std::move(floor)));
  for (const char* map : {"credential_floors", "manifest_floors", "routing_floors", "bundle_floors",
                          "credential_inventory", "manifest_inventory", "routing_inventory",
                          "installation_records", "key_records", "delivery_records",
                          "staged_bundles"})
    record.insert_or_assign(map, empty_object());
  JsonObject slot;
  slot.insert_or_assign("schema_version", JsonValue::from_u64(1));
  slot.insert_or_assign("journal_record", JsonValue(std::move(record)));
  slot.insert_or_assign("signature_algorithm", JsonValue("ECDSA-P256-SHA256-P1363"));
  slot.insert_or_assign("signature", JsonValue(""));
  JsonValue document(std::move(slot));
  std::string signature = TRY(sign_journal_record(key, document));
  document.as_object().insert_or_assign("signature", JsonValue(signature));
  return document;
}

JournalResult<ProtectedJournal> load_protected_journal(std::unique_ptr<JournalSlotStore> slot_store,
                                                       JournalKeyProvider& key_provider,
                                                       RandomSource& random, const Clock& clock,
                                                       JournalLoadReport* report) {
  JournalLoadReport ignored;
  JournalLoadReport& told = report != nullptr ? *report : ignored;
  // Each refusal that the code alone would leave open says what it was.
  auto refused = [&](std::string_view why) {
    told.refusal = why;
    return unavailable();
  };
  auto step = [&]<class T>(JournalResult<T> result, std::string_view why) -> JournalResult<T> {
    if (!result) told.refusal = why;
    return result;
  };
  // A file of the journal folder refused: what keeps it from being a
  // protected file of the service, where anything does.
  auto file_step = [&]<class T>(JournalResult<T> result, std::string_view why,
                                std::string_view name) -> JournalResult<T> {
    if (!result) {
      const std::string facts = slot_store->protection_facts(name);
      told.refusal = facts.empty() ? std::string(why) : fmt::format("{} ({})", why, facts);
    }
    return result;
  };
  schema::Validator validator =
      TRY(step(compile_journal_contract(), "the journal contracts do not compile"));
  auto bytes_a = TRY(file_step(slot_store->read_journal_slot(JournalSlotId::kA),
                               "slot-a.json cannot be read as a protected file", "slot-a.json"));
  auto bytes_b = TRY(file_step(slot_store->read_journal_slot(JournalSlotId::kB),
                               "slot-b.json cannot be read as a protected file", "slot-b.json"));
  auto inspected = key_provider.inspect_journal_signing_key();
  if (!inspected) {
    told.refusal = fmt::format("the journal key {}", key_fault_words(inspected.error().fault));
    return std::unexpected(inspected.error().outcome);
  }
  std::unique_ptr<JournalSigningKey> key = std::move(*inspected);
  const FirstStartMark mark =
      TRY(file_step(slot_store->first_start_mark(), "first-start.pending is not a protected file",
                    "first-start.pending"));
  const bool any_slot = bytes_a || bytes_b;
  // The key of a first start cut short was removed (or was being removed)
  // by an earlier start, and no start has said so yet.
  bool replaced = mark == FirstStartMark::kKeyReplaced;
  // A key without a journal is never re-initialised, slots without their
  // key never re-keyed. The one exception: the first start's own key, when
  // that start was cut short before its first slot was durable. Whoever can
  // remove the slots can remove the key and the marker with them, so this
  // gives nothing away that a wiped state would not.
  if (key && !any_slot) {
    if (mark == FirstStartMark::kNone)
      return refused("the journal key has no journal slot, and no first start was left unfinished");
    // Recorded before the key goes: whatever cuts this start short from
    // here on, the start that finishes the journal says the key was
    // replaced.
    TRY(step(slot_store->set_first_start_mark(FirstStartMark::kKeyReplaced),
             "first-start.pending cannot be written"));
    key.reset();
    TRY(step(key_provider.delete_journal_signing_key(),
             "the journal key of a first start cut short cannot be removed"));
    replaced = true;
  }
  if (!key && any_slot)
    return refused(
        "the journal key is missing from the key store, but the journal slots are there");
  // The marker goes once the first slot is durable. A replaced key is said
  // the moment the marker is gone, and only then: a start cut short before
  // it leaves the marker, and the start that removes it says it.
  const auto finish_first_start = [&]() -> JournalResult<void> {
    const std::function<void()> say = replaced ? told.first_start_resumed : std::function<void()>();
    return step(slot_store->remove_first_start_mark(say), "first-start.pending cannot be removed");
  };
  if (!key) {
    if (mark == FirstStartMark::kNone)
      TRY(step(slot_store->set_first_start_mark(FirstStartMark::kPending),
               "first-start.pending cannot be written"));
    key = TRY(step(key_provider.create_journal_signing_key(), "the journal key cannot be created"));
    JsonValue genesis = TRY(step(build_genesis_journal_slot(*key, random, clock),
                                 "the first journal record cannot be made"));
    auto canonical = json::canonical_json(genesis);
    if (!canonical) return refused("the first journal record cannot be made");
    JsonValue verified = TRY(step(verify_journal_slot_bytes(validator, *key, *canonical),
                                  "the first journal record does not verify"));
    TRY(step(slot_store->write_journal_slot(JournalSlotId::kA, *canonical),
             "the first journal slot cannot be written"));
    TRY(finish_first_start());
    return ProtectedJournal(JournalState{std::move(verified), std::move(slot_store), std::move(key),
                                         1, std::move(validator), JournalSlotId::kA, false,
                                         crypto::sha256_base64url(*canonical)});
  }
  // A slot that fails verification, for whatever reason, counts as absent.
  auto verify = [&](const std::optional<std::string>& bytes) -> std::optional<JsonValue> {
    if (!bytes) return std::nullopt;
    auto document = verify_journal_slot_bytes(validator, *key, *bytes);
    if (!document) return std::nullopt;
    return std::move(*document);
  };
  auto verified_a = verify(bytes_a);
  auto verified_b = verify(bytes_b);
  const bool none_verifies = !verified_a && !verified_b;
  auto chosen = choose_current_journal_slot(std::move(verified_a), std::move(verified_b));
  if (!chosen) {
    // Slots that name another key than the one in the key store were not
    // signed with it, whatever else is wrong with them: an operator who
    // took them for damaged would mend the wrong thing.
    told.refusal = none_verifies && slots_name_another_key(*key, bytes_a, bytes_b)
                       ? "the journal key is not the key the journal slots were signed with"
                       : "no journal slot verifies, or the two do not chain";
    return std::unexpected(chosen.error());
  }
  auto [document, slot] = std::move(*chosen);
  const std::uint64_t sequence =
      TRY(step(read_record_sequence(document), "the current journal record has no sequence"));
  // The first slot was durable, the marker's removal was cut short: the
  // first start ends here (saying that its key was replaced, where it was).
  if (mark != FirstStartMark::kNone) TRY(finish_first_start());
  // Verified, the chosen slot's bytes are its document's canonical form.
  std::string digest = crypto::sha256_base64url(slot == JournalSlotId::kA ? *bytes_a : *bytes_b);
  return ProtectedJournal(JournalState{std::move(document), std::move(slot_store), std::move(key),
                                       sequence, std::move(validator), slot, false,
                                       std::move(digest)});
}

JournalResult<KeyLifecycleState> open_protected_journal(const JournalReconciliation& reconcile,
                                                        JournalLoadReport* report) {
  JournalLoadReport ignored;
  JournalLoadReport& told = report != nullptr ? *report : ignored;
  JournalDirectory directory = TRY(prepare_journal_directory(&told.refusal));
  auto slot_store = make_file_journal_slot_store(std::move(directory));
  // The key store's folder apart from its keys: a folder that cannot be made
  // or is not protected is no fault of the journal key.
  auto key_folder = platform::open_key_storage_folder();
  if (!key_folder) {
    told.refusal = "the key store folder " + key_folder.error();
    return unavailable();
  }
  KeyLifecycleState state;
  state.key_storage = platform::make_file_key_storage_provider(std::move(*key_folder));
  auto key_provider = make_cng_journal_key_provider(*state.key_storage);
  WallClockTimestamps clock(platform::system_clock());
  SystemRandomSource random;
  state.journal = std::make_unique<ProtectedJournal>(
      TRY(load_protected_journal(std::move(slot_store), *key_provider, random, clock, &told)));
  state.credential_keys = make_cng_credential_key_store(*state.key_storage);
  const JournalCommitOutcome reconciled = reconcile(state, clock);
  if (reconciled != JournalCommitOutcome::kCommitted) return std::unexpected(reconciled);
  return state;
}

}  // namespace tessaryn::journal
