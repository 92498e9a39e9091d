#pragma once

// The scope key of a managed target ("binding=...|device=...|installation=...")
// and the small reads of the journal's scope-keyed maps that every
// managed-target check shares. Failures are "MANAGED_TARGET_AUTHORITY_MISMATCH"
// unless a function says otherwise. The record edits the journal commit
// applies live in the journal (journal/journal_records.h).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "base/result.h"
#include "journal/journal_records.h"
#include "json/value.h"

namespace tessaryn::delivery {

using journal::record_matches_target_scope;

std::string target_scope_key(std::string_view account_device_binding_id, std::string_view device_id,
                             std::string_view installation_id);

// {account_device_binding_id, device_id, installation_id} from a scope key in
// any part order; each name once, every part holding "=".
Result<json::JsonValue> parse_target_scope_key(std::string_view scope_key);

// The unpadded base64url SHA-256 of the value's canonical JSON.
Result<std::string> target_authority_digest(const json::JsonValue& value);

Result<DateTime> read_authority_timestamp(const json::JsonValue& record, std::string_view name);
Result<std::uint64_t> read_bundle_revision(const json::JsonValue& record);

// `journal_record`[map][key] of a slot document.
Result<const json::JsonValue*> find_journal_section_entry(const json::JsonValue& document,
                                                          std::string_view map,
                                                          std::string_view key);
Result<json::JsonValue> find_target_envelope_floor(const json::JsonValue& document,
                                                   std::string_view scope_key);

// An entry of a scoped listing with its canonical text (none when it has no
// canonical form, which sorts as the empty text).
struct ScopedRecord {
  std::optional<std::string> canonical;
  const json::JsonValue* value = nullptr;
};
Result<std::vector<ScopedRecord>> collect_scoped_canonical_records(const json::JsonValue& record,
                                                                   std::string_view map,
                                                                   const json::JsonValue& filter);

// The entries of `record[map]` inside the filter's scope, ordered by their
// canonical JSON text (stable over key order).
Result<std::vector<const json::JsonValue*>> collect_scoped_section_records(
    const json::JsonValue& record, std::string_view map, const json::JsonValue& filter);

using MaterialDigests = std::set<std::string, std::less<>>;
// The `target_material_digest` texts the delivery anchors name.
Result<MaterialDigests> collect_anchored_material_digests(const json::JsonValue& document);

}  // namespace tessaryn::delivery
