#pragma once

// The account server's side of an installation reset: what it knows of the
// installation it lets the device reset, the "authorize_delete" receipt
// payload (schema version 1 with its expiry, or 2 without), and the lineage
// digest the replacement installation carries, computed here on its own
// from the lineage document, so that the next reset's receipt can name it.

#include <cstdint>
#include <string>
#include <string_view>

#include "account_server.h"
#include "base/datetime.h"
#include "json/value.h"

namespace tessaryn::testing {

struct ResetInstallation {
  std::string device_id;
  std::string account_device_binding_id;
  std::string installation_lineage_id;
  std::string installation_id;
  std::string key_id;
  std::string public_key_sha256;
  std::string key_state = "active";
  std::uint64_t installation_epoch = 1;
  std::string installation_lineage_digest;
  std::string minimum_delivery_mode = "legacy_plaintext";
};

// The installation as a readiness answer names it, with the epoch and the
// lineage digest the server keeps.
ResetInstallation reset_installation_of(const json::JsonValue& readiness,
                                        std::uint64_t installation_epoch,
                                        std::string_view installation_lineage_digest);

// The installation as the journal holds it: its key record and its
// installation record.
ResetInstallation reset_installation_of_records(const json::JsonValue& key_record,
                                                const json::JsonValue& installation_record);

// Issued at `issued_at`; schema version 1 expires 300 s later. A fresh
// "trs_" transition id.
json::JsonValue reset_receipt_payload(const ResetInstallation& installation, DateTime issued_at,
                                      int schema_version = 1);

// The `installation_lineage_digest` of the installation that replaces
// `previous` in a reset by the receipt (its payload and its digest).
std::string reset_lineage_digest(const ResetInstallation& previous,
                                 std::string_view replacement_installation_id,
                                 const json::JsonValue& receipt_payload,
                                 std::string_view receipt_digest);

// The owner approves a key of an installation that continues a lineage:
// the binding and key are new, the lineage id is the lineage's.
Registration approve_in_lineage(const json::JsonValue& pending_entry,
                                std::string_view installation_lineage_id);

}  // namespace tessaryn::testing
