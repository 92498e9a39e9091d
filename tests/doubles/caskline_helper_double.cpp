// Stands in for `tessaryn-caskline-client --config <file>` where no SSH peer
// is wanted. It reads the configuration file at once (as the real client
// does, before its listener exists) and takes what to do from the variable
// CASKLINE_HELPER_DOUBLE, "key=value" pairs separated by ";":
//   mode = listen | exit | silent   (default listen)
//     listen: bind the configured socks listen_host:listen_port, print the
//             ready line and accept connections, closing each at once
//     exit:   exit with exit_code (default 1)
//     silent: never listen, sleep until killed
//   stderr = <text>        written to standard error first
//   exit_code = <N>
//   reuse_port = 1         bind with SO_REUSEPORT (to share a port on purpose)
//   end_when = <path>      listen: exit with exit_code once this file exists
//   end_after_accept = 1   listen: exit with exit_code after the first connection
//   copy_config = <path>   where a copy of the configuration is written
//   pid_file = <path>      where the double writes its pid
//   pin_file = <name>      a file made immutable beside the configuration, so
//                          that its folder cannot be removed (root only)

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::map<std::string, std::string> directives() {
  std::map<std::string, std::string> told;
  const char* text = std::getenv("CASKLINE_HELPER_DOUBLE");
  std::stringstream list(text != nullptr ? text : "");
  std::string item;
  while (std::getline(list, item, ';')) {
    const auto equals = item.find('=');
    if (equals != std::string::npos) told[item.substr(0, equals)] = item.substr(equals + 1);
  }
  return told;
}

// The value after `"name": ` in the pretty-printed configuration.
std::string member(const std::string& config, const std::string& name) {
  const std::string key = "\"" + name + "\": ";
  const auto at = config.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  if (config[start] == '"')
    return config.substr(start + 1, config.find('"', start + 1) - start - 1);
  return config.substr(start, config.find_first_of(",\n}", start) - start);
}

void write_file(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  std::ofstream(temporary, std::ios::binary) << text;
  std::rename(temporary.c_str(), path.c_str());
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "tessaryn-caskline-client: %s\n", message.c_str());
  std::exit(1);
}

struct Ending {
  std::string when_exists;
  bool after_accept = false;
  int exit_code = 1;
};

[[noreturn]] void listen_and_accept(const std::string& host, int port, bool reuse_port,
                                    const Ending& ending) {
  sockaddr_storage address{};
  socklen_t length;
  int family;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    family = v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    fail("SOCKS listen host must be a loopback IP address");
  }
  const int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuse_port) ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) < 0 ||
      ::listen(listener, 16) < 0)
    fail(std::string("failed to bind SOCKS listener: ") + std::strerror(errno));
  std::printf("Caskline SOCKS5 ready on %s:%d\n", host.c_str(), port);
  std::fflush(stdout);
  for (;;) {
    if (!ending.when_exists.empty()) {
      if (::access(ending.when_exists.c_str(), F_OK) == 0) std::exit(ending.exit_code);
      pollfd waiting{listener, POLLIN, 0};
      if (::poll(&waiting, 1, 10) <= 0) continue;
    }
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection >= 0) ::close(connection);
    if (connection >= 0 && ending.after_accept) std::exit(ending.exit_code);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--config") {
    std::fprintf(stderr, "usage: --config <file>\n");
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) fail(std::string("failed to read Caskline helper config: ") + std::strerror(errno));
  std::stringstream content;
  content << file.rdbuf();
  const std::string config = content.str();

  auto told = directives();
  if (told.count("copy_config")) write_file(told["copy_config"], config);
  if (told.count("pin_file")) {
    std::string folder = argv[2];
    folder.erase(folder.rfind('/') + 1);
    const int fd =
        ::open((folder + told["pin_file"]).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    int flags = 0;
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) < 0) fail("cannot pin a file");
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) < 0) fail("cannot pin a file");
    ::close(fd);
  }
  if (told.count("pid_file")) write_file(told["pid_file"], std::to_string(::getpid()) + "\n");
  if (told.count("stderr")) {
    std::fputs(told["stderr"].c_str(), stderr);
    std::fflush(stderr);
  }
  const std::string mode = told.count("mode") ? told["mode"] : "listen";
  const int exit_code = told.count("exit_code") ? std::atoi(told["exit_code"].c_str()) : 1;
  if (mode == "exit") return exit_code;
  if (mode == "silent")
    for (;;) ::pause();
  listen_and_accept(member(config, "listen_host"), std::atoi(member(config, "listen_port").c_str()),
                    told["reuse_port"] == "1",
                    {.when_exists = told["end_when"],
                     .after_accept = told["end_after_accept"] == "1",
                     .exit_code = exit_code});
}
