/*
 * Turns the embedded contract texts into the three compiled validators of a contract set. Names
 * are looked up as texts, the texts parsed as strict JSON, the documents registered under their
 * own "$id", and the validators compiled over that shared registry. Past the lookup a text is
 * known by its position alone, so the name table, the index constants and the order of a caller's
 * texts have to agree. The first failure ends the build without a partial result.
 */
#include "delivery/contract_validator_set.h"

#include <array>
#include <string>
#include <vector>

#include "contracts/embedded.h"
#include "delivery/delivery_codes.h"
#include "json/reader.h"

namespace tessaryn::delivery {

namespace {

// The order is part of the contract with callers who pass their own texts. A name inserted before
// the last entry shifts those behind it, and the index constants below must move with them.
constexpr std::array<std::string_view, 15> kContractNames = {
    "common-v1",
    "common-v2",
    "client-capabilities-v1",
    "profile-keyset-v1",
    "credential-envelope-v1",
    "connection-manifest-v1",
    "routing-snapshot-v1",
    "profiles-v2-request-v1",
    "managed-delivery-v1",
    "credential-target-plan-v2",
    "credential-target-envelope-v2",
    "credential-target-secret-payload-v2",
    "controller-generation-api-v2",
    "profiles-v2-v1",
    "profiles-v2-response-v1",
};
// Zero-based positions in the name table: 11 is the twelfth name,
// "credential-target-secret-payload-v2".
constexpr std::size_t kSecretPayload = 11;
constexpr std::size_t kBundle = 13;
constexpr std::size_t kResponse = 14;

auto invalid() { return fail(std::string(codes::kProfileKeysetInvalid)); }

}  // namespace

std::span<const std::string_view> contract_validator_set_names() { return kContractNames; }

Result<json::JsonValue> parse_contract_schema_text(std::string_view text) {
  auto document = json::parse_strict_json(text);
  if (!document) return invalid();
  return std::move(*document);
}

Result<ContractRegistry> build_contract_registry_from(std::span<const std::string_view> texts) {
  // A wrong count is refused before parsing, which also keeps the fixed indexes used for compiling
  // within the document list.
  if (texts.size() != kContractNames.size()) return invalid();
  ContractRegistry contracts;
  contracts.documents.reserve(texts.size());
  for (std::string_view text : texts)
    contracts.documents.push_back(TRY(parse_contract_schema_text(text)));
  // The registry receives a clone, so the list keeps its own documents in order for compiling
  // later. A document without a text "$id" has no name to be registered under and fails the build.
  for (const json::JsonValue& document : contracts.documents) {
    const json::JsonValue* id = document.find("$id");
    if (id == nullptr || !id->is_string()) return invalid();
    if (!contracts.registry.add(id->as_string(), json::clone_json_value(document)))
      return invalid();
  }
  // Finishing waits until every document is added, because the documents may refer to one another
  // in either direction.
  if (!contracts.registry.finish()) return invalid();
  return contracts;
}

Result<ContractRegistry> build_contract_registry() {
  std::array<std::string_view, kContractNames.size()> texts;
  for (std::size_t i = 0; i < kContractNames.size(); ++i) {
    const auto text = contracts::contract_text(kContractNames[i]);
    if (!text) return invalid();
    texts[i] = *text;
  }
  return build_contract_registry_from(texts);
}

Result<ContractValidatorSet> build_contract_validator_set_from(
    std::span<const std::string_view> texts) {
  // Built before the contracts, so when both would fail the caller sees the trust verifier's code.
  admission::ProfileTrustVerifier trust = TRY(admission::build_profile_trust_verifier());
  ContractRegistry contracts = TRY(build_contract_registry_from(texts));
  const std::vector<json::JsonValue>& documents = contracts.documents;
  const schema::Registry& registry = contracts.registry;
  const schema::CompileOptions asserted{.assert_formats = true};
  auto bundle = registry.compile(documents[kBundle], asserted);
  if (!bundle) return invalid();
  auto response = registry.compile(documents[kResponse], asserted);
  if (!response) return invalid();
  auto secret_payload = registry.compile(documents[kSecretPayload], asserted);
  if (!secret_payload) return invalid();
  return ContractValidatorSet{std::move(trust), std::move(*bundle), std::move(*response),
                              std::move(*secret_payload)};
}

Result<ContractValidatorSet> build_contract_validator_set() {
  std::array<std::string_view, kContractNames.size()> texts;
  for (std::size_t i = 0; i < kContractNames.size(); ++i) {
    const auto text = contracts::contract_text(kContractNames[i]);
    if (!text) return invalid();
    texts[i] = *text;
  }
  return build_contract_validator_set_from(texts);
}

}  // namespace tessaryn::delivery
