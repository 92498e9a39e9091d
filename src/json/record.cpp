/*
 * Holds the parts of record reading that do not depend on a record's type: the error texts, the
 * steps between tokens, and the reading of enumerations and held-back members. The templates in
 * the header drive these functions with one shared Cursor, so each call relies on where the
 * previous one left it. The separator steps stop on the next token without consuming it, and the
 * caller moves past a closing bracket itself. Code that calls enter on the cursor runs the nested
 * part in a lambda, so that leave follows on failure as well as on success.
 */
#include "json/record.h"

#include <fmt/format.h>

namespace tessaryn::json {

namespace errors {

std::string describe_number(const JsonNumber& number) {
  switch (number.kind()) {
    case JsonNumber::Kind::kUnsigned:
      return fmt::format("integer `{}`", number.as_u64());
    case JsonNumber::Kind::kNegative:
      return fmt::format("integer `{}`", number.as_i64());
    case JsonNumber::Kind::kFloat:
      return fmt::format("floating point `{}`", format_json_float(number.as_double()));
  }
  return {};
}

// Escapes only the quote and the backslash, so a"b becomes string "a\"b"; other bytes, control
// characters included, are copied as they are.
std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Scalars are shown with their value, arrays and objects by kind alone. The null_found text
// replaces only a null found directly, not one inside a container.
std::string describe(const JsonValue& value, std::string_view null_found) {
  switch (value.kind()) {
    case JsonValue::Kind::kNull:
      return std::string(null_found);
    case JsonValue::Kind::kBool:
      return fmt::format("boolean `{}`", value.as_bool());
    case JsonValue::Kind::kNumber:
      return describe_number(value.as_number());
    case JsonValue::Kind::kString:
      return describe_string(value.as_string());
    case JsonValue::Kind::kArray:
      return "sequence";
    case JsonValue::Kind::kObject:
      return "map";
  }
  return {};
}

std::string name_list(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "nothing";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  // An empty list has its own wording, so the "nothing" of name_list does not appear here.
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, name_list(expected));
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, name_list(expected));
}

}  // namespace errors

namespace detail {

ReadError invalid_type_at(Cursor& c, std::string_view expected, std::string_view null_found) {
  if (!c.skip_to_token()) return {"EOF while parsing a value", c.offset()};
  // Taken after the white space and before the scalar is consumed, so the error points at the
  // start of the value.
  const std::size_t start = c.offset();
  // The lambda gives TRY a result type to return through, since the function itself returns a bare
  // ReadError. A malformed scalar such as tru therefore yields its syntax error in place of the
  // type error.
  auto found = [&]() -> ReadResult<std::string> {
    switch (c.peek()) {
      case 'n':
        TRY(c.expect_literal("null"));
        return std::string(null_found);
      case 't':
        TRY(c.expect_literal("true"));
        return std::string("boolean `true`");
      case 'f':
        TRY(c.expect_literal("false"));
        return std::string("boolean `false`");
      case '"': {
        std::string text;
        TRY(c.read_string(text));
        return errors::describe_string(text);
      }
      // Containers are recognised by their opening character and not consumed, so their contents
      // are not checked here.
      case '[':
        return std::string("sequence");
      case '{':
        return std::string("map");
      default:
        if (c.peek() == '-' || (c.peek() >= '0' && c.peek() <= '9')) {
          return errors::describe_number(TRY(c.read_number()));
        }
        return c.fail("expected value");
    }
  }();
  if (!found) return std::move(found).error();
  return {errors::invalid_type(*found, expected), start};
}

// Leaves the cursor on the element's first character, or on the closing bracket for the caller to
// consume. For [1,] the second call passes the comma, meets the bracket and fails with "trailing
// comma".
ReadResult<bool> next_element(Cursor& c, bool first) {
  if (!c.skip_to_token()) return c.fail("EOF while parsing a list");
  if (c.peek() == ']') return false;
  if (!first) {
    if (c.peek() != ',') return c.fail("expected `,` or `]`");
    c.advance();
    if (!c.skip_to_token()) return c.fail("EOF while parsing a value");
    if (c.peek() == ']') return c.fail("trailing comma");
  }
  return true;
}

ReadResult<bool> next_member(Cursor& c, bool first) {
  if (!c.skip_to_token()) return c.fail("EOF while parsing an object");
  if (c.peek() == '}') return false;
  if (!first) {
    if (c.peek() != ',') return c.fail("expected `,` or `}`");
    c.advance();
    if (!c.skip_to_token()) return c.fail("EOF while parsing a value");
    if (c.peek() == '}') return c.fail("trailing comma");
  }
  // Checked for the first member as well as later ones, so a true result means the cursor stands
  // on the opening quote of a name.
  if (c.peek() != '"') return c.fail("key must be a string");
  return true;
}

ReadResult<void> expect_colon(Cursor& c) {
  if (!c.skip_to_token()) return c.fail("EOF while parsing an object");
  if (c.peek() != ':') return c.fail("expected `:`");
  c.advance();
  return {};
}

// Called once the last declared member is read, when no further element is acceptable. With two
// members, [1,2] succeeds, [1,2,] gives "trailing comma" and [1,2,3] gives "trailing characters".
ReadResult<void> end_array(Cursor& c) {
  if (!c.skip_to_token()) return c.fail("EOF while parsing a list");
  if (c.peek() == ']') {
    c.advance();
    return {};
  }
  if (c.peek() == ',') {
    c.advance();
    if (c.skip_to_token() && c.peek() == ']') return c.fail("trailing comma");
  }
  return c.fail("trailing characters");
}

// The index doubles as the enumeration's numeric value or the position of a tagged alternative, so
// the names must stay in the same order as those.
ReadResult<std::size_t> find_variant(std::string_view name, std::span<const std::string_view> names,
                                     std::size_t offset) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return error(errors::unknown_variant(name, names), offset);
}

