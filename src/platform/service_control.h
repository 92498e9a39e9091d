#pragma once

// The connection between a service process and whatever starts and stops it:
// status reports with every field of a Windows service status, and controls
// (stop, shutdown) delivered to a registered handler on the dispatcher thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace tessaryn::platform {

enum class ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

inline constexpr std::uint32_t kServiceWin32OwnProcess = 16;
inline constexpr std::uint32_t kServiceAcceptStop = 1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 4;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

// The text of every failed service-control call.
inline constexpr std::string_view kServiceControlCallFailed = "IO error in winapi call";

struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  ServiceState current_state = ServiceState::kStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
};

std::string_view service_state_name(ServiceState state);

// control, event type -> the Win32 answer.
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t, std::uint32_t)>;

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Connects the calling thread to the service manager, runs service_main on a
  // thread of its own and returns once it has ended. Controls are delivered on
  // the calling thread meanwhile.
  virtual Result<void> run_dispatcher(std::string_view service_name,
                                      std::function<void()> service_main) = 0;
  virtual Result<void> register_control_handler(std::string_view service_name,
                                                ServiceControlHandler handler) = 0;
  virtual Result<void> report_status(const ServiceStatus& status) = 0;
};

// The service side of the notify protocol ($NOTIFY_SOCKET): SIGTERM is the
// stop control, SIGINT the shutdown control. Every other asynchronous signal
// whose default action would end the process, and that the process has no
// use for, maps to no control: the dispatcher takes it and it changes
// nothing, as a Windows service answers a control it does not implement.
std::unique_ptr<ServiceControl> make_notify_service_control();

// Holds the signals the dispatcher takes (the controls and the refused ones)
// until it runs, for the calling thread and every thread started after it.
// The service program's first statement: a stop sent while the program
// still builds its objects waits for the dispatcher instead of ending the
// process by the signal's default action.
void hold_service_signals();
// Gives the held signals back (those not held before): for a program mode
// that runs no dispatcher. Does nothing when nothing was held.
void release_service_signals();

// The datagram of one status report, as sent to the notify socket.
std::string format_status_report(const ServiceStatus& status);

}  // namespace tessaryn::platform
