/*
 * Turns a value tree into JSON text by appending to a buffer the caller supplies; bytes already in
 * that buffer stay in front. The compact and the indented writer both enter one recursive routine,
 * which differs between them only by a flag and a level and hands texts and numbers to their own
 * writers. Those two can also be called directly for a single text or number. The templates are
 * defined here and instantiated at the end for three buffer types, so a further type needs a line
 * there and in the header.
 */
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>

namespace tessaryn::json {

namespace {

// For each byte: 0 copies it, another letter is the short escape, 'u' the
// \u00XX form.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

template <class Out>
void newline_and_indent(Out& out, int level) {
  out.push_back('\n');
  for (int i = 0; i < level; ++i) out.append("  ");
}

// `level` is the depth of the value itself: its children go on lines at level + 1 and its closing
// bracket returns to `level`. It has no effect unless `indented` is set.
template <class Out>
void write_value(Out& out, const JsonValue& value, int level, bool indented) {
  switch (value.kind()) {
    case JsonValue::Kind::kNull:
      out.append("null");
      return;
    case JsonValue::Kind::kBool:
      out.append(value.as_bool() ? "true" : "false");
      return;
    case JsonValue::Kind::kNumber:
      write_json_number(out, value.as_number());
      return;
    case JsonValue::Kind::kString:
      write_json_string(out, value.as_string());
      return;
    case JsonValue::Kind::kArray: {
      const auto& elements = value.as_array();
      out.push_back('[');
      bool first = true;
      for (const auto& element : elements) {
        if (!first) out.push_back(',');
        first = false;
        if (indented) newline_and_indent(out, level + 1);
        write_value(out, element, level + 1, indented);
      }
      // An empty array skips this and stays "[]". At level 0 an array holding 1 becomes "[", a
      // line with two spaces and 1, then "]" on a line of its own.
      if (indented && !elements.empty()) newline_and_indent(out, level);
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::kObject: {
      const auto& object = value.as_object();
      out.push_back('{');
      bool first = true;
      for (const auto& member : object) {
        if (!first) out.push_back(',');
        first = false;
        if (indented) newline_and_indent(out, level + 1);
        write_json_string(out, std::string_view(member.name));
        out.append(indented ? ": " : ":");
        write_value(out, member.value, level + 1, indented);
      }
      if (indented && !object.empty()) newline_and_indent(out, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

template <JsonOutput Out>
void write_json_string(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the bytes seen but not yet written, so plain stretches go out in one append. For a"b
  // the quote at index 1 flushes "a", writes the escape and sets run to 2; the append after the
  // loop writes "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A plain char may be signed, and a byte such as 0xC3 would then give a negative index.
    const auto byte = static_cast<unsigned char>(text[i]);
    const char escape = kEscapes[byte];
    if (escape == 0) continue;
    if (i > run) out.append(text.substr(run, i - run));
    run = i + 1;
    out.push_back('\\');
    if (escape == 'u') {
      // The backslash is already out. Byte 0x1F splits into 1 and 15, giving u001f. The array has
      // no terminator, so its size is exactly the five characters to append.
      const char digits[] = {'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(std::string_view(digits, sizeof digits));
    } else {
      out.push_back(escape);
    }
  }
  if (text.size() > run) out.append(text.substr(run));
  out.push_back('"');
}

std::string format_json_float(double value) {
  char buffer[32];
  // Without a precision argument to_chars gives the shortest text that reads back to the same
  // double, at most 24 characters.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // "443" gains ".0", while "0.5" or a text with an exponent stays as it is. The 'n' matches "inf"
  // and "nan", which must not get a fraction.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

template <JsonOutput Out>
void write_json_number(Out& out, const JsonNumber& number) {
  // The longest integers, 18446744073709551615 and -9223372036854775808, take 20 characters, so
  // the conversions below cannot run out of room and their error code is not looked at.
  char buffer[32];
  switch (number.kind()) {
    case JsonNumber::Kind::kUnsigned: {
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, number.as_u64()).ptr;
      out.append(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
      return;
    }
    case JsonNumber::Kind::kNegative: {
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, number.as_i64()).ptr;
      out.append(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
      return;
    }
    case JsonNumber::Kind::kFloat:
      // JSON has no spelling for infinity or NaN, so such a number reads back as null.
      if (!std::isfinite(number.as_double())) {
        out.append("null");
      } else {
        out.append(format_json_float(number.as_double()));
      }
      return;
  }
}

template <JsonOutput Out>
void write_json_compact(Out& out, const JsonValue& value) {
  write_value(out, value, 0, false);
}

template <JsonOutput Out>
void write_json_indented(Out& out, const JsonValue& value, int level) {
  // The opening bracket is written where the buffer ends; `level` shifts only the lines after it.
  write_value(out, value, level, true);
}

std::string to_compact_json(const JsonValue& value) {
  std::string out;
  write_json_compact(out, value);
  return out;
}

std::string to_indented_json(const JsonValue& value) {
  std::string out;
  write_json_indented(out, value);
  return out;
}

template void write_json_string(std::string&, std::string_view);
template void write_json_string(crypto::SecretString&, std::string_view);
template void write_json_string(JsonString&, std::string_view);
template void write_json_number(std::string&, const JsonNumber&);
template void write_json_number(crypto::SecretString&, const JsonNumber&);
template void write_json_number(JsonString&, const JsonNumber&);
template void write_json_compact(std::string&, const JsonValue&);
template void write_json_compact(crypto::SecretString&, const JsonValue&);
template void write_json_compact(JsonString&, const JsonValue&);
template void write_json_indented(std::string&, const JsonValue&, int);
template void write_json_indented(crypto::SecretString&, const JsonValue&, int);
template void write_json_indented(JsonString&, const JsonValue&, int);

}  // namespace tessaryn::json
