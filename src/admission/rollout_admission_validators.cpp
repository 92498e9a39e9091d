/*
 * Builds the state that rollout admission works with, compiling both contract checks before the
 * provider is moved in, and measures the package through that provider on request.
 */
#include "admission/rollout_admission_validators.h"

#include <array>

#include "admission/contract_registry.h"

namespace tessaryn::admission {
namespace {

constexpr std::array<std::string_view, 5> kValidatorContracts = {
    "common-v1",
    "profile-keyset-v1",
    "connection-manifest-v1",
    "credential-rollout-authority-v1",
    "rollout-admission-wire-v1",
};

}  // namespace

Result<RolloutAdmissionValidators> build_rollout_admission_validators(
    std::unique_ptr<PackageIdentityProvider> provider) {
  auto invalid = [] { return fail(std::string(kRolloutAdmissionResponseInvalid)); };
  auto registry = ContractRegistry::build(kValidatorContracts);
  if (!registry) return invalid();
  auto query_response = registry->compile("rollout-admission-wire-v1", "queryResponse");
  auto package_identity = registry->compile("credential-rollout-authority-v1", "packageIdentity");
  if (!query_response || !package_identity) return invalid();
  // The values follow the member order of the struct. Both validators have the same type, so
  // swapping them would still compile and would check each object against the wrong schema.
  return RolloutAdmissionValidators{
      std::move(provider), {}, {}, std::move(*query_response), std::move(*package_identity)};
}

Result<json::JsonValue> measure_package_identity(RolloutAdmissionValidators& admission) {
  // A null provider is accepted when the state is built and is refused only here.
  if (admission.package_identity_provider == nullptr)
    return fail(std::string(kPackageIdentityUnavailable));
  return admission.package_identity_provider->read_package_identity();
}

}  // namespace tessaryn::admission
