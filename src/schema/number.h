#pragma once

// Numbers as JSON Schema sees them: by mathematical value, whatever kind the
// JSON core gave them. 1 and 1.0 are equal, and an integer is compared with
// an integer (or a float) exactly, never after a detour through double.

#include <compare>

#include "json/value.h"

namespace tessaryn::schema {

std::strong_ordering compare_numbers(const json::JsonNumber& a, const json::JsonNumber& b) noexcept;

// An integer kind, or a float without a fractional part.
bool is_integral(const json::JsonNumber& n) noexcept;

// Whether `value` is an integer multiple of `divisor` (divisor > 0), decided
// exactly on the decimal values (a float by its shortest round-trip text),
// so neither a quotient beyond the double range nor binary rounding
// (0.3 against 0.1) turns the answer.
bool is_multiple_of(const json::JsonNumber& value, const json::JsonNumber& divisor) noexcept;

// Equality of JSON values with numbers compared by value (const, enum,
// uniqueItems).
bool schema_equal(const json::JsonValue& a, const json::JsonValue& b) noexcept;

// A total order of JSON values in which two values are equivalent exactly
// when schema_equal holds: kinds first (null, boolean, number, text, array,
// object), then numbers by value, texts by bytes, arrays and objects
// element by element.
std::strong_ordering schema_order(const json::JsonValue& a, const json::JsonValue& b) noexcept;

}  // namespace tessaryn::schema
