#pragma once

// Table rows over the journal fixture: each row edits one copy of the
// baseline and names the violation it must produce ("" for none).

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "journal_fixture.h"
#include "json/value.h"

namespace tessaryn::testing {

using json::JsonValue;
using Path = std::initializer_list<std::string_view>;

struct SemanticRow {
  std::string_view name;
  std::function<void(JsonValue& record)> edit;
  std::string_view violation;  // "" when the edited record passes
};

inline std::ostream& operator<<(std::ostream& out, const SemanticRow& row) {
  return out << row.name;
}

inline std::string answer(const Result<void>& result) { return result ? "" : result.error(); }

// Helpers for the edits: the journal record's members by path.
inline void put(JsonValue& record, Path path, JsonValue value) {
  JournalFixture::set(record, path, std::move(value));
}
inline void drop(JsonValue& record, Path path) { JournalFixture::erase(record, path); }
inline JsonValue& at(JsonValue& record, Path path) { return JournalFixture::at(record, path); }
inline JsonValue text(std::string_view value) { return JsonValue(value); }
inline JsonValue number(std::uint64_t value) { return JsonValue::from_u64(value); }
inline JsonValue copy(const JsonValue& value) { return json::clone_json_value(value); }
inline JsonValue empty_object() { return JsonValue(json::JsonObject{}); }

// Moves a map entry to another key.
inline void rekey(JsonValue& record, std::string_view map, const std::string& from,
                  const std::string& to) {
  JsonValue entry = copy(at(record, {map, from}));
  drop(record, {map, from});
  put(record, {map, to}, std::move(entry));
}

}  // namespace tessaryn::testing
