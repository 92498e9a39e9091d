#pragma once

// A pipe client run as "nobody" (uid 65534, outside any logon session): a
// Python program under setpriv, for the tests of the pipes' access list.
// Other accounts reach the pipe through the test's machine root, as they
// would through "/". Needs root, setpriv and python3 (`possible()`).

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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
  // The connections keep coming instead, until end_flood(): the queue of
  // connections the pipe has not accepted is filled without waiting, until a
  // connect is refused as busy; from then on connects wait in the queue for
  // room (two at a time), so each place the pipe makes by taking a
  // connection is taken again at once. Every connection the pipe closes is
  // let go.
  bool flood = false;
};

// What a flood did: how many connections filled the queue, how many it made
// in all, and how many bytes came back on them (-1 where it did not say),
// and the program's exit status.
struct NobodysFlood {
  int queued = -1;
  int made = -1;
  int got = -1;
  int status = -1;
};

class PipeClientAsNobody {
 public:
  static bool possible() {
    return ::geteuid() == 0 && std::filesystem::exists("/usr/bin/setpriv") &&
           std::filesystem::exists("/usr/bin/python3");
  }

  // Prints "connected" once every connection is made, then, once the pipe
  // has closed them all, the number of bytes that came back on them. A
  // flood prints "full N" once N connections fill the queue, then, once it
  // has ended, "made N got M": the connections it made and the bytes that
  // came back on them.
  PipeClientAsNobody(const TemporaryPipeRoot& root, const NobodysClients& clients)
      : flood_ends_(clients.flood ? root.root() / "nobody-flood-ends" : std::filesystem::path()) {
    const platform::PipeAddress& address = root.address();
    for (std::filesystem::path folder = address.folder; folder != root.root().parent_path();
         folder = folder.parent_path())
      std::filesystem::permissions(folder, std::filesystem::perms(0755));
    const std::string command =
        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '" +
        std::string(kProgram) + "' " + (address.folder / address.name).string() + " '" +
        clients.request + "' " + std::to_string(clients.descriptors) + " " +
        std::to_string(clients.socket_pairs) + " " + std::to_string(clients.connections) + " " +
        std::to_string(clients.silent) + " '" + flood_ends_.string() + "'";
    run_ = ::popen(command.c_str(), "r");
  }
  ~PipeClientAsNobody() {
    if (run_ == nullptr) return;
    if (!flood_ends_.empty()) std::ofstream(flood_ends_) << "";
    ::pclose(run_);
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

  // Whether the flood has filled the queue.
  bool flooding() { return std::sscanf(next_line().c_str(), "full %d", &flood_.queued) == 1; }
  // Ends the flood, and the program.
  NobodysFlood end_flood() {
    std::ofstream(flood_ends_) << "";
    std::sscanf(next_line().c_str(), "made %d got %d", &flood_.made, &flood_.got);
    flood_.status = finish();
    return flood_;
  }

 private:
  static constexpr std::string_view kProgram = R"(
import os, resource, socket, struct, sys
path, request = sys.argv[1], sys.argv[2].encode()
descriptors, pairs, connections, silent = (int(a) for a in sys.argv[3:7])
flood_until = sys.argv[7]
spare = connections + 64
wanted = descriptors + 2 * pairs + spare
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if wanted > soft:
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY else min(hard, wanted), hard))
if descriptors:
    base = os.open("/dev/null", os.O_RDONLY)
    held = [os.dup(base) for _ in range(descriptors)]
held_pairs = [socket.socketpair() for _ in range(pairs)]
if flood_until:
    import errno, queue, select, threading
    frame = struct.pack("<I", len(request)) + request
    poller, live, made, got = select.poll(), {}, 0, 0
    def hold(s):
        global made
        s.setblocking(False)
        try:
            s.sendall(frame)
        except OSError:
            pass
        live[s.fileno()] = s
        poller.register(s, select.POLLIN)
        made += 1
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        error = s.connect_ex(path)
        if error:
            s.close()
            break
        hold(s)
    if error != errno.EAGAIN:
        sys.exit("connect: " + os.strerror(error))
    print("full", made, flush=True)
    # Connects that wait in the kernel for room, always one at least: each
    # place the pipe makes is taken again the moment it is made.
    handed, ending = queue.SimpleQueue(), threading.Event()
    wake_r, wake_w = os.pipe()
    poller.register(wake_r, select.POLLIN)
    def connector():
        while not ending.is_set():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", 1, 0))
            if s.connect_ex(path):
                s.close()
                continue
            handed.put(s)
            os.write(wake_w, b".")
    for _ in range(2):
        threading.Thread(target=connector, daemon=True).start()
    while not os.path.exists(flood_until):
        for fd, _ in poller.poll(20):
            if fd == wake_r:
                os.read(wake_r, 4096)
                while not handed.empty():
                    hold(handed.get())
                continue
            s = live.pop(fd)
            poller.unregister(fd)
            try:
                got += len(s.recv(65536))
            except OSError:
                pass
            s.close()
    ending.set()
    print("made", made, "got", got, flush=True)
    os._exit(0)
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

  std::filesystem::path flood_ends_;
  NobodysFlood flood_;
  FILE* run_ = nullptr;
};

}  // namespace tessaryn::testing
