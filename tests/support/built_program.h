#pragma once

// The programs of this build, as tests and benchmarks start or copy them.
// Their paths come in relative to the build folder (tessaryn_built_programs
// in cmake/Tessaryn.cmake): no compile command names the folder the clone is
// in, so a clone elsewhere reuses the compiler cache. The build folder is the
// nearest folder above the running program that holds CMakeCache.txt.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaryn::testing {

inline std::string built_program(std::string_view relative) {
  static const std::filesystem::path build = [] {
    namespace fs = std::filesystem;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    for (fs::path folder = self.parent_path(); folder.has_relative_path();
         folder = folder.parent_path()) {
      if (fs::exists(folder / "CMakeCache.txt")) return folder;
    }
    throw std::runtime_error("no build folder above " + self.string());
  }();
  return (build / relative).string();
}

}  // namespace tessaryn::testing

// The definitions tessaryn_built_programs writes: a path that lives as long as
// the program, usable where its literal was.
#define TESSARYN_BUILT_PROGRAM(relative)                                          \
  ([]() -> const char* {                                                          \
    static const std::string path = ::tessaryn::testing::built_program(relative); \
    return path.c_str();                                                          \
  }())
