#include "platform/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/file_security.h"
#include "platform/installation_lock.h"
#include "platform/known_folders.h"
#include "platform/os_error.h"
#include "platform/service_unit.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kMaxAnswer = 4096;
constexpr auto kStatePoll = milliseconds(100);

// ---------------------------------------------------------------- supervisor

enum class Reach { connected, absent };

// Connects to the supervisor's control socket, which must lie in a folder
// only the service account may enter and be served by that account.
Result<std::pair<Reach, UniqueFd>> connect_control(const fs::path& socket_path) {
  UniqueFd folder{
      ::open(socket_path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!folder.valid()) {
    if (errno == ENOENT) return std::pair{Reach::absent, UniqueFd{}};
    return fail(fmt::format("failed to open {}: {}", socket_path.parent_path().string(),
                            OsError::last().text()));
  }
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0)
    return fail(fmt::format("failed to examine {}: {}", socket_path.parent_path().string(),
                            OsError::last().text()));
  if (status.st_uid != service_account_uid() || (status.st_mode & 077) != 0)
    return fail(fmt::format("the service supervisor's folder {} is not protected",
                            socket_path.parent_path().string()));

  UniqueFd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!socket.valid())
    return fail(fmt::format("failed to create a socket: {}", OsError::last().text()));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path =
      fmt::format("/proc/self/fd/{}/{}", folder.get(), socket_path.filename().string());
  if (path.size() >= sizeof address.sun_path)
    return fail(
        fmt::format("failed to name {}: {}", socket_path.string(), OsError{ENAMETOOLONG}.text()));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int connected;
  do {
    connected =
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    // No socket, or one nobody listens on: no supervisor runs the service.
    if (errno == ENOENT || errno == ECONNREFUSED) return std::pair{Reach::absent, UniqueFd{}};
    return fail(
        fmt::format("failed to connect to {}: {}", socket_path.string(), OsError::last().text()));
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return fail(
        fmt::format("failed to identify the service supervisor: {}", OsError::last().text()));
  if (peer.uid != service_account_uid())
    return fail(
        fmt::format("the service supervisor at {} runs as another account", socket_path.string()));
  return std::pair{Reach::connected, std::move(socket)};
}

class SupervisorManager final : public ServiceManager {
 public:
  explicit SupervisorManager(fs::path socket) : socket_(std::move(socket)) {}

  std::string name() const override {
    return fmt::format("the service supervisor at {}", socket_.string());
  }
  // The connection that asked for the stop is kept until the start: the
  // supervisor holds the service stopped only while it is open.
  Result<void> stop_service(milliseconds limit) override {
    UniqueFd connection = TRY(connect());
    TRY(ask(connection, kSupervisorStop, kSupervisorStopped, limit));
    held_stop_ = std::move(connection);
    return ok();
  }
  // On the connection that holds the stop, if there is one.
  Result<void> start_service(milliseconds limit) override {
    UniqueFd connection = held_stop_ ? std::move(held_stop_) : TRY(connect());
    return ask(connection, kSupervisorStart, kSupervisorRunning, limit);
  }
  // The connection of a stop that failed is closed already, which ends that
  // stop: the supervisor starts the service again once the stop has ended
  // (killing the service when it hangs) and no other stop is held.
  Result<void> ask_to_run() override {
    held_stop_.reset();
    return ok();
  }

 private:
  Result<UniqueFd> connect() {
    auto [reach, socket] = TRY(connect_control(socket_));
    if (reach == Reach::absent)
      return fail(fmt::format("no service supervisor listens on {}", socket_.string()));
    return std::move(socket);
  }

