// libFuzzer target for the journal's slot files, which the service reads at
// every start from a folder any administrator could write: the bytes go
// through verify_journal_slot_bytes with the journal contract and a journal
// key made for the run on a private machine root. The first byte picks what
// the rest is: slot bytes taken as they are (the canonical form, contract
// and semantic checks all run before the signature), or a slot document the
// target binds to its key and signs, so that documents get past the
// signature too. A verified document is the canonical form of its bytes,
// passes the contract and the semantic checks, and carries the key's
// signature, which fails with one bit changed; a signed document the checks
// pass is verified. Every refusal is a clean error value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/base64.h"
#include "journal/cng_keys.h"
#include "journal/protected_journal.h"
#include "journal/semantics/journal_semantics.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "platform/key_storage.h"
#include "temporary_machine.h"

namespace {

using namespace tessaryn;
using namespace tessaryn::journal;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Journal {
  testing::TemporaryMachine machine;
  std::unique_ptr<platform::KeyStorageProvider> provider = platform::make_file_key_storage_provider();
  std::unique_ptr<JournalKeyProvider> keys = make_cng_journal_key_provider(*provider);
  std::unique_ptr<JournalSigningKey> key = keys->create_journal_signing_key().value();
  schema::Validator validator = compile_journal_contract().value();
  SystemRandomSource random;
  WallClockTimestamps clock{platform::system_clock()};
  std::string key_digest = [this]() -> std::string {
    const json::JsonValue genesis = build_genesis_journal_slot(*key, random, clock).value();
    return std::string(genesis.find("journal_record")->find("journal_public_key_sha256")->as_string());
  }();
};

Journal& run_journal() {
  static Journal the_journal;
  return the_journal;
}

void check_verified(std::string_view bytes, const json::JsonValue& document) {
  Journal& j = run_journal();
  check(json::canonical_json(document).value_or("") == bytes);
  check(validate_journal_schema(j.validator, document).has_value());
  check(validate_journal_semantics(document).has_value());
  check(document.find("journal_record")->find("journal_public_key_sha256")->as_string() == j.key_digest);
  check(verify_journal_record_signature(*j.key, document).has_value());

  // One bit of the signature changed is refused.
  json::JsonValue spoiled = json::clone_json_value(document);
  auto signature = crypto::decode_base64url_exact(spoiled.find("signature")->as_string(), 64).value();
  signature[bytes.size() % signature.size()] ^= static_cast<std::uint8_t>(1u << (bytes.size() % 8));
  spoiled.as_object().insert_or_assign("signature", json::JsonValue(crypto::encode_base64url(signature)));
  check(!verify_journal_slot_bytes(j.validator, *j.key, json::canonical_json(spoiled).value()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Journal& j = run_journal();
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  if (data[0] % 2 == 0) {
    auto verified = verify_journal_slot_bytes(j.validator, *j.key, rest);
    if (verified) check_verified(rest, *verified);
    return 0;
  }

  auto document = json::parse_strict_json(rest);
  if (!document || !document->is_object()) return 0;
  json::JsonValue* record = document->as_object().find("journal_record");
  if (record == nullptr || !record->is_object()) return 0;
  record->as_object().insert_or_assign("journal_public_key_sha256", json::JsonValue(j.key_digest));
  auto signature = sign_journal_record(*j.key, *document);
  if (!signature) return 0;
  document->as_object().insert_or_assign("signature", json::JsonValue(*signature));
  auto bytes = json::canonical_json(*document);
  if (!bytes) return 0;
  auto verified = verify_journal_slot_bytes(j.validator, *j.key, *bytes);
  const bool passes = bytes->size() <= kJournalSlotLimit &&
                      validate_journal_schema(j.validator, *document).has_value() &&
                      validate_journal_semantics(*document).has_value();
  check(verified.has_value() == passes);
  if (verified) check_verified(*bytes, *verified);
  return 0;
}
