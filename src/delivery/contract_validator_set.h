#pragma once

// The compiled contracts every managed-delivery check judges server messages
// with: the profile trust verifier, and fifteen embedded texts in one
// in-memory registry with three validators compiled over it, formats
// asserted. Built once when the protected state starts; a failure can only
// come from the embedded texts (or the build's root) themselves.

#include <span>
#include <string_view>
#include <vector>

#include "admission/profile_trust.h"
#include "base/result.h"
#include "json/value.h"
#include "schema/validator.h"

namespace tessaryn::delivery {

struct ContractValidatorSet {
  admission::ProfileTrustVerifier trust;
  schema::Validator bundle;          // profiles-v2-v1
  schema::Validator response;        // profiles-v2-response-v1
  schema::Validator secret_payload;  // credential-target-secret-payload-v2
};

// The fifteen contracts in registration order.
std::span<const std::string_view> contract_validator_set_names();

// "PROFILE_KEYSET_INVALID".
Result<json::JsonValue> parse_contract_schema_text(std::string_view text);

// The fifteen documents, registered and resolved among themselves.
struct ContractRegistry {
  schema::Registry registry;
  std::vector<json::JsonValue> documents;  // in registration order
};
// "PROFILE_KEYSET_INVALID".
Result<ContractRegistry> build_contract_registry();
Result<ContractRegistry> build_contract_registry_from(std::span<const std::string_view> texts);

// The set over the embedded texts; "PROFILE_KEYSET_INVALID" (or the trust
// verifier's code).
Result<ContractValidatorSet> build_contract_validator_set();

// The same over the given texts in registration order (the last three
// compiled are the 14th, 15th and 12th).
Result<ContractValidatorSet> build_contract_validator_set_from(
    std::span<const std::string_view> texts);

}  // namespace tessaryn::delivery