  Result<void> ask(const UniqueFd& socket, std::string_view command, std::string_view expected,
                   milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const std::string line = fmt::format("{}\n", command);
    if (::send(socket.get(), line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
      return fail(fmt::format("failed to ask the service supervisor to {}: {}", command,
                              OsError::last().text()));
    std::string answer;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return fail(fmt::format("the service supervisor did not answer \"{}\" within {} ms",
                                command, limit.count()));
      pollfd wait{socket.get(), POLLIN, 0};
      const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR)
        return fail(
            fmt::format("failed to wait for the service supervisor: {}", OsError::last().text()));
      if (ready <= 0) continue;
      char buffer[512];
      const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("failed to read the service supervisor's answer: {}",
                                OsError::last().text()));
      }
      if (got == 0)
        return fail(
            fmt::format("the service supervisor ended the connection without "
                        "answering \"{}\"",
                        command));
      answer.append(buffer, std::size_t(got));
      if (const auto end = answer.find('\n'); end != std::string::npos) {
        answer.resize(end);
        break;
      }
      if (answer.size() > kMaxAnswer) return fail("the service supervisor's answer is too long");
    }
    if (answer == expected) return ok();
    if (answer.starts_with(kSupervisorFailed))
      return fail(fmt::format("the service supervisor could not {} the service: {}", command,
                              answer.substr(kSupervisorFailed.size())));
    return fail(fmt::format("the service supervisor answered \"{}\" to \"{}\"", answer, command));
  }

  fs::path socket_;
  UniqueFd held_stop_;
};

// ------------------------------------------------------------------- systemd

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr std::uint64_t kBusCallTimeoutUs = 5'000'000;

struct Bus {
  sd_bus* bus = nullptr;
  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

struct BusCall {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  BusCall() = default;
  BusCall(const BusCall&) = delete;
  BusCall& operator=(const BusCall&) = delete;
  ~BusCall() {
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  std::string why(int code) const {
    if (sd_bus_error_is_set(&error))
      return fmt::format("{}: {}", error.name, error.message ? error.message : "");
    return OsError{-code}.text();
  }
};

Result<void> open_system_bus(Bus& bus) {
  if (const int r = sd_bus_open_system(&bus.bus); r < 0)
    return fail(fmt::format("failed to connect to the system bus: {}", OsError{-r}.text()));
  sd_bus_set_method_call_timeout(bus.bus, kBusCallTimeoutUs);
  return ok();
}

// The object path of a loaded unit; none when systemd has not loaded it.
Result<std::optional<std::string>> loaded_unit(Bus& bus, std::string_view unit) {
  BusCall call;
  const std::string name(unit);
  const int r = sd_bus_call_method(bus.bus, kSystemd, kManagerPath, kManager, "GetUnit",
                                   &call.error, &call.reply, "s", name.c_str());
  if (r < 0) {
    if (sd_bus_error_has_name(&call.error, "org.freedesktop.systemd1.NoSuchUnit"))
      return std::optional<std::string>();
    return fail(fmt::format("failed to ask systemd for {}: {}", unit, call.why(r)));
  }
  const char* path = nullptr;
  if (const int read = sd_bus_message_read(call.reply, "o", &path); read < 0)
    return fail(fmt::format("failed to read systemd's answer: {}", OsError{-read}.text()));
  return std::optional<std::string>(path);
}

Result<std::string> unit_string_property(Bus& bus, const std::string& path, const char* interface,
                                         const char* property) {
  BusCall call;
  char* value = nullptr;
  const int r = sd_bus_get_property_string(bus.bus, kSystemd, path.c_str(), interface, property,
                                           &call.error, &value);
  if (r < 0) return fail(fmt::format("failed to read {} of {}: {}", property, path, call.why(r)));
  std::string text(value);
  std::free(value);
  return text;
}

// Every call on `bus` from now on ends by `deadline` (at the latest after
// the usual call limit): a slow or silent systemd cannot hold the installer
// past the limit it was given.
void bound_calls(Bus& bus, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  const auto usec = std::clamp<std::int64_t>(left.count(), 1000, kBusCallTimeoutUs);
  sd_bus_set_method_call_timeout(bus.bus, static_cast<std::uint64_t>(usec));
}

// Whether a job object is still queued or running. systemd removes the job's
// object once the job is done, and the read then fails (an unknown object);
// any other failed read ends the wait as well, because what counts is the
// unit's ActiveState, which the caller reads next. Only a read cut by the
// deadline is the wait's own failure.
Result<bool> job_pending(Bus& bus, const std::string& job, Clock::time_point deadline) {
  bound_calls(bus, deadline);
  BusCall call;
  const int r = sd_bus_get_property(bus.bus, kSystemd, job.c_str(), "org.freedesktop.systemd1.Job",
                                    "State", &call.error, &call.reply, "s");
  if (r == -ETIMEDOUT && Clock::now() >= deadline) return fail(std::string());
  return r >= 0;
}

class SystemdManager final : public ServiceManager {
 public:
  std::string name() const override { return fmt::format("systemd's unit {}", kServiceUnitName); }

