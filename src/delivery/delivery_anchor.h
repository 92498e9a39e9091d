#pragma once

// Which credential-target envelope a scope may use now: the accepted delivery
// anchor of the scope, checked against the state the client saw, its time
// limits, the freshness completion and the stored target material.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "base/result.h"
#include "journal/protected_journal.h"
#include "journal/target_material.h"

namespace tessaryn::delivery {

struct ResolvedDeliveryAnchor {
  std::string authority_state;  // "prepared" or "enforced"
  std::string bundle_id;
  std::string bundle_digest;
  std::string credential_target_envelope_digest;
  std::string target_material_digest;
  std::uint64_t bundle_revision = 0;
  std::uint64_t journal_sequence = 0;
};

Result<ResolvedDeliveryAnchor> resolve_target_delivery_anchor(
    const journal::ProtectedJournal& journal, journal::TargetMaterialStore& store,
    std::string_view scope_key, std::string_view expected_source_authority_digest,
    const DateTime& now);

}  // namespace tessaryn::delivery
