// The registry: schema texts registered, checked and compiled.

#include "schema/detail/compiler.h"
#include "schema/uri.h"
#include "schema/validator.h"

namespace tessaryn::schema {
namespace {

// The base of a compiled schema that has no "$id" of its own.
constexpr std::string_view kCompiledBase = "urn:tessaryn:schema:compiled";

}  // namespace

Registry::Registry() : index_(std::make_unique<detail::Index>()) {}
Registry::~Registry() = default;
Registry::Registry(Registry&&) noexcept = default;
Registry& Registry::operator=(Registry&&) noexcept = default;

Result<void> Registry::add(std::string_view uri, json::JsonValue document) {
  if (finished_) return fail("the schema registry is finished and takes no more texts");
  auto owned = std::make_shared<const json::JsonValue>(std::move(document));
  // A failed addition leaves the registry as it was.
  detail::Index next = *index_;
  TRY(next.add_document(uri, *owned, false));
  next.documents.push_back(std::move(owned));
  *index_ = std::move(next);
  return ok();
}

Result<void> Registry::add(json::JsonValue document) {
  const json::JsonValue* id = document.find("$id");
  if (id == nullptr || !id->is_string())
    return fail("a schema text without a text $id cannot be registered");
  const std::string uri(split_fragment(id->as_string()).resource);
  return add(uri, std::move(document));
}

Result<void> Registry::finish() {
  if (finished_) return ok();
  // Every schema node of every text is compiled, so that a broken
  // reference fails even where nothing refers to its schema.
  TRY(detail::compile_graph(*index_, nullptr, 0, CompileOptions{}));
  finished_ = true;
  return ok();
}

bool Registry::finished() const noexcept { return finished_; }

Result<Validator> Registry::compile(const json::JsonValue& schema, CompileOptions options) const {
  if (!finished_) return fail("the schema registry is not finished");
  detail::Index index = *index_;
  const std::size_t first = index.schema_nodes.size();
  TRY(index.add_document(kCompiledBase, schema, true));
  return Validator(TRY(detail::compile_graph(index, &schema, first, options)));
}

Result<Validator> Registry::compile_reference(std::string_view uri, CompileOptions options) const {
  json::JsonObject schema;
  schema.insert_or_assign("$ref", json::JsonValue(uri));
  return compile(json::JsonValue(std::move(schema)), options);
}

}  // namespace tessaryn::schema
