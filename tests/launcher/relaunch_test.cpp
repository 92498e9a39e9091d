// The relaunch after an update in-process: the target rule, the lenient
// reply reader, the probe on the update pipe, and the wait with a clock that
// moves only when the loop sleeps.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/relaunch.h"
#include "platform/named_pipe.h"
#include "pipe_message.h"
#include "scoped_variable.h"
#include "temporary_machine.h"

namespace tessaryn::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedVariable;

// The rule goes by form and by exact text, not by numeric comparison. Of the refused strings only
// 0.5.40 is a well-formed version, yet 00.5.40 and 0.05.40, which hold the same numbers, pass, and
// so does the lower 0.4.9.
TEST(RelaunchTarget, Table) {
  // The other refusals are errors of form: too few or too many parts, an empty part, a prefix,
  // suffix, sign or space, and a last digit that is not ASCII.
  for (const char* refused :
       {"0.5.40", "0.5", "0.5.41.1", "0.5.", "v0.5.41", "0.5.41-rc1", " 0.5.41", "0.5.41 ", "",
        ".5.41", "0..41", "0.5.4\xD9\xA1", "+1.0.0"}) {
    auto checked = check_relaunch_target(refused);
    ASSERT_FALSE(checked) << refused;
    EXPECT_EQ(checked.error(), "Invalid update relaunch target");
  }
  // 4294967296 is 2^32, so a part need not fit in 32 bits to be accepted.
  for (const char* accepted : {"1.0.0", "0.4.9", "00.5.40", "0.05.40", "0.5.41", "4294967296.0.0"}) {
    EXPECT_TRUE(check_relaunch_target(accepted)) << accepted;
  }
}

