#pragma once

// The identity of the installed service package: the product, its version,
// the SHA-256 of the service executable and of the certificate that signed
// it, measured afresh on every read by the package identity script under
// PowerShell. Every failure, of whatever kind, is the one code
// ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE, and nothing is logged.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tessaryn::admission {

inline constexpr std::string_view kPackageIdentityUnavailable =
    "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE";

// PowerShell has no time limit of its own; a tool that hangs would freeze the
// service's main thread and its stop, so the measurement is bounded and the
// tool's job killed after this.
inline constexpr std::chrono::milliseconds kPackageIdentityTimeout = std::chrono::seconds(120);
// Valid output is 129 to 131 bytes; anything beyond this per stream is refused.
inline constexpr std::size_t kPackageIdentityOutputLimit = 64 * 1024;

inline constexpr std::string_view kPowerShellName = "WindowsPowerShell\\v1.0\\powershell.exe";

class PackageIdentityProvider {
 public:
  virtual ~PackageIdentityProvider() = default;
  // The `packageIdentity` object, or ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE.
  virtual Result<json::JsonValue> read_package_identity() = 0;
};

struct PackageIdentityOptions {
  // The running service executable; a parameter so that tests can name a link.
  std::filesystem::path executable = "/proc/self/exe";
  std::chrono::milliseconds timeout = kPackageIdentityTimeout;
};

// Measures the package of `options.executable`.
Result<json::JsonValue> read_package_identity(const PackageIdentityOptions& options = {});

// The two digests of the script's output ("<hex>|<hex>", one trailing CR LF
// or LF allowed, either case of hex digits), as unpadded base64url; the
// first is the artifact's, the second the signer's.
struct PackageDigests {
  std::string artifact_digest;
  std::string signer_digest;
};
Result<PackageDigests> parse_package_identity_output(std::string_view output);

// The `packageIdentity` object of this product for the two digests.
json::JsonValue build_package_identity(const PackageDigests& digests);

// The service's provider's operation: read_package_identity of the running
// service, answered unchanged.
Result<json::JsonValue> forward_package_identity();
std::unique_ptr<PackageIdentityProvider> make_service_package_identity_provider();

}  // namespace tessaryn::admission
