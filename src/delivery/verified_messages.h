#pragma once

// What the verifiers of the server's messages hand to the managed-target
// transitions: the verified online responses and delivery receipts, as plain
// records. The transitions rely on these members only.

#include <cstdint>
#include <string>

#include "delivery/floor_records.h"
#include "json/value.h"

namespace tessaryn::delivery {

// An online freshness response verified with its bundle and the bundle's
// credential-target envelope, for the scope it names.
struct VerifiedTargetResponse {
  std::string account_device_binding_id;
  std::string installation_lineage_id;
  std::string device_id;
  std::string installation_id;
  BundleFloor bundle_floor;  // the delivered bundle's ids, revision and digests
  TargetEnvelopeFloor envelope_floor;
  std::string credential_target_plan_digest;
  std::string credential_target_envelope_digest;
  json::JsonValue profile_keyset_floor;
  // The verified bundle; its signed_transcript.payload carries transition_id,
  // client_capabilities, credential_target_envelope, delivery_receipt, server_time.
  json::JsonValue bundle;
  json::JsonValue freshness_completion;  // a managedOnlineFreshnessCompletion object
  std::string delivery_mode;             // "envelope_prepared" or "envelope_enforced"
  std::string minimum_delivery_mode;
  // The bundle's envelope floor equals the one the journal holds for the scope.
  bool envelope_unchanged = false;
};

// An online response verified without the credential-target envelope checks
// (reconcile and recovery).
struct VerifiedTransitionResponse {
  BundleFloor bundle_floor;
  json::JsonValue profile_keyset_floor;
  json::JsonValue bundle;  // signed_transcript.payload carries client_capabilities
  bool has_freshness_completion = false;
  json::JsonValue freshness_completion;
};

// The bundle's delivery receipt, its signature verified with the bundle's keyset.
struct VerifiedDeliveryReceipt {
  std::string receipt_digest;  // of the whole signed receipt
  json::JsonValue payload;     // signed_transcript.payload
};

// A rollback receipt verified with the request's profile keyset.
struct VerifiedRollbackReceipt {
  std::string receipt_digest;
  json::JsonValue payload;
  json::JsonValue profile_keyset_floor;  // with keyset_version and profile_keyset_digest
};

}  // namespace tessaryn::delivery