TEST(UpdateReplyReader, Table) {
  // The five members that a reply needs, without braces. Members passed to with() must start with
  // a comma, as they are pasted straight after these.
  const std::string base =
      R"("schema_version":1,"ok":true,"state":"idle","downloaded_bytes":0,"total_bytes":0)";
  auto with = [&](std::string_view members) { return "{" + base + std::string(members) + "}"; };
  // A reply may be an object with its members in any order, or an array of ten values in fixed
  // order. Unknown members are skipped whatever their value, a null optional member reads as
  // absent, and the state may be a string or an object with that one name and a null value.
  struct Readable {
    std::string text;
    std::optional<std::string> service_version;
  } readable[] = {
      {with(R"(,"service_version":"0.5.41","ipc_schema_version":1)"), "0.5.41"},
      {with(R"(,"extra":{"a":[1,2.5,null,{"b":"c"}]},"x":-1e300,"service_version":"0.5.41")"),
       "0.5.41"},
      {with(R"(,"request_id":null,"service_version":null,"ipc_schema_version":null,)"
            R"("target_version":null,"error_code":null)"),
       std::nullopt},
      {R"( {"total_bytes":18446744073709551615,"downloaded_bytes":0,"state":{"ready":null},)"
       R"("ok":false,"schema_version":4294967295,"service_version":"0.5.41"} )"
       "\t\r\n",
       "0.5.41"},
      {R"([1,"desktop-relaunch-version",true,"idle","0.5.41",1,null,0,0,null])", "0.5.41"},
      {R"([1,null,false,"error",null,null,null,0,0,"download_failed"])", std::nullopt},
  };
  // Being readable does not depend on the ok member: two of these replies say false and are still
  // read. Judging the content is left to the caller.
  for (const Readable& c : readable) {
    auto reply = read_update_ipc_response(c.text);
    ASSERT_TRUE(reply) << c.text << ": " << reply.error();
    EXPECT_EQ(reply->service_version, c.service_version) << c.text;
  }
  // Each member gets a value of its own, such as 5 and 9 for the two byte counts, so that a mix-up
  // between two fields shows in the comparison below.
  auto full = read_update_ipc_response(
      R"({"schema_version":1,"request_id":"r","ok":false,"state":"downloading","service_version":"v",)"
      R"("ipc_schema_version":7,"target_version":"t","downloaded_bytes":5,"total_bytes":9,)"
      R"("error_code":"e"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (ipc::UpdateIpcResponse{.schema_version = 1,
                                           .request_id = "r",
                                           .ok = false,
                                           .state = ipc::UpdateState::downloading,
                                           .service_version = "v",
                                           .ipc_schema_version = 7,
                                           .target_version = "t",
                                           .downloaded_bytes = 5,
                                           .total_bytes = 9,
                                           .error_code = "e"}));

  // Starts with a comma so that it can follow the base members. A good version in nearly all the
  // texts below means that the one defect in each must be what makes it unreadable.
  const std::string version = R"(,"service_version":"0.5.41")";
  // Lenient has limits. A missing state, a known member given twice (even with equal values), an
  // array of nine or eleven values, and text after the reply all fail. Numbers must be plain
  // integers in range: 1.0 and 1e0 fail, and so do 4294967296 and 18446744073709551616, each one
  // above a maximum that the readable table accepts.
  const std::string unreadable[] = {
      R"({"schema_version":1,"ok":true,"downloaded_bytes":0,"total_bytes":0,"service_version":"0.5.41"})",
      R"({"schema_version":1,"ok":true,"state":"idle","downloaded_bytes":1.0,"total_bytes":0,"service_version":"0.5.41"})",
      R"({"schema_version":1,"ok":true,"state":"idle","downloaded_bytes":1e0,"total_bytes":0,"service_version":"0.5.41"})",
      with(R"(,"downloaded_bytes":0)" + version),
      with(R"(,"service_version":"0.5.41","service_version":"0.5.41")"),
      R"([1,null,true,"idle","0.5.41",1,null,0,0])",
      R"([1,null,true,"idle","0.5.41",1,null,0,0,null,null])",
      with(version) + " {}",
      with(version) + "x",
      with(version) + with(version),
      R"({"schema_version":1,"ok":true,"state":"Ready","downloaded_bytes":0,"total_bytes":0,"service_version":"0.5.41"})",
      R"({"schema_version":1,"ok":true,"state":{"ready":1},"downloaded_bytes":0,"total_bytes":0,"service_version":"0.5.41"})",
      R"({"schema_version":1,"ok":true,"state":{"ready":null,"idle":null},"downloaded_bytes":0,"total_bytes":0,"service_version":"0.5.41"})",
      R"({"schema_version":4294967296,"ok":true,"state":"idle","downloaded_bytes":0,"total_bytes":0,"service_version":"0.5.41"})",
      R"({"schema_version":1,"ok":true,"state":"idle","downloaded_bytes":-1,"total_bytes":0,"service_version":"0.5.41"})",
      R"({"schema_version":1,"ok":true,"state":"idle","downloaded_bytes":0,"total_bytes":18446744073709551616,"service_version":"0.5.41"})",
      R"({"schema_version":"1","ok":true,"state":"idle","downloaded_bytes":0,"total_bytes":0,"service_version":"0.5.41"})",
      R"({"schema_version":1,"ok":1,"state":"idle","downloaded_bytes":0,"total_bytes":0,"service_version":"0.5.41"})",
      R"({"schema_version":1,"ok":null,"state":"idle","downloaded_bytes":0,"total_bytes":0,"service_version":"0.5.41"})",
      with(R"(,"service_version":0.541)"),
      with(R"(,"ipc_schema_version":"1")" + version),
      R"("0.5.41")",
      "",
  };
  for (const std::string& text : unreadable) EXPECT_FALSE(read_update_ipc_response(text)) << text;
}

// The update pipe of the test's machine, answering each connection with the
// next of its replies and keeping each request.
class UpdatePipeServer {
 public:
  // The pipe is served here, before the thread starts, because a probe fails at once when there is
  // no pipe: a test may probe as soon as the constructor returns. The checks are EXPECT since
  // ASSERT returns from its function and cannot be used in a constructor.
  explicit UpdatePipeServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    auto address = platform::pipe_address(ipc::kUpdatePipeName);
    EXPECT_TRUE(address);
    auto server = platform::serve_pipe(*address);
    EXPECT_TRUE(server);
    server_ = std::move(*server);
    thread_ = std::thread([this] {
      // One connection is accepted for each reply, so the thread ends only after as many
      // connections as there are replies. A test has to make that many probes, or the joins below
      // keep waiting.
      for (const std::string& reply : replies_) {
        auto connection = server_->accept();
        if (!connection) return;
        // Written without a lock. That holds because the test reads the list only through
        // requests(), which joins this thread first.
        requests_.push_back(testing::read_pipe_message(**connection));
        (void)(*connection)->write_message(std::as_bytes(std::span(reply)));
      }
    });
  }
  ~UpdatePipeServer() {
    // requests() may have joined already, and joining twice throws. Leaving the thread unjoined
    // would end the process when its std::thread is destroyed.
    if (thread_.joinable()) thread_.join();
  }
  // Once every reply has gone out.
  const std::vector<std::string>& requests() {
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  std::vector<std::string> replies_;
  std::unique_ptr<platform::PipeServer> server_;
  // Started in the constructor's body, when all members exist, including requests_, which is
  // declared after it and which the thread fills.
  std::thread thread_;
  std::vector<std::string> requests_;
};

