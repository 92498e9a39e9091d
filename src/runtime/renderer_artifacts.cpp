/*
 * Establishes which installed files the service may use. It derives the product root from the
 * running executable, checks that no path from the root down is a link, reads the manifest and
 * compares the SHA-256 of four files with it. The first failure ends the work, so a
 * RendererInstallation is returned only when every check passed. The caller check later relies on
 * that result: it compares a pipe client's image with the launcher path and hash kept there.
 */
#include "runtime/renderer_artifacts.h"

#include <array>

#include "crypto/hex.h"
#include "crypto/secret.h"
#include "crypto/sha.h"
#include "json/reader.h"
#include "json/record.h"
#include "base/text.h"
#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tessaryn::runtime {

namespace fs = std::filesystem;

namespace {

// Bytes asked for per read while hashing, so memory use does not grow with the file.
constexpr std::size_t kHashPiece = 65536;

// A component below the root must name one entry: not ".", "..", empty
// (a trailing separator) or a root.
bool is_plain_component(const fs::path& component) {
  // Appending an absolute component with the path operator would replace the path walked so far
  // instead of extending it.
  if (component.has_root_name() || component.has_root_directory()) return false;
  const std::string& text = component.native();
  return !text.empty() && text != "." && text != "..";
}

Result<std::string> read_manifest_text(const fs::path& manifest) {
  auto status = platform::file_status(manifest);
  if (!status) return fail("renderer artifact manifest metadata is unavailable");
  // The type is settled before the open, and an empty manifest is refused here rather than as a
  // JSON error.
  if (!status->regular || status->size == 0 || status->size > kArtifactManifestMaxBytes)
    return fail("renderer artifact manifest size rejected");

  auto fd = platform::open_file_for_reading(manifest);
  if (!fd) return fail("renderer artifact manifest read failed");
  // One byte more than allowed, so a file that grew since the size check shows.
  std::string text(kArtifactManifestMaxBytes + 1, '\0');
  std::size_t filled = 0;
  // A read may return fewer bytes than asked, so it repeats until the end of the file or a full
  // buffer. A file of exactly the allowed size leaves one byte unused and passes; a longer one
  // fills that byte and is refused below.
  while (filled < text.size()) {
    auto got = platform::read_some(
        fd->get(), std::as_writable_bytes(std::span(text.data() + filled, text.size() - filled)));
    if (!got) return fail("renderer artifact manifest read failed");
    if (*got == 0) break;
    filled += *got;
  }
  text.resize(filled);
  if (filled > kArtifactManifestMaxBytes) return fail("renderer artifact manifest size rejected");
  if (!text::is_valid_utf8(text)) return fail("renderer artifact manifest read failed");
  return text;
}

}  // namespace

// Syntax and schema fail with separate texts. The values themselves, such as the version and the
// hashes, are checked by verify_installation_at_root.
Result<RendererArtifactManifest> read_renderer_artifact_manifest(std::string_view json_text) {
  auto value = json::parse_strict_json(json_text);
  if (!value) return fail("renderer artifact manifest JSON rejected");
  auto manifest = json::read<RendererArtifactManifest>(*value);
  if (!manifest) return fail("renderer artifact manifest schema rejected");
  return std::move(*manifest);
}

// Takes the lookup's Result as it is, so a failed lookup is reported here. The root is two levels
// above the file: /opt/app/bin/service gives /opt/app. For /service the folder is "/", which has
// no parent to serve as root, so it is refused.
Result<fs::path> product_root_of_executable(const Result<fs::path>& executable) {
  if (!executable || executable->empty()) return fail("service executable path is unavailable");
  const fs::path folder = executable->parent_path();
  if (folder.empty() || !executable->has_relative_path())
    return fail("service executable directory is unavailable");
  if (!folder.has_relative_path()) return fail("product installation root is unavailable");
  return folder.parent_path();
}

Result<RendererInstallation> verify_installed_artifacts(
    const platform::PathMetadataReader& metadata) {
  const fs::path root = TRY(product_root_of_executable(platform::executable_path()));
  return verify_installation_at_root(root, metadata);
}

Result<RendererInstallation> verify_installation_at_root(
    const fs::path& root, const platform::PathMetadataReader& metadata) {
  std::error_code error;
  // The overload with an error code does not throw; a failed query answers false and so rejects
  // the root.
  if (!root.is_absolute() || !fs::is_directory(root, error))
    return fail("product installation root rejected");
  // With the root as its own path nothing lies below it, so this checks the root alone.
  TRY(check_artifact_path(root, root, metadata));

  const fs::path renderer_folder = root / kRendererFolder;
  const fs::path manifest_path = root / kArtifactManifest;
  RendererInstallation installation{
      .product_root = root,
      .renderer_jar = root / kRendererJar,
      .renderer_java = root / kRendererJava,
      .client_launcher = root / kClientLauncher,
      .client_launcher_sha256 = {},
      .client_runtime = root / kClientRuntime,
      .client_runtime_sha256 = {},
  };
  // All six paths are checked before the first file is opened, because opening a path follows
  // links.
  for (const fs::path* path : std::initializer_list<const fs::path*>{
           &renderer_folder, &manifest_path, &installation.renderer_jar,
           &installation.renderer_java, &installation.client_launcher,
           &installation.client_runtime})
    TRY(check_artifact_path(root, *path, metadata));

  const std::string text = TRY(read_manifest_text(manifest_path));
  RendererArtifactManifest manifest = TRY(read_renderer_artifact_manifest(text));
  // The hashes are later compared as exact text with lowercase output, so an uppercase digest
  // could never match and is refused here as a manifest error.
  if (manifest.schema_version != 1 || !crypto::is_lower_hex_sha256(manifest.renderer_jar_sha256) ||
      !crypto::is_lower_hex_sha256(manifest.renderer_java_sha256) ||
      !crypto::is_lower_hex_sha256(manifest.client_launcher_sha256) ||
      !crypto::is_lower_hex_sha256(manifest.client_runtime_sha256))
    return fail("renderer artifact manifest is invalid");

  TRY(verify_artifact_sha256(installation.renderer_jar, manifest.renderer_jar_sha256));
  TRY(verify_artifact_sha256(installation.renderer_java, manifest.renderer_java_sha256));
  TRY(verify_artifact_sha256(installation.client_launcher, manifest.client_launcher_sha256));
  TRY(verify_artifact_sha256(installation.client_runtime, manifest.client_runtime_sha256));
  // Moved only after the comparisons above, which still read these strings from the manifest.
  installation.client_launcher_sha256 = std::move(manifest.client_launcher_sha256);
  installation.client_runtime_sha256 = std::move(manifest.client_runtime_sha256);
  return installation;
}

