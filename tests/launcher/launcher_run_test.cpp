// The launcher program run as the user runs it: copied into a client folder
// beside a javaw.exe double, under a private platform root, with a stand-in
// service on the service pipe.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "built_program.h"
#include "local_pipe/pipe_client.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/named_pipe.h"
#include "platform/process.h"
#include "pipe_message.h"
#include "temporary_machine.h"
#include "test_files.h"

namespace tessaryn::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::read_file;

// Builds a message as the relay and the double exchange it: a length of four bytes, lowest byte
// first, then the payload. An empty payload gives four zero bytes.
std::string frame(std::string_view payload) {
  std::string bytes(4, '\0');
  auto size = static_cast<std::uint32_t>(payload.size());
  // For 1048576, which is 0x100000, the four bytes are 00 00 10 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return bytes + std::string(payload);
}

// One chunk of the double's script: raw bytes it writes, then whether it
// reads a reply.
std::string raw(std::string_view bytes, bool read_reply = false) {
  // The outer frame tells the double how many bytes to send. The bytes inside need not be a valid
  // frame, which lets the tests send broken ones.
  return std::string(1, read_reply ? '\1' : '\0') + frame(bytes);
}
// A whole request frame, answered.
std::string chunk(std::string_view payload, bool read_reply) {
  // Framed twice: chunk("x", true) is the byte 01, the length 5, then the five bytes 01 00 00 00
  // and x.
  return raw(frame(payload), read_reply);
}

// Answers every request on the service pipe: a version request with a fixed reply,
// anything else with its size.
class FakeService {
 public:
  static constexpr std::string_view kVersionRequest = R"({"command":"version"})";
  static constexpr std::string_view kVersionReply = R"({"ok":true,"version":"0.5.40"})";

  FakeService() {
    auto address = platform::pipe_address(local_pipe::kServicePipeName);
    EXPECT_TRUE(address.has_value());
    // The pipe is served before the thread starts, so a client may connect as soon as the
    // constructor returns.
    auto server = platform::serve_pipe(*address);
    EXPECT_TRUE(server.has_value());
    server_ = std::move(*server);
    // Started in the body, when stop_ and served_ are initialised, although they are declared
    // after the thread.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeService() {
    // Set before the waking connection below. In the other order the thread could take that
    // connection for a request, or return to accept() and leave join() waiting for ever.
    stop_ = true;
    auto address = platform::pipe_address(local_pipe::kServicePipeName);
    // accept() blocks, and this connection makes it return so that the loop can see stop_.
    if (auto wake = platform::connect_pipe(*address)) (*wake)->disconnect();
    thread_.join();
  }
  std::size_t served() const { return served_; }

 private:
  void serve() {
    while (!stop_) {
      auto connection = server_->accept();
      // A connection that arrives after stop_ is set is the destructor's own and gets no answer.
      if (!connection || stop_) return;
      // One request per connection: the connection is dropped at the end of each round, and the
      // next request needs a new one.
      const std::string request = testing::read_pipe_message(**connection);
      std::string reply = request.find(R"("command":"version")") != std::string::npos
                              ? std::string(kVersionReply)
                              : "{\"size\":" + std::to_string(request.size()) + "}";
      // Counted before it is answered: a client holding the answer sees the count.
      ++served_;
      (void)(*connection)->write_message(std::as_bytes(std::span(reply.data(), reply.size())));
      (void)(*connection)->flush();
    }
  }
  std::unique_ptr<platform::PipeServer> server_;
  std::thread thread_;
  // Atomic, as is the counter below, because the test's thread and the serving thread both use
  // them while the service runs.
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> served_{0};
};

struct LauncherResult {
  // The launcher's own exit code, not that of the application it starts.
  platform::ExitCode code = 0;
  std::string error_output;
  // Measured from just before the start until the launcher has been waited for.
  std::chrono::milliseconds took{};
};

