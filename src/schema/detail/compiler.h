#pragma once

// The compiler (internal to src/schema).

#include <cstddef>
#include <memory>

#include "base/result.h"
#include "json/value.h"
#include "schema/detail/graph.h"
#include "schema/detail/index.h"
#include "schema/validator.h"

namespace tessaryn::schema::detail {

// Compiles every schema node the index lists from `first` on, and whatever
// they refer to; `root`, when given, becomes the graph's root (it must be the
// node listed at `first`). Fails on the first reference that does not
// resolve or keyword that is malformed.
Result<std::shared_ptr<Graph>> compile_graph(const Index& index, const json::JsonValue* root,
                                             std::size_t first, CompileOptions options);

}  // namespace tessaryn::schema::detail
