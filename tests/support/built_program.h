#pragma once

// The programs of this build, as tests and benchmarks start or copy them.
// Their paths come in relative to the build folder (tessaryn_built_programs
// in cmake/Tessaryn.cmake): no compile command names the folder the clone is
// in, so a clone elsewhere reuses the compiler cache. Headers shared by many
// test files take the source and build folders from here too, rather than
// from tessaryn_paths.h, for the same reason.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaryn::testing {

// The build folder: the nearest folder above the running program that holds
// CMakeCache.txt.
inline const std::filesystem::path& build_folder() {
  static const std::filesystem::path folder = [] {
    namespace fs = std::filesystem;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    for (fs::path at = self.parent_path(); at.has_relative_path(); at = at.parent_path()) {
      if (fs::exists(at / "CMakeCache.txt")) return at;
    }
    throw std::runtime_error("no build folder above " + self.string());
  }();
  return folder;
}

// The source folder, as the build folder's CMakeCache.txt names it.
inline const std::filesystem::path& source_folder() {
  static const std::filesystem::path folder = [] {
    constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    std::ifstream cache(build_folder() / "CMakeCache.txt");
    for (std::string line; std::getline(cache, line);) {
      if (line.starts_with(kKey)) return std::filesystem::path(line.substr(kKey.size()));
    }
    throw std::runtime_error("CMakeCache.txt names no source folder");
  }();
  return folder;
}

inline std::string built_program(std::string_view relative) {
  return (build_folder() / relative).string();
}

}  // namespace tessaryn::testing

// The definitions tessaryn_built_programs writes: a path that lives as long as
// the program, usable where its literal was.
#define TESSARYN_BUILT_PROGRAM(relative)                                          \
  ([]() -> const char* {                                                          \
    static const std::string path = ::tessaryn::testing::built_program(relative); \
    return path.c_str();                                                          \
  }())