class LauncherRun : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = machine_.root() / "opt/Tessaryn/Client";
    fs::create_directories(client_ / "runtime/bin");
    fs::create_directories(client_ / "app");
    // Copied under another name on purpose of the checks: the launcher path passed to Java is
    // still expected to end in Tessaryn.exe.
    fs::copy_file(TESSARYN_LAUNCHER_PATH, client_ / "Launcher-copy.exe");
    fs::copy_file(JAVAW_DOUBLE_PATH, client_ / "runtime/bin/javaw.exe");
    // Opening the stream is enough to create each file; the jars stay empty.
    for (const char* name : {"b.jar", "A.jar", "a.jar"}) std::ofstream(client_ / "app" / name);
    local_ = machine_.root() / "home/user/AppData/Local";
    report_ = machine_.root() / "report";
  }

  // Below the folder that run() passes as LOCALAPPDATA, so the user's own log is never touched.
  fs::path log() const { return local_ / "Tessaryn/launcher.log"; }

  // Runs the launcher copy with these arguments and extra variables.
  LauncherResult run(std::vector<std::string> arguments, std::vector<std::string> variables = {},
          const fs::path& launcher = {}) {
    platform::SpawnOptions options;
    // An empty path stands for the copy in client_. The relaunch and stand tests that need another
    // place pass their own program.
    options.program = launcher.empty() ? client_ / "Launcher-copy.exe" : launcher;
    options.arguments = std::move(arguments);
    std::vector<std::string> environment;
    for (const std::string& entry : platform::environment_entries()) {
      // The Program Files variables are dropped so that a test sees only those it passes itself,
      // and one case depends on both being absent. Without DISPLAY the error text is expected on
      // standard error.
      if (!entry.starts_with("DISPLAY=") && !entry.starts_with("LOCALAPPDATA=") &&
          !entry.starts_with("ProgramW6432=") && !entry.starts_with("ProgramFiles=")) {
        environment.push_back(entry);
      }
    }
    environment.push_back("LOCALAPPDATA=" + local_.string());
    environment.push_back("JAVAW_DOUBLE_REPORT=" + report_.string());
    // Added last, after the inherited entries and the two that each run needs.
    environment.insert(environment.end(), variables.begin(), variables.end());
    options.environment = environment;
    options.std_err = platform::Stdio::pipe();
    auto started = std::chrono::steady_clock::now();
    auto launcher_process = platform::spawn(options);
    EXPECT_TRUE(launcher_process.has_value());
    LauncherResult result;
    platform::UniqueFd errors = launcher_process->take_stderr();
    // Read to its end before the wait: a launcher blocked on a full pipe would never exit. It also
    // means that run() returns only once nobody holds the writing end any more, or after 1048576
    // bytes.
    auto text = platform::read_to_limit(errors.get(), 1 << 20);
    if (text) result.error_output.assign(reinterpret_cast<const char*>(text->bytes.data()),
                                         text->bytes.size());
    // 255 stands for a failed wait; no test expects it, so such a failure shows up.
    result.code = launcher_process->wait().value_or(255);
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return result;
  }

  // Returns the rest of each line that begins with the prefix: "arg -cp" with the prefix "arg "
  // gives "-cp". A missing report gives an empty list, so a double that never ran shows as no
  // lines.
  std::vector<std::string> report_lines(std::string_view prefix) const {
    std::vector<std::string> lines;
    std::ifstream in(report_);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }

  // The whole text of a start failure: a fixed heading, an empty line, the error and one line end.
  static std::string box(std::string_view error) {
    return "Tessaryn could not start.\n\n" + std::string(error) + "\n";
  }

  // Belongs to the base class so that it exists before the derived fixtures build their own paths
  // from its root.
  testing::TemporaryMachine machine_;
  fs::path client_;
  fs::path local_;
  fs::path report_;
};

TEST_F(LauncherRun, ArgumentsPerMode) {
  const std::string dir = client_.string();
  const std::string classpath = dir + "/app/A.jar;" + dir + "/app/a.jar;" + dir + "/app/b.jar";
  // The arguments that the three modes share, beginning with the program itself. The mode's main
  // class and its own arguments follow the class path.
  const std::vector<std::string> common = {
      dir + "/runtime/bin/javaw.exe",
      "-Djpackage.app-version=0.5.40",
      "-Dcompose.application.resources.dir=" + dir + "/app/resources",
      "-Dcompose.application.configure.swing.globals=true",
      "-Dtessaryn.app.version=0.5.40",
      "-Dtessaryn.launcher.path=" + dir + "/Tessaryn.exe",
      "-Dskiko.library.path=" + dir + "/app",
      "-cp",
      classpath,
  };
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> after_classpath;
  } cases[] = {
      {{}, {"app.tessaryn.desktop.MainKt"}},
      {{"--h3-relay-health-probe"}, {"app.tessaryn.desktop.H3RelayHealthProbeKt"}},
      {{"--phase9-target-diagnostics", "x- y"},
       {"app.tessaryn.desktop.Phase9TargetDiagnosticsKt", "x- y"}},
  };
  for (const Case& c : cases) {
    // Removes the lines of the case before, which a run that started nothing could otherwise be
    // compared with.
    fs::remove(report_);
    LauncherResult result = run(c.arguments);
    EXPECT_EQ(result.code, 0u) << result.error_output;
    EXPECT_EQ(result.error_output, "");
    std::vector<std::string> expected = common;
    expected.insert(expected.end(), c.after_classpath.begin(), c.after_classpath.end());
    EXPECT_EQ(report_lines("arg "), expected);
    // The application starts in the client folder, whatever folder the test itself runs in.
    EXPECT_EQ(report_lines("cwd "), std::vector{dir});
    // Only the three standard streams may reach the application; another number here would be a
    // leaked descriptor.
    EXPECT_EQ(report_lines("fds "), std::vector<std::string>{"0 1 2"});
  }
}

