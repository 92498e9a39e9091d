// The compiler: schema nodes of the index in, a graph of nodes out.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "schema/detail/compiler.h"
#include "schema/number.h"
#include "schema/uri.h"
#include "schema/validator.h"

namespace tessaryn::schema {
namespace detail {
namespace {

using json::JsonValue;

// A vocabulary URI is recognised by what follows this prefix. One without the prefix gets an empty
// name and so counts as unknown.
constexpr std::string_view kVocabPrefix = "https://json-schema.org/draft/2020-12/vocab/";

// The defaults apply to a resource that has no $schema, names draft 2020-12 itself, or names a
// metaschema without a $vocabulary object. In them a format is an annotation, asserted only when
// the compile options ask for it.
struct Vocabularies {
  bool applicator = true;
  bool unevaluated = true;
  bool validation = true;
  bool format_annotation = true;
  bool format_assertion = false;
};

// A node that already has its number in the graph but whose keywords are still unread. The value
// pointer is borrowed from the indexed documents.
struct Work {
  int node;
  const JsonValue* value;
  std::string location;
};

// Turns schema values into numbered nodes in two stages: node_for reserves a number and queues the
// value, and fill later reads the keywords, calling node_for for every child and reference target.
// Because a number exists before its node is filled, a schema such as {"$ref": "#"} simply gets
// its own number back and recursion needs no special case.
class Compiler {
 public:
  Compiler(const Index& index, CompileOptions options, Graph& graph)
      : index_(index), options_(options), graph_(graph) {
    // One list per resource, even if it stays empty, because gather_dynamic_anchors indexes this
    // vector by resource number.
    graph_.dynamic_anchors.resize(index.resources.size());
  }

  // The node of a schema value, created (and queued for filling) on first use.
  int node_for(const JsonValue* value, int resource_hint, const std::string& location) {
    // Identity is the address of the value, not its content. A schema reached both as a child and
    // through a reference is one node and keeps the location of whoever asked first, while two
    // equal schemas in different places stay two nodes.
    if (auto it = memo_.find(value); it != memo_.end()) return it->second;
    int resource = resource_hint;
    // The index's own record wins over the hint, since a subschema may belong to a different
    // resource than its parent. The hint serves only for values the index has no entry for.
    if (auto it = index_.resource_of_node.find(value); it != index_.resource_of_node.end())
      resource = it->second;
    const int id = static_cast<int>(graph_.nodes.size());
    graph_.nodes.emplace_back();
    // The resource must be set already here, because fill reads it back from the node to know
    // which base its references resolve against.
    graph_.nodes.back().resource = resource;
    graph_.nodes.back().location = location;
    memo_.emplace(value, id);
    work_.push_back(Work{id, value, location});
    return id;
  }

  // Filling a node may queue more work, so this runs until the stack is empty. The memo lets each
  // value in only once, which is why cyclic schemas still come to an end. The first failure stops
  // the run and leaves the remaining nodes unfilled.
  Result<void> run() {
    while (!work_.empty()) {
      // The item is moved out before fill runs, because fill pushes onto work_ and could
      // reallocate the storage under a reference to it.
      Work item = std::move(work_.back());
      work_.pop_back();
      TRY(fill(item));
    }
    return ok();
  }

 private:
  // The resource is the one the node really lies in, which can differ from the one named by the
  // URI when a pointer crosses into an embedded resource.
  struct Target {
    const JsonValue* node;
    int resource;
    std::string location;
  };

