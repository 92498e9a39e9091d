// The tunnel client's process holds the SSH credentials in memory: it must be
// closed to readers of the same user (core dumps, debuggers, /proc/<pid>/mem).
// The kernel shows a process that made itself undumpable by handing its
// /proc files to root; a dumpable one keeps them under its own user.

#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temporary_folder.h"

namespace {

namespace fs = std::filesystem;

// A user other than root for the client: the owner of its /proc files then
// tells whether it is dumpable.
uid_t client_user() { return ::getuid() == 0 ? 65534 : ::getuid(); }

TEST(CasklineClientProcess, IsClosedToReadersOfTheSameUser) {
  // An SSH server that accepts and never answers holds the client in its
  // handshake, well past the start of main.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  tessaryn::testing::TemporaryFolder folder;
  fs::permissions(folder.path(), fs::perms(0755));
  const fs::path config = folder.path() / "helper.json";
  std::ofstream(config) << R"({"schema_version":1,"ssh":{"host":"127.0.0.1","port":)" << port
                        << R"(,"username":"u","host_key_policy":"tofu","keep_alive_seconds":10,)"
                        << R"("auth":{"mode":"password","password":"pw"}},"transport":{"mode":"direct",)"
                        << R"("direct":{"host":"127.0.0.1","port":)" << port
                        << R"(,"use_tls":false,"tls_server_name":"","tls_verification":"system_or_tofu"}},)"
                        << R"("socks":{"listen_host":"127.0.0.1","listen_port":0}})";
  fs::permissions(config, fs::perms(0644));
  const std::string store = "TESSARYN_CASKLINE_TRUST_STORE=" + (folder.path() / "store.json").string();
  const std::string client = TESSARYN_CASKLINE_CLIENT;

  const uid_t user = client_user();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
      ::_exit(126);
    }
    char* const argv[] = {const_cast<char*>(client.c_str()), const_cast<char*>("--config"),
                          const_cast<char*>(config.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>(store.c_str()), nullptr};
    ::execve(client.c_str(), argv, envp);
    ::_exit(127);
  }

  pollfd waiting{listener, POLLIN, 0};
  const bool connected = ::poll(&waiting, 1, 20000) == 1;
  struct stat status_file {};
  const int stated = ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &status_file);
  std::string uid_line;
  {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Uid:")) uid_line = line;
    }
  }
  ::kill(pid, SIGKILL);
  int exit_status = 0;
  ::waitpid(pid, &exit_status, 0);
  ::close(listener);

  ASSERT_TRUE(connected) << "the client did not reach its SSH server";
  ASSERT_EQ(stated, 0);
  EXPECT_TRUE(uid_line.starts_with("Uid:\t" + std::to_string(user) + "\t")) << uid_line;
  EXPECT_EQ(status_file.st_uid, 0u) << "the client's memory is open to its own user";
}

}  // namespace
