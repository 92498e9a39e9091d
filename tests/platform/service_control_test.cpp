/*
 * Tests a service control that carries Windows service statuses over the systemd notify socket and
 * turns Unix signals into Windows control codes. The report text is checked by itself; the other
 * two tests run the dispatcher without and with NOTIFY_SOCKET. That variable belongs to the whole
 * process, so each of these two sets or clears it before making its control.
 */
#include "platform/service_control.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temporary_folder.h"

namespace tessaryn::platform {
namespace {

TEST(ServiceControl, AReportCarriesEveryFieldOfAWindowsStatus) {
  // Fields left alone keep the defaults of ServiceStatus, which is where service type 16 in the
  // report comes from.
  ServiceStatus pending{};
  pending.current_state = ServiceState::kStartPending;
  // The hint is in milliseconds and EXTEND_TIMEOUT_USEC in microseconds, so 30000 becomes 30000000
  // there and stays unscaled in X_TESSARYN_WAIT_HINT_MS.
  pending.wait_hint_ms = 30000;
  EXPECT_EQ(format_status_report(pending),
            "EXTEND_TIMEOUT_USEC=30000000\n"
            "STATUS=START_PENDING\n"
            "X_TESSARYN_STATE=START_PENDING\n"
            "X_TESSARYN_SERVICE_TYPE=16\n"
            "X_TESSARYN_CONTROLS_ACCEPTED=0\n"
            "X_TESSARYN_WIN32_EXIT_CODE=0\n"
            "X_TESSARYN_SERVICE_EXIT_CODE=0\n"
            "X_TESSARYN_CHECKPOINT=0\n"
            "X_TESSARYN_WAIT_HINT_MS=30000\n");

  ServiceStatus running{};
  running.current_state = ServiceState::kRunning;
  running.controls_accepted = kServiceAcceptStop | kServiceAcceptShutdown;
  // READY=1 tells systemd that starting is over, so it belongs to the running state. The accepted
  // controls form a bit mask: stop is 1 and shutdown is 4, which gives 5.
  EXPECT_TRUE(format_status_report(running).starts_with("READY=1\nSTATUS=RUNNING\n"));
  EXPECT_NE(format_status_report(running).find("X_TESSARYN_CONTROLS_ACCEPTED=5\n"),
            std::string::npos);

  ServiceStatus failed{};
  // 1066 is the Windows code meaning that the real error is in the service-specific field, so the
  // report needs both numbers.
  failed.win32_exit_code = kErrorServiceSpecificError;
  failed.service_specific_exit_code = 1;
  std::string report = format_status_report(failed);
  EXPECT_NE(report.find("X_TESSARYN_WIN32_EXIT_CODE=1066\n"), std::string::npos);
  EXPECT_NE(report.find("X_TESSARYN_SERVICE_EXIT_CODE=1\n"), std::string::npos);
}

TEST(ServiceControl, WithoutANotifySocketTheDispatcherFailsAsFromAConsole) {
  ::unsetenv("NOTIFY_SOCKET");
  auto control = make_notify_service_control();
  bool ran = false;
  // With nowhere to report to, the dispatcher has to fail before it calls the service body.
  auto result = control->run_dispatcher("TessarynVpnService", [&] { ran = true; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "IO error in winapi call");
  EXPECT_FALSE(ran);
  ServiceStatus status{};
  EXPECT_EQ(control->report_status(status).error(), "IO error in winapi call");
}

TEST(ServiceControl, ReportsReachTheNotifySocketAndSignalsBecomeControls) {
  testing::TemporaryFolder folder;
  std::string path = (folder.path() / "notify").string();
  int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), address.sun_path);
  // The listener is bound before anything is reported, since a datagram sent to a path with no
  // socket is lost.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);

  auto control = make_notify_service_control();
  std::vector<std::uint32_t> controls;
  std::atomic<bool> stop{false};
  auto result = control->run_dispatcher("TessarynVpnService", [&] {
    // The handler must be registered before the signals are sent. A failed ASSERT in here leaves
    // the lambda, not the test.
    ASSERT_TRUE(control
                    ->register_control_handler("TessarynVpnService",
                                               [&](std::uint32_t code, std::uint32_t) {
                                                 // The code is stored before stop is set, so it is
                                                 // already in the list when the waiting loop ends.
                                                 controls.push_back(code);
                                                 if (code == kServiceControlStop) stop = true;
                                                 return kNoError;
                                               })
                    .has_value());
    ServiceStatus running{};
    running.current_state = ServiceState::kRunning;
    ASSERT_TRUE(control->report_status(running).has_value());
    // Signals that map to no control reach no handler and end nothing.
    for (int refused : {SIGHUP, SIGUSR1, SIGQUIT}) ::kill(::getpid(), refused);
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGTERM);
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(result.has_value()) << result.error();
  // SIGINT arrives as shutdown and SIGTERM as stop; the three refused signals leave no entry.
  EXPECT_EQ(controls, (std::vector<std::uint32_t>{kServiceControlShutdown, kServiceControlStop}));

  char datagram[1024];
  // The report has been queued on the socket since the callback ran. With MSG_DONTWAIT a missing
  // report fails the test instead of hanging it.
  ssize_t got = ::recv(listener, datagram, sizeof datagram, MSG_DONTWAIT);
  ASSERT_GT(got, 0);
  EXPECT_TRUE(std::string(datagram, std::size_t(got)).starts_with("READY=1\n"));
  ::close(listener);
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace tessaryn::platform
