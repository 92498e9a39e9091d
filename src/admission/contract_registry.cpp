/*
 * Loads named embedded JSON Schema texts into one registry and compiles validators from it by
 * contract name. The build step fills both the registry and a map from name to `$id`, and compile
 * uses that map to form the reference the registry resolves.
 */
#include "admission/contract_registry.h"

#include "contracts/embedded.h"
#include "json/reader.h"

namespace tessaryn::admission {

Result<ContractRegistry> ContractRegistry::build(std::span<const std::string_view> names) {
  ContractRegistry built;
  for (std::string_view name : names) {
    const auto text = contracts::contract_text(name);
    if (!text) return fail("contract " + std::string(name) + " is not embedded");
    json::JsonValue document = TRY(json::parse_strict_json(*text));
    const json::JsonValue* id = document.find("$id");
    if (id == nullptr || !id->is_string()) return fail("contract " + std::string(name) + " has no $id");
    // A copy, because id points into the document that the add below moves away.
    std::string uri(id->as_string());
    TRY(built.registry_.add(uri, std::move(document)));
    built.ids_.insert_or_assign(std::string(name), std::move(uri));
  }
  TRY(built.registry_.finish());
  return built;
}

Result<schema::Validator> ContractRegistry::compile(std::string_view name,
                                                    std::string_view definition) const {
  const auto id = ids_.find(name);
  if (id == ids_.end()) return fail("contract " + std::string(name) + " is not registered");
  std::string uri = id->second;
  // With the id "urn:a" and the definition "b" the reference becomes "urn:a#/$defs/b".
  if (!definition.empty()) uri.append("#/$defs/").append(definition);
  return registry_.compile_reference(uri);
}

}  // namespace tessaryn::admission
