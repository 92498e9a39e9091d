// The installer's systemd client (platform/service_manager.h) against a
// double of systemd's manager on a private bus: StopUnit and StartUnit queue
// a job, the client waits until the job is gone and then reads the unit's
// ActiveState; refusals, jobs that never end and a unit that fails to start
// are the install's errors.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/installation_lock.h"
#include "platform/service_manager.h"
#include "private_system_bus.h"
#include "scoped_variable.h"
#include "temporary_folder.h"

namespace tessaryn::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnitPath =
    "/org/freedesktop/systemd1/unit/tessaryn_2dvpn_2dservice_2eservice";
constexpr const char* kJobFolder = "/org/freedesktop/systemd1/job";

// What the double does; the test sets it before the client asks.
struct FakeSystemd {
  std::mutex mutex;
  bool loaded = true;
  std::string active_state = "active";
  std::string refusal;  // an error name StopUnit and StartUnit answer with
  int job_reads = 2;    // State reads a job stays queued for; -1: for ever
  std::string state_after_stop = "inactive";
  std::string state_after_start = "active";
  std::chrono::milliseconds stall{0};  // each read of a job's State takes this long
  // When set, a start's call says whether the installation lock was held.
  bool tells_installation_lock = false;
  std::vector<std::string> calls;

  int job = 0;
  int reads_left = 0;
  std::string state_after_job;
  std::string job_path() const { return fmt::format("{}/{}", kJobFolder, job); }
  void reset() {
    loaded = true;
    active_state = "active";
    refusal.clear();
    job_reads = 2;
    state_after_stop = "inactive";
    state_after_start = "active";
    stall = {};
    reads_left = 0;
  }
};

FakeSystemd& fake(void* userdata) { return *static_cast<FakeSystemd*>(userdata); }

// Whether someone holds the installation lock: a holder keeps this try off.
bool installation_locked() {
  auto lock = try_installation_lock();
  return lock && !*lock;
}

int get_unit(sd_bus_message* m, void* userdata, sd_bus_error*) {
  FakeSystemd& f = fake(userdata);
  std::lock_guard lock(f.mutex);
  const char* name = nullptr;
  if (sd_bus_message_read(m, "s", &name) < 0 || !f.loaded || std::string(name) != kServiceUnitName)
    return sd_bus_reply_method_errorf(m, "org.freedesktop.systemd1.NoSuchUnit",
                                      "Unit %s not loaded.", name ? name : "");
  return sd_bus_reply_method_return(m, "o", kUnitPath);
}

int queue_job(sd_bus_message* m, void* userdata, bool start) {
  FakeSystemd& f = fake(userdata);
  std::lock_guard lock(f.mutex);
  const char* name = nullptr;
  const char* mode = nullptr;
  if (sd_bus_message_read(m, "ss", &name, &mode) < 0) return -EINVAL;
  f.calls.push_back(fmt::format("{} {} {}", start ? "StartUnit" : "StopUnit", name, mode));
  if (start && f.tells_installation_lock)
    f.calls.back() += installation_locked() ? ", installation locked" : ", installation free";
  if (!f.refusal.empty()) return sd_bus_reply_method_errorf(m, f.refusal.c_str(), "refused");
  ++f.job;
  f.reads_left = f.job_reads;
  f.state_after_job = start ? f.state_after_start : f.state_after_stop;
  if (f.reads_left == 0) f.active_state = f.state_after_job;
  return sd_bus_reply_method_return(m, "o", f.job_path().c_str());
}
int stop_unit(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return queue_job(m, userdata, false);
}
int start_unit(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return queue_job(m, userdata, true);
}

int get_active_state(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                     void* userdata, sd_bus_error*) {
  FakeSystemd& f = fake(userdata);
  std::lock_guard lock(f.mutex);
  return sd_bus_message_append(reply, "s", f.active_state.c_str());
}

