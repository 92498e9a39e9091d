#pragma once

// The installed product the service trusts. At start-up the product root
// (the parent of the service executable's folder) must hold the renderer jar,
// the Java runtime that runs it, the desktop launcher and the desktop Java
// runtime with exactly the SHA-256 digests of the artifact manifest that
// shipped with the product, and no path to them may pass through a link. The
// verified record lives as long as the service: the renderer runs its files,
// and the pipe caller check compares interactive callers with its launcher.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/service_records.h"
#include "platform/file_security.h"

namespace tessaryn::runtime {

inline constexpr std::string_view kRendererFolder = "runtime/renderer";
inline constexpr std::string_view kArtifactManifest = "runtime/renderer/artifact-manifest-v1.json";
inline constexpr std::string_view kRendererJar = "runtime/renderer/tessaryn-renderer.jar";
inline constexpr std::string_view kRendererJava = "runtime/renderer/jre/bin/java.exe";
inline constexpr std::string_view kClientLauncher = "Client/Tessaryn.exe";
inline constexpr std::string_view kClientRuntime = "Client/runtime/bin/javaw.exe";

inline constexpr std::size_t kArtifactManifestMaxBytes = 16384;

using ipc::RendererArtifactManifest;

struct RendererInstallation {
  std::filesystem::path product_root;
  std::filesystem::path renderer_jar;
  std::filesystem::path renderer_java;
  std::filesystem::path client_launcher;
  std::string client_launcher_sha256;
  std::filesystem::path client_runtime;
  std::string client_runtime_sha256;
};

// Strict: every member required, no other member, no member twice; the array
// form holds the five members in order.
Result<RendererArtifactManifest> read_renderer_artifact_manifest(std::string_view json_text);

// The parent of the executable's folder; an executable in a root folder has
// none.
Result<std::filesystem::path> product_root_of_executable(
    const Result<std::filesystem::path>& executable);

// The installation around the running service executable.
Result<RendererInstallation> verify_installed_artifacts(
    const platform::PathMetadataReader& metadata = platform::system_path_metadata());

Result<RendererInstallation> verify_installation_at_root(
    const std::filesystem::path& root,
    const platform::PathMetadataReader& metadata = platform::system_path_metadata());

// Is the connected process the installed desktop launcher? `image_path` is
// where its running image lives and `image_fd` that running image itself: the
// digest is taken of what runs, not of whatever file lies at the path now.
// Paths compare exactly (file names are case-sensitive here).
Result<void> check_pipe_caller_executable(
    const RendererInstallation& installation, std::string_view image_path, int image_fd,
    const platform::PathMetadataReader& metadata = platform::system_path_metadata());

Result<void> check_artifact_path(
    const std::filesystem::path& root, const std::filesystem::path& path,
    const platform::PathMetadataReader& metadata = platform::system_path_metadata());

Result<void> check_artifact_not_link(
    const std::filesystem::path& path,
    const platform::PathMetadataReader& metadata = platform::system_path_metadata());

// `expected` is 64 lower-case hexadecimal characters.
Result<void> verify_artifact_sha256(const std::filesystem::path& path, std::string_view expected);
// The same for a file already open for reading.
Result<void> verify_open_artifact_sha256(int fd, std::string_view expected);

// Every "/" turned into "\": the one spelling in which Windows paths compare.
std::string normalize_path_separators(std::string_view path);

}  // namespace tessaryn::runtime
