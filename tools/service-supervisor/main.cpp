// tessaryn-service-supervisor PROGRAM [ARGUMENTS...]
//
// Starts PROGRAM the way the service manager would: with NOTIFY_SOCKET set to
// a datagram socket of its own, in a process group of its own (so Ctrl-C in
// the terminal reaches only the supervisor). Each status report of the
// service is printed as one line, "status report: FIELD=VALUE ...", with the
// fields in the order the service sent them. SIGINT or SIGTERM to the
// supervisor becomes SIGTERM to the service (the stop control). The program
// starts with SIGTERM and SIGINT blocked: the service's dispatcher takes them
// from a signalfd, so a stop sent while the program still loads waits for it
// (another program must unblock them to take them). Each time the service
// ends, the supervisor prints "service exited with code N" (or "service
// killed by signal N"). If the supervisor itself dies, the service gets
// SIGTERM.
//
// It is also the service manager of the machine root (TESSARYN_PLATFORM_ROOT)
// for the installer: it keeps the control socket
// <root>/run/tessaryn-service-supervisor/control, in a folder only its own
// account may enter, and serves that account alone. A connection sends
// lines, "stop" or "start". "stop" holds a stop, answered "stopped" once the
// service has ended; "start" ends the connection's own stop, if it held one,
// and is answered "running" once the service reports that it runs (the
// answer ends the connection). The service runs, the same path and arguments
// again (so a replaced file runs), whenever no stop is held; a stop is held
// until its connection sends "start" or closes, so whatever ends an
// installer between its stop and its start, the service runs again once no
// other installer holds a stop. A stop is SIGTERM to the service; one that
// has not ended after the shipped unit's stop limit ends with the service's
// process group killed. When the service ends without being asked to, or the
// supervisor is told to stop, the supervisor exits with the service's code
// (128 + N for a signal), failing the starts that wait. A second supervisor
// on a machine root that another one holds (control.lock beside the socket,
// locked for the supervisor's life) runs its program all the same, without a
// control socket.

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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"
#include "platform/service_manager.h"
#include "platform/socket_io.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaryn;

constexpr std::size_t kMaxReport = 4096;
constexpr std::size_t kMaxCommand = 64;
// A stop not ended by then ends with the service's process group killed, as
// under the shipped unit (TimeoutStopSec). The tests build a supervisor with
// a limit of their own.
#ifdef TESSARYN_SUPERVISOR_STOP_LIMIT_MS
constexpr std::chrono::milliseconds kStopLimit{TESSARYN_SUPERVISOR_STOP_LIMIT_MS};
#else
constexpr std::chrono::milliseconds kStopLimit{std::chrono::seconds(30)};
#endif

