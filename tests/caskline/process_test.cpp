// The tunnel client's process holds the SSH credentials in memory: it must be
// closed to readers of the same user (core dumps, debuggers, /proc/<pid>/mem).
// The kernel shows a process that made itself undumpable by handing its
// /proc files to root; a dumpable one keeps them under its own user. And it
// runs as the program it was started as, with the environment it was given.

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
#include <vector>

#include "temporary_folder.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

// A user other than root for the client: the owner of its /proc files then
// tells whether it is dumpable.
uid_t client_user() { return ::getuid() == 0 ? 65534 : ::getuid(); }

// The client started from this build, under `user` when the test runs as
// root, with its trust store's variable and `more_environment` as its whole
// environment, against an SSH server that accepts and never answers: that
// holds it in its handshake, well past the start of main.
class SilentServerClient {
 public:
  SilentServerClient(uid_t user, const std::vector<std::string>& more_environment) {
    environment_.push_back("TESSARYN_CASKLINE_TRUST_STORE=" + (folder_.path() / "store.json").string());
    environment_.insert(environment_.end(), more_environment.begin(), more_environment.end());
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    const std::string port = std::to_string(ntohs(address.sin_port));

    fs::permissions(folder_.path(), fs::perms(0755));
    const fs::path config = folder_.path() / "helper.json";
    std::ofstream(config) << R"({"schema_version":1,"ssh":{"host":"127.0.0.1","port":)" << port
                          << R"(,"username":"u","host_key_policy":"tofu","keep_alive_seconds":10,)"
                          << R"("auth":{"mode":"password","password":"pw"}},"transport":{"mode":"direct",)"
                          << R"("direct":{"host":"127.0.0.1","port":)" << port
                          << R"(,"use_tls":false,"tls_server_name":"","tls_verification":"system_or_tofu"}},)"
                          << R"("socks":{"listen_host":"127.0.0.1","listen_port":0}})";
    fs::permissions(config, fs::perms(0644));
    const std::string client = TESSARYN_CASKLINE_CLIENT;
    std::vector<char*> envp;
    for (const std::string& variable : environment_) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
        ::_exit(126);
      }
      char* const argv[] = {const_cast<char*>(client.c_str()), const_cast<char*>("--config"),
                            const_cast<char*>(config.c_str()), nullptr};
      ::execve(client.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  ~SilentServerClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int exit_status = 0;
      ::waitpid(pid_, &exit_status, 0);
    }
    if (listener_ >= 0) ::close(listener_);
  }
  SilentServerClient(const SilentServerClient&) = delete;
  SilentServerClient& operator=(const SilentServerClient&) = delete;

  // Waits (at most 20 s) until the client connects to its SSH server.
  bool reached_server() {
    if (pid_ <= 0) return false;
    pollfd waiting{listener_, POLLIN, 0};
    return ::poll(&waiting, 1, 20000) == 1;
  }
  std::string proc_file(const std::string& name) const {
    return "/proc/" + std::to_string(pid_) + "/" + name;
  }
  const std::vector<std::string>& environment() const { return environment_; }

 private:
  tessaryn::testing::TemporaryFolder folder_;
  std::vector<std::string> environment_;
  int listener_ = -1;
  pid_t pid_ = -1;
};

TEST(CasklineClientProcess, IsClosedToReadersOfTheSameUser) {
  const uid_t user = client_user();
  SilentServerClient client(user, {});
  const bool connected = client.reached_server();
  struct stat status_file {};
  const int stated = ::stat(client.proc_file("status").c_str(), &status_file);
  std::string uid_line;
  {
    std::ifstream status(client.proc_file("status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Uid:")) uid_line = line;
    }
  }

  ASSERT_TRUE(connected) << "the client did not reach its SSH server";
  ASSERT_EQ(stated, 0);
  EXPECT_TRUE(uid_line.starts_with("Uid:\t" + std::to_string(user) + "\t")) << uid_line;
  EXPECT_EQ(status_file.st_uid, 0u) << "the client's memory is open to its own user";
}

// The service starts the client with its own environment: `ps -C`, pgrep
// and the service's view of its children find it by its name, and it runs
// with exactly what it was given.
TEST(CasklineClientProcess, KeepsItsNameAndTheEnvironmentItWasGiven) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the client makes itself undumpable: only root may read its environment";
  }
  SilentServerClient client(::getuid(), {"LANG=C.UTF-8", "TESSARYN_TEST_VALUE=a b=c", "EMPTY="});
  ASSERT_TRUE(client.reached_server()) << "the client did not reach its SSH server";

  // The kernel keeps the first 15 bytes of the program's file name.
  const std::string name = fs::path(TESSARYN_CASKLINE_CLIENT).filename().string();
  EXPECT_EQ(tessaryn::testing::read_file(client.proc_file("comm")), name.substr(0, 15) + "\n");
  std::string expected;
  for (const std::string& variable : client.environment()) expected += variable + '\0';
  EXPECT_EQ(tessaryn::testing::read_file(client.proc_file("environ")), expected);
}

}  // namespace
