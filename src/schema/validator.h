#pragma once

// JSON Schema 2020-12: an in-memory registry of schema texts and the
// validators compiled over it.
//
// A program registers each text under its absolute URI (normally the text's
// own "$id"), finishes the registry, which resolves every reference of every
// text and fails on the first that does not resolve, and then compiles the
// validators it needs. References resolve among the registered texts only;
// nothing is ever fetched. A compiled validator owns everything it needs and
// outlives the registry; it is immutable and may be shared between threads.
//
// The core, applicator, unevaluated, validation, format and content
// vocabularies are understood; numbers are compared by value (1 equals 1.0,
// integer bounds are exact), lengths count code points, patterns are ECMA-262
// expressions (see pattern.h), and formats are asserted or only annotated as
// each compile chooses.
//
//   Registry registry;
//   for (text : contract_texts) TRY(registry.add(TRY(json::parse_strict_json(text))));
//   TRY(registry.finish());
//   Validator bundle = TRY(registry.compile(bundle_document, {.assert_formats = true}));
//   Validator identity = TRY(registry.compile_reference(authority_id + "#/$defs/packageIdentity"));
//   if (!bundle.is_valid(value)) ...

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace tessaryn::schema {

inline constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

struct CompileOptions {
  // Assert the standard formats ("date-time", "uuid", ...) instead of only
  // annotating them.
  bool assert_formats = false;
};

struct ValidationError {
  std::string
      keyword_location;  // the path of keywords taken from the root, "/properties/a/$ref/type"
  std::string absolute_keyword_location;  // the keyword in its schema resource,
                                          // "https://x/a.json#/$defs/t/type"
  std::string instance_location;          // JSON Pointer into the instance
  std::string message;
};

struct ValidationResult {
  bool valid = true;
  std::vector<ValidationError> errors;  // empty when valid
};

namespace detail {
struct Graph;
struct Index;
}  // namespace detail

class Validator {
 public:
  // The yes/no answer, stopping at the first failure.
  bool is_valid(const json::JsonValue& instance) const;
  // The same answer with the failing keywords.
  ValidationResult validate(const json::JsonValue& instance) const;

 private:
  friend class Registry;
  explicit Validator(std::shared_ptr<const detail::Graph> graph) : graph_(std::move(graph)) {}
  std::shared_ptr<const detail::Graph> graph_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(Registry&&) noexcept;
  Registry& operator=(Registry&&) noexcept;

  // Adds a schema text under an absolute URI without fragment. Its "$id"
  // members (the text's own and those of embedded resources), anchors and
  // patterns are read here: a malformed identifier, a URI registered twice
  // or a pattern PCRE2 cannot compile fails the addition.
  Result<void> add(std::string_view uri, json::JsonValue document);
  // Adds a text under its own "$id", which must be a text holding an
  // absolute URI.
  Result<void> add(json::JsonValue document);

  // Resolves every reference of every registered text and checks every
  // keyword; afterwards the registry takes no more texts.
  Result<void> finish();
  bool finished() const noexcept;

  // A validator of `schema` (which may itself refer to registered texts by
  // absolute URI, or carry an "$id" that shadows a registered one). Needs a
  // finished registry.
  Result<Validator> compile(const json::JsonValue& schema, CompileOptions options = {}) const;
  // A validator of the schema {"$ref": uri}.
  Result<Validator> compile_reference(std::string_view uri, CompileOptions options = {}) const;

 private:
  std::unique_ptr<detail::Index> index_;
  bool finished_ = false;
};

}  // namespace tessaryn::schema
