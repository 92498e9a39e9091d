/*
 * Implements a JSON object as a contiguous member list sorted by name, plus equality and wiping
 * for whole JSON trees. Lookup, insertion and removal share one binary search, while
 * assign_unsorted brings a freshly read list into the same order. That order, with each name held
 * once, also lets equality walk two objects side by side. Wiping recurses through strings, arrays
 * and objects.
 */
#include "json/value.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace tessaryn::json {

namespace {
std::string_view view(const JsonString& s) noexcept { return {s.data(), s.size()}; }

// Gives the first member whose name is not below the given one, comparing bytes. Among "a" and
// "c", a search for "b" lands on "c", so callers must still check for the end and for an equal
// name.
auto lower_bound_by_name(auto& members, std::string_view name) noexcept {
  return std::lower_bound(members.begin(), members.end(), name,
                          [](const JsonMember& m, std::string_view n) { return view(m.name) < n; });
}
}  // namespace

JsonObject::JsonObject() = default;
JsonObject::JsonObject(const JsonObject&) = default;
JsonObject::JsonObject(JsonObject&&) noexcept = default;
JsonObject& JsonObject::operator=(const JsonObject&) = default;
JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
JsonObject::~JsonObject() = default;

std::size_t JsonObject::size() const noexcept { return members_.size(); }
bool JsonObject::empty() const noexcept { return members_.empty(); }
const JsonMember* JsonObject::begin() const noexcept { return members_.data(); }
const JsonMember* JsonObject::end() const noexcept { return members_.data() + members_.size(); }
// Values may be changed through this pointer, but changing a name would break the order that the
// binary search relies on.
JsonMember* JsonObject::begin() noexcept { return members_.data(); }
JsonMember* JsonObject::end() noexcept { return members_.data() + members_.size(); }

const JsonValue* JsonObject::find(std::string_view name) const noexcept {
  auto it = lower_bound_by_name(members_, name);
  return it != members_.end() && view(it->name) == name ? &it->value : nullptr;
}

JsonValue* JsonObject::find(std::string_view name) noexcept {
  auto it = lower_bound_by_name(members_, name);
  return it != members_.end() && view(it->name) == name ? &it->value : nullptr;
}

// A new member goes in at the position the search found, so no sort is needed afterwards. The
// insertion can shift or reallocate members, so pointers from an earlier find must not be kept
// across it.
JsonValue& JsonObject::insert_or_assign(std::string_view name, JsonValue value) {
  auto it = lower_bound_by_name(members_, name);
  if (it != members_.end() && view(it->name) == name) {
    it->value = std::move(value);
    return it->value;
  }
  it = members_.insert(it, JsonMember{JsonString(name), std::move(value)});
  return it->value;
}

bool JsonObject::erase(std::string_view name) {
  auto it = lower_bound_by_name(members_, name);
  if (it == members_.end() || view(it->name) != name) return false;
  members_.erase(it);
  return true;
}

void JsonObject::clear() noexcept { members_.clear(); }
void JsonObject::reserve(std::size_t n) { members_.reserve(n); }

// Takes over a list in reading order. With last_wins the latest of several equal names survives;
// without it a repeated name returns false, with both the object and the passed list unchanged.
bool JsonObject::assign_unsorted(JsonMembers& members, bool last_wins) {
  const std::size_t n = members.size();
  bool sorted = true;
  // The strict comparison makes equal neighbours count as unsorted, so duplicates always reach the
  // slower path below.
  for (std::size_t i = 1; i < n && sorted; ++i)
    sorted = view(members[i - 1].name) < view(members[i].name);
  if (sorted) {
    members_ = std::move(members);
    return true;
  }
  // Sort positions rather than members: no member is copied or moved through
  // a temporary buffer, and equal names stay in reading order.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = view(members[a].name).compare(view(members[b].name));
    return c != 0 ? c < 0 : a < b;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Equal names are adjacent by now, in reading order, so dropping each one that has an equal
    // successor keeps the last. Names b, a, b sort to positions 1, 0, 2; position 0 is dropped and
    // 1, 2 remain.
    const bool repeated =
        i + 1 < n && view(members[order[i]].name) == view(members[order[i + 1]].name);
    if (!repeated) {
      // Compacts in place: kept never exceeds i, so no position still to be read is overwritten.
      order[kept++] = order[i];
    } else if (!last_wins) {
      return false;
    }
  }
  JsonMembers result;
  result.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) result.push_back(std::move(members[order[i]]));
  // What the moves left behind (inline bytes of short names) goes with the
  // old block, which the secret allocator wipes.
  members.clear();
  members_ = std::move(result);
  return true;
}

bool operator==(const JsonValue& a, const JsonValue& b) noexcept { return json_values_equal(a, b); }

JsonValue clone_json_value(const JsonValue& value) { return value; }

bool json_values_equal(const JsonValue& a, const JsonValue& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::kNull:
      return true;
    case JsonValue::Kind::kBool:
      return a.as_bool() == b.as_bool();
    case JsonValue::Kind::kNumber:
      return a.as_number() == b.as_number();
    case JsonValue::Kind::kString:
      return a.as_string() == b.as_string();
    case JsonValue::Kind::kArray: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!json_values_equal(x[i], y[i])) return false;
      return true;
    }
    case JsonValue::Kind::kObject: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      // Sizes match, so checking one iterator is enough. Sorted names put equal members at equal
      // positions, whatever order they were added in.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (view(i->name) != view(j->name) || !json_values_equal(i->value, j->value)) return false;
      return true;
    }
  }
  return false;
}

void zeroize_json_string(JsonString& text) noexcept {
  // Grow to the capacity first so the inline buffer of a short text, and the
  // unused tail of a long one, are wiped too; no reallocation happens.
  text.resize(text.capacity());
  crypto::secure_wipe(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
}

// Strings and objects end up empty, but an array keeps its element count, and numbers, booleans
// and nulls stay as they are: ["ab", 7] becomes ["", 7].
void zeroize_json_value(JsonValue& value) noexcept {
  switch (value.kind()) {
    case JsonValue::Kind::kString:
      zeroize_json_string(value.string_storage());
      break;
    case JsonValue::Kind::kArray:
      for (auto& element : value.as_array()) zeroize_json_value(element);
      break;
    case JsonValue::Kind::kObject: {
      auto& members = value.as_object().members();
      for (auto& member : members) {
        // Emptying names breaks the sort order, which is harmless here because nothing searches
        // the list before it is cleared.
        zeroize_json_string(member.name);
        zeroize_json_value(member.value);
      }
      members.clear();
      members.shrink_to_fit();
      break;
    }
    default:
      break;
  }
}

void drop_zeroized_json_value(JsonValue&& value) noexcept {
  // Moving into a local ends the value's life in this function, right after the wipe.
  JsonValue dropped = std::move(value);
  zeroize_json_value(dropped);
}

}  // namespace tessaryn::json
