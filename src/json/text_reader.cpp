/*
 * Reads a string, a u32 or a null through the shared byte reader; the first two hand the parsing
 * to KindTraits and fill a local value.
 */
#include "json/text_reader.h"

namespace tessaryn::json {

ReadResult<std::string> read_json_string(ByteReader& reader) {
  std::string text;
  TRY(KindTraits<std::string>::from_bytes(reader, text, {}));
  return text;
}

ReadResult<std::uint32_t> read_json_u32(ByteReader& reader) {
  std::uint32_t value = 0;
  TRY(KindTraits<std::uint32_t>::from_bytes(reader, value, {}));
  return value;
}

ReadResult<void> read_null_unit_variant(ByteReader& reader) {
  if (!reader.skip_to_token()) return reader.fail("EOF while parsing a value");
  // One letter decides: 7 is a type error, while nul goes on to expect_literal.
  if (reader.peek() != 'n') return std::unexpected(detail::invalid_type_at(reader, "unit", "null"));
  return reader.expect_literal("null");
}

}  // namespace tessaryn::json
