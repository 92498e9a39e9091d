/*
 * Strict readers for single JSON members and two small list helpers, shared by the code that
 * derives the expected configurations. The readers convert nothing: a wrong type rejects the
 * input.
 */
#include "runtime/expected_config_plan.h"

#include <algorithm>
#include <utility>

namespace tessaryn::runtime {

Built<std::uint16_t> read_port_member(const json::JsonObject& object, std::string_view name) {
  const json::JsonValue* value = object.find(name);
  const json::JsonNumber* number = value ? value->if_number() : nullptr;
  // A number that is not held as unsigned is turned away before as_u64 is called on it.
  if (number == nullptr || !number->is_unsigned()) return rejected();
  if (number->as_u64() < 1 || number->as_u64() > 65535) return rejected();
  return static_cast<std::uint16_t>(number->as_u64());
}

Built<std::vector<std::string>> read_text_array_member(const json::JsonObject& object,
                                                       std::string_view name) {
  const json::JsonValue* value = object.find(name);
  const json::JsonArray* array = value ? value->if_array() : nullptr;
  if (array == nullptr) return rejected();
  std::vector<std::string> texts;
  texts.reserve(array->size());
  for (const json::JsonValue& element : *array) {
    // One element of another type rejects the whole list; an empty array is fine and gives an
    // empty list.
    if (!element.is_string()) return rejected();
    texts.emplace_back(element.as_string());
  }
  return texts;
}

void push_unique_text(std::vector<std::string>& list, std::optional<std::string> text) {
  if (!text) return;
  // The first occurrence keeps its place, so the list stays in insertion order.
  if (std::find(list.begin(), list.end(), *text) == list.end()) list.push_back(std::move(*text));
}

bool has_exactly_members(const json::JsonObject& object,
                         std::initializer_list<std::string_view> names) noexcept {
  // Equal counts plus every name present leave no room for an extra member, provided the names
  // given are distinct.
  if (object.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(),
                     [&](std::string_view name) { return object.contains(name); });
}

}  // namespace tessaryn::runtime
