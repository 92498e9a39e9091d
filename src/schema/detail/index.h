#pragma once

// The registry's map of schema texts (internal to src/schema): which node
// each URI, anchor and dynamic anchor names, which schema resource each
// schema node belongs to, and the compiled patterns of every text.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "schema/pattern.h"

namespace tessaryn::schema::detail {

struct Resource {
  std::string uri;  // absolute, without fragment
  const json::JsonValue* node = nullptr;
  std::map<std::string, const json::JsonValue*, std::less<>> anchors;  // $anchor and $dynamicAnchor
  std::map<std::string, const json::JsonValue*, std::less<>>
      dynamic_anchors;  // $dynamicAnchor only
};

struct Index {
  // Texts added to the registry; their nodes never move.
  std::vector<std::shared_ptr<const json::JsonValue>> documents;
  std::vector<Resource> resources;
  std::unordered_map<std::string, int> resource_by_uri;
  std::unordered_map<const json::JsonValue*, int> resource_of_node;
  std::unordered_map<std::string, std::shared_ptr<const Pattern>> patterns;
  // Every node in a schema position, in the order the texts hold them, with
  // its location "<resource uri>#<pointer>".
  std::vector<std::pair<const json::JsonValue*, std::string>> schema_nodes;

  // Reads one text found at `uri`. With `shadow`, its resources replace
  // registered ones of the same URI (a schema compiled over the registry);
  // otherwise a URI seen before fails.
  Result<void> add_document(std::string_view uri, const json::JsonValue& document, bool shadow);

  Result<std::shared_ptr<const Pattern>> pattern(std::string_view source);
};

// The location of a node for messages: "<resource uri>#<pointer>".
std::string append_pointer_token(std::string pointer, std::string_view token);

}  // namespace tessaryn::schema::detail