  Result<void> stop_service(milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    TRY(run_job("StopUnit", "stop", deadline, limit));
    const std::string state = TRY(active_state(deadline));
    if (state != "inactive" && state != "failed")
      return fail(fmt::format("{} is {} after its stop", kServiceUnitName, state));
    return ok();
  }

  Result<void> start_service(milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    TRY(run_job("StartUnit", "start", deadline, limit));
    const std::string state = TRY(active_state(deadline));
    if (state != "active")
      return fail(fmt::format("{} is {} after its start", kServiceUnitName, state));
    return ok();
  }

  // A start job for a unit that is not active; one queued while a stop still
  // runs starts the unit once the stop has ended.
  Result<void> ask_to_run() override {
    const auto deadline = Clock::now() + milliseconds(kBusCallTimeoutUs / 1000);
    if (TRY(active_state(deadline)) == "active") return ok();
    Bus bus;
    TRY(open_system_bus(bus));
    bound_calls(bus, deadline);
    TRY(queue_job(bus, "StartUnit", "start"));
    return ok();
  }

 private:
  // Asks for the job; answers its object path.
  static Result<std::string> queue_job(Bus& bus, const char* method, std::string_view verb) {
    BusCall call;
    const std::string unit(kServiceUnitName);
    const int r = sd_bus_call_method(bus.bus, kSystemd, kManagerPath, kManager, method, &call.error,
                                     &call.reply, "ss", unit.c_str(), "replace");
    if (r < 0) return fail(fmt::format("systemd refused to {} {}: {}", verb, unit, call.why(r)));
    const char* job = nullptr;
    if (const int read = sd_bus_message_read(call.reply, "o", &job); read < 0)
      return fail(fmt::format("failed to read systemd's answer: {}", OsError{-read}.text()));
    return std::string(job);
  }

  // Queues the job and waits until systemd has finished it.
  Result<void> run_job(const char* method, std::string_view verb, Clock::time_point deadline,
                       milliseconds limit) {
    const auto late = [&] {
      return fmt::format("systemd did not {} {} within {} ms", verb, kServiceUnitName,
                         limit.count());
    };
    Bus bus;
    TRY(open_system_bus(bus));
    bound_calls(bus, deadline);
    const std::string job = TRY(queue_job(bus, method, verb));
    for (;;) {
      auto pending = job_pending(bus, job, deadline);
      if (!pending) return fail(late());
      if (!*pending) return ok();
      if (Clock::now() >= deadline) return fail(late());
      std::this_thread::sleep_for(kStatePoll);
    }
  }

