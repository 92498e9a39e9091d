#pragma once

// A protected journal on a private machine root whose slots a test plants:
// genesis makes the machine's journal key, then any record (the fixture's
// baseline or an edit of it) is signed with that key at sequences 4 (slot B)
// and 5 (slot A) and loaded like a journal the service left behind.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "journal/clock_random.h"
#include "journal/cng_keys.h"
#include "journal/protected_journal.h"
#include "journal/slot_files.h"
#include "journal_fixture.h"
#include "json/canonical.h"
#include "platform/clock.h"
#include "platform/key_storage.h"
#include "platform/known_folders.h"
#include "temporary_machine.h"
#include "test_files.h"

namespace tessaryn::journal {

class PlantedJournal {
 public:
  PlantedJournal() { machine.install_icacls(); }

  JournalResult<ProtectedJournal> load() {
    auto directory = TRY(prepare_journal_directory());
    return load_protected_journal(make_file_journal_slot_store(std::move(directory)), *keys, random,
                                  clock);
  }

  // Signs `slot` at sequences 4 and 5 (the journal id and key digest of this
  // machine's genesis) and writes both slot files.
  void plant(const json::JsonValue& slot) {
    const json::JsonValue genesis = json::clone_json_value(load().value().current_document());
    auto key = keys->open_journal_signing_key().value();
    const std::string four = sign(json::clone_json_value(slot), genesis, 4, "earlier", *key);
    const std::string five = sign(json::clone_json_value(slot), genesis, 5, four, *key);
    write_slot("slot-b.json", four);
    write_slot("slot-a.json", five);
  }

  static std::string sign(json::JsonValue slot, const json::JsonValue& genesis,
                          std::uint64_t sequence, std::string_view previous_bytes,
                          JournalSigningKey& key) {
    json::JsonObject& record = testing::JournalFixture::record(slot).as_object();
    for (const std::string_view name : {"journal_id", "journal_public_key_sha256"}) {
      record.insert_or_assign(name,
                              json::clone_json_value(*genesis.find("journal_record")->find(name)));
    }
    record.insert_or_assign("sequence", json::JsonValue::from_u64(sequence));
    record.insert_or_assign("previous_record_digest",
                            json::JsonValue(json::sha256_base64url(previous_bytes)));
    slot.as_object().insert_or_assign("signature",
                                      json::JsonValue(sign_journal_record(key, slot).value()));
    return json::canonical_json(slot).value();
  }

  static std::filesystem::path slot(std::string_view name) {
    return platform::program_data_folder().value() / "Tessaryn/state/protected-journal" / name;
  }
  static std::string read_slot(std::string_view name) { return tessaryn::testing::read_file(slot(name)); }
  static void write_slot(std::string_view name, std::string_view bytes) {
    std::ofstream(slot(name), std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(slot(name).c_str(), 0600);
  }
  static std::string files() { return read_slot("slot-a.json") + "|" + read_slot("slot-b.json"); }

  testing::TemporaryMachine machine;
  std::unique_ptr<platform::KeyStorageProvider> provider =
      platform::make_file_key_storage_provider();
  std::unique_ptr<JournalKeyProvider> keys = make_cng_journal_key_provider(*provider);
  SystemRandomSource random;
  WallClockTimestamps clock{platform::system_clock()};
};

}  // namespace tessaryn::journal
