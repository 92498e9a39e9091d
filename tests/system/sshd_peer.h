#pragma once

// A real OpenSSH server on loopback for the tunnel client to talk to: a fresh
// host key and client key in a private folder, public-key login as root,
// TCP forwarding allowed. sshd needs root for its privilege separation.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "child_process.h"
#include "test_files.h"

namespace tessaryn::testing {

// `text` as a JSON string literal.
inline std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

inline int run_shell(const std::string& command) { return std::system(command.c_str()); }

class SshdPeer {
 public:
  // Why a test cannot have an sshd here, or none.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "sshd needs root for its privilege separation";
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh-keygen"}) {
      if (!std::filesystem::exists(tool)) return std::string(tool) + " is not installed";
    }
    return std::nullopt;
  }

  // Makes the keys in `folder` and picks a port; start() then runs sshd.
  bool prepare(const std::filesystem::path& folder) {
    dir_ = folder;
    if (run_shell("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "host_key").string()) != 0 ||
        run_shell("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "client_key").string()) != 0)
      return false;
    std::filesystem::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
    std::filesystem::create_directories("/run/sshd");
    ::chmod("/run/sshd", 0755);
    port_ = free_port();
    return true;
  }

  // Starts sshd with `extra` lines added to its configuration and waits
  // until it listens; its log goes to errors(). sshd writes its pid file only
  // once its socket is bound, so the file proves that the port answers this
  // sshd and not a program of another test that took the port after
  // prepare() or a stop() had left it free: sshd then ends ("Address already
  // in use"), and it starts again on another port.
  bool start(const std::string& extra = "", const std::string& log_level = "ERROR") {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) port_ = free_port();
      write_file(dir_ / "sshd_config",
                 "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                     (dir_ / "host_key").string() + "\nPidFile " + pid_file().string() +
                     "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                     "\nStrictModes no\nPermitRootLogin yes\nPasswordAuthentication no\n"
                     "KbdInteractiveAuthentication no\nUsePAM no\nAllowTcpForwarding yes\n"
                     "LogLevel " + log_level + "\n" +
                     extra);
      std::filesystem::remove(pid_file());
      if (!process_.start({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()},
                          dir_ / "sshd.out", dir_ / "sshd.err"))
        return false;
      const std::string own_pid = std::to_string(process_.pid()) + "\n";
      const auto listens = [&] { return read_file(pid_file()) == own_pid; };
      const auto ended = [&] {
        return process_.wait_exit(std::chrono::milliseconds(0)).has_value();
      };
      wait_until([&] { return listens() || ended(); }, std::chrono::milliseconds(10000));
      if (listens()) return true;
      if (!ended()) return false;
    }
    return false;
  }

  void stop() { process_.stop(); }

  std::uint16_t port() const { return port_; }
  std::string errors() const { return process_.err(); }
  std::string client_key() const { return read_file(dir_ / "client_key"); }
  std::filesystem::path host_public_key() const { return dir_ / "host_key.pub"; }
  std::filesystem::path pid_file() const { return dir_ / "sshd.pid"; }

  // A helper.json for this server: key login as root, the given transport
  // section and SOCKS section.
  std::string helper_config(const std::string& transport, const std::string& socks) const {
    return R"({"schema_version":1,"ssh":{"host":"127.0.0.1","port":)" + std::to_string(port_) +
           R"(,"username":"root","host_key_policy":"tofu","keep_alive_seconds":5,"auth":{"mode":"key","private_key":)" +
           json_string(client_key()) + R"(}},"transport":)" + transport + R"(,"socks":)" + socks +
           "}";
  }
  // The direct underlay straight to this server.
  std::string direct_transport() const {
    return R"({"mode":"direct","direct":{"host":"127.0.0.1","port":)" + std::to_string(port_) +
           R"(,"use_tls":false,"tls_server_name":"","tls_verification":"system_or_tofu"}})";
  }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  ChildProcess process_;
};

}  // namespace tessaryn::testing