TEST_F(LauncherRun, ClassPathSelection) {
  fs::create_directories(client_ / "app/lib.jar");
  for (const char* name : {"X.JAR", ".jar", "x.jar.bak", "x.zip", "x;y.jar"}) {
    std::ofstream(client_ / "app" / name);
  }
  LauncherResult result = run({});
  EXPECT_EQ(result.code, 0u) << result.error_output;
  const std::string app = client_.string() + "/app/";
  auto args = report_lines("arg ");
  // Guards the index below. The program is at 0, the six -D options at 1 to 6, -cp at 7 and the
  // class path at 8.
  ASSERT_GE(args.size(), 9u);
  EXPECT_EQ(args[8], app + "A.jar;" + app + "X.JAR;" + app + "a.jar;" + app + "b.jar;" + app +
                         "lib.jar;\"" + app + "x;y.jar\"");
}

TEST_F(LauncherRun, Environment) {
  // Several names are given in small letters, to show that they are matched without regard to
  // case. The values for the relay and the renderer must be replaced, and KEPT must pass through.
  LauncherResult result = run({}, {"classpath=/x", "JAVA_TOOL_OPTIONS=-Xx", "JDK_JAVA_OPTIONS=y",
                        "_java_options=z", "tessaryn_vpn_relay=old", "SKIKO_RENDER_API=GL",
                        "KEPT=1"});
  EXPECT_EQ(result.code, 0u) << result.error_output;
  auto env = report_lines("env ");
  auto has = [&](std::string_view entry) {
    return std::ranges::find(env, entry) != env.end();
  };
  EXPECT_TRUE(has("TESSARYN_VPN_RELAY=stdio-v1"));
  EXPECT_TRUE(has("SKIKO_RENDER_API=SOFTWARE"));
  EXPECT_TRUE(has("KEPT=1"));
  for (const std::string& entry : env) {
    // The search starts at 1 so that an entry beginning with an equals sign keeps a name: "=A=b"
    // gives "=A".
    std::string name = entry.substr(0, entry.find('=', 1));
    // The cast to unsigned char is needed because toupper() is undefined for negative values,
    // which bytes above 0x7F may have as char.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(name, "CLASSPATH");
    EXPECT_NE(name, "JAVA_TOOL_OPTIONS");
    EXPECT_NE(name, "JDK_JAVA_OPTIONS");
    EXPECT_NE(name, "_JAVA_OPTIONS");
    // A leftover "tessaryn_vpn_relay=old" would come here too and fail, so the old spelling must
    // be gone and not just joined by the new entry.
    if (name == "TESSARYN_VPN_RELAY") {
      EXPECT_EQ(entry, "TESSARYN_VPN_RELAY=stdio-v1");
    }
    if (name == "SKIKO_RENDER_API") {
      EXPECT_EQ(entry, "SKIKO_RENDER_API=SOFTWARE");
    }
  }
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s.substr(0, s.find('=', 1));
  };
  // The entries must be in order of their names in capitals. Equal neighbours are allowed, and an
  // empty list passes, as the loop begins at 1.
  for (std::size_t i = 1; i < env.size(); ++i) EXPECT_LE(upper(env[i - 1]), upper(env[i]));
}

TEST_F(LauncherRun, LauncherLog) {
  EXPECT_EQ(run({}, {"JAVAW_DOUBLE_STDERR=first start, a longer text\n"}).code, 0u);
  EXPECT_EQ(read_file(log()), "first start, a longer text\n");
  // Shorter than the first text, so a log that was not emptied at the start would show the rest of
  // it.
  EXPECT_EQ(run({}, {"JAVAW_DOUBLE_STDERR=second\n"}).code, 0u);
  EXPECT_EQ(read_file(log()), "second\n");
  auto before = fs::last_write_time(log());
  // Puts time between the two runs, so that a rewrite with the same content would still change the
  // file's time.
  std::this_thread::sleep_for(20ms);
  // Only the plain application start writes the log; the diagnostics mode must leave both its
  // content and its time alone.
  EXPECT_EQ(run({"--phase9-target-diagnostics", "x"}, {"JAVAW_DOUBLE_STDERR=diagnostics\n"}).code,
            0u);
  EXPECT_EQ(read_file(log()), "second\n");
  EXPECT_EQ(fs::last_write_time(log()), before);
  // A log folder that cannot be made: the application still starts.
  fs::remove_all(local_);
  std::ofstream(local_) << "a file where the folder would be";
  EXPECT_EQ(run({}, {"JAVAW_DOUBLE_STDERR=nowhere\n"}).code, 0u);
}

