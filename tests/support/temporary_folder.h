#pragma once

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object ends.

#include <filesystem>

namespace tessaryn::testing {

class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tessaryn::testing
