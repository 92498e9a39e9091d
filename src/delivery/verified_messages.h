#pragma once

// What the verifiers of the server's messages hand to the managed-target
// transitions: the verified online response and the verified delivery
// receipt, as plain records. The transitions rely on these members only.

#include <cstdint>
#include <string>

#include "delivery/floor_records.h"
#include "json/value.h"

namespace tessaryn::delivery {

// An online freshness response verified with its bundle for the scope it
// names. The transition form of the verification (reconcile, recovery)
// leaves the credential-target members empty.
struct VerifiedOnlineResponse {
  std::string account_device_binding_id;
  std::string installation_lineage_id;
  std::string device_id;
  std::string installation_id;
  BundleFloor bundle_floor;  // the delivered bundle's ids, revision and digests
  TargetEnvelopeFloor envelope_floor;
  std::string credential_target_plan_digest;
  std::string credential_target_envelope_digest;
  json::JsonValue profile_keyset_floor;
  // The payload of the profile keyset that verified the bundle: the bundle's
  // delivery receipt is verified with it.
  json::JsonValue profile_keyset;
  // The verified bundle; its signed_transcript.payload carries transition_id,
  // client_capabilities, credential_target_envelope, delivery_receipt, server_time.
  json::JsonValue bundle;
  // A managedOnlineFreshnessCompletion object; anything else when the
  // response carries none.
  json::JsonValue freshness_completion;
  std::string delivery_mode;  // "envelope_prepared" or "envelope_enforced"
  std::string minimum_delivery_mode;
  // The bundle's envelope floor equals the one the journal holds for the scope.
  bool envelope_unchanged = false;
};
// The names the prepare and commit step and the recovery give it.
using VerifiedTargetResponse = VerifiedOnlineResponse;
using VerifiedTransitionResponse = VerifiedOnlineResponse;

// A delivery receipt (prepare, commit or rollback) whose signature verified
// under a key of its profile keyset.
struct VerifiedDeliveryReceipt {
  std::string receipt_digest;            // of the whole signed receipt
  json::JsonValue payload;               // signed_transcript.payload
  json::JsonValue profile_keyset_floor;  // of the keyset that verified it
};
using VerifiedRollbackReceipt = VerifiedDeliveryReceipt;

}  // namespace tessaryn::delivery
