/*
 * Registers one schema text in the Index by walking it from the root down. Index::add_document
 * opens a resource for the root, then Walker::walk descends through the keywords that hold
 * schemas, opening a further resource where a nested node has its own $id. On the way it records
 * which resource owns a node, its location, its anchors and its compiled patterns. Resources are
 * known by their position in Index::resources and nodes by their address, so neither may shift
 * once entered. The first error ends the walk and is returned.
 */
#include "schema/detail/index.h"

#include <fmt/format.h>

#include "schema/uri.h"

namespace tessaryn::schema::detail {
namespace {

using json::JsonValue;

// Keywords whose value is one schema, an array of schemas, or an object
// whose member values are schemas. Only these places hold schemas: an "$id"
// anywhere else (inside "const", say) is plain data.
constexpr std::string_view kSchemaKeywords[] = {"additionalProperties",
                                                "propertyNames",
                                                "items",
                                                "contains",
                                                "not",
                                                "if",
                                                "then",
                                                "else",
                                                "unevaluatedItems",
                                                "unevaluatedProperties",
                                                "contentSchema"};
constexpr std::string_view kSchemaArrayKeywords[] = {"allOf", "anyOf", "oneOf", "prefixItems"};
constexpr std::string_view kSchemaMapKeywords[] = {"$defs", "properties", "patternProperties",
                                                   "dependentSchemas"};

// Accepts ASCII only: "item-1" passes, while "1item" and the empty name fail. The emptiness test
// comes first because name[0] is read right after it.
bool is_anchor_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name[0]) && name[0] != '_') return false;
  for (char c : name.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

class Walker {
 public:
  Walker(Index& index, bool shadow) : index_(index), shadow_(shadow) {}

  // Takes the resource and pointer that hold at the parent. An $id on this node may replace both
  // for the node and what lies below it; siblings keep the parent's values because resource is
  // passed by value.
  Result<void> walk(const JsonValue& node, int resource, const std::string& pointer) {
    if (node.is_bool()) {
      index_.resource_of_node[&node] = resource;
      index_.schema_nodes.emplace_back(&node, where(resource, pointer));
      return ok();
    }
    const json::JsonObject* object = node.if_object();
    if (object == nullptr)
      return fail(
          fmt::format("{}: a schema must be an object or a boolean", where(resource, pointer)));

    std::string local_pointer = pointer;
    if (const JsonValue* id = object->find("$id")) {
      if (!id->is_string())
        return fail(fmt::format("{}: $id must be a text", where(resource, pointer)));
      // A relative $id such as "item.json" is resolved against the URI of the enclosing resource,
      // so nested ids build on one another. Only base is registered, which keeps Resource::uri
      // without a fragment.
      std::string uri = resolve_uri(index_.resources[resource].uri, id->as_string());
      const auto [base, fragment] = split_fragment(uri);
      if (!fragment.empty())
        return fail(fmt::format("{}: $id \"{}\" holds a fragment", where(resource, pointer),
                                id->as_string()));
      if (!uri_has_scheme(base))
        return fail(fmt::format("{}: $id \"{}\" is not an absolute URI", where(resource, pointer),
                                id->as_string()));
      // The document's root was opened under its retrieval URI already; its
      // own $id names the same resource.
      if (&node == index_.resources[resource].node) {
        TRY(name_resource(resource, std::string(base)));
      } else {
        // The push_back inside may move the stored resources, so no reference into
        // index_.resources may be held across this call or a nested walk. Indexes stay valid.
        resource = TRY(open_resource(std::string(base), &node));
        // Pointers restart at the new resource: the items schema of a node at "/properties/a" is
        // then found at "/items", not "/properties/a/items".
        local_pointer.clear();
      }
    }
    index_.resource_of_node[&node] = resource;
    index_.schema_nodes.emplace_back(&node, where(resource, local_pointer));

    for (const std::string_view keyword :
         {std::string_view("$anchor"), std::string_view("$dynamicAnchor")}) {
      const JsonValue* anchor = object->find(keyword);
      if (anchor == nullptr) continue;
      if (!anchor->is_string() || !is_anchor_name(anchor->as_string())) {
        return fail(
            fmt::format("{}: {} must be a plain name", where(resource, local_pointer), keyword));
      }
      Resource& r = index_.resources[resource];
      const std::string name(anchor->as_string());
      const auto [it, fresh] = r.anchors.emplace(name, &node);
      // Both keywords share this map, so one node may give the same name to $anchor and
      // $dynamicAnchor. Another node using the name within the same resource is an error.
      if (!fresh && it->second != &node) {
        return fail(fmt::format("{}: anchor \"{}\" is defined twice",
                                where(resource, local_pointer), name));
      }
      if (keyword == "$dynamicAnchor") r.dynamic_anchors.emplace(name, &node);
    }

    if (const JsonValue* pattern = object->find("pattern")) {
      if (!pattern->is_string())
        return fail(fmt::format("{}: pattern must be a text", where(resource, local_pointer)));
      // Compiling now turns a bad pattern into a registration error that carries its location.
      auto compiled = index_.pattern(pattern->as_string());
      if (!compiled)
        return fail(
            fmt::format("{}/pattern: {}", where(resource, local_pointer), compiled.error()));
    }
    if (const JsonValue* patterns = object->find("patternProperties");
        patterns && patterns->is_object()) {
      for (const auto& member : patterns->as_object()) {
        auto compiled = index_.pattern(member.name);
        if (!compiled)
          return fail(fmt::format("{}/patternProperties: {}", where(resource, local_pointer),
                                  compiled.error()));
      }
    }

    for (const auto& member : *object) {
      const std::string_view key = member.name;
      const std::string child = append_pointer_token(local_pointer, key);
      if (contains(kSchemaKeywords, key)) {
        TRY(walk(member.value, resource, child));
      } else if (contains(kSchemaArrayKeywords, key)) {
        if (!member.value.is_array())
          return fail(fmt::format("{}: {} must be an array of schemas",
                                  where(resource, local_pointer), key));
        const auto& items = member.value.as_array();
        for (std::size_t i = 0; i < items.size(); ++i) {
          TRY(walk(items[i], resource, append_pointer_token(child, std::to_string(i))));
        }
      } else if (contains(kSchemaMapKeywords, key)) {
        if (!member.value.is_object())
          return fail(fmt::format("{}: {} must be an object of schemas",
                                  where(resource, local_pointer), key));
        // Entry names are data here, not keywords: a property called "$id" merely adds a pointer
        // token.
        for (const auto& entry : member.value.as_object()) {
          TRY(walk(entry.value, resource, append_pointer_token(child, entry.name)));
        }
      }
    }
    return ok();
  }

  Result<int> open_resource(std::string uri, const JsonValue* node) {
    const int id = static_cast<int>(index_.resources.size());
    // The entry must exist before name_resource runs, since that writes resources[id].uri.
    index_.resources.push_back(Resource{uri, node, {}, {}});
    TRY(name_resource(id, std::move(uri)));
    return id;
  }

 private:
  template <std::size_t N>
  static bool contains(const std::string_view (&list)[N], std::string_view key) noexcept {
    for (auto k : list) {
      if (k == key) return true;
    }
    return false;
  }

  // Makes uri the resource's current name and maps it to the resource. Earlier URIs stay in the
  // map, so a root is found under both its retrieval URI and its $id. Naming a resource twice by
  // the same URI is accepted; a URI held by another resource fails, unless shadow_ redirects it.
  Result<void> name_resource(int resource, std::string uri) {
    index_.resources[resource].uri = uri;
    const auto [it, fresh] = index_.resource_by_uri.emplace(uri, resource);
    if (!fresh && it->second != resource) {
      if (!shadow_) return fail(fmt::format("schema resource {} is registered twice", uri));
      it->second = resource;
    }
    return ok();
  }

  std::string where(int resource, const std::string& pointer) const {
    return index_.resources[resource].uri + "#" + pointer;
  }

  Index& index_;
  bool shadow_;
};

}  // namespace

