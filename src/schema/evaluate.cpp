// Evaluation of an instance against a compiled graph.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "schema/detail/graph.h"
#include "schema/detail/index.h"
#include "schema/number.h"
#include "schema/validator.h"

namespace tessaryn::schema {
namespace detail {
namespace {

using json::JsonValue;

// Far deeper than any instance the strict reader admits (127 levels) times
// the in-place references a sane schema stacks on one level, and shallow
// enough for the stack of any thread.
constexpr int kMaxDepth = 512;

// Which members (of an object) or items (of an array) the evaluation so far
// has covered: the annotations unevaluatedProperties and unevaluatedItems
// read. Indexes follow the instance's member or item order.
struct Evaluated {
  // Entry i stands for child i. The vector can be shorter than the instance's child count, since a
  // boolean schema returns before marks are sized; that is why merge grows the receiver first.
  std::vector<bool> marks;
  void merge(const Evaluated& other) {
    if (marks.size() < other.marks.size()) marks.resize(other.marks.size());
    for (std::size_t i = 0; i < other.marks.size(); ++i) {
      if (other.marks[i]) marks[i] = true;
    }
  }
};

// Byte order of member names, eight bytes at a time, without a call.
inline int compare_names(std::string_view a, std::string_view b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  // A common part of 10 bytes takes one round here and leaves two bytes to the loop below.
  for (; i + 8 <= common; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    // On a little-endian machine the first character sits in the lowest byte of the loaded word.
    // The swap makes it the highest, so integer order equals byte order.
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  // The bytes are compared as unsigned, so those from 0x80 up sort above ASCII even where char is
  // signed, in agreement with the word comparison above.
  for (; i < common; ++i) {
    if (a[i] != b[i])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  // When the common part is equal the shorter name sorts first: "ab" comes before "abc".
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Byte order of two names with their name_key.
inline int compare_keyed(std::uint64_t key_a, std::string_view a, std::uint64_t key_b,
                         std::string_view b) noexcept {
  // Equal keys are taken to mean that the first eight bytes agree. Length then decides if either
  // name ends within them; otherwise only the rest is compared, as "tRequired" against "tSchemas"
  // for "dependentRequired" and "dependentSchemas".
  if (key_a != key_b) return key_a < key_b ? -1 : 1;
  if (a.size() <= 8 || b.size() <= 8) return a.size() < b.size() ? -1 : a.size() > b.size();
  return compare_names(a.substr(8), b.substr(8));
}

// Whether the object has the member, by the same inline comparison.
bool has_member(const json::JsonObject& object, std::string_view name) noexcept {
  // A binary search, so the members must be sorted by the byte order of compare_names. The open
  // range is low up to but not including high; an empty object skips the loop and gives false.
  const json::JsonMember* low = object.begin();
  const json::JsonMember* high = object.end();
  while (low < high) {
    const json::JsonMember* middle = low + (high - low) / 2;
    const int order = compare_names(middle->name, name);
    if (order == 0) return true;
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

// The number of marks an instance needs; zero for values without children.
std::size_t child_count(const JsonValue& v) {
  if (const auto* o = v.if_object()) return o->size();
  if (const auto* a = v.if_array()) return a->size();
  return 0;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For "é", the bytes C3 A9, C3
// masked gives C0 and counts, A9 masked gives 80 and does not, so the result is 1.
std::size_t code_points(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Sorting by an order whose equivalence is schema_equal keeps the check at
// n log n comparisons whatever values a hostile array holds.
bool items_unique(const json::JsonArray& items) {
  if (items.size() < 2) return true;
  // Up to eight items the pairwise scan makes at most 28 comparisons and needs no extra vector.
  if (items.size() <= 8) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      for (std::size_t j = i + 1; j < items.size(); ++j) {
        if (schema_equal(items[i], items[j])) return false;
      }
    }
    return true;
  }
  std::vector<const JsonValue*> sorted;
  sorted.reserve(items.size());
  for (const auto& item : items) sorted.push_back(&item);
  std::sort(sorted.begin(), sorted.end(),
            [](const JsonValue* a, const JsonValue* b) { return schema_order(*a, *b) < 0; });
  // Sorting puts equal items next to each other, so comparing neighbours is enough.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (schema_order(*sorted[i - 1], *sorted[i]) == 0) return false;
  }
  return true;
}

// The detailed road: where evaluation stands, and the failures found.
struct Trace {
  // Both paths grow in traced_sub on the way down and are cut back on return, so a finished
  // subschema leaves them as it found them.
  std::string keyword_path;
  std::string instance_path;
  // Not owned; validate points it at the errors of its result.
  std::vector<ValidationError>* errors;
};

// A failing check marks the evaluation invalid; in the fast road it also
// ends it, in the detailed road the other keywords still run.
#define TESSARYN_CHECK(expr)               \
  do {                                     \
    if (!(expr)) {                         \
      valid = false;                       \
      if (trace_ == nullptr) return false; \
    }                                      \
  } while (0)

// Walks the schema graph and the instance together. eval picks the plain or the tracking route,
// eval_keywords runs the in-place keywords before those for the value's kind, and sub, in_place
// and quiet lead back into eval for subschemas. A null trace_ selects the fast road. The scope,
// reference and depth members describe the evaluation in progress, so one Evaluator cannot serve
// two evaluations at once.
class Evaluator {
 public:
  Evaluator(const Graph& graph, Trace* trace) : graph_(graph), trace_(trace) {}

  bool eval(int id, const JsonValue& instance, Evaluated* out) {
    const Node* at = &graph_.nodes[id];
    // Only the fast road takes this shortcut. The detailed road visits the original node, so that
    // node's own location and keyword steps appear in the reports. One hop is taken, not a chain.
    if (at->forward != kNone && trace_ == nullptr) at = &graph_.nodes[at->forward];
    const Node& node = *at;
    // A negative value marks an ordinary schema; 0 and 1 are the schemas false and true. They are
    // answered before the depth check and leave out untouched.
    if (node.boolean >= 0) {
      if (node.boolean == 0) report(node, "", "the schema false admits nothing");
      return node.boolean == 1;
    }
    // depth_ counts nested eval calls, in place and on children alike. With the limit at 512, a
    // 513th nested keyword schema is refused.
    if (depth_ >= kMaxDepth) {
      report(node, "", "schema references nest too deeply");
      return false;
    }
    ++depth_;
    // The plain route skips marks and scope altogether. Tracking is needed when the caller wants
    // marks, when this node collects them, or when the graph uses the dynamic scope.
    const bool valid = out == nullptr && !node.collects && !graph_.dynamic_scope
                           ? eval_keywords(node, instance, nullptr)
                           : eval_tracking(node, instance, out);
    --depth_;
    return valid;
  }

 private:
  // The evaluation that gathers annotations or follows the dynamic scope.
  [[gnu::noinline]] bool eval_tracking(const Node& node, const JsonValue& instance,
                                       Evaluated* out) {
    // Consecutive nodes of one resource share a single entry. entered remembers whether this call
    // pushed, so that the pop below keeps scope_ balanced.
    const bool entered =
        graph_.dynamic_scope && (scope_.empty() || scope_.back() != node.resource);
    if (entered) scope_.push_back(node.resource);
    Evaluated local;
    Evaluated* collect = out;
    // A collecting node called without out gathers into local, which is dropped on return because
    // the caller asked for no marks.
    if (collect == nullptr && node.collects) collect = &local;
    // Sizing the marks here lets the array and object code index them by child without growing
    // them.
    if (collect != nullptr && collect->marks.size() < child_count(instance))
      collect->marks.resize(child_count(instance));
    const bool valid = eval_keywords(node, instance, collect);
    if (entered) scope_.pop_back();
    return valid;
  }

  // One failing keyword; in the detailed road it is recorded and evaluation
  // goes on, in the fast road the caller stops.
  bool failed(const Node& node, std::string_view keyword, std::string message) {
    report(node, keyword, std::move(message));
    return false;
  }

  // Builds two schema locations: the path walked to get here, references included, and the node's
  // own location within its resource. An empty keyword leaves both at the schema itself, as for
  // the schema false. With no trace nothing is recorded, which is what silences the branches run
  // by quiet.
  void report(const Node& node, std::string_view keyword, std::string message) {
    if (trace_ == nullptr) return;
    ValidationError e;
    e.keyword_location = trace_->keyword_path;
    e.absolute_keyword_location = node.location;
    if (!keyword.empty()) {
      e.keyword_location = append_pointer_token(std::move(e.keyword_location), keyword);
      e.absolute_keyword_location =
          append_pointer_token(std::move(e.absolute_keyword_location), keyword);
    }
    e.instance_location = trace_->instance_path;
    e.message = std::move(message);
    trace_->errors->push_back(std::move(e));
  }

  // Where a subschema sits: its keyword, then optionally a name or an index
  // below it; and, when it applies to a member or an item, which one. Only
  // the detailed road turns a step into text.
  static constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);
  // member is a pointer so that null can mean "no member" while an empty member name still counts
  // as one. The views and the pointer borrow their text, so a Step must not outlive the call it is
  // made for.
  struct Step {
    std::string_view keyword;
    std::string_view name = {};
    std::size_t index = kNoIndex;
    const std::string_view* member = nullptr;
    std::size_t item = kNoIndex;
  };

  // Evaluates a subschema in place or on a child of the instance, with the
  // keyword path (and instance path) extended in the detailed road.
  bool sub(int id, const JsonValue& instance, Evaluated* out, const Step& step) {
    if (trace_ == nullptr) return eval(id, instance, out);
    return traced_sub(id, instance, out, step);
  }

  [[gnu::noinline]] bool traced_sub(int id, const JsonValue& instance, Evaluated* out,
                                    const Step& step) {
    const std::size_t keep_k = trace_->keyword_path.size();
    const std::size_t keep_i = trace_->instance_path.size();
    std::string& k = trace_->keyword_path;
    k = append_pointer_token(std::move(k), step.keyword);
    if (!step.name.empty()) k = append_pointer_token(std::move(k), step.name);
    if (step.index != kNoIndex) k = append_pointer_token(std::move(k), std::to_string(step.index));
    std::string& i = trace_->instance_path;
    if (step.member != nullptr) i = append_pointer_token(std::move(i), *step.member);
    if (step.item != kNoIndex) i = append_pointer_token(std::move(i), std::to_string(step.item));
    const bool valid = eval(id, instance, out);
    // Nested calls have already cut back their own tokens, so resizing to the old lengths removes
    // exactly what was appended above.
    trace_->keyword_path.resize(keep_k);
    trace_->instance_path.resize(keep_i);
    return valid;
  }

  // A subschema whose own failures are not reported (the branches of anyOf,
  // oneOf, not, if, contains): its verdict is the whole result.
  bool quiet(int id, const JsonValue& instance, Evaluated* out) {
    // Hiding the trace also makes TESSARYN_CHECK stop at the first failure for the whole branch. A
    // nested quiet saves and restores null, so the outer one stays silent.
    Trace* saved = trace_;
    trace_ = nullptr;
    const bool valid = eval(id, instance, out);
    trace_ = saved;
    return valid;
  }

  // An in-place subschema whose annotations count only when it passes.
  bool in_place(int id, const JsonValue& instance, Evaluated* collect, bool reported,
                const Step& step) {
    if (collect == nullptr)
      return reported ? sub(id, instance, nullptr, step) : quiet(id, instance, nullptr);
    return collecting_in_place(id, instance, collect, reported, step);
  }

  [[gnu::noinline]] bool collecting_in_place(int id, const JsonValue& instance, Evaluated* collect,
                                             bool reported, const Step& step) {
    // The subschema writes to a set of its own because it may mark children before it fails.
    // Merging only after a pass keeps those marks away from the caller.
    Evaluated mine;
    const bool valid = reported ? sub(id, instance, &mine, step) : quiet(id, instance, &mine);
    if (valid) collect->merge(mine);
    return valid;
  }

  // A reference. Reaching the same schema again on the same value without
  // having descended into it is a loop that would never end: it fails.
  bool follow(const Node& node, int target, const JsonValue& instance, Evaluated* collect,
              std::string_view keyword) {
    // References taken on this very value sit on top of the stack: any
    // taken on another one were left when its evaluation returned.
    for (auto it = references_.rbegin(); it != references_.rend() && it->second == &instance;
         ++it) {
      // A target counts as a loop only on the same value. A tree schema that refers back to itself
      // for its children passes this test, as each child is a different instance address.
      if (it->first == target)
        return failed(node, keyword, "the reference loops without descending into the value");
    }
    references_.emplace_back(target, &instance);
    // Failures inside the target are reported there, so follow adds no error of its own for them.
    const bool valid = in_place(target, instance, collect, true, Step{keyword});
    references_.pop_back();
    return valid;
  }

  [[gnu::noinline]] bool one_of(const Node& node, const JsonValue& instance, Evaluated* collect) {
    int passing = 0;
    Evaluated chosen;
    for (int id : node.one_of) {
      Evaluated mine;
      if (quiet(id, instance, collect != nullptr ? &mine : nullptr)) {
        // A second pass settles the failure, so later branches are skipped: with pass, fail, pass,
        // pass the fourth is not run.
        if (++passing > 1) break;
        // Held back rather than merged at once, since a later branch may still pass and make the
        // whole keyword fail.
        chosen = std::move(mine);
      }
    }
    if (passing == 1) {
      if (collect != nullptr) collect->merge(chosen);
      return true;
    }
    return failed(node, "oneOf",
                  passing == 0 ? "no subschema of oneOf matches"
                               : "more than one subschema of oneOf matches");
  }

  bool eval_keywords(const Node& node, const JsonValue& instance, Evaluated* collect) {
    bool valid = true;
    // These run first so that collect already holds their marks when eval_array and eval_object
    // reach unevaluatedItems and unevaluatedProperties.
    if (node.applies_in_place) valid = eval_in_place(node, instance, collect);
    if (!valid && trace_ == nullptr) return false;

    // Validation that applies to every kind.
    if (node.types != 0)
      TESSARYN_CHECK(type_matches(node.types, instance) ||
                     failed(node, "type", "the value has the wrong type"));
    if (node.const_value) {
      TESSARYN_CHECK(equals(*node.const_value, instance) ||
                     failed(node, "const", "the value differs from const"));
    }
    if (node.enum_values) {
      const bool listed =
          std::any_of(node.enum_values->begin(), node.enum_values->end(),
                      [&](const JsonValue& v) { return equals(v, instance); });
      TESSARYN_CHECK(listed || failed(node, "enum", "the value is not one of enum"));
    }

    switch (instance.kind()) {
      case JsonValue::Kind::kNumber:
        // The call stands to the left of &&, so in the detailed road it still runs and reports
        // when valid is already false. The other kinds follow the same order.
        if (node.checks_numbers) valid = eval_number(node, instance.as_number()) && valid;
        break;
      case JsonValue::Kind::kString:
        if (node.checks_texts) valid = eval_string(node, instance.as_string()) && valid;
        break;
      case JsonValue::Kind::kArray:
        if (node.checks_arrays) valid = eval_array(node, instance.as_array(), collect) && valid;
        break;
      case JsonValue::Kind::kObject:
        if (node.checks_objects) valid = eval_object(node, instance, collect) && valid;
        break;
      default:
        break;
    }
    return valid;
  }

  bool eval_in_place(const Node& node, const JsonValue& instance, Evaluated* collect) {
    bool valid = true;
    if (node.ref != kNone) TESSARYN_CHECK(follow(node, node.ref, instance, collect, "$ref"));
    if (node.dynamic_ref != kNone) {
      int target = node.dynamic_ref;
      // With a name, the target depends on the resources in scope_ and dynamic_ref is only the
      // fallback. With an empty name, dynamic_ref is the target itself.
      if (!node.dynamic_name.empty()) {
        target = dynamic_target(node.dynamic_name, target);
      }
      TESSARYN_CHECK(follow(node, target, instance, collect, "$dynamicRef"));
    }
    for (std::size_t i = 0; i < node.all_of.size(); ++i) {
      TESSARYN_CHECK(in_place(node.all_of[i], instance, collect, true, Step{"allOf", {}, i}));
    }
    if (!node.any_of.empty()) {
      bool any = false;
      for (int id : node.any_of) {
        if (in_place(id, instance, collect, false, Step{"anyOf"})) {
          any = true;
          // Each passing branch can add marks, so when collecting all branches must run; otherwise
          // the first pass decides.
          if (collect == nullptr) break;
        }
      }
      TESSARYN_CHECK(any || failed(node, "anyOf", "no subschema of anyOf matches"));
    }
    if (!node.one_of.empty()) TESSARYN_CHECK(one_of(node, instance, collect));
    if (node.not_schema != kNone) {
      // When not holds, its subschema has failed, so there are no marks to gather and null is
      // passed.
      TESSARYN_CHECK(!quiet(node.not_schema, instance, nullptr) ||
                     failed(node, "not", "the subschema of not matches"));
    }
    if (node.if_schema != kNone) {
      // A failing if is no error, it only selects else. Its marks are merged when it passes, which
      // is why it runs even if neither then nor else is present.
      if (in_place(node.if_schema, instance, collect, false, Step{"if"})) {
        if (node.then_schema != kNone)
          TESSARYN_CHECK(in_place(node.then_schema, instance, collect, true, Step{"then"}));
      } else if (node.else_schema != kNone) {
        TESSARYN_CHECK(in_place(node.else_schema, instance, collect, true, Step{"else"}));
      }
    }

    return valid;
  }

  // schema_equal, with texts (most const and enum values) compared directly.
  static bool equals(const JsonValue& value, const JsonValue& instance) noexcept {
    if (instance.is_string())
      return value.is_string() && std::string_view(value.as_string()) == instance.as_string();
    return schema_equal(value, instance);
  }

  static bool type_matches(std::uint8_t types, const JsonValue& v) {
    switch (v.kind()) {
      case JsonValue::Kind::kNull:
        return types & kTypeNull;
      case JsonValue::Kind::kBool:
        return types & kTypeBoolean;
      case JsonValue::Kind::kObject:
        return types & kTypeObject;
      case JsonValue::Kind::kArray:
        return types & kTypeArray;
      case JsonValue::Kind::kString:
        return types & kTypeString;
      case JsonValue::Kind::kNumber:
        // The number bit admits any number; the integer bit alone goes by value through
        // is_integral, so 1.5 is refused.
        return (types & kTypeNumber) || ((types & kTypeInteger) && is_integral(v.as_number()));
    }
    return false;
  }

  // scope_ lists resources in the order they were entered. With scope_ holding 2 then 5 and both
  // naming the anchor, the id from resource 2 is returned.
  int dynamic_target(const std::string& name, int fallback) const {
    // The outermost resource in the dynamic scope that names the anchor wins.
    for (int resource : scope_) {
      for (const auto& [anchor, id] : graph_.dynamic_anchors[resource]) {
        if (anchor == name) return id;
      }
    }
    return fallback;
  }

  // The limits are checked independently, so in the detailed road one number can yield several
  // errors.
  bool eval_number(const Node& node, const json::JsonNumber& n) {
    bool valid = true;
    if (node.minimum)
      TESSARYN_CHECK(compare_numbers(n, *node.minimum) >= 0 ||
                     failed(node, "minimum", "the number is below minimum"));
    if (node.maximum)
      TESSARYN_CHECK(compare_numbers(n, *node.maximum) <= 0 ||
                     failed(node, "maximum", "the number is above maximum"));
    if (node.exclusive_minimum) {
      TESSARYN_CHECK(compare_numbers(n, *node.exclusive_minimum) > 0 ||
                     failed(node, "exclusiveMinimum", "the number is not above exclusiveMinimum"));
    }
    if (node.exclusive_maximum) {
      TESSARYN_CHECK(compare_numbers(n, *node.exclusive_maximum) < 0 ||
                     failed(node, "exclusiveMaximum", "the number is not below exclusiveMaximum"));
    }
    if (node.multiple_of) {
      TESSARYN_CHECK(is_multiple_of(n, *node.multiple_of) ||
                     failed(node, "multipleOf", "the number is no multiple of multipleOf"));
    }
    return valid;
  }

  bool eval_string(const Node& node, std::string_view text) {
    bool valid = true;
    if (node.min_length || node.max_length) {
      // Counted once for both limits, and in code points, so "é" has length 1 although it takes
      // two bytes.
      const std::size_t length = code_points(text);
      if (node.min_length)
        TESSARYN_CHECK(length >= *node.min_length ||
                       failed(node, "minLength", "the text is too short"));
      if (node.max_length)
        TESSARYN_CHECK(length <= *node.max_length ||
                       failed(node, "maxLength", "the text is too long"));
    }
    if (node.pattern) {
      // The search may end without a verdict. That fails the value just as a mismatch does, but
      // with its own message.
      const auto match = node.pattern->search(text);
      TESSARYN_CHECK((match && *match) ||
                     failed(node, "pattern",
                            match ? "the text does not match the pattern"
                                  : "the pattern gave no verdict within its limits"));
    }
    if (node.format != Format::kUnknown) {
      TESSARYN_CHECK(text_has_format(node.format, text) ||
                     failed(node, "format", "the text is not of its format"));
    }
    return valid;
  }

  bool eval_array(const Node& node, const json::JsonArray& items, Evaluated* collect) {
    bool valid = true;
    if (node.min_items)
      TESSARYN_CHECK(items.size() >= *node.min_items || failed(node, "minItems", "too few items"));
    if (node.max_items)
      TESSARYN_CHECK(items.size() <= *node.max_items || failed(node, "maxItems", "too many items"));
    if (node.unique_items)
      TESSARYN_CHECK(items_unique(items) ||
                     failed(node, "uniqueItems", "the items are not unique"));

    // Splits the array by position. With two prefix schemas and five items, items covers indexes 2
    // to 4; with one item, only the first prefix schema is used and the second demands nothing.
    const std::size_t prefix = std::min(node.prefix_items.size(), items.size());
    for (std::size_t i = 0; i < prefix; ++i) {
      TESSARYN_CHECK(
          sub(node.prefix_items[i], items[i], nullptr, Step{"prefixItems", {}, i, nullptr, i}));
      // In the detailed road this is set even after the item failed, so unevaluatedItems does not
      // report the same item again.
      if (collect) collect->marks[i] = true;
    }
    if (node.items != kNone) {
      for (std::size_t i = prefix; i < items.size(); ++i) {
        TESSARYN_CHECK(sub(node.items, items[i], nullptr, Step{"items", {}, kNoIndex, nullptr, i}));
        if (collect) collect->marks[i] = true;
      }
    }
    if (node.contains != kNone) {
      std::uint64_t matches = 0;
      // Without minContains one match is needed, so an empty array fails. With minContains 0 an
      // array without a match passes.
      const std::uint64_t min = node.min_contains.value_or(1);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (quiet(node.contains, items[i], nullptr)) {
          ++matches;
          if (collect) {
            collect->marks[i] = true;
          } else if (!node.max_contains && matches >= min) {
            // Stopping early is possible only when neither the marks nor maxContains needs the
            // remaining items looked at.
            break;
          }
        }
      }
      TESSARYN_CHECK(matches >= min || failed(node, "contains", "too few items match contains"));
      if (node.max_contains)
        TESSARYN_CHECK(matches <= *node.max_contains ||
                       failed(node, "maxContains", "too many items match contains"));
    }
    if (node.unevaluated_items != kNone) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        // collect must not be null here. eval_tracking supplies a set when node.collects is true,
        // so a node with this keyword depends on that flag. Items already covered by this node or
        // by a passing in-place subschema are skipped.
        if (collect->marks[i]) continue;
        TESSARYN_CHECK(sub(node.unevaluated_items, items[i], nullptr,
                           Step{"unevaluatedItems", {}, kNoIndex, nullptr, i}));
        collect->marks[i] = true;
      }
    }
    return valid;
  }

  bool eval_object(const Node& node, const JsonValue& instance, Evaluated* collect) {
    const json::JsonObject& object = instance.as_object();
    bool valid = true;
    if (node.min_properties)
      TESSARYN_CHECK(object.size() >= *node.min_properties ||
                     failed(node, "minProperties", "too few members"));
    if (node.max_properties)
      TESSARYN_CHECK(object.size() <= *node.max_properties ||
                     failed(node, "maxProperties", "too many members"));
    if (trace_ != nullptr) {
      // The failing road names each missing member in the order written.
      for (const auto& name : node.required) {
        TESSARYN_CHECK(object.contains(name) ||
                       failed(node, "required", fmt::format("member \"{}\" is missing", name)));
      }
    } else {
      // Looks up the required names that the merge walk below does not count. That walk counts the
      // others through required_seen, which spares a search for each of them.
      for (const auto& name : node.required_elsewhere) {
        if (!has_member(object, name)) return false;
      }
    }
    for (const auto& [name, needed] : node.dependent_required) {
      // An absent trigger member demands nothing of the others.
      if (!object.contains(name)) continue;
      for (const auto& other : needed) {
        TESSARYN_CHECK(
            object.contains(other) ||
            failed(node, "dependentRequired", fmt::format("member \"{}\" is missing", other)));
      }
    }
    // The subschema applies to the whole object, not to the named member's value, so its marks can
    // be merged into collect.
    for (const auto& [name, id] : node.dependent_schemas) {
      if (object.contains(name))
        TESSARYN_CHECK(in_place(id, instance, collect, true, Step{"dependentSchemas", name}));
    }

    const bool members_applied = !node.properties.empty() || !node.pattern_properties.empty() ||
                                 node.additional_properties != kNone ||
                                 node.property_names != kNone;
    if (members_applied) {
      // Members and properties are both sorted by name: one merge walk finds
      // every property's member and counts the required ones.
      auto property = node.properties.begin();
      const auto last = node.properties.end();
      std::size_t required_seen = 0;
      std::size_t index = 0;
      for (const auto& member : object) {
        const std::string_view name = member.name;
        bool matched = false;
        int order = 1;
        // Neither side of the walk moves back. With members "a", "c" and properties "b", "c",
        // member "a" stops at "b" with order 1 and has no match; member "c" steps past "b" and
        // matches. The key is computed once per member.
        if (property != last) {
          const std::uint64_t key = name_key(name);
          while (property != last &&
                 (order = compare_keyed(property->key, property->name, key, name)) < 0)
            ++property;
        }
        if (property != last && order == 0) {
          matched = true;
          // Adds one for a required property. The fast road compares the total with
          // required_properties after the loop, so a missing member shows as a lower count.
          required_seen += property->required;
          TESSARYN_CHECK(sub(property->schema, member.value, nullptr,
                             Step{"properties", name, kNoIndex, &name}));
        }
        for (const auto& [pattern, id] : node.pattern_properties) {
          const auto match = pattern->search(name);
          if (!match) {
            TESSARYN_CHECK(
                failed(node, "patternProperties", "a pattern gave no verdict within its limits"));
            // Reached in the detailed road only, as the check above has returned in the fast one.
            // There is no match to read, so the next pattern is tried.
            continue;
          }
          if (*match) {
            // Patterns apply on top of properties, and several may match the same member, so the
            // loop does not stop at a match.
            matched = true;
            TESSARYN_CHECK(sub(id, member.value, nullptr,
                               Step{"patternProperties", pattern->source(), kNoIndex, &name}));
          }
        }
        // Only properties and patterns of this same node keep a member from additionalProperties;
        // what in-place subschemas covered plays no part.
        if (!matched && node.additional_properties != kNone) {
          matched = true;
          TESSARYN_CHECK(sub(node.additional_properties, member.value, nullptr,
                             Step{"additionalProperties", {}, kNoIndex, &name}));
        }
        if (matched && collect) collect->marks[index] = true;
        if (node.property_names != kNone) {
          // The name is wrapped as a JSON text so that eval can treat it like any instance. key
          // lives for this round only, so its address must not be kept beyond the call. Checking a
          // name does not mark its member.
          const JsonValue key(name);
          TESSARYN_CHECK(
              sub(node.property_names, key, nullptr, Step{"propertyNames", {}, kNoIndex, &name}));
        }
        ++index;
      }
      // The failing road has reported missing members already.
      if (trace_ == nullptr && required_seen != node.required_properties) return false;
    }
    if (node.unevaluated_properties != kNone) {
      // index counts members in the object's own order, the order the marks use. As in eval_array,
      // collect must not be null here.
      std::size_t index = 0;
      for (const auto& member : object) {
        if (!collect->marks[index]) {
          const std::string_view name = member.name;
          TESSARYN_CHECK(sub(node.unevaluated_properties, member.value, nullptr,
                             Step{"unevaluatedProperties", {}, kNoIndex, &name}));
          collect->marks[index] = true;
        }
        ++index;
      }
    }
    return valid;
  }

  const Graph& graph_;
  // Null in the fast road and while quiet runs a branch.
  Trace* trace_;
  // Resources entered, outermost first; stays empty unless graph_.dynamic_scope is set.
  std::vector<int> scope_;
  // References still being followed, each with the value it was taken on, the innermost last.
  std::vector<std::pair<int, const JsonValue*>> references_;
  int depth_ = 0;
};

#undef TESSARYN_CHECK

}  // namespace
}  // namespace detail

// A new Evaluator for each call keeps scope, references and depth out of the Validator, so calls
// have only the graph in common.
bool Validator::is_valid(const json::JsonValue& instance) const {
  detail::Evaluator evaluator(*graph_, nullptr);
  return evaluator.eval(graph_->root, instance, nullptr);
}

ValidationResult Validator::validate(const json::JsonValue& instance) const {
  ValidationResult result;
  // Locations are built only on the failing road: a valid instance costs
  // what the yes/no answer costs.
  if (is_valid(instance)) return result;
  // The trace borrows result.errors, so result must stay in place until the evaluation ends.
  detail::Trace trace{"", "", &result.errors};
  detail::Evaluator evaluator(*graph_, &trace);
  // This second run goes through the remaining keywords after a failure, and its verdict is the
  // one returned. Clearing the errors keeps a valid result from carrying them.
  result.valid = evaluator.eval(graph_->root, instance, nullptr);
  if (result.valid) result.errors.clear();
  return result;
}

}  // namespace tessaryn::schema
