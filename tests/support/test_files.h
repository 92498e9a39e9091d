#pragma once

// Whole-file reads and writes for test set-ups and checks, bytes as they are.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace tessaryn::testing {

// The file's bytes; empty when it cannot be read. Some tests read whole
// programs: a file with a size is read into a string of that size at once
// (through a growing string stream, a sanitizer build's 70 MB service was
// copied over and over, a third of some tests' time), and what it grew by
// since, or a file without a size (a pipe, a kernel file), in the stream's
// blocks.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (in && !error && size > 0) {
    bytes.resize(size);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (!in) return bytes;
  }
  std::ostringstream rest;
  rest << in.rdbuf();
  bytes += std::move(rest).str();
  return bytes;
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
