// tessaryn-service-supervisor PROGRAM [ARGUMENTS...]
//
// Starts PROGRAM the way the service manager would: with NOTIFY_SOCKET set to
// a datagram socket of its own, in a process group of its own (so Ctrl-C in
// the terminal reaches only the supervisor). Each status report of the
// service is printed as one line, "status report: FIELD=VALUE ...", with the
// fields in the order the service sent them. SIGINT or SIGTERM to the
// supervisor becomes SIGTERM to the service (the stop control). Each time the
// service ends, the supervisor prints "service exited with code N" (or
// "service killed by signal N"). If the supervisor itself dies, the service
// gets SIGTERM.
//
// It is also the service manager of the machine root (TESSARYN_PLATFORM_ROOT)
// for the installer: it keeps the control socket
// <root>/run/tessaryn-service-supervisor/control, in a folder only its own
// account may enter, and serves that account alone. "stop" stops the service
// and answers "stopped" once it has ended; "start" runs PROGRAM again, same
// path and arguments (so a replaced file runs), and answers "running" once it
// reports that it runs. A stop is held by the connection that asked for it:
// after "stopped" that connection stays open, and a "start" on it (or on a
// connection of its own) starts the service again. When every connection
// that asked for the stop has closed without a start (the installer was
// killed, or gave up waiting), the supervisor starts the service again itself,
// at once or as soon as the stop has ended: whatever ends the installer, the
// service runs again. When the service ends any other way, or the supervisor
// is told to stop, the supervisor exits with the service's code (128 + N for
// a signal). A second supervisor on a machine root whose control socket
// answers runs its program all the same, without a control socket.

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
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaryn;

constexpr std::size_t kMaxReport = 4096;
constexpr std::size_t kMaxCommand = 64;

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "tessaryn-service-supervisor: {}: {}\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void die_plainly(std::string_view what) {
  fmt::print(stderr, "tessaryn-service-supervisor: {}\n", what);
  std::exit(1);
}

// Answers a command without ending the connection.
void tell(int connection, std::string_view text) {
  const std::string line = fmt::format("{}\n", text);
  (void)::send(connection, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Answers the connection's one command and ends it.
void answer(int connection, std::string_view text) {
  tell(connection, text);
  ::close(connection);
}

// Prints the reports from the service; datagrams from any other process are
// dropped, as systemd does with NotifyAccess=main. Answers whether one of
// them says the service runs.
bool relay_reports(int socket, pid_t service) {
  bool running = false;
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
    if (got < 0) return running;
    const ucred* sender = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      }
    }
    if (sender == nullptr || service <= 0 || sender->pid != service) continue;
    std::string line = "status report:";
    std::string_view text(data, std::size_t(got));
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view field = text.substr(0, end);
      if (field == "X_TESSARYN_STATE=RUNNING") running = true;
      if (!field.empty()) line += fmt::format(" {}", field);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    fmt::print("{}\n", line);
    std::fflush(stdout);
  }
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    die(fmt::format("cannot name the socket {}", path));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The control socket, in a folder of ours only we may enter. A socket left
// by a supervisor that died is replaced; one that still answers belongs to
// the supervisor that manages this machine root's service, and this one runs
// its program without taking control (-1).
int listen_for_control(const fs::path& socket_path) {
  const fs::path folder = socket_path.parent_path();
  std::error_code error;
  fs::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    die(fmt::format("cannot create {}", folder.string()));
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder_fd < 0) die(fmt::format("cannot open {}", folder.string()));
  struct stat status {};
  if (::fstat(folder_fd, &status) != 0) die(fmt::format("cannot examine {}", folder.string()));
  if (status.st_uid != ::geteuid())
    die_plainly(fmt::format("{} belongs to another account", folder.string()));
  if (::fchmod(folder_fd, 0700) != 0) die(fmt::format("cannot protect {}", folder.string()));

  const std::string path =
      fmt::format("/proc/self/fd/{}/{}", folder_fd, socket_path.filename().string());
  const sockaddr_un address = address_of(path);
  {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answered =
        probe >= 0 &&
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (answered) {
      fmt::print(stderr, "tessaryn-service-supervisor: another supervisor serves {}\n",
                 socket_path.string());
      ::close(folder_fd);
      return -1;
    }
  }
  ::unlinkat(folder_fd, socket_path.filename().c_str(), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) die("cannot create the control socket");
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    die(fmt::format("cannot bind {}", socket_path.string()));
  if (::fchmodat(folder_fd, socket_path.filename().c_str(), 0600, 0) != 0 ||
      ::listen(listener, 16) != 0)
    die(fmt::format("cannot listen on {}", socket_path.string()));
  ::close(folder_fd);
  return listener;
}