  // A unit systemd has let go of after its stop is inactive.
  Result<std::string> active_state(Clock::time_point deadline) {
    Bus bus;
    TRY(open_system_bus(bus));
    bound_calls(bus, deadline);
    const auto path = TRY(loaded_unit(bus, kServiceUnitName));
    if (!path) return std::string("inactive");
    return unit_string_property(bus, *path, kUnit, "ActiveState");
  }
};

bool root_is_the_machine() {
  auto root = platform_root();
  return root && *root == fs::path("/");
}

}  // namespace

Result<fs::path> supervisor_control_socket_path() {
  return TRY(platform_root()) / "run/tessaryn-service-supervisor/control";
}

std::unique_ptr<ServiceManager> supervisor_service_manager(fs::path socket) {
  return std::make_unique<SupervisorManager>(std::move(socket));
}

std::unique_ptr<ServiceManager> systemd_service_manager() {
  return std::make_unique<SystemdManager>();
}

Result<std::unique_ptr<ServiceManager>> find_service_manager() {
  const fs::path control = TRY(supervisor_control_socket_path());
  auto [reach, probe] = TRY(connect_control(control));
  if (reach == Reach::connected) return supervisor_service_manager(control);

  // systemd's unit runs the service of the real machine only: a private
  // machine root is never the one its unit file names.
  if (!root_is_the_machine() || sd_booted() <= 0) return std::unique_ptr<ServiceManager>();
  Bus bus;
  TRY(open_system_bus(bus));
  if (!TRY(loaded_unit(bus, kServiceUnitName))) return std::unique_ptr<ServiceManager>();
  return systemd_service_manager();
}

Result<void> keep_service_after_installer(const Result<ExitCode>& ended,
                                          const FindServiceManager& find) {
  if (ended && (*ended == 0 || *ended == kInstallAlreadyRunningStatus)) return ok();
  // Held from here to the ask's end: no installer can start its exchange in
  // between and have the old release started in the middle of it.
  const auto lock = TRY(try_installation_lock());
  if (!lock) return ok();
  const auto manager = TRY(find());
  if (!manager) return ok();
  return manager->ask_to_run();
}

// ------------------------------------------------- leaving the service's unit

namespace {

// Whether this process is the main process of a systemd service, whose stop
// ends every process left in the unit's cgroup.
Result<bool> main_process_of_a_service_unit(Bus& bus, std::string& unit) {
  char* name = nullptr;
  if (sd_pid_get_unit(0, &name) < 0) return false;
  unit = name;
  std::free(name);
  if (!unit.ends_with(".service")) return false;
  const auto path = TRY(loaded_unit(bus, unit));
  if (!path) return false;
  BusCall call;
  std::uint32_t main_pid = 0;
  const int r = sd_bus_get_property_trivial(bus.bus, kSystemd, path->c_str(),
                                            "org.freedesktop.systemd1.Service", "MainPID",
                                            &call.error, 'u', &main_pid);
  if (r < 0) return fail(fmt::format("failed to read MainPID of {}: {}", unit, call.why(r)));
  return main_pid == static_cast<std::uint32_t>(::getpid());
}

}  // namespace

Result<void> move_out_of_service_unit(pid_t child) {
  if (sd_booted() <= 0) return ok();
  Bus bus;
  // Without a system bus nothing manages this process as a unit.
  if (sd_bus_open_system(&bus.bus) < 0) return ok();
  sd_bus_set_method_call_timeout(bus.bus, kBusCallTimeoutUs);
  std::string unit;
  if (!TRY(main_process_of_a_service_unit(bus, unit))) return ok();

  const std::string scope = fmt::format("tessaryn-updater-{}.scope", child);
  sd_bus_message* request = nullptr;
  int r = sd_bus_message_new_method_call(bus.bus, &request, kSystemd, kManagerPath, kManager,
                                         "StartTransientUnit");
  if (r >= 0) r = sd_bus_message_append(request, "ss", scope.c_str(), "fail");
  if (r >= 0) r = sd_bus_message_open_container(request, 'a', "(sv)");
  if (r >= 0)
    r = sd_bus_message_append(request, "(sv)", "Description", "s",
                              "Tessaryn updater, kept past the service's stop");
  if (r >= 0) r = sd_bus_message_append(request, "(sv)", "PIDs", "au", 1, std::uint32_t(child));
  // Collected when the updater ends, whatever its exit code.
  if (r >= 0) r = sd_bus_message_append(request, "(sv)", "CollectMode", "s", "inactive-or-failed");
  if (r >= 0) r = sd_bus_message_close_container(request);
  if (r >= 0) r = sd_bus_message_append(request, "a(sa(sv))", 0);
  BusCall call;
  if (r >= 0) r = sd_bus_call(bus.bus, request, kBusCallTimeoutUs, &call.error, &call.reply);
  sd_bus_message_unref(request);
  if (r < 0)
    return fail(fmt::format("failed to move process {} out of {}: {}", child, unit, call.why(r)));

  // The scope's start moves the process; the service may stop right after.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    char* now_in = nullptr;
    if (sd_pid_get_unit(child, &now_in) >= 0) {
      const bool moved = scope == now_in;
      std::free(now_in);
      if (moved) return ok();
    }
    if (Clock::now() >= deadline)
      return fail(
          fmt::format("failed to move process {} out of {}: it is not in {}", child, unit, scope));
    std::this_thread::sleep_for(milliseconds(20));
  }
}

}  // namespace tessaryn::platform
