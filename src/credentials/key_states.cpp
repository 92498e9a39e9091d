/*
 * Looks up states and purposes by exact, case-sensitive name in the fixed tables and returns a
 * copy of the matching row, or nullopt for an unknown name.
 */
#include "credentials/key_states.h"

namespace tessaryn::credentials {

std::optional<KeyStateRow> find_key_state(const json::JsonValue* state) {
  if (state == nullptr || !state->is_string()) return std::nullopt;
  for (const KeyStateRow& row : kKeyStates) {
    if (row.name == state->as_string()) return row;
  }
  return std::nullopt;
}

std::optional<KeyPurposeRow> find_key_purpose(std::string_view name) {
  for (const KeyPurposeRow& row : kKeyPurposes) {
    if (row.name == name) return row;
  }
  return std::nullopt;
}

}  // namespace tessaryn::credentials