TEST_F(LauncherRun, StartFailures) {
  fs::remove_all(client_ / "app");
  fs::rename(client_ / "runtime/bin/javaw.exe", client_ / "javaw.saved");
  // A folder in the place of javaw.exe: the name exists but is no file, and that counts as
  // missing.
  fs::create_directory(client_ / "runtime/bin/javaw.exe");
  LauncherResult result = run({});
  EXPECT_EQ(result.code, 1u);
  // The app folder is missing as well, so this also holds the order: the runtime is checked before
  // the jars.
  EXPECT_EQ(result.error_output, box("Bundled Java runtime is missing"));

  fs::remove(client_ / "runtime/bin/javaw.exe");
  fs::rename(client_ / "javaw.saved", client_ / "runtime/bin/javaw.exe");
  result = run({});
  // With the runtime back in place, the missing app folder is the next failure and is reported
  // with the system's text.
  EXPECT_EQ(result.error_output, box("No such file or directory (os error 2)"));

  fs::create_directory(client_ / "app");
  std::ofstream(client_ / "app/readme.txt");
  result = run({});
  EXPECT_EQ(result.code, 1u);
  EXPECT_EQ(result.error_output, box("Application classpath is empty"));
  // All three failures come before the log is opened, so not even its folder may exist.
  EXPECT_FALSE(fs::exists(local_ / "Tessaryn"));
}

TEST_F(LauncherRun, CommandLineErrors) {
  const std::vector<std::string> invalid[] = {
      {"--H3-relay-health-probe"}, {"--h3-relay-health-probe", "x"},
      {"--phase9-target-diagnostics", ""}, {"--phase9-target-diagnostics", "-x"},
      {"--h3-stand-relay", "a", "b"}, {"--relaunch-after-update"}, {"x", "y", "z"},
  };
  for (const auto& arguments : invalid) {
    LauncherResult result = run(arguments);
    EXPECT_EQ(result.code, 1u);
    EXPECT_EQ(result.error_output, box("Invalid Tessaryn launcher command"));
  }
  // The double writes this file when it runs, so its absence shows that Java was not started for a
  // refused command.
  EXPECT_FALSE(fs::exists(report_));
  // The byte 0xFF occurs nowhere in UTF-8. The flag before it is valid, so the encoding is what
  // fails, with an error of its own.
  LauncherResult result = run({"--phase9-target-diagnostics", "\xFF"});
  EXPECT_EQ(result.code, 1u);
  EXPECT_EQ(result.error_output, box("launcher argument is not valid UTF-8"));
  EXPECT_FALSE(fs::exists(report_));
}

// Standard error whose reader has gone: the message is lost, the exit code
// is not.
TEST_F(LauncherRun, AClosedStandardErrorLeavesTheExitCode) {
  int ends[2];
  // Close-on-exec keeps both ends out of the child, apart from the one handed over as its standard
  // error.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  platform::UniqueFd writer(ends[1]);
  platform::SpawnOptions options;
  options.program = client_ / "Launcher-copy.exe";
  // A command that is refused, so the launcher has an error to write to the broken pipe.
  options.arguments = {"x", "y", "z"};
  std::vector<std::string> environment;
  for (const std::string& entry : platform::environment_entries())
    if (!entry.starts_with("DISPLAY=")) environment.push_back(entry);
  options.environment = environment;
  options.std_err = platform::Stdio::descriptor(writer.get());
  auto launcher = platform::spawn(options);
  ASSERT_TRUE(launcher.has_value());
  // The launcher holds its own copy by now, and this one is no longer needed.
  writer.reset();
  // A launcher ended by SIGPIPE would not give 1, so the failed write must be survived.
  EXPECT_EQ(launcher->wait().value_or(255), 1u);
}

// Adds a script for the double to the plain launcher run. The script says which bytes the double
// sends and after which of them it reads a reply; the replies it got are collected in a second
// file.
class LauncherRelay : public LauncherRun {
 protected:
  fs::path script_ = machine_.root() / "script";
  fs::path replies_ = machine_.root() / "replies";

  // Runs the launcher without arguments, the mode that starts the desktop application. Both files
  // are passed to the double by environment variables.
  LauncherResult relay(const std::string& script, std::vector<std::string> variables = {}) {
    std::ofstream(script_, std::ios::binary) << script;
    variables.push_back("JAVAW_DOUBLE_SCRIPT=" + script_.string());
    variables.push_back("JAVAW_DOUBLE_REPLIES=" + replies_.string());
    return run({}, variables);
  }
};

