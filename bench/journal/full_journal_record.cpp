/*
 * Grows the fixture's baseline slot into a large valid one for the benchmarks. Each helper edits
 * the record in place: it clones an entry the baseline already holds, changes the members that
 * tell entries apart and builds the map key from the same values. The baseline must therefore hold
 * at least one entry in each of these maps. The finished slot goes through the semantic validation
 * and then the fixture's contract check, and a failure of either throws, so a caller never
 * receives a slot that was refused.
 */
#include "full_journal_record.h"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "journal/semantics/journal_semantics.h"
#include "journal_fixture.h"

namespace tessaryn::bench {

namespace {

using json::JsonValue;
using testing::JournalFixture;

// Pads the number with zeros to 22 characters: id("mem", 5) is "mem_", 21 zeros and "5". The same
// prefix and number give the same id again, which lets two maps refer to the same thing.
std::string id(std::string_view prefix, std::size_t n) {
  return fmt::format("{}_{:0>22}", prefix, n);
}

// Copies of the map's one entry, each with its distinguishing member and key.
void fill(JsonValue& record, std::string_view map, std::string_view member, std::string_view prefix,
          std::size_t count) {
  json::JsonObject& entries = JournalFixture::at(record, {map}).as_object();
  // Cloned before the clear below, which destroys the entry it comes from.
  const JsonValue model = json::clone_json_value(entries.begin()->value);
  entries.clear();
  for (std::size_t n = 0; n < count; ++n) {
    JsonValue entry = json::clone_json_value(model);
    const std::string value = id(prefix, n);
    entry.as_object().insert_or_assign(member, JsonValue(value));
    // The key's label is the member name up to its first underscore, so "connection_id" gives
    // "connection=con_...". The value in the key must equal the one just stored in the entry.
    entries.insert_or_assign(
        fmt::format("binding={}|device={}|{}={}", JournalFixture::kBinding, JournalFixture::kDevice,
                    member.substr(0, member.find('_')), value),
        std::move(entry));
  }
}

// Entries of other devices, each under its own binding and installation.
void fill_other_devices(JsonValue& record, std::string_view map, std::size_t count) {
  json::JsonObject& entries = JournalFixture::at(record, {map}).as_object();
  const JsonValue model = json::clone_json_value(entries.begin()->value);
  // Starts at 1 because the original entry stays as number 0: a count of 8 adds seven clones to
  // it.
  for (std::size_t n = 1; n < count; ++n) {
    JsonValue entry = json::clone_json_value(model);
    const std::string device = fmt::format("device-{}x", n);
    const std::string binding = id("adb", n);
    const std::string installation = id("ins", n);
    json::JsonObject& object = entry.as_object();
    object.insert_or_assign("device_id", JsonValue(device));
    object.insert_or_assign("account_device_binding_id", JsonValue(binding));
    object.insert_or_assign("installation_id", JsonValue(installation));
    std::string key =
        fmt::format("binding={}|device={}|installation={}", binding, device, installation);
    // Only entries that carry a transition id get this part in their key. The id is cloned from
    // the model and so is the same throughout; the binding, device and installation keep the keys
    // apart.
    if (const JsonValue* transition = object.find("transition_id")) {
      key += fmt::format("|transition={}", transition->as_string());
    }
    entries.insert_or_assign(key, std::move(entry));
  }
}

void fill_keys(JsonValue& record) {
  json::JsonObject& keys = JournalFixture::at(record, {"key_records"}).as_object();
  const JsonValue active = json::clone_json_value(keys.begin()->value);
  // Seven clones join the original record, which keeps its own state while the clones become
  // retired.
  for (std::size_t n = 1; n < 8; ++n) {
    JsonValue key = json::clone_json_value(active);
    json::JsonObject& object = key.as_object();
    const std::string key_id = id("key", n);
    object.insert_or_assign("state", JsonValue("retired"));
    object.insert_or_assign("key_id", JsonValue(key_id));
    object.insert_or_assign("provider_key_name",
                            JsonValue(fmt::format("Tessaryn.Phase9.Credential.{:0>22}", n)));
    keys.insert_or_assign(
        fmt::format("binding={}|device={}|installation={}|key={}", JournalFixture::kBinding,
                    JournalFixture::kDevice, JournalFixture::kInstallation, key_id),
        std::move(key));
  }
}

// Adds an enforce stage beside the prepare stage in both maps, so that each floor keeps its
// completion anchor. The prepare entry must exist, as the result of find is dereferenced
// unchecked.
void add_enforce_stage(JsonValue& record) {
  for (const std::string_view map :
       {"rollout_admission_floors", "rollout_admission_completion_anchors"}) {
    json::JsonObject& entries = JournalFixture::at(record, {map}).as_object();
    JsonValue stage = json::clone_json_value(*entries.find(JournalFixture::kPrepareStageKey));
    stage.as_object().insert_or_assign("requested_kind", JsonValue("enforce"));
    std::string key = JournalFixture::kPrepareStageKey;
    // Replaces the last "prepare" in the key, seven characters for seven, and leaves any earlier
    // part alone. The key has to change together with requested_kind above.
    key.replace(key.rfind("prepare"), 7, "enforce");
    entries.insert_or_assign(key, std::move(stage));
  }
}

}  // namespace

JsonValue full_journal_slot() {
  JsonValue slot = JournalFixture::baseline();
  JsonValue& record = JournalFixture::record(slot);
  // Floors and inventory are filled with the same prefix and count, so entry n of one has the same
  // id as entry n of the other.
  fill(record, "credential_floors", "member_id", "mem", 1024);
  fill(record, "credential_inventory", "member_id", "mem", 1024);
  fill(record, "manifest_floors", "connection_id", "con", 256);
  fill(record, "manifest_inventory", "connection_id", "con", 256);
  fill(record, "routing_floors", "catalog_id", "cat", 64);
  fill(record, "routing_inventory", "catalog_id", "cat", 64);
  fill_other_devices(record, "bundle_floors", 8);
  fill_other_devices(record, "staged_bundles", 8);
  fill_keys(record);
  add_enforce_stage(record);
  // Checked only after the last edit: between the calls above the maps disagree, for example while
  // the floors name 1024 members and the inventory still has its baseline entry.
  if (auto valid = journal::validate_journal_semantics(slot); !valid) {
    throw std::logic_error("full journal record: " + valid.error());
  }
  if (const std::string failure = JournalFixture::contract_failure(slot); !failure.empty()) {
    throw std::logic_error("full journal record: " + failure);
  }
  return slot;
}

}  // namespace tessaryn::bench
