#pragma once

// A real D-Bus daemon on a private socket standing in for the system bus, and
// a thread that serves doubles of system services (objects registered by the
// test) on it until the test ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "temporary_folder.h"

extern char** environ;

namespace tessaryn::testing {

class PrivateSystemBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    address_ = "unix:path=" + (folder_.path() / "bus").string();
    std::string address_argument = "--address=" + address_;
    // The daemon prints its address once it listens: its socket file exists
    // a moment earlier, and a client connecting then (a loaded machine found
    // that moment) is refused.
    int printed[2];
    ASSERT_EQ(::pipe2(printed, O_CLOEXEC), 0);
    const char* argv[] = {"dbus-daemon",      "--session",          "--nofork",
                          "--nopidfile",      "--print-address=1", address_argument.c_str(),
                          nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, printed[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY,
                                       0);  // its start-up notes
    const int spawned = ::posix_spawn(&daemon_, "/usr/bin/dbus-daemon", &actions, nullptr,
                                      const_cast<char**>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(printed[1]);
    // A generous bound: it only tells a daemon that starts from one that does not.
    // The whole line is read: a write after the read end closed would end it.
    bool listening = false;
    char byte = 0;
    pollfd readable{printed[0], POLLIN, 0};
    while (spawned == 0 && ::poll(&readable, 1, 30'000) == 1 &&
           ::read(printed[0], &byte, 1) == 1) {
      if (byte == '\n') {
        listening = true;
        break;
      }
    }
    ::close(printed[0]);
    ASSERT_EQ(spawned, 0);
    ASSERT_TRUE(listening) << "dbus-daemon did not start listening";
  }
  void TearDown() override {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Connects to the private bus, lets `registration` add its objects and take
  // its name (answering whether all went well), and serves them.
  void serve(const std::function<bool(sd_bus*)>& registration) {
    std::atomic<bool> ready = false;
    server_ = std::thread([this, &ready, &registration] {
      sd_bus* bus = nullptr;
      bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
                sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 && registration(bus);
      registered_ = ok;
      ready = true;
      while (ok && !stop_) {
        if (sd_bus_process(bus, nullptr) > 0) continue;
        sd_bus_wait(bus, 20'000);
      }
      sd_bus_flush_close_unref(bus);
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(registered_) << "the double could not join the private bus";
  }

  TemporaryFolder folder_;
  std::string address_;
  pid_t daemon_ = -1;
  std::thread server_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> registered_ = false;
};

}  // namespace tessaryn::testing
