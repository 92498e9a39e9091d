#pragma once

// A new folder of a fresh random name that only we may enter (mode 0700),
// removed with everything in it when the object goes: where a tool unpacks
// what it is about to examine or install.

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/os_error.h"

namespace tessaryn::platform {

class PrivateFolder {
 public:
  // <parent>/<prefix>XXXXXX
  static Result<PrivateFolder, OsError> create(const std::filesystem::path& parent,
                                               std::string_view prefix);
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace tessaryn::platform
