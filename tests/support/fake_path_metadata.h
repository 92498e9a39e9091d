#pragma once

// A metadata reader that answers as the machine's, except for chosen paths,
// which it presents as mount points or as reparse points that are no links
// (cloud placeholders and the like): states a test cannot make without root
// or that Linux cannot produce at all.

#include <filesystem>
#include <map>
#include <system_error>

#include "platform/file_security.h"

namespace tessaryn::testing {

class FakePathMetadata final : public platform::PathMetadataReader {
 public:
  enum class Presented { kMountPoint, kPlainReparsePoint };

  FakePathMetadata& present(const std::filesystem::path& path, Presented as) {
    presented_[path] = as;
    return *this;
  }

  Result<platform::PathMetadata, std::error_code> read(
      const std::filesystem::path& path) const override {
    auto metadata = platform::system_path_metadata().read(path);
    const auto found = presented_.find(path);
    if (!metadata || found == presented_.end()) return metadata;
    if (found->second == Presented::kMountPoint)
      metadata->name_surrogate = true;
    else
      metadata->plain_reparse_point = true;
    return metadata;
  }

 private:
  std::map<std::filesystem::path, Presented> presented_;
};

}  // namespace tessaryn::testing