struct Supervisor {
  char** argv = nullptr;
  std::string notify_path;
  sigset_t previous{};
  pid_t supervisor = 0;

  pid_t service = 0;
  bool reported_running = false;
  bool stopping = false;  // SIGTERM sent, end not yet seen
  bool ending = false;    // the supervisor itself was told to stop
  // A stop asked through the control socket is under way or holds; it holds
  // only while a connection that asked for it (a lease) is open.
  bool stop_asked = false;
  int status = 0;  // of the last service that ended

  std::vector<int> start_waiters;
  std::map<int, std::string> readers;  // connections whose command is still coming
  // Connections that asked for the stop, with what they sent since; true once
  // they were told "stopped".
  struct Lease {
    std::string pending;
    bool told = false;
  };
  std::map<int, Lease> leases;

  void start_service() {
    reported_running = false;
    service = ::fork();
    if (service < 0) die("cannot start the service");
    if (service == 0) {
      ::setpgid(0, 0);
      // A service left without its supervisor is stopped, not orphaned.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != supervisor) ::_exit(127);
      ::signal(SIGPIPE, SIG_DFL);
      ::sigprocmask(SIG_SETMASK, &previous, nullptr);
      ::setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
      ::execv(argv[1], argv + 1);
      fmt::print(stderr, "tessaryn-service-supervisor: cannot run {}: {}\n", argv[1],
                 std::strerror(errno));
      ::_exit(127);
    }
    ::setpgid(service, service);
  }

  // Starts the service again after a stop through the control socket; the
  // stops still held end with it (their connections may still send a command).
  void start_after_stop() {
    stop_asked = false;
    for (auto& [connection, lease] : leases) readers[connection] = std::move(lease.pending);
    leases.clear();
    start_service();
  }

  void stop_service() {
    if (service > 0 && !stopping) {
      ::kill(service, SIGTERM);
      stopping = true;
    }
  }

  std::string end_text() const {
    if (WIFSIGNALED(status)) return fmt::format("service killed by signal {}", WTERMSIG(status));
    return fmt::format("service exited with code {}", WEXITSTATUS(status));
  }

  void note(std::string_view text) {
    fmt::print("{}\n", text);
    std::fflush(stdout);
  }

  // No connection holds the stop any more: the service runs again.
  void stop_abandoned() {
    note("the stop's requester has gone without a start: starting the service again");
    start_after_stop();
  }

  // The service has ended; answers whether the supervisor goes on.
  bool service_ended() {
    service = 0;
    stopping = false;
    note(end_text());
    for (int waiter : start_waiters)
      answer(waiter, fmt::format("{}{}", platform::kSupervisorFailed, end_text()));
    start_waiters.clear();
    if (ending || !stop_asked) return false;
    if (leases.empty()) {
      stop_abandoned();
      return true;
    }
    for (auto& [connection, lease] : leases) {
      if (!lease.told) tell(connection, platform::kSupervisorStopped);
      lease.told = true;
    }
    return true;
  }

  // A connection that held the stop has closed or sent its command.
  void lease_ended() {
    if (leases.empty() && stop_asked && service == 0 && !ending) stop_abandoned();
  }

  void command(int connection, std::string_view text) {
    if (text == platform::kSupervisorStop) {
      Lease& lease = leases[connection];
      if (service == 0) {
        tell(connection, platform::kSupervisorStopped);
        lease.told = true;
        return;
      }
      stop_asked = true;
      return stop_service();
    }
    if (text == platform::kSupervisorStart) {
      if (stopping)
        return answer(connection,
                      fmt::format("{}the service is stopping", platform::kSupervisorFailed));
      if (service > 0 && reported_running) return answer(connection, platform::kSupervisorRunning);
      start_waiters.push_back(connection);
      if (service == 0) start_after_stop();
      return;
    }
    answer(connection, fmt::format("{}unknown command", platform::kSupervisorFailed));
  }