Result<void> check_pipe_caller_executable(const RendererInstallation& installation,
                                          std::string_view image_path, int image_fd,
                                          const platform::PathMetadataReader& metadata) {
  const fs::path image(image_path);
  TRY(check_artifact_path(installation.product_root, image, metadata));
  // Windows compares the part below the root without regard to letter case;
  // file names here are case-sensitive, so only the launcher's own spelling
  // names it.
  if (normalize_path_separators(image_path) !=
      normalize_path_separators(installation.client_launcher.native()))
    return fail("named-pipe caller executable path rejected");
  // Hashes the descriptor handed in rather than reopening the path, which could name another file
  // by now. The path checks come first because they cost far less than reading the whole image.
  return verify_open_artifact_sha256(image_fd, installation.client_launcher_sha256);
}

// Compares whole components, not characters: with root /opt/app, the path /opt/app2/x is refused
// although its text starts the same. Nothing is resolved, so both paths must spell the root alike.
Result<void> check_artifact_path(const fs::path& root, const fs::path& path,
                                 const platform::PathMetadataReader& metadata) {
  auto root_part = root.begin();
  auto path_part = path.begin();
  for (; root_part != root.end(); ++root_part, ++path_part) {
    // A trailing separator of the root adds an empty last component.
    if (root_part->empty() && std::next(root_part) == root.end()) break;
    // The end test must come first, since a path shorter than the root has no component left to
    // read.
    if (path_part == path.end() || *path_part != *root_part)
      return fail("artifact path escaped product root");
  }
  // Every component is vetted before the file system is asked about any of them; a ".." would lead
  // the walk below back out of the root.
  std::vector<fs::path> below;
  for (; path_part != path.end(); ++path_part) {
    if (!is_plain_component(*path_part)) return fail("artifact path component rejected");
    below.push_back(*path_part);
  }
  // For /opt/app/lib/x.jar under /opt/app this checks /opt/app, then /opt/app/lib, then the file,
  // so a linked folder in between is found too.
  fs::path walked = root;
  TRY(check_artifact_not_link(walked, metadata));
  for (const fs::path& component : below) {
    walked /= component;
    TRY(check_artifact_not_link(walked, metadata));
  }
  return {};
}

Result<void> check_artifact_not_link(const fs::path& path,
                                     const platform::PathMetadataReader& metadata) {
  auto read = metadata.read(path);
  // Unreadable metadata is a refusal, never taken as "no link".
  if (!read) return fail("installed artifact metadata is unavailable");
  if (read->name_surrogate || read->kind == platform::PathKind::kLink)
    return fail("installed artifact link rejected");
  if (read->plain_reparse_point) return fail("installed artifact reparse point rejected");
  return {};
}

// The type is checked by path before the open, since opening a FIFO can block.
// verify_open_artifact_sha256 checks it again on the descriptor, because the path may name another
// file by then.
Result<void> verify_artifact_sha256(const fs::path& path, std::string_view expected) {
  auto status = platform::file_status(path);
  if (!status) return fail("installed artifact metadata is unavailable");
  if (!status->regular) return fail("installed artifact file type rejected");
  auto fd = platform::open_file_for_reading(path);
  if (!fd) return fail("installed artifact read failed");
  return verify_open_artifact_sha256(fd->get(), expected);
}

// The descriptor stays open and belongs to the caller. The expected hash must be lowercase hex, as
// it is compared byte for byte.
Result<void> verify_open_artifact_sha256(int fd, std::string_view expected) {
  auto status = platform::file_status(fd);
  if (!status) return fail("installed artifact metadata is unavailable");
  if (!status->regular) return fail("installed artifact file type rejected");
  crypto::Sha256Hasher hasher;
  std::vector<std::uint8_t> piece(kHashPiece);
  // Read by position: the descriptor may be shared (the caller's running
  // image), and its offset is not ours to move.
  std::uint64_t offset = 0;
  for (;;) {
    auto got = platform::read_at(fd, std::as_writable_bytes(std::span(piece)), offset);
    if (!got) return fail("installed artifact read failed");
    if (*got == 0) break;
    // Only the bytes just read are hashed, as the rest of the buffer may hold older data. With
    // full reads, a file of 70000 bytes arrives as 65536, then 4464, then 0, which ends the loop.
    hasher.update(std::span(piece.data(), *got));
    offset += *got;
  }
  if (crypto::to_lower_hex(hasher.finish()) != expected) return fail("installed artifact hash rejected");
  return {};
}

// Turns "/opt/app" into "\opt\app". The result serves for comparing two paths treated the same
// way; where "/" is the separator it no longer names the file.
std::string normalize_path_separators(std::string_view path) {
  std::string text(path);
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

}  // namespace tessaryn::runtime