TEST(UpdateServiceProbe, OneVersionRequestPerConnectionWithoutRetries) {
  testing::TemporaryMachine machine;
  // No service: the probe fails at once instead of waiting for the pipe (the
  // bound only tells that from a wait, whose pauses are a second or more).
  auto started = std::chrono::steady_clock::now();
  auto absent = probe_update_service_version(kRelaunchRequestId);
  EXPECT_FALSE(absent);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // The two sides of the size limit: 65536 bytes are returned whole and 65537 are an error. Spaces
  // will do, as the probe hands back the text without parsing it.
  const std::string reply(65536, ' ');
  const std::string too_long(65537, ' ');
  UpdatePipeServer server({"reply", reply, too_long});
  auto first = probe_update_service_version(kRelaunchRequestId);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "reply");
  auto largest = probe_update_service_version(kRelaunchRequestId);
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(largest->size(), 65536u);
  EXPECT_FALSE(probe_update_service_version(kRelaunchRequestId));
  // One request for each of the three connections, the one with the refused reply included. The
  // text is compared byte for byte, so the order of the members counts too.
  EXPECT_EQ(server.requests(),
            std::vector<std::string>(
                3, R"({"schema_version":1,"request_id":"desktop-relaunch-version","command":"version"})"));
}

// The wait with an injected clock, probe and start: each sleep moves the clock.
class RelaunchWait : public ::testing::Test {
 protected:
  // The launcher has to exist on disk because the relaunch looks for it there. It is never run,
  // since the start is injected.
  void SetUp() override {
    launcher_ = machine_.root() / "Program Files/Tessaryn/Client/Tessaryn.exe";
    fs::create_directories(launcher_.parent_path());
    std::ofstream(launcher_) << "#!/bin/sh\n";
  }

  // Runs the wait against these replies (one per probe, the last repeated; a
  // reply of "-" is a failed probe).
  Result<void> wait_for(std::string_view target, std::vector<std::string> replies) {
    RelaunchSeams seams{
        .clock = clock_,
        .sleep =
            [this](std::chrono::milliseconds pause) {
              sleeps_.push_back(pause);
              // Without this step the time would stand still, and a wait whose replies never match
              // would not reach its time limit.
              clock_.advance(pause);
            },
        .probe =
            [this, replies](std::string_view id) -> Result<std::string> {
              EXPECT_EQ(id, "desktop-relaunch-version");
              // With four replies, probes 0 to 3 get their own and later ones get index 3. The
              // list must not be empty, as size() - 1 would wrap around. The count runs on over
              // several waits in one test, so such tests pass a single reply each time.
              const std::string& reply = replies[std::min(probes_, replies.size() - 1)];
              ++probes_;
              if (reply == "-") return fail("failed to open local update pipe: test");
              return reply;
            },
        .start =
            [this](const fs::path& program) -> Result<void> {
              // Recorded before the error is looked at, so a start that fails is listed too.
              started_.push_back(program);
              if (start_error_) return fail(*start_error_);
              return ok();
            }};
    return relaunch_after_update(target, seams);
  }

  static std::string version_reply(std::string_view version, bool ok = true) {
    return std::string(R"({"schema_version":1,"request_id":"desktop-relaunch-version","ok":)") +
           (ok ? "true" : "false") + R"(,"state":"idle","service_version":")" +
           std::string(version) + R"(","ipc_schema_version":1,"downloaded_bytes":0,"total_bytes":0})";
  }

  testing::TemporaryMachine machine_;
  // Built from machine_, which must therefore be declared above it.
  ScopedVariable program_w6432_{"ProgramW6432", (machine_.root() / "Program Files").c_str()};
  // Unset, so that a value from the surrounding environment cannot stand in for the one a test
  // sets.
  ScopedVariable program_files_{"ProgramFiles", nullptr};
  fs::path launcher_;
  platform::FakeClock clock_;
  std::vector<std::chrono::milliseconds> sleeps_;
  // A std::size_t because std::min, which picks the reply, needs both its arguments to have the
  // same type.
  std::size_t probes_ = 0;
  std::vector<fs::path> started_;
  std::optional<std::string> start_error_;
};

