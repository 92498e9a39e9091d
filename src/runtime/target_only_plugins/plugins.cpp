/*
 * Builds the list of compiled-in plugins by calling each factory in turn, and hands their
 * ownership to the caller.
 */
#include "runtime/target_only_plugins/plugins.h"

namespace tessaryn::runtime {

TargetOnlyPlugins compiled_in_target_only_plugins() {
  TargetOnlyPlugins plugins;
  plugins.push_back(make_naive_plugin());
  plugins.push_back(make_caskline_plugin());
  plugins.push_back(make_trust_tunnel_plugin());
  plugins.push_back(make_vless_plugin());
  return plugins;
}

}  // namespace tessaryn::runtime
