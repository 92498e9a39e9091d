#pragma once

// The host side of the trusted renderer, a Java program installed with the
// product. Every render runs one fresh renderer process, confined: a limited
// job (CPU time, memory, no further processes) from its first instruction,
// exactly three inherited descriptors (standard input, output and error), an
// environment of two variables and the renderer work folder as its working
// folder. The request goes in as one frame on standard input, which is then
// closed; the reply comes back as exactly one frame on standard output. Both
// outputs are read to a byte limit on threads of their own, so the renderer
// can never block on a full pipe, and a renderer that does not end in time is
// killed with its job.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/secret.h"
#include "runtime/engine_services.h"
#include "runtime/render.h"
#include "runtime/render_failure.h"
#include "runtime/renderer_artifacts.h"

namespace tessaryn::runtime {

inline constexpr std::chrono::milliseconds kRendererTimeout{10000};
inline constexpr std::size_t kRendererStdoutLimit = 1048580;  // one frame of 1 MiB
inline constexpr std::size_t kRendererStderrLimit = 8192;
inline constexpr std::size_t kRendererTextUnitsLimit = 32767;  // UTF-16 units with the zero

class TrustedRenderer final : public Renderer {
 public:
  std::filesystem::path java_executable;
  std::filesystem::path renderer_jar;
  std::filesystem::path work_folder;
  std::chrono::milliseconds timeout = kRendererTimeout;
  // The renderer's whole environment, in byte order of the names.
  std::map<std::string, std::string> environment;
  // Decides whether a rendered configuration is the one expected.
  ConfigAcceptance accept;

  Result<RenderedConfig, RenderFailure> render(const RenderRequest& request) override;
};

struct PreparedRenderer {
  RendererInstallation installation;
  std::unique_ptr<TrustedRenderer> renderer;
};

using InstallationCheck = std::function<Result<RendererInstallation>()>;

// Run once at service start: verifies the installation, sweeps the engine run
// folders of earlier service processes, protects the renderer's folder and
// its work folder, empties the work folder and builds the environment.
Result<PreparedRenderer> prepare_trusted_renderer(
    ProtectedFiles& files,
    const InstallationCheck& verify = [] { return verify_installed_artifacts(); });

// One renderer run. Takes the request over and wipes it on every path.
Result<crypto::SecretBytes, RenderFailure> launch_renderer_process(const TrustedRenderer& renderer,
                                                                   crypto::SecretBytes request);

// An existing folder, not a link, without entries. Anything that cannot be
// examined counts as not empty.
bool is_empty_work_folder(const std::filesystem::path& folder);
// Removes every entry (links themselves, never what they point at) and then
// requires the folder empty. A link, or anything but a plain folder, in the
// folder's own place is refused and left as it is, and so is whatever it
// names. Success says whether anything was removed.
Result<bool> clear_work_folder(const std::filesystem::path& folder);

// The command line as Windows would see it: the quoted java path, the Java
// options, -jar and the quoted jar path. Checked against the Windows limits
// so that a path the product could not run there is refused here too.
Result<std::string, RenderFailure> renderer_command_line(const TrustedRenderer& renderer);
// The arguments after the program name that the command line stands for.
std::vector<std::string> renderer_arguments(const TrustedRenderer& renderer);
Result<std::string, RenderFailure> quote_command_path(const std::filesystem::path& path);
// The path's length as UTF-16 with its terminating zero, within the limit.
Result<std::size_t, RenderFailure> process_wide_text_units(const std::filesystem::path& path);
// "NAME=value" entries in name order, checked as a Windows environment block.
Result<std::vector<std::string>, RenderFailure> renderer_environment_block(
    const std::map<std::string, std::string>& environment);

// A 4-byte little-endian length and the bytes.
crypto::SecretBytes frame_render_request(std::span<const std::uint8_t> request);
// The payload of exactly one frame of 1 to 1 MiB, or output_rejected.
Result<crypto::SecretBytes, RenderFailure> unframe_render_reply(
    std::span<const std::uint8_t> output);
// Reads to end of stream in 8 KiB pieces; more than `limit` bytes is
// output_rejected, a read error render_failed, a stream still open at the
// deadline unavailable. Closes the descriptor.
Result<crypto::SecretBytes, RenderFailure> read_pipe_to_limit(
    int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline);

}  // namespace tessaryn::runtime