TEST_F(RelaunchWait, TheTargetVersionEndsTheWaitAndStartsTheInstalledLauncher) {
  // Names the target version but lacks the state and the byte counts, so the reader rejects it and
  // the wait has to go on.
  const std::string unreadable = R"({"schema_version":1,"ok":true,"service_version":"0.5.41"})";
  auto relaunched = wait_for("0.5.41", {"-", version_reply("0.5.40"), unreadable,
                                        version_reply("0.5.41", false)});
  ASSERT_TRUE(relaunched) << relaunched.error();
  EXPECT_EQ(probes_, 4u);
  // One second after each of the three probes that did not settle it, then two seconds once the
  // target version has answered. The fourth reply counts although its ok is false: only the
  // version decides.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{1s, 1s, 1s, 2s}));
  EXPECT_EQ(started_, std::vector<fs::path>{launcher_});
}

TEST_F(RelaunchWait, TimesOutAfterSixHundredSecondsOfProbes) {
  auto relaunched = wait_for("0.5.41", {version_reply("0.5.40")});
  ASSERT_FALSE(relaunched);
  EXPECT_EQ(relaunched.error(), "Timed out waiting for the updated Tessaryn service");
  // Each probe is followed by a pause of one second, so the probes fall at 0 to 599 seconds. After
  // the 600th pause the limit is reached and no further probe is made.
  EXPECT_EQ(probes_, 600u);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(600, 1s));
  EXPECT_TRUE(started_.empty());
}

TEST_F(RelaunchWait, AnInvalidTargetIsRefusedBeforeAnyProbe) {
  // The service reports the very version asked for, so only the target rule can be what stops
  // this.
  auto relaunched = wait_for("0.5.40", {version_reply("0.5.40")});
  ASSERT_FALSE(relaunched);
  EXPECT_EQ(relaunched.error(), "Invalid update relaunch target");
  EXPECT_EQ(probes_, 0u);
}

TEST_F(RelaunchWait, TheInstalledLauncherIsLookedForUnderProgramFiles) {
  const fs::path other = machine_.root() / "Other";
  fs::create_directories(other / "Tessaryn/Client");
  // An empty file is enough: the launcher is looked for, its content is not examined.
  std::ofstream(other / "Tessaryn/Client/Tessaryn.exe") << "";
  {
    // ProgramW6432 present wins, even empty (a relative path then).
    ScopedVariable files("ProgramFiles", other.c_str());
    ASSERT_TRUE(wait_for("0.5.41", {version_reply("0.5.41")}));
    ScopedVariable empty("ProgramW6432", "");
    auto missing = wait_for("0.5.41", {version_reply("0.5.41")});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Updated Tessaryn launcher is missing");
    // Unset is not the same as empty: only now does the lookup fall back to ProgramFiles.
    ScopedVariable absent("ProgramW6432", nullptr);
    ASSERT_TRUE(wait_for("0.5.41", {version_reply("0.5.41")}));
  }
  // Two starts for three waits, as the missing launcher was never handed to the start. The block's
  // variables are restored by now, so ProgramFiles is unset again for the last case.
  EXPECT_EQ(started_, (std::vector<fs::path>{launcher_, other / "Tessaryn/Client/Tessaryn.exe"}));

  ScopedVariable absent("ProgramW6432", nullptr);
  auto unavailable = wait_for("0.5.41", {version_reply("0.5.41")});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), "Program Files is unavailable");
}

TEST_F(RelaunchWait, AMissingLauncherOrAFailedStartEndsTheRelaunch) {
  start_error_ = "Permission denied (os error 13)";
  auto refused = wait_for("0.5.41", {version_reply("0.5.41")});
  ASSERT_FALSE(refused);
  // The error of the start comes back word for word, with nothing added.
  EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
  start_error_.reset();

  // A link to the launcher is followed.
  fs::rename(launcher_, launcher_.parent_path() / "real.exe");
  // The link's target is relative, so it is resolved from the link's own folder.
  fs::create_symlink("real.exe", launcher_);
  EXPECT_TRUE(wait_for("0.5.41", {version_reply("0.5.41")}));
  fs::remove(launcher_.parent_path() / "real.exe");
  // The link now leads to a folder, so something exists at the path but it is no file, and that
  // counts as missing.
  fs::create_directory(launcher_.parent_path() / "real.exe");
  auto folder = wait_for("0.5.41", {version_reply("0.5.41")});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Updated Tessaryn launcher is missing");
  // Removes the link itself and not the folder it leads to, which leaves nothing at the launcher's
  // path.
  fs::remove(launcher_);
  auto missing = wait_for("0.5.41", {version_reply("0.5.41")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Updated Tessaryn launcher is missing");
}

}  // namespace
}  // namespace tessaryn::launcher
