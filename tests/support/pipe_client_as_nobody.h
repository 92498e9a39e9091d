#pragma once

// A pipe client run as "nobody" (uid 65534, outside any logon session): a
// Python program under setpriv, for the tests of the pipes' access list.
// Other accounts reach the pipe through the test's machine root, as they
// would through "/". Needs root, setpriv and python3 (`possible()`).

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "temporary_pipe_root.h"

namespace tessaryn::testing {

struct NobodysClients {
  // Sent on each connection, framed as on the pipe.
  std::string request;
  // Held first: descriptors, and pairs of connected local sockets (each pair
  // makes every walk of the machine's local sockets longer).
  int descriptors = 0;
  int socket_pairs = 0;
  int connections = 1;
  // The first `silent` connections send nothing.
  int silent = 0;
};

class PipeClientAsNobody {
 public:
  static bool possible() {
    return ::geteuid() == 0 && std::filesystem::exists("/usr/bin/setpriv") &&
           std::filesystem::exists("/usr/bin/python3");
  }

  // Prints "connected" once every connection is made, then, once the pipe
  // has closed them all, the number of bytes that came back on them.
  PipeClientAsNobody(const TemporaryPipeRoot& root, const NobodysClients& clients) {
    const platform::PipeAddress& address = root.address();
    for (std::filesystem::path folder = address.folder; folder != root.root().parent_path();
         folder = folder.parent_path())
      std::filesystem::permissions(folder, std::filesystem::perms(0755));
    const std::string command =
        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '" +
        std::string(kProgram) + "' " + (address.folder / address.name).string() + " '" +
        clients.request + "' " + std::to_string(clients.descriptors) + " " +
        std::to_string(clients.socket_pairs) + " " + std::to_string(clients.connections) + " " +
        std::to_string(clients.silent);
    run_ = ::popen(command.c_str(), "r");
  }
  ~PipeClientAsNobody() {
    if (run_ != nullptr) ::pclose(run_);
  }
  PipeClientAsNobody(const PipeClientAsNobody&) = delete;
  PipeClientAsNobody& operator=(const PipeClientAsNobody&) = delete;

  bool started() const { return run_ != nullptr; }
  std::string next_line() {
    char line[64] = {};
    return run_ != nullptr && std::fgets(line, sizeof line, run_) != nullptr ? line : "<none>";
  }
  // The program's exit status.
  int finish() {
    const int status = ::pclose(run_);
    run_ = nullptr;
    return status;
  }

 private:
  static constexpr std::string_view kProgram = R"(
import os, resource, socket, struct, sys
path, request = sys.argv[1], sys.argv[2].encode()
descriptors, pairs, connections, silent = (int(a) for a in sys.argv[3:7])
spare = connections + 64
wanted = descriptors + 2 * pairs + spare
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if wanted > soft:
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY else min(hard, wanted), hard))
if descriptors:
    base = os.open("/dev/null", os.O_RDONLY)
    held = [os.dup(base) for _ in range(descriptors)]
held_pairs = [socket.socketpair() for _ in range(pairs)]
clients = []
for i in range(connections):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    if i >= silent:
        try:
            s.sendall(struct.pack("<I", len(request)) + request)
        except OSError:
            pass
    clients.append(s)
print("connected", flush=True)
got = 0
for s in clients:
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += len(chunk)
    except OSError:
        pass
print(got)
)";

  FILE* run_ = nullptr;
};

}  // namespace tessaryn::testing
