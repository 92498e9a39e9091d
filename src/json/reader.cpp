/*
 * Builds a JsonValue from text by recursive descent over one Cursor, with a ValueRules choosing
 * how duplicate names, failures and messages are treated. parse_value looks at the first byte and
 * hands over to the text, array, object, literal or number branch; arrays and objects call it
 * again for their contents. The entry points at the end add the check that nothing but white space
 * follows the value. Strict and secret readers replace the error with a fixed text, while the
 * document reader keeps the message and its position.
 */
#include "json/reader.h"

#include <fmt/format.h>

#include "json/detail/value_parser.h"

namespace tessaryn::json {

namespace detail {

namespace {

ReadResult<JsonValue> parse_array(Cursor& c, const ValueRules& rules);
ReadResult<JsonValue> parse_object(Cursor& c, const ValueRules& rules);

// On failure the text read so far is still in the local string, so under the secret rules it is
// wiped before the error goes up.
ReadResult<JsonValue> parse_text(Cursor& c, const ValueRules& rules) {
  JsonString text;
  auto read = c.read_string(text);
  if (!read) {
    if (rules.wipe_on_failure) zeroize_json_string(text);
    return std::unexpected(std::move(read).error());
  }
  JsonValue value(std::move(text));
  // A short text lives inline; wipe what the move left behind.
  if (rules.wipe_on_failure) zeroize_json_string(text);
  return value;
}

ReadResult<JsonValue> parse_array(Cursor& c, const ValueRules& rules) {
  // A refused enter restores the budget itself, so returning directly is right here. After it
  // succeeds, each exit must call leave once, either through failure or beside the successful
  // return.
  TRY(c.enter());
  c.advance();
  JsonArray elements;
  // Wipes the elements already read when the rules ask for it, then gives the nesting level back.
  auto failure = [&](ReadError error) -> ReadResult<JsonValue> {
    if (rules.wipe_on_failure) {
      for (auto& element : elements) zeroize_json_value(element);
    }
    c.leave();
    return std::unexpected(std::move(error));
  };
  if (!c.skip_to_token()) return failure({"EOF while parsing a list", c.offset()});
  if (c.peek() == ']') {
    c.advance();
    c.leave();
    return JsonValue(std::move(elements));
  }
  for (;;) {
    auto element = parse_value(c, rules);
    if (!element) return failure(std::move(element).error());
    elements.push_back(std::move(*element));
    // The move may leave bytes behind in the source, so that is wiped too.
    if (rules.wipe_on_failure) zeroize_json_value(*element);
    if (!c.skip_to_token()) return failure({"EOF while parsing a list", c.offset()});
    const char next = c.peek();
    if (next == ',') {
      c.advance();
      // After a comma another element must come, so a closing bracket gets its own message: "[1,]"
      // fails at offset 3.
      if (!c.skip_to_token()) return failure({"EOF while parsing a value", c.offset()});
      if (c.peek() == ']') return failure({"trailing comma", c.offset()});
      continue;
    }
    if (next == ']') {
      c.advance();
      c.leave();
      return JsonValue(std::move(elements));
    }
    return failure({"expected `,` or `]`", c.offset()});
  }
}

ReadResult<JsonValue> parse_object(Cursor& c, const ValueRules& rules) {
  TRY(c.enter());
  c.advance();
  JsonMembers members;
  JsonString name;
  // The name is wiped along with the members because a failure can strike after it was read but
  // before it was stored.
  auto failure = [&](ReadError error) -> ReadResult<JsonValue> {
    if (rules.wipe_on_failure) {
      zeroize_json_string(name);
      for (auto& member : members) {
        zeroize_json_string(member.name);
        zeroize_json_value(member.value);
      }
    }
    c.leave();
    return std::unexpected(std::move(error));
  };
  if (!c.skip_to_token()) return failure({"EOF while parsing an object", c.offset()});
  if (c.peek() == '}') {
    c.advance();
    c.leave();
    return JsonValue(JsonObject());
  }
  // Each round starts with the cursor on a byte, checked before the loop and again after each
  // comma, so peek stays within the text.
  for (;;) {
    if (c.peek() != '"') return failure({"key must be a string", c.offset()});
    if (auto read = c.read_string(name); !read) return failure(std::move(read).error());
    if (!c.skip_to_token()) return failure({"EOF while parsing an object", c.offset()});
    if (c.peek() != ':') return failure({"expected `:`", c.offset()});
    c.advance();
    auto value = parse_value(c, rules);
    if (!value) return failure(std::move(value).error());
    members.push_back(JsonMember{std::move(name), std::move(*value)});
    if (rules.wipe_on_failure) {
      zeroize_json_string(name);
      zeroize_json_value(*value);
    }
    // read_string appends and a moved-from string has no guaranteed content, so the name must be
    // emptied before the next member.
    name.clear();
    if (!c.skip_to_token()) return failure({"EOF while parsing an object", c.offset()});
    const char next = c.peek();
    if (next == ',') {
      c.advance();
      if (!c.skip_to_token()) return failure({"EOF while parsing a value", c.offset()});
      if (c.peek() == '}') return failure({"trailing comma", c.offset()});
      continue;
    }
    if (next == '}') {
      // Duplicates are found only once all members are read, so the error concerns the closing
      // brace and not the repeated name. For {"a":1,"a":2} that is offset 12.
      const std::size_t close = c.offset();
      c.advance();
      JsonObject object;
      // The second argument is true when the rules tolerate repeated names; only the document
      // rules do.
      if (!object.assign_unsorted(members, !rules.reject_duplicate_names)) {
        return failure({std::string(rules.duplicate_text), close});
      }
      c.leave();
      return JsonValue(std::move(object));
    }
    return failure({"expected `,` or `}`", c.offset()});
  }
}

}  // namespace

// One byte is enough to choose the branch, and anything else, such as '+' or '.', fails as no
// value. Bytes after the value are left for the caller to judge.
ReadResult<JsonValue> parse_value(Cursor& c, const ValueRules& rules) {
  if (!c.skip_to_token()) return c.fail("EOF while parsing a value");
  switch (c.peek()) {
    case '"':
      return parse_text(c, rules);
    case '[':
      return parse_array(c, rules);
    case '{':
      return parse_object(c, rules);
    case 't':
      TRY(c.expect_literal("true"));
      return JsonValue(true);
    case 'f':
      TRY(c.expect_literal("false"));
      return JsonValue(false);
    case 'n':
      TRY(c.expect_literal("null"));
      return JsonValue();
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      auto number = c.read_number();
      if (!number) {
        // The match is by message text, so it must stay the same as the one read_number gives for
        // a number like 1e400. Other number errors pass through unchanged.
        if (number.error().message == "number out of range")
          number.error().message = rules.non_finite_text;
        return std::unexpected(std::move(number).error());
      }
      return JsonValue(*number);
    }
    default:
      return c.fail("expected value");
  }
}

std::string with_position(const Cursor& cursor, const ReadError& error) {
  const auto [line, column] = cursor.line_column(error.offset);
  return fmt::format("{} at line {} column {}", error.message, line, column);
}

}  // namespace detail