TEST_F(LauncherRelay, RequestsAreForwardedAndAnswered) {
  FakeService service;
  // Exactly 1 MiB, the largest request that is let through; the next test shows that one byte more
  // is refused.
  const std::string largest(1048576, 'r');
  LauncherResult result = relay(chunk(FakeService::kVersionRequest, true) + chunk("x", true) +
                     chunk(largest, true) + chunk("not json \xC3\xA9", true));
  EXPECT_EQ(result.code, 0u) << result.error_output;
  // The replies carry the sizes the service saw, which proves that the payloads arrived whole. The
  // last one is 11: nine ASCII characters and two bytes for the accented letter. It also shows
  // that the relay does not ask for JSON.
  EXPECT_EQ(read_file(replies_), frame(FakeService::kVersionReply) + frame(R"({"size":1})") +
                                     frame(R"({"size":1048576})") + frame(R"({"size":11})"));
  EXPECT_EQ(service.served(), 4u);
}

TEST_F(LauncherRelay, BadFramesEndTheRelayAndTheApplication) {
  FakeService service;
  // In order: a length of 0, a length of 0x100001 or 1048577, two bytes of the four of a length, a
  // length of 5 followed by two bytes, and a payload that is not UTF-8. The literals with zero
  // bytes need their size given, or they would end at the first zero.
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {raw(std::string(4, '\0')), "Desktop relay request length rejected"},
      {raw(std::string("\x01\x00\x10\x00", 4)), "Desktop relay request length rejected"},
      {raw(std::string(2, '\x05')), "Desktop relay frame length is incomplete"},
      {raw(std::string("\x05\0\0\0ab", 6)), "Desktop relay request is incomplete"},
      {chunk("\xFF", true), "Desktop relay request encoding rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The double would wait 30 s after its script: only a kill ends it sooner.
    LauncherResult result = relay(c.script, {"JAVAW_DOUBLE_LINGER=30"});
    EXPECT_EQ(result.code, 1u);
    EXPECT_EQ(result.error_output, box(c.error));
    // Far below the 30 s of the double, so it was ended and not waited for.
    EXPECT_LT(result.took, 10s);
    EXPECT_EQ(read_file(replies_), "");  // no reply reached the application
  }
  // Each bad frame was refused before the service was asked.
  EXPECT_EQ(service.served(), 0u);

  // An application that stopped reading: the reply's write fails, the
  // launcher lives on to report it.
  LauncherResult result = relay(chunk(FakeService::kVersionRequest, false),
                                {"JAVAW_DOUBLE_CLOSE_STDIN=1", "JAVAW_DOUBLE_LINGER=30"});
  EXPECT_EQ(result.code, 1u);
  // The text for EPIPE. Reporting it means that the launcher was not ended by SIGPIPE.
  EXPECT_EQ(result.error_output, box("Broken pipe (os error 32)"));
  EXPECT_LT(result.took, 10s);
}

TEST_F(LauncherRelay, AbsentServiceGetsTheEmptyFrameThenTheNextRequestIsServed) {
  const fs::path gate = machine_.root() / "gate";
  std::unique_ptr<FakeService> service;
  std::thread starter([&] {
    // Waits for the four bytes of the empty frame, which prove that the first request has failed.
    // The limit of 6000 rounds of 10 ms, about a minute, keeps a broken run from hanging here.
    for (int i = 0; i < 6000 && read_file(replies_).size() < 4; ++i) std::this_thread::sleep_for(10ms);
    service = std::make_unique<FakeService>();
    // Made only after the service is up, so that a request held back by the gate finds the pipe
    // served.
    std::ofstream(gate) << "";
  });
  auto started = std::chrono::steady_clock::now();
  LauncherResult result = relay(chunk(FakeService::kVersionRequest, true) + chunk(FakeService::kVersionRequest, true),
                     {"JAVAW_DOUBLE_GATE=" + gate.string()});
  // The thread assigns service, so it must have ended before the pointer is used again here.
  starter.join();
  EXPECT_EQ(result.code, 0u) << result.error_output;
  // The first reply is a frame of length 0, the second the real answer: a failed request does not
  // end the relay.
  EXPECT_EQ(read_file(replies_), std::string(4, '\0') + frame(FakeService::kVersionReply));
  // The launcher must not give up on the absent service at once; the run as a whole takes close to
  // three seconds or more.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
  service.reset();
}