  // Finds the value a reference names: the URI is made absolute against the current resource, its
  // base picks a registered resource, and the fragment then picks the root (empty), an anchor (no
  // leading slash) or a JSON Pointer target. Percent escapes are decoded before the pointer is
  // split, so "#/%24defs/a~1b" walks through "$defs" and then "a/b".
  Result<Target> resolve(std::string_view reference, int resource, const std::string& at) {
    const std::string uri = resolve_uri(index_.resources[resource].uri, reference);
    const auto [base, raw_fragment] = split_fragment(uri);
    const auto found = index_.resource_by_uri.find(std::string(base));
    if (found == index_.resource_by_uri.end()) {
      return fail(fmt::format("{}: reference \"{}\" does not resolve: {} is not registered", at,
                              reference, base));
    }
    int r = found->second;
    const JsonValue* node = index_.resources[r].node;
    const auto fragment = percent_decode(raw_fragment);
    if (!fragment)
      return fail(fmt::format("{}: reference \"{}\" has a malformed escape", at, reference));
    if (fragment->empty()) return Target{node, r, uri};
    if ((*fragment)[0] != '/') {
      // An anchor is looked up only in the resource the base names, not in resources embedded in
      // it.
      const auto& anchors = index_.resources[r].anchors;
      const auto anchor = anchors.find(*fragment);
      if (anchor == anchors.end()) {
        return fail(fmt::format("{}: reference \"{}\" does not resolve: {} has no anchor \"{}\"",
                                at, reference, base, *fragment));
      }
      return Target{anchor->second, r, uri};
    }
    // Dropping the leading slash leaves the tokens separated by slashes. The loop handles a token
    // before testing for the end, so the pointer "/" still yields one empty token, which names the
    // member "".
    std::string_view rest = std::string_view(*fragment).substr(1);
    while (true) {
      const auto slash = rest.find('/');
      std::string token;
      for (std::size_t i = 0; i < std::min(slash, rest.size()); ++i) {
        // Both escapes are undone in a single pass, so "~01" becomes "~1" and not "/": the "~0"
        // gives "~" and the index moves past it, then "1" is copied as it is. A "~" before
        // anything else stays as written.
        if (rest[i] == '~' && i + 1 < rest.size() && (rest[i + 1] == '0' || rest[i + 1] == '1')) {
          token.push_back(rest[i + 1] == '0' ? '~' : '/');
          ++i;
        } else {
          token.push_back(rest[i]);
        }
      }
      const JsonValue* next = nullptr;
      if (const auto* object = node->if_object()) {
        next = object->find(token);
      } else if (const auto* array = node->if_array()) {
        std::size_t i = 0;
        // An array index is plain decimal without leading zeros: "0" and "12" pass, "01" and "" do
        // not. The limit of 18 digits keeps std::stoull within 64 bits, so it cannot throw. A
        // scalar value, a bad index or one past the end leaves next null and ends in the failure
        // below.
        const bool digits =
            !token.empty() && token.size() <= 18 &&
            std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            (token.size() == 1 || token[0] != '0');
        if (digits) i = std::stoull(token);
        if (digits && i < array->size()) next = &(*array)[i];
      }
      if (next == nullptr) {
        return fail(fmt::format("{}: reference \"{}\" does not resolve: {} has no {}", at,
                                reference, base, *fragment));
      }
      node = next;
      // Stepping into an embedded resource switches r, so that relative references inside the
      // target later resolve against that resource's URI. A step without an entry keeps the last
      // known resource.
      if (auto it = index_.resource_of_node.find(node); it != index_.resource_of_node.end())
        r = it->second;
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    return Target{node, r, uri};
  }

  // Decides which keyword groups count for a resource, from the $schema at its root. The answer is
  // remembered per resource, as every object schema in it asks again.
  Result<Vocabularies> vocabularies(int resource, const std::string& at) {
    if (auto it = vocab_memo_.find(resource); it != vocab_memo_.end()) return it->second;
    Vocabularies v;
    const JsonValue* declared = index_.resources[resource].node->find("$schema");
    if (declared != nullptr) {
      if (!declared->is_string()) return fail(fmt::format("{}: $schema must be a text", at));
      auto [meta, fragment] = split_fragment(declared->as_string());
      if (!fragment.empty())
        return fail(fmt::format("{}: $schema \"{}\" holds a fragment", at, declared->as_string()));
      if (meta != kDraft202012) {
        // Any other dialect must itself be a registered resource, since its $vocabulary is read
        // from there.
        const auto found = index_.resource_by_uri.find(std::string(meta));
        if (found == index_.resource_by_uri.end()) {
          return fail(
              fmt::format("{}: $schema \"{}\" names no dialect this validator knows", at, meta));
        }
        const JsonValue* listed = index_.resources[found->second].node->find("$vocabulary");
        if (listed != nullptr && listed->is_object()) {
          // Once a metaschema lists vocabularies, everything it leaves out is off, including
          // groups that are on by default.
          v = Vocabularies{false, false, false, false, false};
          for (const auto& member : listed->as_object()) {
            const std::string_view uri = member.name;
            // The flag matters only for unknown vocabularies: an unknown one marked true fails the
            // compile, one marked false is ignored. A known one is switched on with either value.
            const bool required = member.value.is_bool() && member.value.as_bool();
            const std::string_view name = uri.starts_with(kVocabPrefix)
                                              ? uri.substr(kVocabPrefix.size())
                                              : std::string_view{};
            // The core, meta-data and content vocabularies are accepted without a switch: fill
            // reads $ref and $dynamicRef whatever the vocabularies say, and compiles no keywords
            // of the other two.
            if (name == "applicator")
              v.applicator = true;
            else if (name == "unevaluated")
              v.unevaluated = true;
            else if (name == "validation")
              v.validation = true;
            else if (name == "format-annotation")
              v.format_annotation = true;
            else if (name == "format-assertion")
              v.format_assertion = true;
            else if (name == "core" || name == "meta-data" || name == "content") {
            } else if (required) {
              return fail(fmt::format("{}: $schema \"{}\" requires the unknown vocabulary {}", at,
                                      meta, uri));
            }
          }
        }
      }
    }
    vocab_memo_.emplace(resource, v);
    return v;
  }

  // Reads a limit such as minLength. Integral values held as floats are accepted too and converted
  // below, after negative ones have been refused.
  static Result<std::uint64_t> count(const JsonValue& value, std::string_view keyword,
                                     const std::string& at) {
    const json::JsonNumber* n = value.if_number();
    if (n == nullptr || !is_integral(*n) || n->is_negative() ||
        (n->is_float() && n->as_double() < 0)) {
      return fail(fmt::format("{}: {} must be a non-negative integer", at, keyword));
    }
    if (n->is_unsigned()) return n->as_u64();
    const double d = n->as_double();
    // As a double the constant rounds to 2^64, so whatever passes to the cast fits in 64 bits.
    // Larger limits saturate: 1e30 becomes 18446744073709551615.
    return d >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                       : static_cast<std::uint64_t>(d);
  }

  static Result<json::JsonNumber> number(const JsonValue& value, std::string_view keyword,
                                         const std::string& at) {
    if (!value.is_number()) return fail(fmt::format("{}: {} must be a number", at, keyword));
    return value.as_number();
  }

  static Result<std::vector<std::string>> names(const JsonValue& value, std::string_view keyword,
                                                const std::string& at) {
    if (!value.is_array())
      return fail(fmt::format("{}: {} must be an array of texts", at, keyword));
    std::vector<std::string> out;
    for (const auto& item : value.as_array()) {
      if (!item.is_string())
        return fail(fmt::format("{}: {} must be an array of texts", at, keyword));
      out.emplace_back(item.as_string());
    }
    return out;
  }

  // Folds one type name or an array of them into TypeBit flags: ["string", "null"] gives 32 | 1 =
  // 33, and a repeated name changes nothing. An empty array is refused because 0 in a node means
  // that there is no "type" at all.
  static Result<std::uint8_t> type_bits(const JsonValue& value, const std::string& at) {
    auto bit = [&](const JsonValue& name) -> Result<std::uint8_t> {
      static constexpr std::pair<std::string_view, std::uint8_t> kTypes[] = {
          {"null", kTypeNull},      {"boolean", kTypeBoolean}, {"object", kTypeObject},
          {"array", kTypeArray},    {"number", kTypeNumber},   {"string", kTypeString},
          {"integer", kTypeInteger}};
      if (name.is_string()) {
        for (const auto& [text, b] : kTypes) {
          if (text == name.as_string()) return b;
        }
      }
      return fail(fmt::format("{}: type names an unknown type", at));
    };
    if (!value.is_array()) return bit(value);
    std::uint8_t bits = 0;
    for (const auto& item : value.as_array()) bits |= TRY(bit(item));
    if (bits == 0) return fail(fmt::format("{}: type must name at least one type", at));
    return bits;
  }

  // Reads the keywords of one schema into a local node and stores it in the graph as the last
  // step. Any malformed keyword in an enabled group fails the whole compile, with the schema's
  // location at the front of the message.
  Result<void> fill(const Work& item) {
    const JsonValue& value = *item.value;
    const std::string& at = item.location;
    const int resource = graph_.nodes[item.node].resource;
    // A boolean schema has no keywords, and node_for has already set its resource and location.
    if (value.is_bool()) {
      graph_.nodes[item.node].boolean = value.as_bool() ? 1 : 0;
      return ok();
    }
    const json::JsonObject* object = value.if_object();
    if (object == nullptr)
      return fail(fmt::format("{}: a schema must be an object or a boolean", at));
    const Vocabularies vocab = TRY(vocabularies(resource, at));

    // Children are made before the node is written: making one may grow
    // the node vector.
    auto child = [&](const JsonValue& v, std::string_view keyword) {
      return node_for(&v, resource, append_pointer_token(at, keyword));
    };
    auto child_list = [&](const JsonValue& v,
                          std::string_view keyword) -> Result<std::vector<int>> {
      if (!v.is_array() || v.as_array().empty())
        return fail(fmt::format("{}: {} must be a non-empty array", at, keyword));
      std::vector<int> out;
      const std::string base = append_pointer_token(at, keyword);
      for (std::size_t i = 0; i < v.as_array().size(); ++i) {
        out.push_back(
            node_for(&v.as_array()[i], resource, append_pointer_token(base, std::to_string(i))));
      }
      return out;
    };
    // The pairs keep the order of the object's members, which the binary search over the
    // properties further down relies on.
    auto child_map =
        [&](const JsonValue& v,
            std::string_view keyword) -> Result<std::vector<std::pair<std::string, int>>> {
      if (!v.is_object()) return fail(fmt::format("{}: {} must be an object", at, keyword));
      std::vector<std::pair<std::string, int>> out;
      const std::string base = append_pointer_token(at, keyword);
      for (const auto& member : v.as_object()) {
        out.emplace_back(
            std::string(member.name),
            node_for(&member.value, resource, append_pointer_token(base, member.name)));
      }
      return out;
    };

    Node n;
    n.resource = resource;
    n.location = at;

    // Core.
    if (const JsonValue* ref = object->find("$ref")) {
      if (!ref->is_string()) return fail(fmt::format("{}: $ref must be a text", at));
      const Target target = TRY(resolve(ref->as_string(), resource, at));
      n.ref = node_for(target.node, target.resource, target.location);
    }
    if (const JsonValue* ref = object->find("$dynamicRef")) {
      if (!ref->is_string()) return fail(fmt::format("{}: $dynamicRef must be a text", at));
      const Target target = TRY(resolve(ref->as_string(), resource, at));
      n.dynamic_ref = node_for(target.node, target.resource, target.location);
      const auto fragment = split_fragment(ref->as_string()).fragment;
      const auto& dynamic = index_.resources[target.resource].dynamic_anchors;
      // The reference is dynamic only if its fragment is the name of a $dynamicAnchor on the very
      // schema it resolved to. "#node" landing on a schema with "$dynamicAnchor": "node" sets
      // dynamic_name, while "#/$defs/node" landing on the same schema leaves it empty, so only the
      // fixed target in dynamic_ref is recorded.
      if (auto it = dynamic.find(fragment);
          !fragment.empty() && it != dynamic.end() && it->second == target.node) {
        n.dynamic_name = std::string(fragment);
        graph_.dynamic_scope = true;
        gather_dynamic_anchors(n.dynamic_name);
      }
    }

    // Keywords of a group that is off are skipped without being looked at, so even a malformed
    // allOf raises no error then.
    if (vocab.applicator) {
      if (const JsonValue* v = object->find("allOf")) n.all_of = TRY(child_list(*v, "allOf"));
      if (const JsonValue* v = object->find("anyOf")) n.any_of = TRY(child_list(*v, "anyOf"));
      if (const JsonValue* v = object->find("oneOf")) n.one_of = TRY(child_list(*v, "oneOf"));
      if (const JsonValue* v = object->find("not")) n.not_schema = child(*v, "not");
      // Without "if", "then" and "else" are not linked to the node, as they have no effect alone.
      if (const JsonValue* v = object->find("if")) {
        n.if_schema = child(*v, "if");
        if (const JsonValue* t = object->find("then")) n.then_schema = child(*t, "then");
        if (const JsonValue* e = object->find("else")) n.else_schema = child(*e, "else");
      }
      if (const JsonValue* v = object->find("dependentSchemas"))
        n.dependent_schemas = TRY(child_map(*v, "dependentSchemas"));
      if (const JsonValue* v = object->find("properties")) {
        // Braced initialisers are evaluated from left to right, so the key is computed before the
        // name is moved away.
        for (auto& [name, id] : TRY(child_map(*v, "properties")))
          n.properties.push_back(Property{name_key(name), std::move(name), id});
      }
      if (const JsonValue* v = object->find("patternProperties")) {
        const auto entries = TRY(child_map(*v, "patternProperties"));
        for (const auto& [source, id] : entries) {
          // Patterns are not compiled here but taken by source text from the index, so nodes with
          // the same source share one object. A source missing from the index is an error.
          auto it = index_.patterns.find(source);
          if (it == index_.patterns.end())
            return fail(fmt::format("{}: pattern \"{}\" was not read", at, source));
          n.pattern_properties.emplace_back(it->second, id);
        }
      }
      if (const JsonValue* v = object->find("additionalProperties"))
        n.additional_properties = child(*v, "additionalProperties");
      if (const JsonValue* v = object->find("propertyNames"))
        n.property_names = child(*v, "propertyNames");
      if (const JsonValue* v = object->find("prefixItems"))
        n.prefix_items = TRY(child_list(*v, "prefixItems"));
      if (const JsonValue* v = object->find("items")) n.items = child(*v, "items");
      if (const JsonValue* v = object->find("contains")) n.contains = child(*v, "contains");
    }
    if (vocab.unevaluated) {
      if (const JsonValue* v = object->find("unevaluatedItems"))
        n.unevaluated_items = child(*v, "unevaluatedItems");
      if (const JsonValue* v = object->find("unevaluatedProperties")) {
        n.unevaluated_properties = child(*v, "unevaluatedProperties");
      }
      n.collects = n.unevaluated_items != kNone || n.unevaluated_properties != kNone;
    }

    if (vocab.validation) {
      if (const JsonValue* v = object->find("type")) n.types = TRY(type_bits(*v, at));
      if (const JsonValue* v = object->find("const")) n.const_value = json::clone_json_value(*v);
      // An empty enum gives an engaged optional with no values, which stays distinct from a schema
      // without enum.
      if (const JsonValue* v = object->find("enum")) {
        if (!v->is_array()) return fail(fmt::format("{}: enum must be an array", at));
        std::vector<JsonValue> values;
        for (const auto& e : v->as_array()) values.push_back(json::clone_json_value(e));
        n.enum_values = std::move(values);
      }
      if (const JsonValue* v = object->find("multipleOf")) {
        n.multiple_of = TRY(number(*v, "multipleOf", at));
        // Refuses 0 and negative steps such as -2, while 0.5 passes.
        if (compare_numbers(*n.multiple_of, json::JsonNumber::from_u64(0)) <= 0) {
          return fail(fmt::format("{}: multipleOf must be greater than 0", at));
        }
      }
      if (const JsonValue* v = object->find("minimum")) n.minimum = TRY(number(*v, "minimum", at));
      if (const JsonValue* v = object->find("maximum")) n.maximum = TRY(number(*v, "maximum", at));
      if (const JsonValue* v = object->find("exclusiveMinimum"))
        n.exclusive_minimum = TRY(number(*v, "exclusiveMinimum", at));
      if (const JsonValue* v = object->find("exclusiveMaximum"))
        n.exclusive_maximum = TRY(number(*v, "exclusiveMaximum", at));
      if (const JsonValue* v = object->find("minLength"))
        n.min_length = TRY(count(*v, "minLength", at));
      if (const JsonValue* v = object->find("maxLength"))
        n.max_length = TRY(count(*v, "maxLength", at));
      if (const JsonValue* v = object->find("minItems"))
        n.min_items = TRY(count(*v, "minItems", at));
      if (const JsonValue* v = object->find("maxItems"))
        n.max_items = TRY(count(*v, "maxItems", at));
      if (const JsonValue* v = object->find("minProperties"))
        n.min_properties = TRY(count(*v, "minProperties", at));
      if (const JsonValue* v = object->find("maxProperties"))
        n.max_properties = TRY(count(*v, "maxProperties", at));
      if (const JsonValue* v = object->find("minContains"))
        n.min_contains = TRY(count(*v, "minContains", at));
      if (const JsonValue* v = object->find("maxContains"))
        n.max_contains = TRY(count(*v, "maxContains", at));
      if (const JsonValue* v = object->find("uniqueItems")) {
        if (!v->is_bool()) return fail(fmt::format("{}: uniqueItems must be a boolean", at));
        n.unique_items = v->as_bool();
      }
      if (const JsonValue* v = object->find("pattern")) {
        // A value that is not a text takes the end iterator and so shares the failure of a pattern
        // the index lacks.
        auto it = v->is_string() ? index_.patterns.find(std::string(v->as_string()))
                                 : index_.patterns.end();
        if (it == index_.patterns.end()) return fail(fmt::format("{}: pattern was not read", at));
        n.pattern = it->second;
      }
      if (const JsonValue* v = object->find("required"))
        n.required = TRY(names(*v, "required", at));
      if (const JsonValue* v = object->find("dependentRequired")) {
        if (!v->is_object())
          return fail(fmt::format("{}: dependentRequired must be an object", at));
        for (const auto& member : v->as_object()) {
          n.dependent_required.emplace_back(std::string(member.name),
                                            TRY(names(member.value, "dependentRequired", at)));
        }
      }
    }
    // Each required name is counted in the walk over the members when it is
    // also a property (JSON object members and the properties are both in
    // byte order), and otherwise looked up on its own.
    std::vector<std::string> required(n.required);
    // Sorting and removing duplicates makes each name count once. With properties "a" and "c",
    // required ["b", "a", "b"] marks "a", sets required_properties to 1 and leaves {"b"} in
    // required_elsewhere.
    std::sort(required.begin(), required.end());
    required.erase(std::unique(required.begin(), required.end()), required.end());
    for (auto& name : required) {
      // The search needs the properties in byte order, which is also how std::string compares.
      // When the applicator group is off there are no properties, and every required name goes to
      // required_elsewhere.
      const auto property = std::lower_bound(
          n.properties.begin(), n.properties.end(), name,
          [](const Property& p, const std::string& key) { return p.name < key; });
      if (property != n.properties.end() && property->name == name) {
        property->required = true;
        ++n.required_properties;
      } else {
        // Only the local copy is emptied by the move; n.required keeps the names as written.
        n.required_elsewhere.push_back(std::move(name));
      }
    }
    if (const JsonValue* v = object->find("format")) {
      if (!v->is_string()) return fail(fmt::format("{}: format must be a text", at));
      // A format is asserted if the dialect has format-assertion, or if it has format-annotation
      // and the options ask for it. With neither vocabulary the option changes nothing, though a
      // format that is not a text still fails.
      const bool asserted =
          vocab.format_assertion || (vocab.format_annotation && options_.assert_formats);
      if (asserted) n.format = format_from_name(v->as_string());
    }

    // These flags are derived from the finished fields, so a new keyword must be added to its
    // group here as well. The type, const and enum fields belong to no group, and
    // forward_references tests them one by one.
    n.applies_in_place = n.ref != kNone || n.dynamic_ref != kNone || !n.all_of.empty() ||
                         !n.any_of.empty() || !n.one_of.empty() || n.not_schema != kNone ||
                         n.if_schema != kNone;
    n.checks_numbers = n.multiple_of || n.minimum || n.maximum || n.exclusive_minimum ||
                       n.exclusive_maximum;
    n.checks_texts = n.min_length || n.max_length || n.pattern || n.format != Format::kUnknown;
    // Here minContains and maxContains are left out because they mean something only beside
    // contains, which is tested.
    n.checks_arrays = n.min_items || n.max_items || n.unique_items || !n.prefix_items.empty() ||
                      n.items != kNone || n.contains != kNone || n.unevaluated_items != kNone;
    n.checks_objects = n.min_properties || n.max_properties || !n.required.empty() ||
                       !n.dependent_required.empty() || !n.dependent_schemas.empty() ||
                       !n.properties.empty() || !n.pattern_properties.empty() ||
                       n.additional_properties != kNone || n.property_names != kNone ||
                       n.unevaluated_properties != kNone;
    // The slot is looked up by number at this point, since making children may have moved the
    // vector. The assignment replaces the whole placeholder, which is why resource and location
    // were copied into n.
    graph_.nodes[item.node] = std::move(n);
    return ok();
  }

  // Every $dynamicAnchor of the name, in every resource, becomes a node that
  // a dynamic reference may land on.
  void gather_dynamic_anchors(const std::string& name) {
    // A second pass for the same name would append every anchor twice, so only the first request
    // does the work.
    if (!dynamic_names_.insert(name).second) return;
    for (std::size_t r = 0; r < index_.resources.size(); ++r) {
      const auto& anchors = index_.resources[r].dynamic_anchors;
      if (auto it = anchors.find(name); it != anchors.end()) {
        // The anchors found here are queued like any other schema, so run fills them even if
        // nothing else refers to them.
        const int id =
            node_for(it->second, static_cast<int>(r), index_.resources[r].uri + "#" + name);
        graph_.dynamic_anchors[r].emplace_back(name, id);
      }
    }
  }

  const Index& index_;
  CompileOptions options_;
  Graph& graph_;
  // Keyed by address, so the indexed documents must stay in place while the compiler is in use.
  std::unordered_map<const JsonValue*, int> memo_;
  std::unordered_map<int, Vocabularies> vocab_memo_;
  std::unordered_set<std::string> dynamic_names_;
  std::vector<Work> work_;
};

}  // namespace

// A node that only refers on answers like the node it refers to; where the
// dynamic scope matters, or the chain loops, evaluation keeps every step.
static void forward_references(Graph& graph) {
  if (graph.dynamic_scope) return;
  // The applies_in_place flag is not tested because $ref itself sets it; its other causes are
  // checked one by one. Keywords that leave no trace in the node, such as a description, do not
  // stop it from being a pure reference.
  auto only_refers = [](const Node& n) {
    return n.boolean < 0 && n.ref != kNone && n.dynamic_ref == kNone && n.all_of.empty() &&
           n.any_of.empty() && n.one_of.empty() && n.not_schema == kNone &&
           n.if_schema == kNone && n.types == 0 && !n.const_value && !n.enum_values &&
           !n.checks_numbers && !n.checks_texts && !n.checks_arrays && !n.checks_objects &&
           !n.collects;
  };
  for (auto& node : graph.nodes) {
    if (!only_refers(node)) continue;
    int target = node.ref;
    // A chain without a loop is shorter than the number of nodes, so the bound only cuts loops.
    // For A to B to C, where C has a type, both A and B forward to C. For A to B to A the steps
    // run out on a node that still only refers, and forward stays kNone.
    std::size_t steps = 0;
    while (only_refers(graph.nodes[target]) && steps++ < graph.nodes.size())
      target = graph.nodes[target].ref;
    if (!only_refers(graph.nodes[target])) node.forward = target;
  }
}

Result<std::shared_ptr<Graph>> compile_graph(const Index& index, const JsonValue* root,
                                             std::size_t first, CompileOptions options) {
  auto graph = std::make_shared<Graph>();
  Compiler compiler(index, options, *graph);
  // The root is queued first and so becomes node 0. The loop below meets it again at `first` and
  // gets the same node from the memo.
  if (root != nullptr)
    graph->root =
        compiler.node_for(root, index.resource_of_node.at(root), index.schema_nodes[first].second);
  for (std::size_t i = first; i < index.schema_nodes.size(); ++i) {
    const auto& [node, location] = index.schema_nodes[i];
    // Each listed node must have an entry in resource_of_node, as at() throws otherwise. Nodes
    // listed before `first` are compiled only when something refers to them.
    compiler.node_for(node, index.resource_of_node.at(node), location);
  }
  TRY(compiler.run());
  // This has to wait for run, because until a node is filled its reference and keywords are unset.
  forward_references(*graph);
  return graph;
}

}  // namespace detail
}  // namespace tessaryn::schema
