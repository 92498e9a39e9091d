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

// The rule behind both: `variable_value` (when set, valid UTF-8 and an
// existing file, links followed), else the first existing file among
// `bundled` under `service_folder`/engines.
std::optional<std::filesystem::path> find_engine_executable(
    std::optional<std::string_view> variable_value,
    const std::optional<std::filesystem::path>& service_folder,
    std::initializer_list<std::string_view> bundled);

}  // namespace tessaryn::runtime