TEST_F(LauncherRelay, ExitCodesAndLeftoverChildren) {
  LauncherResult result = relay("", {"JAVAW_DOUBLE_EXIT=3"});
  // The application's 3 is not passed on: the launcher gives 1 and its own message.
  EXPECT_EQ(result.code, 1u);
  EXPECT_EQ(result.error_output, box("Tessaryn desktop process exited with an error"));

  const fs::path pid_file = machine_.root() / "grandchild";
  result = relay("", {"JAVAW_DOUBLE_GRANDCHILD=" + pid_file.string()});
  EXPECT_EQ(result.code, 0u) << result.error_output;
  pid_t grandchild = std::stoi(read_file(pid_file));
  // kill() with 0 or a negative number addresses a process group, so the loop below needs a real
  // process id.
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 sends nothing and only asks whether the process exists. A killed process still
    // counts until it is reaped, hence the repeated tries over about 2 s.
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(LauncherRun, StandRelayRunsOnlyFromTheStandPath) {
  // Without the text the stand relay is not built in, and nothing of it answers.
  if (std::string_view(TESSARYN_STAND_ACCESS_TEXT).empty()) {
    GTEST_SKIP() << "this build carries no test-stand access text";
  }
  // Together with Client/Tessaryn.exe this gives the path shape that the stand check asks for,
  // below the root that stands for drive C.
  const fs::path product = machine_.root() / "Tessaryn/tmp/h3-run7/Tessaryn";
  const fs::path stand_client = product / "Client";
  fs::create_directories(stand_client);
  fs::copy(client_, stand_client, fs::copy_options::recursive);
  fs::copy_file(TESSARYN_LAUNCHER_PATH, stand_client / "Tessaryn.exe");
  // The marker lies beside the Client folder and holds the access text alone; a line end after it
  // would make it differ.
  std::ofstream(product / ".tessaryn-h3-stand-e2e", std::ios::binary) << TESSARYN_STAND_ACCESS_TEXT;

  // The same arguments from the ordinary client folder fail on the path, before the marker or the
  // command counts.
  LauncherResult outside = run({"--h3-stand-relay", "capabilities", "", ""});
  EXPECT_EQ(outside.error_output, box("H3 stand relay launcher path rejected"));

  LauncherResult bad_command = run({"--h3-stand-relay", "Status", "", ""}, {}, stand_client / "Tessaryn.exe");
  EXPECT_EQ(bad_command.error_output, box("H3 stand relay command rejected"));

  LauncherResult stand = run({"--h3-stand-relay", "capabilities", "", ""}, {}, stand_client / "Tessaryn.exe");
  EXPECT_EQ(stand.code, 0u) << stand.error_output;
  auto args = report_lines("arg ");
  // Nine arguments up to the class path, then the main class and the three relay arguments. The
  // empty ones must survive as arguments of their own. The two refused runs started no Java, so
  // the report is from this run alone.
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(std::vector(args.begin() + 9, args.end()),
            (std::vector<std::string>{"app.tessaryn.desktop.H3RelayStandProbeKt", "capabilities",
                                      "", ""}));
}

// The relaunch mode against a python3 double serving the update pipe, with a
// script standing in for the installed launcher that records its start.
class RelaunchRun : public LauncherRun {
 protected:
  // Ends the pipe double and each recorded launcher script, which would otherwise sleep on for the
  // rest of its 30 s.
  void TearDown() override {
    if (double_) {
      (void)double_->kill();
      (void)double_->wait();
    }
    for (const Start& start : starts()) ::kill(start.pid, SIGKILL);
  }

  // A complete reply of the update service in which only the version varies. Its request_id is the
  // one that the relaunch sends.
  static std::string version_reply(std::string_view version) {
    return R"({"schema_version":1,"request_id":"desktop-relaunch-version","ok":true,"state":"idle",)"
           R"("service_version":")" +
           std::string(version) + R"(","ipc_schema_version":1,"downloaded_bytes":0,"total_bytes":0})";
  }

  // The double answers the n-th connection with the n-th reply, then the last.
  void serve(std::vector<std::string> replies) {
    // The place where a launcher under this root looks for the update pipe.
    const fs::path socket = machine_.root() / "run/tessaryn/pipe/tessaryn-update-service.v1";
    platform::SpawnOptions options{.program = "/usr/bin/python3"};
    options.arguments = {(testing::source_folder() / "tests/doubles/update_pipe_double.py").string(),
                         socket.string(), pipe_log_.string()};
    options.arguments.insert(options.arguments.end(), replies.begin(), replies.end());
    options.std_err = platform::Stdio::inherit();
    auto started = platform::spawn(options);
    ASSERT_TRUE(started.has_value());
    double_ = std::move(*started);
    // Waits up to about 5 s for the socket to appear; a launcher started earlier could find no
    // pipe.
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(socket));
  }

  struct Connection {
    // Seconds as the double logged them; the tests use only differences between such times.
    double time;
    std::string request;
  };
  std::vector<Connection> connections() const {
    std::vector<Connection> seen;
    std::ifstream in(pipe_log_);
    for (std::string line; std::getline(in, line);) {
      // A log line is the time, a blank and the request. Only the first blank divides them, so
      // blanks inside the request are kept.
      const auto space = line.find(' ');
      seen.push_back({std::stod(line.substr(0, space)), line.substr(space + 1)});
    }
    return seen;
  }

  // A shell script as <folder>/Tessaryn/Client/Tessaryn.exe that records
  // its start and then stays (detached from the streams) until killed.
  fs::path install_launcher_script(const fs::path& program_files) {
    const fs::path script = program_files / "Tessaryn/Client/Tessaryn.exe";
    fs::create_directories(script.parent_path());
    // exec keeps the shell's process id, so the recorded number is that of the sleeping process
    // and can be used to check and to kill it. The streams go to /dev/null because run() reads the
    // launcher's standard error to its end and would otherwise wait out the sleep.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$$ $(date +%s.%N) $# $RELAUNCH_MARK $(pwd)\" >> '"
                          << starts_file_.string() << "'\n"
                          << "exec sleep 30 </dev/null >/dev/null 2>&1\n";
    // The launcher starts this file as a program, so it needs the execute permission.
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  struct Start {
    pid_t pid = 0;
    double time = 0;
    // Stays -1 when a line ends before the count, which cannot pass for a start without arguments.
    int arguments = -1;
    std::string mark;
    std::string folder;
  };
  std::vector<Start> starts() const {
    std::vector<Start> seen;
    std::ifstream in(starts_file_);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      Start start;
      fields >> start.pid >> start.time >> start.arguments >> start.mark;
      // Takes the rest of the line, since the folder may hold blanks. The mark before it must be a
      // single word, or the two could not be told apart.
      std::getline(fields >> std::ws, start.folder);
      seen.push_back(start);
    }
    return seen;
  }

  // The system clock, because the result is compared with the times that the script takes from
  // date; a steady clock counts from another origin.
  static double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  fs::path pipe_log_ = machine_.root() / "update-pipe.log";
  fs::path starts_file_ = machine_.root() / "starts";
  // Empty until serve() has started the double, which is how TearDown() knows whether there is one
  // to end.
  std::optional<platform::Process> double_;
};