namespace {

// The parser's own message and offset are dropped; the caller learns only whether the value was
// invalid or was followed by more, as in "1 2".
Result<JsonValue> parse_whole(std::string_view text, const detail::ValueRules& rules,
                              const char* invalid_text, const char* trailing_text) {
  detail::Cursor cursor(text);
  auto value = detail::parse_value(cursor, rules);
  if (!value) return fail(invalid_text);
  if (cursor.skip_to_token()) {
    // Parsing succeeded, so nothing has wiped this value yet.
    if (rules.wipe_on_failure) zeroize_json_value(*value);
    return fail(trailing_text);
  }
  return std::move(*value);
}

}  // namespace

Result<JsonValue> parse_strict_json(std::string_view text) {
  return parse_whole(text, detail::kStrictRules, "JSON request is invalid",
                     "JSON request has trailing content");
}

Result<JsonValue> parse_strict_secret_json(std::string_view text) {
  return parse_whole(text, detail::kSecretRules, "secret JSON is invalid",
                     "secret JSON has trailing content");
}

// Invalid text and trailing content both become the same JsonRejected, so the caller cannot tell
// them apart.
Result<JsonValue, JsonRejected> parse_secret_json(std::string_view text) {
  auto value = parse_strict_secret_json(text);
  if (!value) return std::unexpected(JsonRejected{});
  return std::move(*value);
}

Result<JsonValue> parse_json(std::string_view text) {
  detail::Cursor cursor(text);
  auto value = detail::parse_value(cursor, detail::kDocumentRules);
  if (!value) return fail(detail::with_position(cursor, value.error()));
  if (cursor.skip_to_token())
    return fail(detail::with_position(cursor, {"trailing characters", cursor.offset()}));
  return std::move(*value);
}

}  // namespace tessaryn::json
