#pragma once

// A valid journal slot document holding every family of state, and the edits
// tests make to it.
//
// The baseline record: device "device-1" whose fresh installation was retired
// by an installation reset; the reset successor is current, bound to an active
// key, anchored by its registration receipt and holds a prepared delivery
// scope (delivery record, staged bundle, bundle floor and the three
// credential-target authority maps); credential, manifest and routing floors
// and inventories hold one entry each; rollout admission holds the stages
// "enrollment" and "prepare"; the profile keyset floor is present. It passes
// the journal contract and validate_journal_semantics.
//
// Successors (`successor`) are real chain steps: the next sequence, record
// kind "chained" and the digest of the whole previous slot document.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "journal/protected_journal.h"
#include "json/value.h"
#include "schema/validator.h"

namespace tessaryn::testing {

class JournalFixture {
 public:
  static constexpr std::string_view kDevice = "device-1";
  static constexpr std::string_view kInstallation = "ins_CurrentInstallation000";
  static constexpr std::string_view kPredecessor = "ins_RetiredInstallation000";
  static constexpr std::string_view kBinding = "adb_AAAAAAAAAAAAAAAAAAAAAA";
  static constexpr std::string_view kOldBinding = "adb_RetiredBinding00000000";
  static constexpr std::string_view kLineage = "ilg_AAAAAAAAAAAAAAAAAAAAAA";
  static constexpr std::string_view kKeyId = "key_AAAAAAAAAAAAAAAAAAAAAA";
  static constexpr std::string_view kOldKeyId = "key_RetiredKey000000000000";
  static constexpr std::string_view kProviderKeyName =
      "Tessaryn.Phase9.Credential.PPPPPPPPPPPPPPPPPPPPPP";
  static constexpr std::string_view kTransition = "trs_AAAAAAAAAAAAAAAAAAAAAA";
  static constexpr std::string_view kResetTransition = "trs_ResetTransition0000000";
  static constexpr std::string_view kAccountHash = "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh";

  // Map keys of the baseline's entries.
  static const std::string kScopeKey;            // bundle, delivery and authority maps
  static const std::string kStagedKey;           // staged_bundles
  static const std::string kCurrentRecordKey;    // installation_records, the reset successor
  static const std::string kRetiredRecordKey;    // installation_records, the tombstone
  static const std::string kKeyRecordKey;        // key_records, the active key
  static const std::string kMemberKey;           // credential floors and inventory
  static const std::string kConnectionKey;       // manifest floors and inventory
  static const std::string kCatalogKey;          // routing floors and inventory
  static const std::string kEnrollmentStageKey;  // rollout admission, stage "enrollment"
  static const std::string kPrepareStageKey;     // rollout admission, stage "prepare"

  // A fresh deep copy of the baseline slot document.
  static json::JsonValue baseline();
  // The baseline's `journal_record`.
  static json::JsonValue& record(json::JsonValue& slot);

  // The value at a path of member names (each step an object member, created
  // as an empty object where missing), and edits at a path.
  static json::JsonValue& at(json::JsonValue& value, std::initializer_list<std::string_view> path);
  static void set(json::JsonValue& value, std::initializer_list<std::string_view> path,
                  json::JsonValue member);
  static void erase(json::JsonValue& value, std::initializer_list<std::string_view> path);

  // Recomputes what the record derives from its own members: the profile
  // keyset digest, every envelope floor's target generations digest and the
  // lineage digest of every reset installation record.
  static void refresh_digests(json::JsonValue& slot);

  // A copy of `previous` made its successor: next sequence, "chained", the
  // chain digest of `previous`.
  static json::JsonValue successor(const json::JsonValue& previous);
  // After editing a successor: its sequence and chain digest follow `previous` again.
  static void rechain(const json::JsonValue& previous, json::JsonValue& next);

  // The first change every journal makes after genesis: when the record holds
  // no installation record, the record of its current installation (fresh,
  // unbound, on device "device-1"); otherwise nothing. A successor of a
  // record whose pointer names no installation record must add it, so no-op
  // commits start with this one.
  static void add_current_installation(json::JsonObject& record);
  // A fresh, unbound installation record of the device, as the first commit writes it.
  static json::JsonValue fresh_installation_record(std::string_view device,
                                                   std::string_view installation_id);

  // An enrollment capability of the installation, as rollout admission hands
  // it to enrollment; `revision` (its authority revision) tells two apart.
  static json::JsonValue enrollment_capability(std::string_view installation_id,
                                               std::uint64_t revision = 7);

  // The journal contract, compiled over the texts it refers to.
  static const schema::Validator& contract();
  // The contract's first failing keyword, or "" when the slot is valid.
  static std::string contract_failure(const json::JsonValue& slot);
};

// Journals of any parts (any sequence, a failed flag) for tests and
// benchmarks; the service's own come only from a load. The chain digest of
// the current document is computed from it.
struct JournalFactory {
  static journal::ProtectedJournal make(journal::JournalState state);
};

}  // namespace tessaryn::testing