TEST_F(RelaunchRun, InvalidTargetsAreRefusedBeforeAnyProbe) {
  // The service is up and would report 0.5.41, so the empty connection log below shows a refusal
  // without asking, not a missing pipe.
  serve({version_reply("0.5.41")});
  for (const char* target :
       {"0.5.40", "0.5", "0.5.41.1", "0.5.", "v0.5.41", "0.5.41-rc1", " 0.5.41"}) {
    LauncherResult result = run({"--relaunch-after-update", target});
    EXPECT_EQ(result.code, 1u) << target;
    EXPECT_EQ(result.error_output, box("Invalid update relaunch target")) << target;
  }
  EXPECT_TRUE(connections().empty());
  EXPECT_TRUE(starts().empty());
}

// "00.5.40" is another text than the running "0.5.40": only a service that
// reports exactly it ends the wait.
TEST_F(RelaunchRun, TheReportedTargetStartsTheInstalledLauncherAfterTwoSeconds) {
  const fs::path program_files = machine_.root() / "Program Files";
  install_launcher_script(program_files);
  install_launcher_script(machine_.root() / "Program Files (x86)");
  // The first two replies do not match the target and the third does, so exactly three connections
  // are expected.
  serve({version_reply("0.5.40"), version_reply("0.5.40"), version_reply("00.5.40")});
  LauncherResult result =
      run({"--relaunch-after-update", "00.5.40"},
          {"ProgramW6432=" + program_files.string(),
           "ProgramFiles=" + (machine_.root() / "Program Files (x86)").string(),
           "RELAUNCH_MARK=inherited"});
  // Taken right after the launcher has ended, to set it against the start time that the script
  // recorded.
  const double ended = wall_seconds();
  EXPECT_EQ(result.code, 0u) << result.error_output;
  EXPECT_EQ(result.error_output, "");

  const auto seen = connections();
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].request,
              R"({"schema_version":1,"request_id":"desktop-relaunch-version","command":"version"})");
    // The pauses are at least what the relaunch sleeps; their exact lengths
    // are held by the relaunch's own tests (its sleeps recorded), so the
    // upper bounds here are generous: a loaded machine stretches any sleep.
    if (i > 0) {
      EXPECT_GE(seen[i].time - seen[i - 1].time, 0.95);
      EXPECT_LT(seen[i].time - seen[i - 1].time, 10.0);
    }
  }
  std::vector<Start> started;
  // The launcher does not wait for what it starts, so the script may write its line only after
  // run() has returned. About 3 s are allowed.
  for (int i = 0; i < 300 && (started = starts()).empty(); ++i) std::this_thread::sleep_for(10ms);
  // Both Program Files folders hold a script that writes to the same file; only one of them may
  // have run.
  ASSERT_EQ(started.size(), 1u);
  // The new launcher gets no arguments, so the relaunch flag is not handed on, but it does inherit
  // the environment and the current folder.
  EXPECT_EQ(started[0].arguments, 0);
  EXPECT_EQ(started[0].mark, "inherited");
  EXPECT_EQ(started[0].folder, fs::current_path().string());
  // Counted from the matching third reply. The bound is a little under two seconds because the
  // times come from two processes.
  EXPECT_GE(started[0].time - seen[2].time, 1.95);
  EXPECT_LT(started[0].time - seen[2].time, 10.0);
  // Not waited for: the launcher was gone while the started one (which
  // sleeps 30 s) still runs.
  EXPECT_LT(ended - started[0].time, 10.0);
  EXPECT_EQ(::kill(started[0].pid, 0), 0);
}

