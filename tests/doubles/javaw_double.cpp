// Stands in for the desktop application on its Java runtime
// (Client/runtime/bin/javaw.exe) where a test needs exact bytes: it reports
// how it was started and plays a script of relay frames. Told by variables:
//   JAVAW_DOUBLE_REPORT      file: "arg <a>" per argument, "cwd <folder>",
//                            "fds <open descriptors>", "env <entry>" per entry
//   JAVAW_DOUBLE_STDERR      text written on standard error
//   JAVAW_DOUBLE_SCRIPT      file of chunks: 1 byte "read a reply after it",
//                            4 bytes little-endian size, the bytes written on
//                            standard output
//   JAVAW_DOUBLE_REPLIES     file receiving every reply frame read, whole
//   JAVAW_DOUBLE_GATE        a file that must exist before each chunk but the first
//   JAVAW_DOUBLE_GRANDCHILD  file receiving the pid of a child left sleeping
//   JAVAW_DOUBLE_CLOSE_STDIN closes standard input before the script
//   JAVAW_DOUBLE_LINGER      seconds to wait before exiting
//   JAVAW_DOUBLE_EXIT        the exit code (default 0)
// After the script it closes standard output, reads standard input to its end
// and exits.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::read(fd, data, size);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string descriptors() {
  std::string listed;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return "?";
  std::vector<int> fds;
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(folder)) fds.push_back(fd);
  }
  ::closedir(folder);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) {
    if (!listed.empty()) listed += ' ';
    listed += std::to_string(fd);
  }
  return listed;
}

void report(const char* file, int argc, char** argv) {
  const std::string fds = descriptors();  // before the report adds one of its own
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << '\n';
  out << "cwd " << std::filesystem::current_path().string() << '\n';
  out << "fds " << fds << '\n';
  for (char** entry = environ; *entry != nullptr; ++entry) out << "env " << *entry << '\n';
}

// Bounded only so that a double whose test has gone ends in time: a test
// opens the gate once what it waits for is up, and a sanitizer build on a
// loaded machine took over 30 s to start the service.
void wait_for(const char* file) {
  for (int i = 0; i < 60000 && !std::filesystem::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void play(const char* script_file, const char* replies_file, const char* gate) {
  std::ifstream in(script_file, std::ios::binary);
  std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  bool first = true;
  while (at + 5 <= script.size()) {
    if (!first && gate != nullptr) wait_for(gate);
    first = false;
    bool expect_reply = script[at] != 0;
    std::uint32_t size = 0;
    for (int i = 4; i >= 1; --i) size = (size << 8) | static_cast<unsigned char>(script[at + i]);
    at += 5;
    if (!write_all(1, script.data() + at, size)) return;
    at += size;
    if (!expect_reply) continue;
    unsigned char length[4];
    if (!read_all(0, reinterpret_cast<char*>(length), 4)) return;
    std::uint32_t reply_size = length[0] | length[1] << 8 | length[2] << 16 |
                               static_cast<std::uint32_t>(length[3]) << 24;
    std::string reply(reply_size, '\0');
    if (!read_all(0, reply.data(), reply_size)) return;
    if (replies_file != nullptr) {
      std::ofstream out(replies_file, std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(length), 4);
      out << reply;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* file = variable("JAVAW_DOUBLE_REPORT")) report(file, argc, argv);
  if (const char* text = variable("JAVAW_DOUBLE_STDERR")) write_all(2, text, std::strlen(text));
  if (const char* file = variable("JAVAW_DOUBLE_GRANDCHILD")) {
    pid_t child = ::fork();
    if (child == 0) {
      ::close(0);
      ::close(1);
      ::sleep(60);
      ::_exit(0);
    }
    std::ofstream(file) << child << '\n';
  }
  if (variable("JAVAW_DOUBLE_CLOSE_STDIN") != nullptr) ::close(0);
  if (const char* script = variable("JAVAW_DOUBLE_SCRIPT")) {
    play(script, variable("JAVAW_DOUBLE_REPLIES"), variable("JAVAW_DOUBLE_GATE"));
  }
  ::close(1);
  char sink[4096];
  while (::read(0, sink, sizeof sink) > 0) {
  }
  if (const char* linger = variable("JAVAW_DOUBLE_LINGER")) ::sleep(static_cast<unsigned>(std::atoi(linger)));
  const char* code = variable("JAVAW_DOUBLE_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
