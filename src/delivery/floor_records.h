#pragma once

// The two per-scope floor records of managed target delivery in the journal:
// the bundle floor (`bundle_floors`) and the credential-target envelope floor
// (`credential_target_envelope_floors`), their readers and writers, and the
// comparison of a new envelope floor with the stored one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "base/result.h"
#include "json/value.h"
#include "runtime/managed_target_records.h"

namespace tessaryn::delivery {

struct BundleFloor {
  std::string account_device_binding_id;
  std::string installation_lineage_id;
  std::string device_id;
  std::string installation_id;
  std::string bundle_id;
  std::uint64_t bundle_revision = 0;
  std::string bundle_payload_digest;
  std::string bundle_digest;
  friend bool operator==(const BundleFloor&, const BundleFloor&) = default;
};

using runtime::TargetGeneration;

struct TargetEnvelopeFloor {
  std::string account_device_binding_id;
  std::string installation_lineage_id;
  std::string device_id;
  std::string installation_id;
  std::string credential_target_account_subject_digest;
  std::string recipient_key_id;
  std::string algorithm;
  std::string allowed_platform;
  std::string credential_target_plan_digest;
  std::string target_generations_digest;
  std::vector<TargetGeneration> target_generations;
  std::string envelope_id;
  std::string envelope_digest;
  DateTime issued_at;
  DateTime refresh_after;
  DateTime expires_at;
  DateTime offline_grace_until;
};

// "MANAGED_BUNDLE_LINK_INVALID" for a missing member or one of another type.
Result<BundleFloor> parse_bundle_floor(const json::JsonValue& value);
json::JsonObject bundle_floor_to_json(const BundleFloor& floor);

// "CREDENTIAL_TARGET_ENVELOPE_INVALID"; `schema_version` is not read.
Result<TargetEnvelopeFloor> parse_target_envelope_floor(const json::JsonValue& value);
// The date-times in whole-second UTC; "CREDENTIAL_TARGET_ENVELOPE_INVALID"
// only for one that form cannot hold.
Result<json::JsonObject> target_envelope_floor_to_json(const TargetEnvelopeFloor& floor);
json::JsonObject target_generation_json(const TargetGeneration& generation);

// True when the new floor is the stored envelope again, false for no stored
// floor or a newer envelope; "CREDENTIAL_TARGET_BINDING_INVALID",
// "CREDENTIAL_GENERATION_CONFLICT" or "CREDENTIAL_GENERATION_REPLAY" otherwise.
Result<bool> compare_target_envelope_floor(const TargetEnvelopeFloor* stored,
                                           const TargetEnvelopeFloor& next);

}  // namespace tessaryn::delivery