// A job exists while it is queued: each read of its State brings its end nearer.
int find_job(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
  FakeSystemd& f = fake(userdata);
  std::lock_guard lock(f.mutex);
  if (f.job == 0 || path != f.job_path() || f.reads_left == 0) return 0;
  *found = userdata;
  return 1;
}
int get_job_state(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                  void* userdata, sd_bus_error*) {
  FakeSystemd& f = fake(userdata);
  std::chrono::milliseconds stall;
  {
    std::lock_guard lock(f.mutex);
    stall = f.stall;
  }
  std::this_thread::sleep_for(stall);
  std::lock_guard lock(f.mutex);
  if (f.reads_left > 0 && --f.reads_left == 0) f.active_state = f.state_after_job;
  return sd_bus_message_append(reply, "s", "running");
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetUnit", "s", "o", get_unit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", stop_unit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", start_unit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kUnit[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveState", "s", get_active_state, 0, 0),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kJob[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("State", "s", get_job_state, 0, 0),
    SD_BUS_VTABLE_END,
};

class SystemdServiceManagerTest : public testing::PrivateSystemBusTest {
 protected:
  void SetUp() override {
    PrivateSystemBusTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    serve([this](sd_bus* bus) {
      return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
                                      "org.freedesktop.systemd1.Manager", kManager,
                                      &systemd_) >= 0 &&
             sd_bus_add_object_vtable(bus, nullptr, kUnitPath, "org.freedesktop.systemd1.Unit",
                                      kUnit, &systemd_) >= 0 &&
             sd_bus_add_fallback_vtable(bus, nullptr, kJobFolder, "org.freedesktop.systemd1.Job",
                                        kJob, find_job, &systemd_) >= 0 &&
             sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) >= 0;
    });
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(systemd_.mutex);
    return systemd_.calls;
  }
  template <class F>
  void with(F change) {
    std::lock_guard lock(systemd_.mutex);
    change(systemd_);
  }

  FakeSystemd systemd_;
  std::unique_ptr<ServiceManager> manager_ = systemd_service_manager();
};

TEST_F(SystemdServiceManagerTest, StopAndStartWaitForTheirJobs) {
  EXPECT_EQ(manager_->name(), "systemd's unit tessaryn-vpn-service.service");
  ASSERT_TRUE(manager_->stop_service(10s).has_value());
  with([](FakeSystemd& f) { EXPECT_EQ(f.active_state, "inactive"); });
  ASSERT_TRUE(manager_->start_service(10s).has_value());
  with([](FakeSystemd& f) { EXPECT_EQ(f.active_state, "active"); });
  EXPECT_EQ(calls(), (std::vector<std::string>{"StopUnit tessaryn-vpn-service.service replace",
                                               "StartUnit tessaryn-vpn-service.service replace"}));

  // A unit systemd lets go of after its stop counts as stopped.
  with([](FakeSystemd& f) {
    f.job_reads = 0;
    f.loaded = false;
  });
  EXPECT_TRUE(manager_->stop_service(10s).has_value());
}

TEST_F(SystemdServiceManagerTest, RefusalsTimeoutsAndFailedStartsAreErrors) {
  struct Case {
    std::function<void(FakeSystemd&)> setting;
    bool stop;
    std::string error;
  } cases[] = {
      {[](FakeSystemd& f) { f.refusal = "org.freedesktop.DBus.Error.AccessDenied"; }, true,
       "systemd refused to stop tessaryn-vpn-service.service: "
       "org.freedesktop.DBus.Error.AccessDenied: refused"},
      {[](FakeSystemd& f) { f.job_reads = -1; }, true,
       "systemd did not stop tessaryn-vpn-service.service within 500 ms"},
      {[](FakeSystemd& f) { f.state_after_stop = "deactivating"; }, true,
       "tessaryn-vpn-service.service is deactivating after its stop"},
      {[](FakeSystemd& f) { f.state_after_start = "failed"; }, false,
       "tessaryn-vpn-service.service is failed after its start"},
      {[](FakeSystemd& f) { f.job_reads = -1; }, false,
       "systemd did not start tessaryn-vpn-service.service within 500 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    with([&](FakeSystemd& f) {
      f.reset();
      c.setting(f);
    });
    auto done = c.stop ? manager_->stop_service(500ms) : manager_->start_service(500ms);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
  }
}

