#pragma once

// Where the engine programs are: the file a variable names, else the one
// bundled in the engines folder beside the service's own executable. Read
// once, at service start.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace tessaryn::runtime {

inline constexpr const char* kSingBoxExeVariable = "TESSARYN_SING_BOX_EXE";
inline constexpr const char* kTrustTunnelExeVariable = "TESSARYN_TRUST_TUNNEL_EXE";

std::optional<std::filesystem::path> find_sing_box_executable();
std::optional<std::filesystem::path> find_trust_tunnel_executable();

// The rule behind both: `variable_value` (when set, valid UTF-8 and a trusted
// file), else the first trusted file among `bundled` under
// `service_folder`/engines.
std::optional<std::filesystem::path> find_engine_executable(
    std::optional<std::string_view> variable_value,
    const std::optional<std::filesystem::path>& service_folder,
    std::initializer_list<std::string_view> bundled);

// An engine runs with the service's rights and is handed credentials, so only
// a file nobody else could have placed or changed counts as one: no link,
// owned by the service account or root, not writable by others, and so every
// folder up to the product root (`product_root`, the parent of the service
// folder) or, for a file outside it, up to the file system root. Checked when
// the runtime is made and again before every start; a file that fails is
// treated as missing.
bool is_trusted_engine_executable(const std::filesystem::path& file,
                                  const std::optional<std::filesystem::path>& product_root);
// The same against the running installation's product folder.
bool is_trusted_engine_executable(const std::filesystem::path& file);

}  // namespace tessaryn::runtime
