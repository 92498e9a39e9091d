#pragma once

// The managed target authority of one scope: the source authority digest over
// every journal record that governs the scope, and the checks and the journal
// commit of one delivery transition together with the scope's stored target
// material.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "ipc/enums.h"
#include "journal/clock_random.h"
#include "journal/journal_records.h"
#include "journal/protected_journal.h"
#include "journal/target_material.h"
#include "json/value.h"

namespace tessaryn::delivery {

// The journal state a transition leaves for its scope key.
using TargetDeliveryTransition = journal::CredentialTargetDeliveryTransition;

// What the transition does to the scope's stored target material.
struct NewEnvelope {
  json::JsonValue envelope;  // a credential-target envelope object, stored as a new container
};
struct KeepStored {};  // the current anchor's material stays
struct NoMaterial {};  // the anchor carries no target_material_digest
using TargetMaterialChange = std::variant<NewEnvelope, KeepStored, NoMaterial>;

struct TargetAuthorityTransitionResult {
  std::string previous_source_authority_digest;
  std::string source_authority_digest;  // equal to the previous one when nothing was committed
  std::uint64_t journal_sequence = 0;
  ipc::DeliveryOperation operation = ipc::DeliveryOperation::prepared;
};

// The document the source authority digest is taken over: the profile keyset
// floor, the scope's installation, key and staged bundle records, and its
// entries of the five scope-keyed maps.
Result<json::JsonValue> collect_source_authority_document(const json::JsonValue& document,
                                                          std::string_view scope_key);

// The source authority digest of the scope key in a slot document.
Result<std::string> check_target_authority_records(const json::JsonValue& document,
                                                   std::string_view scope_key);

// Checks the transition against its operation, the expected digest and the
// stored state, stores or keeps its material, commits it and prunes the store.
// `operation` is one of prepared, enforced, repackaged, refreshed,
// rolled_back, recovered. A new envelope's container digest is put into the
// transition's anchor.
Result<TargetAuthorityTransitionResult> check_managed_target_authority(
    journal::ProtectedJournal& journal, journal::TargetMaterialStore& store,
    ipc::DeliveryOperation operation, std::string_view expected_source_authority_digest,
    TargetDeliveryTransition& transition, const TargetMaterialChange& material,
    const journal::Clock& clock);

// The material and state rules of the operation against the stored records.
Result<void> check_target_authority_transition(const json::JsonValue& document,
                                               ipc::DeliveryOperation operation,
                                               const TargetDeliveryTransition& transition,
                                               const TargetMaterialChange& material);

// A new prepare of an already prepared scope that only renews its freshness.
Result<void> check_prepared_refresh(const json::JsonValue& document,
                                    const TargetDeliveryTransition& transition);

// The journal already holds every record of the transition.
Result<void> journal_holds_target_transition(const json::JsonValue& document,
                                             const TargetDeliveryTransition& transition);

// E - 15 min <= rollback_committed_at < E, E the stored prepare receipt expiry.
bool rollback_within_prepare_window(const TargetDeliveryTransition& transition,
                                    const json::JsonValue& stored_anchor);

}  // namespace tessaryn::delivery
