#include "admission/package_identity.h"

namespace tessaryn::admission {
namespace {

class ForwardingPackageIdentityProvider final : public PackageIdentityProvider {
 public:
  Result<json::JsonValue> read_package_identity() override {
    return forward_package_identity();
  }
};

}  // namespace

Result<json::JsonValue> read_package_identity() {
  return fail(std::string(kPackageIdentityUnavailable));
}

Result<json::JsonValue> forward_package_identity() {
  return admission::read_package_identity();
}

std::unique_ptr<PackageIdentityProvider> make_service_package_identity_provider() {
  return std::make_unique<ForwardingPackageIdentityProvider>();
}

}  // namespace tessaryn::admission
