#pragma once

// The identity of the installed service package that rollout admission
// reports and checks again before it admits: read through a provider so that
// rollout admission can be tested without the machine's package.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tessaryn::admission {

inline constexpr std::string_view kPackageIdentityUnavailable =
    "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE";

class PackageIdentityProvider {
 public:
  virtual ~PackageIdentityProvider() = default;
  // The `packageIdentity` object, or "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE".
  virtual Result<json::JsonValue> read_package_identity() = 0;
};

// The package identity of the running service executable. Measuring it is
// not part of this build yet: every read is unavailable.
Result<json::JsonValue> read_package_identity();

// The service's provider: `read_package_identity` above, answered unchanged.
Result<json::JsonValue> forward_package_identity();
std::unique_ptr<PackageIdentityProvider> make_service_package_identity_provider();

}  // namespace tessaryn::admission