// After a stop that failed or outlasted its limit, or an installer that
// ended abnormally: a start job is queued, and not waited for, unless the
// unit is active.
TEST_F(SystemdServiceManagerTest, AskToRunQueuesAStartUnlessTheUnitIsActive) {
  for (const char* state : {"active", "inactive", "failed", "deactivating"}) {
    SCOPED_TRACE(state);
    with([&](FakeSystemd& f) {
      f.reset();
      f.calls.clear();
      f.active_state = state;
      f.job_reads = -1;
    });
    ASSERT_TRUE(manager_->ask_to_run().has_value());
    EXPECT_EQ(calls(), std::string(state) == "active"
                           ? std::vector<std::string>{}
                           : std::vector<std::string>{"StartUnit tessaryn-vpn-service.service replace"});
  }
  with([](FakeSystemd& f) {
    f.reset();
    f.active_state = "inactive";
    f.refusal = "org.freedesktop.DBus.Error.AccessDenied";
  });
  auto asked = manager_->ask_to_run();
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error(),
            "systemd refused to start tessaryn-vpn-service.service: "
            "org.freedesktop.DBus.Error.AccessDenied: refused");
}

// The staged updater once its installer has ended, the unit stopped (by that
// installer, or by another installation under way): an installer that failed,
// was killed or could not be waited for may have left it so, and a start is
// asked for, under the installation lock; one that installed started it, and
// one refused because another installation runs touched nothing. A start
// while another installer holds the lock could run the old release in the
// middle of that installer's exchange: it is that installer's to ask for.
TEST_F(SystemdServiceManagerTest, OnlyAnInstallerThatMayHaveStoppedTheServiceHasItStarted) {
  const testing::TemporaryFolder root;
  const testing::ScopedVariable machine("TESSARYN_PLATFORM_ROOT", root.path().c_str());
  struct Case {
    const char* name;
    Result<ExitCode> ended;
    bool another_installer = false;  // holds the installation lock
    bool asks;
  } cases[] = {
      {"installed", ExitCode{0}, false, false},
      {"refused with 1618", kInstallAlreadyRunningStatus, false, false},
      {"failed", ExitCode{1}, false, true},
      {"killed", exit_code_for_signal(SIGKILL), false, true},
      {"not waited for", fail("failed to wait for msiexec.exe: Interrupted system call"), false,
       true},
      {"failed, another installer running", ExitCode{1}, true, false},
      {"killed, another installer running", exit_code_for_signal(SIGKILL), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with([&](FakeSystemd& f) {
      f.reset();
      f.calls.clear();
      f.active_state = "inactive";
      f.job_reads = -1;
      f.tells_installation_lock = true;
    });
    std::optional<InstallationLock> another;
    if (c.another_installer) {
      auto taken = try_installation_lock();
      ASSERT_TRUE(taken.has_value()) << taken.error();
      ASSERT_TRUE(taken->has_value());
      another = std::move(*taken);
    }
    int looked_for = 0;
    auto kept =
        keep_service_after_installer(c.ended, [&]() -> Result<std::unique_ptr<ServiceManager>> {
          ++looked_for;
          return systemd_service_manager();
        });
    another.reset();
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(calls(), c.asks ? std::vector<std::string>{"StartUnit tessaryn-vpn-service.service "
                                                         "replace, installation locked"}
                              : std::vector<std::string>{});
    EXPECT_EQ(looked_for, c.asks ? 1 : 0);
    // The lock goes with the ask.
    EXPECT_FALSE(installation_locked());
  }
  with([](FakeSystemd& f) { f.tells_installation_lock = false; });
}

// A child running as "nobody" that takes what `take` takes (its one-byte
// answer says what), and holds it until the object ends.
class NobodyHolding {
 public:
  explicit NobodyHolding(const std::function<char()>& take) {
    int said[2];
    int hold[2];
    if (::pipe2(said, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(said[0]);
      ::close(hold[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(1);
      const char taken = take();
      if (::write(said[1], &taken, 1) != 1) ::_exit(1);
      char until = 0;
      while (::read(hold[0], &until, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(said[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char taken = 0;
    if (child_ > 0 && ::read(said[0], &taken, 1) == 1) taken_ = taken;
    ::close(said[0]);
  }
  ~NobodyHolding() {
    if (hold_ >= 0) ::close(hold_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  NobodyHolding(const NobodyHolding&) = delete;
  NobodyHolding& operator=(const NobodyHolding&) = delete;

  // None when the child did not start.
  std::optional<char> taken() const { return taken_; }

 private:
  pid_t child_ = -1;
  int hold_ = -1;
  std::optional<char> taken_;
};

// Every account may open Program Files (the desktop application runs from
// it), and lock what it opened; another account than the service's holds
// nothing that keeps an installation off all the same (its updater would
// leave the service of a failed installer stopped, taking it for another
// installation's): not the folder it locked, nor the installation lock's
// file, which it cannot open.
TEST_F(SystemdServiceManagerTest, AnotherAccountHoldsNoInstallationOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs a child as another account, which needs root";
  const testing::TemporaryFolder root;
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  const testing::ScopedVariable machine("TESSARYN_PLATFORM_ROOT", root.path().c_str());
  // As an installer before left them. Taking the lock makes no Program
  // Files: that is the installer's, which needs it.
  ASSERT_TRUE(try_installation_lock().has_value());
  EXPECT_FALSE(std::filesystem::exists(root.path() / "opt"));
  const std::string program_files = (root.path() / "opt").string();
  std::filesystem::create_directory(program_files);
  std::filesystem::permissions(program_files, std::filesystem::perms(0755));
  const std::string lock_file = installation_lock_file().value().string();
  with([](FakeSystemd& f) {
    f.reset();
    f.calls.clear();
    f.active_state = "inactive";
    f.job_reads = -1;
    f.tells_installation_lock = true;
  });

  // The other account's child says what it locked, and holds it.
  std::optional<NobodyHolding> nobody;
  nobody.emplace([&] {
    char locked = 0;
    const int folder = ::open(program_files.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0 && ::flock(folder, LOCK_EX | LOCK_NB) == 0) locked |= 1;
    const int file = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (file >= 0 && ::flock(file, LOCK_EX | LOCK_NB) == 0) locked |= 2;
    return locked;
  });
  const std::optional<char> locked = nobody->taken();
  auto kept = keep_service_after_installer(ExitCode{1}, systemd_service_manager);
  nobody.reset();
  with([](FakeSystemd& f) { f.tells_installation_lock = false; });

  ASSERT_TRUE(locked.has_value()) << "the other account's child did not start";
  EXPECT_EQ(*locked, 1) << "1: the folder locked; 2: the lock file locked";
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(calls(), std::vector<std::string>{"StartUnit tessaryn-vpn-service.service "
                                              "replace, installation locked"});
}

// A systemd that is slow to answer a call cannot hold the client past its
// limit: each call ends by the deadline of the whole stop.
TEST_F(SystemdServiceManagerTest, EveryCallEndsByTheDeadline) {
  with([](FakeSystemd& f) { f.stall = 4s; });
  const auto started = std::chrono::steady_clock::now();
  auto stopped = manager_->stop_service(500ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "systemd did not stop tessaryn-vpn-service.service within 500 ms");
  EXPECT_LT(took, 2500ms);
  with([](FakeSystemd& f) { f.stall = {}; });
}

// Where the run folder lets others in, another account can make the lock
// file first and hold its lock. Such a file is no lock of ours: taking the
// lock fails and says why, and is never taken for another installation
// (msiexec.exe would refuse every installation with 1618, and the updater of
// a failed one would leave its service to an installer that does not run).
TEST_F(SystemdServiceManagerTest, ALockFileAnotherAccountMadeIsAFailureNotAnotherInstallation) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs a child as another account, which needs root";
  const testing::TemporaryFolder root;
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  std::filesystem::create_directory(root.path() / "run");
  std::filesystem::permissions(root.path() / "run", std::filesystem::perms(0777));
  const testing::ScopedVariable machine("TESSARYN_PLATFORM_ROOT", root.path().c_str());
  const std::string lock_file = installation_lock_file().value().string();

  std::optional<NobodyHolding> nobody;
  nobody.emplace([&] {
    const int file = ::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return file >= 0 && ::flock(file, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
  });
  const std::optional<char> locked = nobody->taken();
  auto taken = try_installation_lock();
  int looked_for = 0;
  auto kept =
      keep_service_after_installer(ExitCode{1}, [&]() -> Result<std::unique_ptr<ServiceManager>> {
        ++looked_for;
        return std::unique_ptr<ServiceManager>();
      });
  nobody.reset();

  ASSERT_TRUE(locked.has_value()) << "the other account's child did not start";
  ASSERT_EQ(*locked, 'y');
  ASSERT_FALSE(taken.has_value()) << "taken for another installation's lock";
  EXPECT_EQ(taken.error(), "failed to lock " + lock_file +
                               ": the lock file belongs to another account (uid 65534)");
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error(), taken.error());
  EXPECT_EQ(looked_for, 0);
}

}  // namespace
}  // namespace tessaryn::platform
