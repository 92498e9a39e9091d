#pragma once

// What the update tests that run the installed service share: the service
// under the supervisor beside the python3 release channel in a private
// network namespace, and a client that asks for the install and stays until
// it is told to end (the staged updater waits for it).

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "built_program.h"
#include "system_test_support.h"
#include "test_packages.h"

namespace tessaryn::testing {

// The product tree with the doubles on a machine root other accounts may
// enter, with the test CA in the machine's trust file; answers the product
// folder.
inline Result<std::filesystem::path> install_update_product(const std::filesystem::path& root) {
  std::filesystem::permissions(root, std::filesystem::perms(0755));
  std::filesystem::path product = TRY(install_product(root));
  trust_ca(root, test_ca_folder() / "ca.pem");
  return product;
}

// The supervisor running the product's service, with a channel peer
// (tests/peers/release_channel.py unless another is named) serving `channel`
// on 127.0.0.1:8443 of the same private namespace
// (tests/system/in_release_namespace.sh).
inline std::vector<std::string> service_beside_release_channel(
    const std::filesystem::path& supervisor, const std::filesystem::path& product,
    const std::filesystem::path& channel,
    const std::filesystem::path& channel_peer = source_folder() /
                                                "tests/peers/release_channel.py") {
  const std::filesystem::path ca = test_ca_folder();
  return {"/usr/bin/unshare",
          "-rn",
          "--",
          "/bin/sh",
          (source_folder() / "tests/system/in_release_namespace.sh").string(),
          channel_peer.string(),
          (ca / "server.pem").string(),
          (ca / "server.key").string(),
          channel.string(),
          "--",
          supervisor.string(),
          (product / "service/tessaryn-vpn-service.exe").string(),
          "--windows-service"};
}

// python3 -c <this> <update pipe socket>: sends `install`, prints the reply,
// then waits for a signal.
inline constexpr const char* kInstallClientScript =
    "import socket, struct, sys, signal\n"
    "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
    "b = b'[1,\"install-1\",\"install\"]'; s.sendall(struct.pack('<I', len(b)) + b)\n"
    "n = struct.unpack('<I', s.recv(4, socket.MSG_WAITALL))[0]\n"
    "print(s.recv(n, socket.MSG_WAITALL).decode(), flush=True)\n"
    "signal.pause()\n";

}  // namespace tessaryn::testing
