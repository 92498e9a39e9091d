#pragma once

// What the console mode that prints the package identity uses of rollout
// admission: the `packageIdentity` object of the installed service program.

#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tessaryn::service {

inline constexpr std::string_view kPackageIdentityUnavailable =
    "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE";

class PackageIdentityReader {
 public:
  virtual ~PackageIdentityReader() = default;
  // The identity object, or the code "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE".
  virtual Result<json::JsonValue> read_package_identity() = 0;
};

}  // namespace tessaryn::service
