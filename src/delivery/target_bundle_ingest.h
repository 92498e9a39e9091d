#pragma once

// A managed target bundle (a signed `ManagedBundle` whose payload is
// credential-target only) turned from its canonical bytes into an accepted
// bundle or one code: the envelope road for the modes "envelope_prepared" and
// "envelope_enforced", the legacy road for "legacy_plaintext". Nothing is
// written; the caller commits what it decides from the result.

#include <optional>
#include <string>
#include <string_view>

#include "admission/profile_trust.h"
#include "base/datetime.h"
#include "base/result.h"
#include "delivery/contract_validator_set.h"
#include "delivery/floor_records.h"
#include "delivery/resolved_target_scope.h"
#include "delivery/target_envelope_checks.h"
#include "json/value.h"

namespace tessaryn::delivery {

inline constexpr std::size_t kMaxBundleBytes = 786432;

struct AcceptedTargetBundle {
  BundleFloor bundle_floor;  // the candidate
  admission::VerifiedKeyset keyset;
  json::JsonValue document;
  bool bundle_unchanged = false;  // the stored bundle floor delivered again
  // Envelope road only.
  std::string delivery_mode;
  std::string minimum_delivery_mode;
  std::optional<CheckedTargetEnvelope> envelope;
  bool envelope_unchanged = false;
};

struct BundleIngestInputs {
  const ContractValidatorSet& validators;
  const ResolvedTargetScope& scope;
  DateTime keyset_time;
  DateTime check_time;
  const json::JsonValue& profile_keyset_floor;  // null when the journal has none
  const BundleFloor* stored_bundle_floor = nullptr;
  const TargetEnvelopeFloor* stored_envelope_floor = nullptr;  // envelope road only
};

Result<AcceptedTargetBundle> ingest_managed_target_bundle(std::string_view bundle_bytes,
                                                          const BundleIngestInputs& inputs);
Result<AcceptedTargetBundle> ingest_legacy_target_bundle(std::string_view bundle_bytes,
                                                         const BundleIngestInputs& inputs);

}  // namespace tessaryn::delivery
