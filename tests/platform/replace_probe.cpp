// Replaces argv[2] by argv[1] with replace_file_atomically, so a test can watch
// the system calls it makes.
#include <cstdio>

#include "platform/system_paths.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto done = tessaryn::platform::replace_file_atomically(argv[1], argv[2]);
  if (!done) std::fprintf(stderr, "%s\n", done.error().c_str());
  return done ? 0 : 1;
}