  void accept_from(int listener) {
    for (;;) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection < 0) return;
      ucred peer{};
      socklen_t size = sizeof peer;
      if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
          peer.uid != ::geteuid()) {
        answer(connection, fmt::format("{}only the service account may control the service",
                                       platform::kSupervisorFailed));
        continue;
      }
      readers[connection];
    }
  }

  // Reads what a connection sent; answers its command once a line (or too
  // much) has come, none when it has ended or nothing waits.
  static std::optional<std::string> read_command(int connection, std::string& pending,
                                                 bool& ended) {
    char buffer[kMaxCommand];
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return std::nullopt;
    if (got <= 0) {
      ended = true;
      return std::nullopt;
    }
    pending.append(buffer, std::size_t(got));
    const auto end = pending.find('\n');
    if (end == std::string::npos && pending.size() <= kMaxCommand) return std::nullopt;
    return end == std::string::npos ? std::string() : pending.substr(0, end);
  }

  void read_from(int connection) {
    if (auto lease = leases.find(connection); lease != leases.end()) {
      bool ended = false;
      auto line = read_command(connection, lease->second.pending, ended);
      if (!ended && !line) return;
      leases.erase(lease);
      if (ended) ::close(connection);
      if (line) command(connection, *line);
      return lease_ended();
    }
    auto reader = readers.find(connection);
    if (reader == readers.end()) return;
    bool ended = false;
    auto line = read_command(connection, reader->second, ended);
    if (!ended && !line) return;
    readers.erase(reader);
    if (ended) return (void)::close(connection);
    command(connection, *line);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    fmt::print(stderr, "usage: tessaryn-service-supervisor PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  Supervisor s;
  s.argv = argv;

  auto control_path = platform::supervisor_control_socket_path();
  if (!control_path) die_plainly(control_path.error());
  const int control = listen_for_control(*control_path);

  // The notify socket lives in a folder only we can enter.
  std::string folder = (fs::temp_directory_path() / "tessaryn-notify-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) die("cannot create the notify folder");
  s.notify_path = folder + "/notify";
  int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) die("cannot create the notify socket");
  const sockaddr_un address = address_of(s.notify_path);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    die("cannot bind the notify socket");
  }
  int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    die("cannot ask for sender credentials");
  }

  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGCHLD);
  if (::sigprocmask(SIG_BLOCK, &watched, &s.previous) != 0) die("cannot block signals");
  int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
  if (signals < 0) die("cannot watch signals");

  s.supervisor = ::getpid();
  s.start_service();

  for (bool running = true; running;) {
    std::vector<pollfd> waits = {{socket, POLLIN, 0}, {signals, POLLIN, 0}, {control, POLLIN, 0}};
    for (const auto& [connection, pending] : s.readers) waits.push_back({connection, POLLIN, 0});
    for (const auto& [connection, lease] : s.leases) waits.push_back({connection, POLLIN, 0});
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) continue;
      die("cannot wait");
    }
    if ((waits[0].revents & POLLIN) && relay_reports(socket, s.service) && s.service > 0) {
      s.reported_running = true;
      for (int waiter : s.start_waiters) answer(waiter, platform::kSupervisorRunning);
      s.start_waiters.clear();
    }
    if (waits[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == ssize_t(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) {
          int status = 0;
          if (s.service > 0 && ::waitpid(s.service, &status, WNOHANG) == s.service) {
            relay_reports(socket, s.service);
            s.status = status;
            running = s.service_ended();
          }
        } else if (s.service > 0) {
          s.ending = true;
          s.stop_service();
        } else {
          running = false;
        }
      }
    }
    if (waits[2].revents & POLLIN) s.accept_from(control);
    for (std::size_t i = 3; i < waits.size(); ++i)
      if (waits[i].revents) s.read_from(waits[i].fd);
  }
  if (control >= 0) {
    ::unlink(control_path->c_str());
    ::close(control);
  }
  ::close(socket);
  fs::remove_all(folder);

  if (WIFSIGNALED(s.status)) return 128 + WTERMSIG(s.status);
  return WEXITSTATUS(s.status);
}
