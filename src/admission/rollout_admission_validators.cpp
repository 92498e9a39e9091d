#include "admission/rollout_admission_validators.h"

#include <array>
#include <string>
#include <string_view>

#include "admission/admission_values.h"
#include "contracts/embedded.h"
#include "json/reader.h"

namespace tessaryn::admission {
namespace {

constexpr std::array<std::string_view, 5> kContracts = {
    "common-v1", "profile-keyset-v1", "connection-manifest-v1", "credential-rollout-authority-v1",
    "rollout-admission-wire-v1"};

}  // namespace

Result<RolloutAdmissionValidators> build_rollout_admission_validators(
    std::unique_ptr<PackageIdentityProvider> provider) {
  schema::Registry registry;
  std::string authority_id;
  std::string wire_id;
  for (const std::string_view name : kContracts) {
    auto text = contracts::contract_text(name);
    if (!text) return refuse(codes::kResponseInvalid);
    auto document = json::parse_strict_json(*text);
    if (!document) return refuse(codes::kResponseInvalid);
    const json::JsonValue* id = document->find("$id");
    if (id == nullptr || !id->is_string()) return refuse(codes::kResponseInvalid);
    if (name == "credential-rollout-authority-v1") authority_id = id->as_string();
    if (name == "rollout-admission-wire-v1") wire_id = id->as_string();
    std::string uri(id->as_string());
    if (!registry.add(uri, std::move(*document))) return refuse(codes::kResponseInvalid);
  }
  if (!registry.finish()) return refuse(codes::kResponseInvalid);
  auto query = registry.compile_reference(wire_id + "#/$defs/queryResponse");
  auto identity = registry.compile_reference(authority_id + "#/$defs/packageIdentity");
  if (!query || !identity) return refuse(codes::kResponseInvalid);
  return RolloutAdmissionValidators{std::move(provider), {}, {}, std::move(*query),
                                    std::move(*identity)};
}

}  // namespace tessaryn::admission
