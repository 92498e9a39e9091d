/*
 * Measures an executable file and describes it as a JSON package identity. The path goes to a
 * PowerShell script through an environment variable, the script's output is parsed as two
 * hexadecimal digests parted by a bar, and these are joined with the product constants. Failures
 * along the way, from a path that is a link to malformed output, end in the same unavailable
 * error, so no partial identity is returned.
 */
#include "admission/package_identity.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "admission/package_identity_script.h"
#include "base/product_version.h"
#include "base/text.h"
#include "crypto/base64.h"
#include "platform/system_paths.h"
#include "platform/system_tool.h"

namespace tessaryn::admission {
namespace {

auto unavailable() { return fail(std::string(kPackageIdentityUnavailable)); }

// Gives -1 for a character that is no hexadecimal digit; '7' gives 7, and 'b' and 'B' both give
// 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 64 hexadecimal digits of either case, as the unpadded base64url of their bytes.
Result<std::string> sha256_hex_to_base64url(std::string_view hex) {
  // The length is fixed first, so that the index 2 * i + 1 below, at most 63, stays inside the
  // text.
  if (hex.size() != 64) return unavailable();
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return unavailable();
    // The digits "af" give 10 * 16 + 15 = 175; the largest pair, "ff", gives 255 and still fits
    // the byte.
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return crypto::encode_base64url(bytes);
}

// The link itself, not what it names: a link or a folder is refused.
bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<PackageDigests> parse_package_identity_output(std::string_view output) {
  if (!text::is_valid_utf8(output)) return unavailable();
  // The longer line end is tried first, or a '\r' would stay behind. Just one line end is removed:
  // with a second one the last part would have 65 characters and be refused.
  if (output.ends_with("\r\n")) {
    output.remove_suffix(2);
  } else if (output.ends_with('\n')) {
    output.remove_suffix(1);
  }
  const std::size_t bar = output.find('|');
  // Exactly one bar is accepted, so empty output and output with a third field are both refused.
  if (bar == std::string_view::npos || output.find('|', bar + 1) != std::string_view::npos)
    return unavailable();
  PackageDigests digests;
  digests.artifact_digest = TRY(sha256_hex_to_base64url(output.substr(0, bar)));
  digests.signer_digest = TRY(sha256_hex_to_base64url(output.substr(bar + 1)));
  return digests;
}

json::JsonValue build_package_identity(const PackageDigests& digests) {
  json::JsonObject identity;
  identity.insert_or_assign("artifact_digest", json::JsonValue(digests.artifact_digest));
  identity.insert_or_assign("platform", json::JsonValue("windows"));
  identity.insert_or_assign("product_id", json::JsonValue(kProductId));
  identity.insert_or_assign("signer_digest", json::JsonValue(digests.signer_digest));
  identity.insert_or_assign("version", json::JsonValue(kProductVersion));
  return json::JsonValue(std::move(identity));
}

Result<json::JsonValue> read_package_identity(const PackageIdentityOptions& options) {
  // /proc/self/exe is itself a link: resolve it once (a deleted image has no
  // name to resolve), then refuse a name that is a link or no regular file.
  std::error_code error;
  std::filesystem::path executable = options.executable;
  // Other paths from the options are not resolved, so a link given there fails the file test
  // below.
  if (executable == "/proc/self/exe") {
    executable = std::filesystem::read_symlink(executable, error);
    if (error || executable.string().ends_with(" (deleted)")) return unavailable();
  }
  if (!names_regular_file(executable)) return unavailable();

  auto powershell = platform::resolve_system32_path(kPowerShellName);
  if (!powershell) return unavailable();
  const std::vector<std::string> arguments = {"-NoLogo", "-NoProfile", "-NonInteractive",
                                              "-Command", std::string(kPackageIdentityScript)};
  // The path travels as a variable and not inside the command text, so spaces or quotes in it are
  // not read as script.
  auto run = platform::run_system_tool_captured(
      *powershell, arguments,
      {.environment = {{std::string(kPackageIdentityPathVariable), executable.string()}},
       .timeout = options.timeout,
       .output_limit = kPackageIdentityOutputLimit});
  // Text on standard error counts as failure even when the exit code is 0.
  if (!run || run->exit_code != 0 || !run->standard_error.empty()) return unavailable();
  return build_package_identity(TRY(parse_package_identity_output(run->standard_output)));
}

// Inside ServiceProvider the unqualified name finds the member first, so a direct call there would
// call itself without end; this function reaches the free one.
Result<json::JsonValue> forward_package_identity() { return read_package_identity(); }

std::unique_ptr<PackageIdentityProvider> make_service_package_identity_provider() {
  class ServiceProvider final : public PackageIdentityProvider {
   public:
    Result<json::JsonValue> read_package_identity() override { return forward_package_identity(); }
  };
  return std::make_unique<ServiceProvider>();
}

}  // namespace tessaryn::admission