ReadResult<std::size_t> enum_from_value(const JsonValue& v, std::span<const std::string_view> names,
                                        const ReadOptions& o) {
  if (const JsonString* text = v.if_string()) return find_variant(std::string_view(*text), names);
  if (const JsonObject* object = v.if_object()) {
    if (object->size() != 1) return error(errors::invalid_value("map", "map with a single key"));
    const JsonMember& only = *object->begin();
    const std::size_t index = TRY(find_variant(std::string_view(only.name), names));
    const JsonObject* inner = only.value.if_object();
    // Held-back members are read through this path with buffered set, which is why {"name": {}}
    // passes here but not in enum_from_bytes.
    if (only.value.is_null() || (o.buffered && inner != nullptr && inner->empty())) return index;
    return error(errors::invalid_type(errors::describe(only.value, o.null_found), "unit"));
  }
  return error(errors::invalid_type(errors::describe(v, o.null_found), kEnumExpected));
}

ReadResult<std::size_t> enum_from_bytes(Cursor& c, std::span<const std::string_view> names,
                                        const ReadOptions& o) {
  if (!c.skip_to_token()) return c.fail("EOF while parsing a value");
  std::string scratch;
  if (c.peek() == '"') {
    // Kept from before the name is read, so an unknown variant is reported at its opening quote.
    const std::size_t start = c.offset();
    return find_variant(TRY(c.read_string_view(scratch)), names, start);
  }
  if (c.peek() != '{') return c.fail("expected value");
  TRY(c.enter());
  c.advance();
  auto index = [&]() -> ReadResult<std::size_t> {
    if (!c.skip_to_token()) return c.fail("EOF while parsing a value");
    if (c.peek() != '"')
      return std::unexpected(invalid_type_at(c, "variant identifier", o.null_found));
    const std::size_t start = c.offset();
    const std::size_t found = TRY(find_variant(TRY(c.read_string_view(scratch)), names, start));
    TRY(expect_colon(c));
    if (!c.skip_to_token()) return c.fail("EOF while parsing a value");
    if (c.peek() != 'n') return std::unexpected(invalid_type_at(c, "unit", o.null_found));
    TRY(c.expect_literal("null"));
    if (!c.skip_to_token()) return c.fail("EOF while parsing an object");
    // A second member is refused here too, because its comma is not the closing brace.
    if (c.peek() != '}') return c.fail("expected value");
    c.advance();
    return found;
  }();
  c.leave();
  return index;
}

// The cursor must stand on the opening brace. On success it is just past the closing one, and
// tagged_from_bytes relies on this when it reports errors at offset() - 1.
ReadResult<JsonMembers> read_members_in_order(Cursor& c) {
  TRY(c.enter());
  c.advance();
  JsonMembers members;
  auto read = [&]() -> ReadResult<void> {
    for (bool first = true;; first = false) {
      if (!TRY(next_member(c, first))) break;
      JsonString name;
      TRY(c.read_string(name));
      TRY(expect_colon(c));
      JsonValue value = TRY(parse_value(c, kDocumentRules));
      // Appended without a lookup, so a repeated name stays in the list and the tagged reader can
      // refuse it.
      members.push_back(JsonMember{std::move(name), std::move(value)});
    }
    c.advance();
    return {};
  }();
  c.leave();
  TRY(std::move(read));
  return members;
}

}  // namespace detail

ReadResult<void> KindTraits<bool>::from_bytes(Cursor& c, bool& out, const detail::ReadOptions& o) {
  if (!c.skip_to_token()) return c.fail("EOF while parsing a value");
  if (c.peek() == 't' || c.peek() == 'f') {
    // Remembered before the literal is consumed, as the cursor then no longer shows which one it
    // was. The first letter only picks the candidate; expect_literal checks the whole word, and
    // out stays unchanged if that fails.
    const bool value = c.peek() == 't';
    TRY(c.expect_literal(value ? "true" : "false"));
    out = value;
    return {};
  }
  return std::unexpected(detail::invalid_type_at(c, expected(), o.null_found));
}

}  // namespace tessaryn::json
