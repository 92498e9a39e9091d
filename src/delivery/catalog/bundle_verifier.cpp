/*
 * Builds the long-lived judge of catalog bundles: the profile trust verifier plus four schema
 * validators compiled from one contract registry. Each contract is looked up by name to get its
 * `$id`, and the definition is then compiled by reference. The first failure ends the build, so a
 * partly filled verifier is never returned.
 */
#include "delivery/catalog/bundle_verifier.h"

#include <string>
#include <string_view>

#include "delivery/catalog/catalog_codes.h"
#include "delivery/contract_validator_set.h"

namespace tessaryn::delivery::catalog {

namespace {

// The `$id` of the registered contract `name`.
Result<std::string> contract_id(const ContractRegistry& contracts, std::string_view name) {
  // The names and `contracts.documents` are parallel lists, so index `i` must mean the same
  // contract in both.
  const auto names = contract_validator_set_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    const json::JsonValue* id = contracts.documents[i].find("$id");
    if (id == nullptr || !id->is_string()) break;
    return std::string(id->as_string());
  }
  return code_error(kProfileKeysetInvalid);
}

// The fragment is appended to the contract's `$id` to select one definition, as with
// `#/$defs/localPolicy`; an empty fragment compiles the whole document.
Result<schema::Validator> compile_definition(const ContractRegistry& contracts,
                                             std::string_view name, std::string_view fragment) {
  const std::string uri = TRY(contract_id(contracts, name)) + std::string(fragment);
  auto validator = contracts.registry.compile_reference(uri, {.assert_formats = true});
  if (!validator) return code_error(kProfileKeysetInvalid);
  return std::move(*validator);
}

}  // namespace

Result<ManagedBundleVerifier> build_managed_bundle_verifier() {
  admission::ProfileTrustVerifier trust = TRY(admission::build_profile_trust_verifier());
  const ContractRegistry contracts = TRY(build_contract_registry());
  schema::Validator bundle = TRY(compile_definition(contracts, "profiles-v2-v1", ""));
  schema::Validator receipt =
      TRY(compile_definition(contracts, "managed-delivery-v1", "#/$defs/rollbackReceipt"));
  schema::Validator member_secret =
      TRY(compile_definition(contracts, "credential-envelope-v1", "#/$defs/secretPayload"));
  schema::Validator local_policy =
      TRY(compile_definition(contracts, "common-v1", "#/$defs/localPolicy"));
  return ManagedBundleVerifier{std::move(trust), std::move(bundle), std::move(receipt),
                               std::move(member_secret), std::move(local_policy)};
}

}  // namespace tessaryn::delivery::catalog
