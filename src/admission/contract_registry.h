#pragma once

// A registry of embedded contract texts of its own: references resolve among
// the named texts only, nothing is fetched.

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "schema/validator.h"

namespace tessaryn::admission {

class ContractRegistry {
 public:
  // Parses the named texts, registers each under its own "$id" in the order
  // given and finishes the registry.
  static Result<ContractRegistry> build(std::span<const std::string_view> names);

  // The validator of `#/$defs/<definition>` of the named contract, or of the
  // whole contract when the definition is empty.
  Result<schema::Validator> compile(std::string_view name, std::string_view definition = {}) const;

 private:
  schema::Registry registry_;
  std::map<std::string, std::string, std::less<>> ids_;
};

}  // namespace tessaryn::admission
