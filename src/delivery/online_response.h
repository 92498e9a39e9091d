#pragma once

// The profiles online response the desktop application fetched for one
// request: canonical and well-formed, its freshness proof recent, answering
// exactly this request and signed with the bundle's keyset, and the bundle
// inside it ingested. The result carries the completion record the journal
// keeps for the answered request.

#include <optional>
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "base/result.h"
#include "delivery/contract_validator_set.h"
#include "delivery/floor_records.h"
#include "delivery/resolved_target_scope.h"
#include "delivery/verified_messages.h"
#include "json/value.h"

namespace tessaryn::delivery {

inline constexpr std::size_t kMaxResponseBytes = 802816;

struct FreshnessRequestContext {
  std::string request_id;
  std::string request_nonce;
  std::string request_authority_digest;
};

struct OnlineResponseInputs {
  const ContractValidatorSet& validators;
  const ResolvedTargetScope& scope;
  const FreshnessRequestContext& request;
  DateTime now;
  const json::JsonValue& profile_keyset_floor;
  const BundleFloor* stored_bundle_floor = nullptr;
  const TargetEnvelopeFloor* stored_envelope_floor = nullptr;
};

// With the envelope road's ingest; "MANAGED_FRESHNESS_INVALID",
// "..._EXPIRED", "..._CONFLICT" or the ingest's code.
Result<VerifiedOnlineResponse> verify_target_online_response(std::string_view response_jcs,
                                                             const OnlineResponseInputs& inputs);
// With the legacy road's ingest; the credential-target members stay empty.
Result<VerifiedOnlineResponse> verify_transition_online_response(
    std::string_view response_jcs, const OnlineResponseInputs& inputs);

}  // namespace tessaryn::delivery