TEST_F(RelaunchRun, TheInstalledLauncherUnderProgramFiles) {
  const fs::path program_files = machine_.root() / "Program Files";
  install_launcher_script(program_files);
  // A folder with the launcher's name, which must count as missing.
  fs::create_directories(machine_.root() / "folder/Tessaryn/Client/Tessaryn.exe");
  serve({version_reply("0.5.41")});
  // ProgramW6432 goes before ProgramFiles. In the third row it names a folder that does not exist,
  // and the launcher reports that instead of falling back to the good one. The second row passes
  // neither, and run() has removed those of the machine.
  struct Case {
    std::vector<std::string> variables;
    std::string error;
  } cases[] = {
      {{"ProgramFiles=" + program_files.string()}, ""},
      {{}, "Program Files is unavailable"},
      {{"ProgramW6432=" + (machine_.root() / "nowhere").string(),
        "ProgramFiles=" + program_files.string()},
       "Updated Tessaryn launcher is missing"},
      {{"ProgramW6432=" + (machine_.root() / "folder").string()},
       "Updated Tessaryn launcher is missing"},
  };
  // Each run waits its 2 s after the reply: together they take that once.
  std::vector<LauncherResult> results(std::size(cases));
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of a vector that no longer grows, so no lock is needed.
    runs.emplace_back([&, i] { results[i] = run({"--relaunch-after-update", "0.5.41"}, cases[i].variables); });
  }
  for (std::thread& thread : runs) thread.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i].code, cases[i].error.empty() ? 0u : 1u) << i;
    EXPECT_EQ(results[i].error_output, cases[i].error.empty() ? "" : box(cases[i].error)) << i;
  }
  std::vector<Start> started;
  for (int i = 0; i < 300 && (started = starts()).empty(); ++i) std::this_thread::sleep_for(10ms);
  // Only the first row finds a launcher, so the four runs together leave one start.
  EXPECT_EQ(started.size(), 1u);
}

// The product's javaw.exe (handing over to the machine's Java) and the
// desktop application double in a real JVM.
TEST_F(LauncherRun, TheJavaApplicationDoubleRelaysVersion) {
  if (std::string_view(DESKTOP_DOUBLE_JAR).empty()) {
    GTEST_SKIP() << "the desktop application double was not built (no Java compiler)";
  }
  if (std::system("java -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no java program";
  // Clears the three empty jars, so that the class path holds only the two copies of the double.
  fs::remove_all(client_ / "app");
  fs::create_directories(client_ / "app");
  const fs::path jar = testing::build_folder() / DESKTOP_DOUBLE_JAR;
  fs::copy_file(jar, client_ / "app/desktop.jar");
  // The separator in this name makes the quoted class path entry go through a real JVM.
  fs::copy_file(jar, client_ / "app/second;copy.jar");
  // Needed first: copy_file() without options fails when the target exists.
  fs::remove(client_ / "runtime/bin/javaw.exe");
  fs::copy_file(testing::source_folder() / "tests/doubles/product/javaw.exe",
                client_ / "runtime/bin/javaw.exe");
  FakeService service;
  // The two variables must not reach the JVM: one would cut its heap to a megabyte, the other
  // would name a class path of its own.
  LauncherResult result = run({"--phase9-target-diagnostics", "x"},
                              {"JAVA_TOOL_OPTIONS=-Xmx1m", "CLASSPATH=/nowhere"});
  EXPECT_EQ(result.code, 0u) << result.error_output;
  // Read before the second run, which asks the service again.
  EXPECT_EQ(service.served(), 1u);
  result = run({}, {"JAVA_TOOL_OPTIONS=-Xmx1m"});
  EXPECT_EQ(result.code, 0u) << result.error_output;
  // Holds the text of the second run, since the diagnostics mode does not write the log.
  const std::string log_text = read_file(log());
  for (const std::string& line : std::vector<std::string>{
           "main MainKt", "property tessaryn.app.version=0.5.40",
        "property tessaryn.launcher.path=" + client_.string() + "/Tessaryn.exe",
        std::string("env TESSARYN_VPN_RELAY=stdio-v1"), std::string("env CLASSPATH=null"),
        "reply " + std::string(FakeService::kVersionReply)}) {
    // The line end is part of the search, so a longer value that merely begins with the expected
    // one does not match.
    EXPECT_NE(log_text.find(line + "\n"), std::string::npos) << line << " in " << log_text;
  }
}

}  // namespace
}  // namespace tessaryn::launcher
