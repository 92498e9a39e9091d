#pragma once

// The recursive value builder behind every reader (internal to src/json).

#include <string_view>

#include "json/detail/cursor.h"
#include "json/value.h"

namespace tessaryn::json::detail {

struct ValueRules {
  bool reject_duplicate_names;
  bool wipe_on_failure;
  std::string_view duplicate_text;
  std::string_view non_finite_text;
};

inline constexpr ValueRules kStrictRules{true, false, "duplicate JSON object key rejected",
                                         "non-finite JSON number rejected"};
inline constexpr ValueRules kSecretRules{true, true, "duplicate secret JSON object key rejected",
                                         "non-finite secret JSON number rejected"};
inline constexpr ValueRules kDocumentRules{false, false, "", "number out of range"};

// One value from the cursor's position (white space before it skipped).
ReadResult<JsonValue> parse_value(Cursor& cursor, const ValueRules& rules);

inline ReadResult<JsonValue> visit_strict_json_value(Cursor& cursor) {
  return parse_value(cursor, kStrictRules);
}
inline ReadResult<JsonValue> visit_strict_secret_json_value(Cursor& cursor) {
  return parse_value(cursor, kSecretRules);
}

// "<message> at line N column M".
std::string with_position(const Cursor& cursor, const ReadError& error);

}  // namespace tessaryn::json::detail
