// tessaryn-service-supervisor PROGRAM [ARGUMENTS...]
//
// Starts PROGRAM the way the service manager would: with NOTIFY_SOCKET set to
// a datagram socket of its own, in a process group of its own (so Ctrl-C in
// the terminal reaches only the supervisor). Each status report of the
// service is printed as one line, "status report: FIELD=VALUE ...", with the
// fields in the order the service sent them. SIGINT or SIGTERM to the
// supervisor becomes SIGTERM to the service (the stop control). When the
// service ends, the supervisor prints "service exited with code N" (or
// "service killed by signal N") and exits with the same code (128 + N). If the
// supervisor itself dies, the service gets SIGTERM.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kMaxReport = 4096;

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "tessaryn-service-supervisor: {}: {}\n", what, std::strerror(errno));
  std::exit(1);
}

// Prints a report from the service; datagrams from any other process are
// dropped, as systemd does with NotifyAccess=main.
void relay_reports(int socket, pid_t service) {
  for (;;) {
    char data[kMaxReport + 1];
    iovec part{data, kMaxReport};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) return;
    const ucred* sender = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      }
    }
    if (sender == nullptr || sender->pid != service) continue;
    std::string line = "status report:";
    std::string_view text(data, std::size_t(got));
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view field = text.substr(0, end);
      if (!field.empty()) line += fmt::format(" {}", field);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    fmt::print("{}\n", line);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    fmt::print(stderr, "usage: tessaryn-service-supervisor PROGRAM [ARGUMENTS...]\n");
    return 2;
  }

  // The socket lives in a folder only we can enter.
  std::string folder = (std::filesystem::temp_directory_path() / "tessaryn-notify-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) die("cannot create the notify folder");
  std::string path = folder + "/notify";
  int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) die("cannot create the notify socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    die("cannot name the notify socket");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    die("cannot bind the notify socket");
  }
  int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    die("cannot ask for sender credentials");
  }

  sigset_t watched, previous;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGCHLD);
  if (::sigprocmask(SIG_BLOCK, &watched, &previous) != 0) die("cannot block signals");
  int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
  if (signals < 0) die("cannot watch signals");

  const pid_t supervisor = ::getpid();
  pid_t service = ::fork();
  if (service < 0) die("cannot start the service");
  if (service == 0) {
    ::setpgid(0, 0);
    // A service left without its supervisor is stopped, not orphaned.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != supervisor) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ::execv(argv[1], argv + 1);
    fmt::print(stderr, "tessaryn-service-supervisor: cannot run {}: {}\n", argv[1],
               std::strerror(errno));
    ::_exit(127);
  }
  ::setpgid(service, service);

  int status = 0;
  for (bool running = true; running;) {
    pollfd waits[2] = {{socket, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die("cannot wait");
    }
    if (waits[0].revents & POLLIN) relay_reports(socket, service);
    if (waits[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) != ssize_t(sizeof info)) continue;
      if (info.ssi_signo == SIGCHLD) {
        if (::waitpid(service, &status, WNOHANG) == service) running = false;
      } else {
        ::kill(service, SIGTERM);
      }
    }
  }
  relay_reports(socket, service);
  ::close(socket);
  std::filesystem::remove_all(folder);

  if (WIFSIGNALED(status)) {
    fmt::print("service killed by signal {}\n", WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  fmt::print("service exited with code {}\n", WEXITSTATUS(status));
  return WEXITSTATUS(status);
}
