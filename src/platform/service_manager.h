#pragma once

// Stopping and starting the installed service from outside it, as the
// product's installer does around replacing the service's files. Two
// managers run the service here: systemd, through its D-Bus API, for the unit
// tessaryn-vpn-service.service; and tessaryn-service-supervisor (the stand-in
// for `sc start`), through the control socket it keeps under the machine
// root.
//
// A connection to the supervisor's control socket sends lines, "stop" or
// "start", each answered by one line once it is done: "stopped", "running",
// or "failed: <why>" ("running" and a failure end the connection). A stop is
// held by its connection until that connection sends "start" or closes, and
// the service runs whenever no stop is held: a start is answered once no
// other connection holds one. Only the service account may reach the
// socket: its folder is the service account's, mode 0700, and the
// supervisor serves no other account.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process.h"

namespace tessaryn::platform {

inline constexpr std::string_view kServiceUnitName = "tessaryn-vpn-service.service";

inline constexpr std::string_view kSupervisorStop = "stop";
inline constexpr std::string_view kSupervisorStart = "start";
inline constexpr std::string_view kSupervisorStopped = "stopped";
inline constexpr std::string_view kSupervisorRunning = "running";
inline constexpr std::string_view kSupervisorFailed = "failed: ";

// <root>/run/tessaryn-service-supervisor/control.
Result<std::filesystem::path> supervisor_control_socket_path();

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Who runs the service, for the installer's log.
  virtual std::string name() const = 0;
  // Returns once the service has stopped (at once when it was not running);
  // fails when the manager refuses or the service still runs at `limit`. The
  // supervisor holds the stop only while this object lives and has not
  // started the service: an installer that ends before its start (killed,
  // crashed) leaves a service the supervisor starts again once no other
  // stop is held.
  virtual Result<void> stop_service(std::chrono::milliseconds limit) = 0;
  // Returns once the service reports that it runs; fails when the manager
  // refuses, the service ends, or it does not run at `limit`.
  virtual Result<void> start_service(std::chrono::milliseconds limit) = 0;
  // Makes sure the service runs again, without waiting for it: after a stop
  // that failed or outlasted its limit, or an installer that ended
  // abnormally. systemd gets a start job for the unit unless it is active
  // (behind a stop still under way, the job starts the unit once the stop
  // has ended); the supervisor needs nothing, since a stop ends with its
  // connection.
  virtual Result<void> ask_to_run() = 0;
};

// The manager of this machine root's service: the supervisor when one
// listens on the control socket, else systemd when it runs and has the
// service's unit loaded; none when nothing manages the service. A control
// socket that is not the service account's own, or a systemd that cannot be
// asked, is a failure: the installer then cannot know what it would replace.
Result<std::unique_ptr<ServiceManager>> find_service_manager();

// The Windows installer's exit code when another installation holds the
// machine (ERROR_INSTALL_ALREADY_RUNNING): it then touched nothing. An exit
// status keeps its low 8 bits here, so the installer's waiter sees
// kInstallAlreadyRunningStatus.
inline constexpr int kInstallAlreadyRunning = 1618;
inline constexpr ExitCode kInstallAlreadyRunningStatus = kInstallAlreadyRunning & 0xff;

using FindServiceManager = std::function<Result<std::unique_ptr<ServiceManager>>()>;

// What the installer's waiter (the staged updater) does about the service
// once the installer's run is over; `ended` is the installer's exit status,
// or why it could not be started or waited for (it was killed then). An
// installer that failed, was killed or could not be waited for may have left
// the service stopped: the manager `find` answers (none when nothing manages
// the service) is asked to run it, under the installation lock
// (platform/installation_lock.h), taken without waiting. While another
// installer holds that lock, the service is that installer's to stop and
// start (a start asked for now could run the old release in the middle of
// its exchange), and nothing is asked. One that succeeded has started it.
// One refused because another installation runs touched nothing, and the
// service is that installation's: no manager is even looked for. Fails with
// why the lock could not be taken or the manager found or asked.
Result<void> keep_service_after_installer(const Result<ExitCode>& ended,
                                          const FindServiceManager& find);

// The supervisor behind the control socket at `socket`, found or not.
std::unique_ptr<ServiceManager> supervisor_service_manager(std::filesystem::path socket);

// systemd's unit kServiceUnitName, asked over the system bus
// (DBUS_SYSTEM_BUS_ADDRESS when set), found or not.
std::unique_ptr<ServiceManager> systemd_service_manager();

}  // namespace tessaryn::platform
