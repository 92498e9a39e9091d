/*
 * Builds JSON strings and arrays from plain strings and values, and tells whether raw bytes
 * contain a NUL.
 */
#include "json/builders.h"

#include <cstring>

namespace tessaryn::json {

JsonValue json_string_from_str(std::string_view text) { return JsonValue(text); }
JsonValue json_string_from_string(const std::string& text) {
  return JsonValue(std::string_view(text));
}

JsonValue json_array_from_string_slice(std::span<const std::string> texts) {
  JsonArray array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(std::string_view(text));
  return JsonValue(std::move(array));
}

JsonValue json_array_from_string_vec(const std::vector<std::string>& texts) {
  return json_array_from_string_slice(texts);
}

JsonValue json_array_from_values(std::span<const JsonValue> values) {
  // The span is const, so the values are copied and the caller keeps its own.
  return JsonValue(JsonArray(values.begin(), values.end()));
}

bool bytes_contain_nul(std::span<const std::uint8_t> bytes) noexcept {
  // An empty span may hold a null pointer, which memchr must not be given even for length zero.
  return !bytes.empty() && std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
}

bool bytes_contain_nul(std::string_view bytes) noexcept {
  return bytes.find('\0') != std::string_view::npos;
}

}  // namespace tessaryn::json
