#pragma once

// Byte-reader pieces for readers written member by member over a JSON text
// (the update records): a reader positioned before a token takes one string,
// one u32, the null of a unit variant, or an enumeration name given as a
// string or as the key of a one-member object. Errors are the record
// engine's texts; with_position() adds " at line N column M".

#include <cstdint>
#include <string>
#include <string_view>

#include "json/record.h"

namespace tessaryn::json {

using ByteReader = detail::Cursor;

// "<message> at line N column M".
using detail::with_position;

// Positioned before a JSON string: its unescaped text.
ReadResult<std::string> read_json_string(ByteReader& reader);
inline ReadResult<std::string> read_json_string_from_text(ByteReader& reader) {
  return read_json_string(reader);
}

// Positioned before a JSON number: an unsigned 32-bit integer ("invalid type"
// for a fraction, an exponent or another kind of value, "invalid value" for a
// negative number or one above 4294967295).
ReadResult<std::uint32_t> read_json_u32(ByteReader& reader);

// After the key of a unit variant's one-member object: the value must be null.
ReadResult<void> read_null_unit_variant(ByteReader& reader);

// Positioned before a JSON string naming a value of E.
template <HasEnumNames E>
ReadResult<E> identify_variant_string(ByteReader& reader) {
  if (!reader.skip_to_token()) return reader.fail("EOF while parsing a value");
  if (reader.peek() != '"')
    return std::unexpected(detail::invalid_type_at(reader, "variant identifier", "null"));
  const std::size_t start = reader.offset();
  std::string scratch;
  const std::string_view name = TRY(reader.read_string_view(scratch));
  return static_cast<E>(TRY(detail::find_variant(name, detail::enum_names<E>(), start)));
}

// Positioned before the member name of E's one-member object form: the value
// it names; the colon after it is consumed.
template <HasEnumNames E>
ReadResult<E> identify_variant_key(ByteReader& reader) {
  const E value = TRY(identify_variant_string<E>(reader));
  TRY(detail::expect_colon(reader));
  return value;
}

}  // namespace tessaryn::json
