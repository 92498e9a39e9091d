#pragma once

// Whole-file reads and writes for test set-ups and checks, bytes as they are.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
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

// Every entry below a folder with what a replacement or an emptying changes
// (msiexec.exe moves new files in by rename): what "untouched" compares.
inline std::map<std::string, std::string> tree_facts(const std::filesystem::path& folder) {
  std::map<std::string, std::string> facts;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    std::ostringstream fact;
    fact << "inode " << st.st_ino << " size " << st.st_size << " mode " << std::oct << st.st_mode
         << std::dec << " changed " << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
    facts[std::filesystem::relative(entry.path(), folder).string()] = std::move(fact).str();
  }
  return facts;
}

}  // namespace tessaryn::testing
