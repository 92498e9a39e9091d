#pragma once

// Small makers for the JSON documents the service assembles itself (expected
// engine configurations). Values are moved in, never copied, so a text that
// holds a credential exists once.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"

namespace tessaryn::runtime::doc {

inline json::JsonValue text(std::string_view value) { return json::JsonValue(value); }
inline json::JsonValue boolean(bool value) { return json::JsonValue(value); }
inline json::JsonValue number(std::uint64_t value) { return json::JsonValue::from_u64(value); }

inline json::JsonValue texts(std::span<const std::string> values) {
  json::JsonArray array;
  array.reserve(values.size());
  for (const std::string& value : values) array.emplace_back(std::string_view(value));
  return json::JsonValue(std::move(array));
}

class Object {
 public:
  Object& set(std::string_view name, json::JsonValue value) {
    object_.insert_or_assign(name, std::move(value));
    return *this;
  }
  json::JsonValue build() { return json::JsonValue(std::move(object_)); }

 private:
  json::JsonObject object_;
};

class Array {
 public:
  Array& push(json::JsonValue value) {
    array_.push_back(std::move(value));
    return *this;
  }
  bool empty() const noexcept { return array_.empty(); }
  json::JsonValue build() { return json::JsonValue(std::move(array_)); }

 private:
  json::JsonArray array_;
};

}  // namespace tessaryn::runtime::doc
