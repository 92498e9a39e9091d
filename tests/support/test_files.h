#pragma once

// Whole-file reads and writes for test set-ups and checks, bytes as they are.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tessaryn::testing {

// The file's bytes; empty when it cannot be read. Copied in the stream's
// blocks, not a character at a time: some tests read whole programs.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// Replaces the file's content (creating it).
inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary).write(content.data(),
                                              static_cast<std::streamsize>(content.size()));
}

}  // namespace tessaryn::testing
