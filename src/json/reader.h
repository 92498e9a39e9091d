#pragma once

// The strict JSON readers. Both accept RFC 8259 JSON with four more rules: a
// repeated member name within one object fails, a number must be a finite
// 64-bit float, at most 127 arrays and objects nest, and only white space
// (space, tab, LF, CR) may follow the one top-level value. Texts must be valid
// UTF-8 and escapes may not hold a lone surrogate.
//
// Callers see only the fixed failure texts below; the inner reason stays here.

#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tessaryn::json {

// Errors: "JSON request is invalid", "JSON request has trailing content".
Result<JsonValue> parse_strict_json(std::string_view text);

// For texts that carry credentials. Errors: "secret JSON is invalid", "secret
// JSON has trailing content". On every failure whatever was built is wiped
// before it is released; on success the caller wipes the value after use
// (drop_zeroized_json_value).
Result<JsonValue> parse_strict_secret_json(std::string_view text);

// The same secret reader for callers that turn any failure into one outcome.
struct JsonRejected {};
Result<JsonValue, JsonRejected> parse_secret_json(std::string_view text);

// A document read by the ordinary rules, as the typed record reader reads its
// document members: a repeated member name keeps the last value. Errors carry
// the reader's message and " at line N column M".
Result<JsonValue> parse_json(std::string_view text);

}  // namespace tessaryn::json