using Clock = std::chrono::steady_clock;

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
// by a supervisor that died is replaced; while another supervisor holds the
// root (its lock, or a socket that still answers), that one manages this
// machine root's service, and this one runs its program without taking
// control (-1).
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

  const std::string name = socket_path.filename().string();
  const auto another_serves = [&] {
    fmt::print(stderr, "tessaryn-service-supervisor: another supervisor serves {}\n",
               socket_path.string());
    ::close(folder_fd);
    return -1;
  };
  // The root is ours while we hold its lock, which stays open for good: the
  // kernel lets go of it however we end, after our socket is removed. A
  // probe alone cannot decide, as it and the socket taking the name are two
  // steps: two supervisors that started at once both found no answer, and
  // one of them ran its service behind a socket no installer could reach.
  auto locked = platform::try_lock_file(folder_fd, name + ".lock");
  if (!locked) {
    die_plainly(fmt::format("cannot lock {}: {}", socket_path.string(), locked.error().text()));
  }
  if (!*locked) return another_serves();
  const int lock = (*locked)->release();
  // A supervisor of an earlier build takes no lock: its socket still answers.
  {
    const auto address = platform::local_socket_address(folder_fd, name);
    if (!address) {
      errno = address.error().code;
      die(fmt::format("cannot name the socket {}", socket_path.string()));
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answered =
        probe >= 0 &&
        ::connect(probe, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
    if (probe >= 0) ::close(probe);
    if (answered) {
      ::close(lock);
      return another_serves();
    }
  }
  // The socket that has the name always answers, so neither a client nor a
  // second supervisor's probe can take a starting supervisor for a dead one.
  auto listener = platform::listen_at_name(folder_fd, name, 0600, 16, SOCK_NONBLOCK);
  if (!listener) {
    errno = listener.error().code;
    die(fmt::format("cannot listen on {}", socket_path.string()));
  }
  ::close(folder_fd);
  return listener->release();
}

struct Supervisor {
  // The service may run only while no stop is held. Each connection that
  // sent "stop" holds one until it sends "start" or closes; the supervisor's
  // own stop (it was told to end, or the service ended without being asked
  // to) holds for good.
  static constexpr int kOwnStop = -1;
  std::set<int> held_stops;

  // A control connection: what it sent that is not yet read as commands, and
  // the answer it waits for.
  struct Connection {
    std::string pending;
    bool awaits_stopped = false;
    bool awaits_running = false;
  };
  std::map<int, Connection> connections;

  char** argv = nullptr;
  std::string notify_path;
  sigset_t previous{};
  pid_t supervisor = 0;

  // The service's process (0: none) and how far it has come.
  pid_t service = 0;
  bool reported_running = false;
  bool told_to_stop = false;                 // SIGTERM sent
  std::optional<Clock::time_point> kill_at;  // while its stop is given time
  int status = 0;                            // of the last service that ended

  void start_service() {
    reported_running = false;
    told_to_stop = false;
    kill_at.reset();
    service = ::fork();
    if (service < 0) die("cannot start the service");
    if (service == 0) {
      ::setpgid(0, 0);
      // A service left without its supervisor is stopped, not orphaned.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != supervisor) ::_exit(127);
      ::signal(SIGPIPE, SIG_DFL);
      // The stop and shutdown signals stay blocked across the exec: one sent
      // while the service still loads waits, pending, for its dispatcher,
      // which takes them as it takes every later one.
      sigset_t mask = previous;
      ::sigaddset(&mask, SIGTERM);
      ::sigaddset(&mask, SIGINT);
      ::sigprocmask(SIG_SETMASK, &mask, nullptr);
      ::setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
      ::execv(argv[1], argv + 1);
      fmt::print(stderr, "tessaryn-service-supervisor: cannot run {}: {}\n", argv[1],
                 std::strerror(errno));
      ::_exit(127);
    }
    ::setpgid(service, service);
  }

  std::string end_text() const {
    if (WIFSIGNALED(status)) return fmt::format("service killed by signal {}", WTERMSIG(status));
    return fmt::format("service exited with code {}", WEXITSTATUS(status));
  }

  void note(std::string_view text) {
    fmt::print("{}\n", text);
    std::fflush(stdout);
  }

  // Answers the connection's last command and ends it.
  void answer(int connection, std::string_view text) {
    tell(connection, text);
    drop(connection);
  }

  // Answers every connection that waits for the service to run.
  void answer_starts(std::string_view text) {
    std::vector<int> waiting;
    for (const auto& [connection, state] : connections)
      if (state.awaits_running) waiting.push_back(connection);
    for (int connection : waiting) answer(connection, text);
  }

  // The connection has ended (or was ended): its stop, if it held one, with it.
  void drop(int connection) {
    ::close(connection);
    connections.erase(connection);
    held_stops.erase(connection);
  }

  // The service has ended: as asked, or on its own, which ends the
  // supervisor as well.
  void service_ended(int ended) {
    status = ended;
    if (!told_to_stop) held_stops.insert(kOwnStop);
    service = 0;
    note(end_text());
  }

  // The stop has had its time: the whole group goes, as the unit's does.
  void stop_outlasted() {
    if (service <= 0 || !kill_at || Clock::now() < *kill_at) return;
    kill_at.reset();
    note(fmt::format("the service has not stopped within {} ms: killing its process group",
                     kStopLimit.count()));
    ::kill(-service, SIGKILL);
  }

  // How long poll may wait: until the stop's time is up, or for ever.
  int wait_ms() const {
    if (!kill_at) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*kill_at - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

  // Brings the service in line with the held stops and answers whoever waits
  // for what has come; answers whether the supervisor goes on.
  bool settle() {
    if (held_stops.empty()) {
      if (service == 0) {
        const bool asked = std::ranges::any_of(
            connections, [](const auto& entry) { return entry.second.awaits_running; });
        if (!asked)
          note("the stop's requester has gone without a start: starting the service again");
        start_service();
      }
      if (reported_running && !told_to_stop) answer_starts(platform::kSupervisorRunning);
      return true;
    }
    if (service > 0) {
      if (!told_to_stop) {
        ::kill(service, SIGTERM);
        told_to_stop = true;
        kill_at = Clock::now() + kStopLimit;
      }
      return true;
    }
    std::vector<int> told;
    for (auto& [connection, waiting] : connections) {
      if (!waiting.awaits_stopped) continue;
      tell(connection, platform::kSupervisorStopped);
      waiting.awaits_stopped = false;
      told.push_back(connection);
    }
    // Their next commands may have come with the stop.
    bool ran = false;
    for (int connection : told) ran = run_commands(connection) || ran;
    if (ran) return settle();
    if (!held_stops.contains(kOwnStop)) return true;
    answer_starts(fmt::format("{}{}", platform::kSupervisorFailed, end_text()));
    return false;
  }

  void command(int connection, std::string_view text) {
    Connection& sender = connections[connection];
    if (text == platform::kSupervisorStop) {
      held_stops.insert(connection);
      sender.awaits_stopped = true;
    } else if (text == platform::kSupervisorStart) {
      held_stops.erase(connection);
      sender.awaits_stopped = false;
      sender.awaits_running = true;
    } else {
      answer(connection, fmt::format("{}unknown command", platform::kSupervisorFailed));
    }
  }

  void accept_from(int listener) {
    for (;;) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection < 0) return;
      ucred peer{};
      socklen_t size = sizeof peer;
      if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
          peer.uid != ::geteuid()) {
        tell(connection, fmt::format("{}only the service account may control the service",
                                     platform::kSupervisorFailed));
        ::close(connection);
        continue;
      }
      connections[connection];
    }
  }

  // Runs the whole lines the connection has sent as commands, in order,
  // each once the one before has been answered (a stop and its start may
  // come in one write); a line too long for any command is an unknown one.
  // Answers whether it ran any.
  bool run_commands(int connection) {
    bool ran = false;
    for (auto sender = connections.find(connection); sender != connections.end();
         sender = connections.find(connection)) {
      std::string& pending = sender->second.pending;
      if (sender->second.awaits_stopped || sender->second.awaits_running) {
        if (pending.size() > kMaxCommand)
          answer(connection, fmt::format("{}too many commands", platform::kSupervisorFailed));
        break;
      }
      const auto end = pending.find('\n');
      if (end == std::string::npos && pending.size() <= kMaxCommand) break;
      std::string line;
      if (end != std::string::npos) {
        line = pending.substr(0, end);
        pending.erase(0, end + 1);
      }
      command(connection, line);
      ran = true;
    }
    return ran;
  }

  void read_from(int connection) {
    auto sender = connections.find(connection);
    if (sender == connections.end()) return;
    char buffer[kMaxCommand];
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got > 0) sender->second.pending.append(buffer, std::size_t(got));
    run_commands(connection);
    if (got <= 0 && connections.contains(connection)) drop(connection);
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

  for (;;) {
    std::vector<pollfd> waits = {{socket, POLLIN, 0}, {signals, POLLIN, 0}, {control, POLLIN, 0}};
    for (const auto& [connection, waiting] : s.connections)
      waits.push_back({connection, POLLIN, 0});
    if (::poll(waits.data(), waits.size(), s.wait_ms()) < 0) {
      if (errno == EINTR) continue;
      die("cannot wait");
    }
    if ((waits[0].revents & POLLIN) && relay_reports(socket, s.service) && s.service > 0)
      s.reported_running = true;
    if (waits[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == ssize_t(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) {
          int status = 0;
          if (s.service > 0 && ::waitpid(s.service, &status, WNOHANG) == s.service) {
            relay_reports(socket, s.service);
            s.service_ended(status);
          }
        } else {
          s.held_stops.insert(Supervisor::kOwnStop);
        }
      }
    }
    if (waits[2].revents & POLLIN) s.accept_from(control);
    for (std::size_t i = 3; i < waits.size(); ++i)
      if (waits[i].revents) s.read_from(waits[i].fd);
    s.stop_outlasted();
    if (!s.settle()) break;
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