// Escapes '~' and '/' so that a name stays one token: "a/b~c" appends "/a~1b~0c". An empty token
// still appends "/".
std::string append_pointer_token(std::string pointer, std::string_view token) {
  pointer.push_back('/');
  for (char c : token) {
    if (c == '~') {
      pointer.append("~0");
    } else if (c == '/') {
      pointer.append("~1");
    } else {
      pointer.push_back(c);
    }
  }
  return pointer;
}

// Keeps addresses of nodes inside document, which must stay alive and in place as long as the
// index is used. The root resource is opened first because walk reads resources[root].
Result<void> Index::add_document(std::string_view uri, const JsonValue& document, bool shadow) {
  const auto [base, fragment] = split_fragment(uri);
  if (!fragment.empty() || !uri_has_scheme(base)) {
    return fail(fmt::format("schema URI \"{}\" is not an absolute URI without fragment", uri));
  }
  Walker walker(*this, shadow);
  const int root = TRY(walker.open_resource(std::string(base), &document));
  return walker.walk(document, root, "");
}

Result<std::shared_ptr<const Pattern>> Index::pattern(std::string_view source) {
  const std::string key(source);
  // A source is compiled once and then shared. A failed compile returns before the emplace, so
  // failures are not cached.
  if (auto it = patterns.find(key); it != patterns.end()) return it->second;
  auto compiled = TRY(Pattern::compile(source));
  patterns.emplace(key, compiled);
  return compiled;
}

}  // namespace tessaryn::schema::detail
