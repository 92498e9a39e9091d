#pragma once

// The compact and the indented JSON writers.
//
// Texts are escaped byte by byte: the quotation mark and the backslash with a
// backslash; 0x08, 0x09, 0x0A, 0x0C, 0x0D as \b \t \n \f \r; every other byte
// below 0x20 as \u00 and two lower-case hexadecimal digits; every other byte
// (the solidus, 0x7F and non-ASCII bytes included) unchanged. Objects are
// written in their byte order of names. Floats take the shortest form that
// reads back to the same value and always show a fraction or an exponent, so
// they read back as floats.

#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "json/value.h"

namespace tessaryn::json {

// Output buffers the writers append to.
template <class Out>
concept JsonOutput = requires(Out& out, std::string_view text, char c) {
  out.append(text);
  out.push_back(c);
};

template <JsonOutput Out>
void write_json_string(Out& out, std::string_view text);

// A number as its decimal digits; a float in its shortest form (non-finite
// floats, which no reader produces, as null).
template <JsonOutput Out>
void write_json_number(Out& out, const JsonNumber& number);

// The shortest form of a float that reads back to it, with ".0" added to a
// whole number ("443.0", "1e300").
std::string format_json_float(double value);

template <JsonOutput Out>
void write_json_compact(Out& out, const JsonValue& value);
// Two spaces per level, ": " after names, "[]" and "{}" when empty.
template <JsonOutput Out>
void write_json_indented(Out& out, const JsonValue& value, int level = 0);

std::string to_compact_json(const JsonValue& value);
std::string to_indented_json(const JsonValue& value);

extern template void write_json_string(std::string&, std::string_view);
extern template void write_json_string(crypto::SecretString&, std::string_view);
extern template void write_json_string(JsonString&, std::string_view);
extern template void write_json_number(std::string&, const JsonNumber&);
extern template void write_json_number(crypto::SecretString&, const JsonNumber&);
extern template void write_json_number(JsonString&, const JsonNumber&);
extern template void write_json_compact(std::string&, const JsonValue&);
extern template void write_json_compact(crypto::SecretString&, const JsonValue&);
extern template void write_json_compact(JsonString&, const JsonValue&);
extern template void write_json_indented(std::string&, const JsonValue&, int);
extern template void write_json_indented(crypto::SecretString&, const JsonValue&, int);
extern template void write_json_indented(JsonString&, const JsonValue&, int);

}  // namespace tessaryn::json
