#pragma once

// A compiled schema (internal to src/schema): one node per schema object,
// children named by index, so that references (and cycles of them) are plain
// numbers. A graph owns copies of every value it needs.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "schema/format.h"
#include "schema/pattern.h"

namespace tessaryn::schema::detail {

enum TypeBit : std::uint8_t {
  kTypeNull = 1,
  kTypeBoolean = 2,
  kTypeObject = 4,
  kTypeArray = 8,
  kTypeNumber = 16,
  kTypeString = 32,
  kTypeInteger = 64,
};

inline constexpr int kNone = -1;

// The first eight bytes of a member name as a big-endian number (zero
// padded), so that most comparisons of names in byte order are one integer
// comparison.
inline std::uint64_t name_key(std::string_view name) noexcept {
  std::uint64_t key = 0;
  if (name.size() >= 8) {
    std::memcpy(&key, name.data(), 8);
    return __builtin_bswap64(key);
  }
  for (std::size_t i = 0; i < name.size(); ++i)
    key |= std::uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
  return key;
}

struct Property {
  std::uint64_t key = 0;  // name_key(name)
  std::string name;
  int schema = kNone;
  // Also named by "required" of the same node: the one walk over the
  // instance's members that applies the property counts it too.
  bool required = false;
};

struct Node {
  int resource = 0;
  // -1: an object schema; 0 or 1: the schema false or true.
  std::int8_t boolean = -1;
  // Has unevaluatedProperties or unevaluatedItems, so its evaluation needs
  // the annotations of its in-place subschemas.
  bool collects = false;
  std::string location;  // "<resource uri>#<pointer>"
  // Which groups of keywords the node holds; evaluation skips the others.
  bool applies_in_place = false;  // $ref, $dynamicRef, allOf, anyOf, oneOf, not, if
  bool checks_numbers = false;
  bool checks_texts = false;
  bool checks_arrays = false;
  bool checks_objects = false;
  // A node whose one keyword is "$ref": the node the chain of such nodes
  // ends on, which the yes/no answer evaluates directly.
  int forward = kNone;

  // Validation.
  std::uint8_t types = 0;  // 0: no "type"
  std::optional<json::JsonValue> const_value;
  std::optional<std::vector<json::JsonValue>> enum_values;
  std::optional<json::JsonNumber> multiple_of, minimum, maximum, exclusive_minimum,
      exclusive_maximum;
  std::optional<std::uint64_t> min_length, max_length, min_items, max_items, min_properties,
      max_properties;
  std::optional<std::uint64_t> min_contains, max_contains;
  std::shared_ptr<const Pattern> pattern;
  bool unique_items = false;
  std::vector<std::string> required;           // as written, for the messages
  std::size_t required_properties = 0;         // of them, those that are properties
  std::vector<std::string> required_elsewhere;  // the others, sorted and unique
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
  Format format = Format::kUnknown;  // asserted when not kUnknown

  // Applicators.
  int ref = kNone;
  int dynamic_ref = kNone;
  std::string dynamic_name;  // set when the $dynamicRef lands on a matching $dynamicAnchor
  std::vector<int> all_of, any_of, one_of;
  int not_schema = kNone, if_schema = kNone, then_schema = kNone, else_schema = kNone;
  std::vector<Property> properties;  // sorted by name, like an instance's members
  std::vector<std::pair<std::shared_ptr<const Pattern>, int>> pattern_properties;
  int additional_properties = kNone, property_names = kNone;
  std::vector<std::pair<std::string, int>> dependent_schemas;
  std::vector<int> prefix_items;
  int items = kNone, contains = kNone;
  int unevaluated_items = kNone, unevaluated_properties = kNone;
};

struct Graph {
  std::vector<Node> nodes;
  int root = kNone;
  // Per resource of the index: the nodes of its dynamic anchors that some
  // $dynamicRef may land on.
  std::vector<std::vector<std::pair<std::string, int>>> dynamic_anchors;
  // Some $dynamicRef lands on a $dynamicAnchor, so evaluation must track
  // the dynamic scope.
  bool dynamic_scope = false;
};

}  // namespace tessaryn::schema::detail
