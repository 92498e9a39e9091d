#pragma once

// The JSON Schema contracts the programs carry, embedded at build time from
// contracts/phase9/<name>.schema.json exactly as the files hold them.

#include <optional>
#include <span>
#include <string_view>

namespace tessaryn::contracts {

struct EmbeddedContract {
  std::string_view name;  // "profiles-v2-v1", without ".schema.json"
  std::string_view text;  // the file's bytes: pretty-printed JSON ending in a line feed
};

// Every embedded contract, each name once.
std::span<const EmbeddedContract> all_contracts();

// The text of the named contract, or nothing for a name that is not embedded.
std::optional<std::string_view> contract_text(std::string_view name);

}  // namespace tessaryn::contracts
