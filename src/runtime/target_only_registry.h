#pragma once

// The registry of target-only plugins: the compiled-in plugins, checked once
// per process and indexed by descriptor (transport id and contract version)
// and by execution variant. It never changes once built; readers share it
// without a lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "runtime/target_only_plugin.h"

namespace tessaryn::runtime {

using TargetOnlyPlugins = std::vector<std::unique_ptr<const TargetOnlyPlugin>>;

class TargetOnlyPluginRegistry {
 public:
  struct DescriptorKey {
    std::string_view transport_id;  // borrows the plugin's descriptor text
    std::uint64_t contract_version = 0;
    bool operator==(const DescriptorKey&) const = default;
  };
  struct DescriptorKeyHash {
    std::size_t operator()(const DescriptorKey& key) const noexcept;
  };
  struct GraphEntry {
    const TargetOnlyPluginGraph* graph = nullptr;
    const TargetOnlyPlugin* plugin = nullptr;
  };
  using DescriptorIndex =
      std::unordered_map<DescriptorKey, const TargetOnlyPlugin*, DescriptorKeyHash>;
  using GraphIndex = std::unordered_map<std::string_view, GraphEntry>;

  TargetOnlyPluginRegistry(TargetOnlyPluginRegistry&&) noexcept = default;
  TargetOnlyPluginRegistry& operator=(TargetOnlyPluginRegistry&&) noexcept = default;

  // In registration order.
  std::span<const std::unique_ptr<const TargetOnlyPlugin>> plugins() const { return plugins_; }
  // Null when nothing is registered under the pair.
  const TargetOnlyPlugin* find_plugin(std::string_view transport_id,
                                      std::uint64_t contract_version) const;
  // Null when no graph implements the variant.
  const GraphEntry* find_graph(std::string_view execution_variant_id) const;
  // In no particular order: a reader that emits a list sorts it.
  const GraphIndex& graph_index() const { return graphs_; }
  const DescriptorIndex& descriptor_index() const { return descriptors_; }

 private:
  friend Result<TargetOnlyPluginRegistry> validate_plugin_registry(TargetOnlyPlugins plugins);
  TargetOnlyPluginRegistry() = default;

  TargetOnlyPlugins plugins_;
  DescriptorIndex descriptors_;
  GraphIndex graphs_;
};

// Checks 1 to 64 plugins, their descriptors, credential slots and graphs, and
// builds the indexes; the first failure ends it with its fixed text and the
// plugins are released.
Result<TargetOnlyPluginRegistry> validate_plugin_registry(TargetOnlyPlugins plugins);

// A registry that fails its checks is a defect of the program: this writes
// "invalid compile-time target-only plugin registry: " and the failure text
// to standard error and aborts.
TargetOnlyPluginRegistry build_plugin_registry_or_abort(TargetOnlyPlugins plugins);

// The compiled-in plugins in the order naive, caskline, trust_tunnel, vless.
TargetOnlyPluginRegistry build_target_only_plugin_registry();

// The process-wide registry, built on first use; concurrent first users wait
// for the one build.
const TargetOnlyPluginRegistry& target_only_plugin_registry();

}  // namespace tessaryn::runtime
