#pragma once

// The protected header of a credential-target envelope judged against this
// installation, its credential key, the account and the platform: the fixed
// validity periods, the plan and its digest, and the target generations
// against the plan. The envelope is not decrypted here.

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "base/datetime.h"
#include "base/result.h"
#include "delivery/floor_records.h"
#include "delivery/resolved_target_scope.h"
#include "json/value.h"

namespace tessaryn::delivery {

inline constexpr std::string_view kTargetEnvelopeAlgorithm =
    "rsa-oaep-3072-sha256-mgf1-sha256+a256gcm";

struct PlanTarget {
  std::string target_id;
  std::string target_kind;
  std::string credential_contract_id;
};
// Ordered by the bytes of the target id.
using PlanTargetIndex = std::map<std::string, PlanTarget, std::less<>>;

struct IndexedPlan {
  PlanTargetIndex targets;
  std::size_t profile_count = 0;
};

struct CheckedTargetEnvelope {
  TargetEnvelopeFloor floor;
  std::size_t profile_count = 0;
};

// "CREDENTIAL_TARGET_ENVELOPE_INVALID", "CREDENTIAL_TARGET_BINDING_INVALID"
// or "CREDENTIAL_TARGET_KIND_UNSUPPORTED".
Result<CheckedTargetEnvelope> check_credential_target_envelope(
    const json::JsonValue& envelope, const json::JsonValue& protected_header,
    const ResolvedTargetScope& scope, const DateTime& check_time);

// Targets strictly ascending and supported, profiles strictly ascending with
// known targets and no repeated (role, target), every target referenced.
Result<IndexedPlan> index_credential_target_plan(const json::JsonValue& plan);

using TextSet = std::set<std::string, std::less<>>;
TextSet collect_target_id_set(const PlanTargetIndex& index);
bool string_sets_equal(const TextSet& a, const TextSet& b);

}  // namespace tessaryn::delivery
