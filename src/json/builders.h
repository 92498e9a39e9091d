#pragma once

// Member writers for hand-assembled compact objects, document-value builders,
// and the zero-byte check on byte texts.
//
//   std::string out;
//   json::FieldWriter fields(out);
//   fields.open();
//   json::write_json_field_u32(fields, "schema_version", 3);
//   json::write_json_field_text(fields, "request_id", id);
//   fields.close();                                    // {"schema_version":3,"request_id":"..."}
//
// A member writer writes a comma unless its member is the first, the name as a
// JSON string, a colon and the value; the optional forms write null for a
// value that is not given (leaving a member out is the caller's choice).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace tessaryn::json {

template <JsonOutput Out>
class FieldWriter {
 public:
  explicit FieldWriter(Out& out) : out_(out) {}
  void open() { out_.push_back('{'); }
  void close() { out_.push_back('}'); }
  // Writes the separator and the name; the caller writes the value next.
  Out& member(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_json_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  Out& out() { return out_; }

 private:
  Out& out_;
  bool first_ = true;
};

// Any member kind (records, enumerations, lists, optionals as null ...).
template <JsonOutput Out, JsonKind M>
void write_json_field(FieldWriter<Out>& w, std::string_view key, const M& value) {
  KindTraits<M>::write(w.member(key), value, {});
}

template <JsonOutput Out>
void write_json_field_u32(FieldWriter<Out>& w, std::string_view key, std::uint32_t value) {
  write_json_number(w.member(key), JsonNumber::from_u64(value));
}
template <JsonOutput Out>
void write_json_field_u64(FieldWriter<Out>& w, std::string_view key, std::uint64_t value) {
  write_json_number(w.member(key), JsonNumber::from_u64(value));
}
template <JsonOutput Out>
void write_json_field_bool(FieldWriter<Out>& w, std::string_view key, bool value) {
  w.member(key).append(value ? "true" : "false");
}
template <JsonOutput Out>
void write_json_field_text(FieldWriter<Out>& w, std::string_view key, std::string_view value) {
  write_json_string(w.member(key), value);
}
template <JsonOutput Out>
void write_json_field_str(FieldWriter<Out>& w, std::string_view key, std::string_view value) {
  write_json_field_text(w, key, value);
}
template <JsonOutput Out>
void write_json_field_optional_text(FieldWriter<Out>& w, std::string_view key,
                                    const std::optional<std::string>& value) {
  write_json_field(w, key, value);
}
template <JsonOutput Out>
void write_json_field_optional_u32(FieldWriter<Out>& w, std::string_view key,
                                   const std::optional<std::uint32_t>& value) {
  write_json_field(w, key, value);
}
template <JsonOutput Out>
void write_json_field_optional_i32(FieldWriter<Out>& w, std::string_view key,
                                   const std::optional<std::int32_t>& value) {
  write_json_field(w, key, value);
}
template <JsonOutput Out>
void write_json_field_value(FieldWriter<Out>& w, std::string_view key, const JsonValue& value) {
  write_json_compact(w.member(key), value);
}
template <JsonOutput Out>
void write_json_field_optional_value(FieldWriter<Out>& w, std::string_view key,
                                     const JsonValue* value) {
  if (value != nullptr) {
    write_json_compact(w.member(key), *value);
  } else {
    w.member(key).append("null");
  }
}
// An enumeration value as its name.
template <JsonOutput Out, HasEnumNames E>
void write_json_field_enum(FieldWriter<Out>& w, std::string_view key, E value) {
  write_json_string(w.member(key), enum_name(value));
}
// One member of a document object.
template <JsonOutput Out>
void write_json_map_entry(FieldWriter<Out>& w, std::string_view key, const JsonValue& value) {
  write_json_field_value(w, key, value);
}

// Document values.
JsonValue json_string_from_str(std::string_view text);
JsonValue json_string_from_string(const std::string& text);
JsonValue json_array_from_string_vec(const std::vector<std::string>& texts);
JsonValue json_array_from_string_slice(std::span<const std::string> texts);
JsonValue json_array_from_values(std::span<const JsonValue> values);

// One element per record, through the record's own document builder.
template <JsonKind T>
JsonValue json_array_from_records(std::span<const T> records) {
  JsonArray array;
  array.reserve(records.size());
  for (const T& r : records) array.push_back(to_value(r));
  return JsonValue(std::move(array));
}

// True when any byte is zero.
bool bytes_contain_nul(std::span<const std::uint8_t> bytes) noexcept;
bool bytes_contain_nul(std::string_view bytes) noexcept;

}  // namespace tessaryn::json
