// tessaryn-vpn-service's update runtime in a product tree under a private
// machine root, with the real updater and the stand-in tools: the service and
// a python3 release channel (the test CA in the machine's trust file) share a
// private network namespace, the manifests are signed with the test release
// key, and the packages are wixl MSIs signed with osslsigncode.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "crypto/hex.h"
#include "crypto/sha.h"
#include "ipc/update_records.h"
#include "json/record.h"
#include "local_pipe/pipe_client.h"
#include "release_signer.h"
#include "system_test_support.h"
#include "temporary_folder.h"
#include "temporary_machine.h"
#include "test_files.h"
#include "test_packages.h"
#include "update_manifest/records.h"
#include "update_manifest/release_channel.h"
#include "update_service_run.h"
#include "updater_run.h"

namespace tessaryn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ipc::UpdateIpcCommand;
using update_manifest::ArtifactTrust;
using update_manifest::ReleaseUpdatePayload;

std::string sha256_hex(std::string_view bytes) {
  return crypto::to_lower_hex(crypto::compute_sha256(bytes));
}

// The packages, made by the build (update_test_packages): 0.5.41 unsigned,
// signed by the expected signer and by another one.
struct Packages {
  std::string unsigned_msi, signed_msi, other_msi, signer_sha256;
};
// The static pointer is set once, on the first call, and shared by the tests of this process. A
// missing "made" marker gives null, which is remembered as well; SetUp asserts against it, so the
// test bodies may dereference the result.
const Packages* packages() {
  static const Packages* made = []() -> const Packages* {
    const fs::path folder = build_folder() / TESSARYN_UPDATE_PACKAGES;
    if (!fs::exists(folder / "made")) return nullptr;
    static Packages p{read_file(folder / "unsigned.msi"), read_file(folder / "signed.msi"),
                      read_file(folder / "other.msi"),
                      certificate_sha256(test_ca_folder() / "signer.pem")};
    return &p;
  }();
  return made;
}

// SetUp lays out the product tree and names the paths but starts nothing. A test calls start()
// itself, so it can publish a release or change files before the service runs, and stop() when it
// wants the clean exit checked and the log complete.
class UpdateRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TESSARYN_TEST_ANCHORS
    GTEST_SKIP() << "this build does not carry the test trust anchors";
#endif
    if (package_tools_missing()) GTEST_SKIP() << "osslsigncode, wixl or msiextract is missing";
    if (run_quietly("/usr/bin/unshare", {"-rn", "/bin/sh", "-c",
                                         "ip link set lo up && ip route add default dev lo"}) != 0)
      GTEST_SKIP() << "no private network namespace can be made here (unshare -rn, ip)";
    ASSERT_NE(packages(), nullptr) << "the build made no test packages (update_test_packages)";
    root_ = fs::canonical(machine_.root());
    auto product = install_update_product(root_);
    ASSERT_TRUE(product.has_value()) << product.error();
    product_ = *product;
    channel_ = root_ / "srv";
    downloads_ = channel_ / "downloads/windows";
    fs::create_directories(downloads_);
    update_pipe_ = {root_ / "run/tessaryn/pipe", std::string(ipc::kUpdatePipeSocketName)};
    ipc_pipe_ = {root_ / "run/tessaryn/pipe", "tessaryn-vpn-service.v3"};
    // These folders are only named here. The service has to make them, and the tests rely on their
    // absence to show that a refused release touched nothing.
    updates_ = root_ / "var/lib/Tessaryn/updates";
    stage_ = updates_ / "0.5.41";
    log_ = root_ / "var/lib/Tessaryn/logs/vpn-service.log";
  }

  void start() {
    service_ = std::make_unique<Child>(
        service_beside_release_channel(TESSARYN_SUPERVISOR, product_, channel_),
        environment_with({"TESSARYN_PLATFORM_ROOT=" + root_.string()}));
    ASSERT_TRUE(service_->wait_for("X_TESSARYN_STATE=RUNNING"))
        << fmt::format("{}", fmt::join(service_->err(), "\n"));
    // Both pipes are laid out just after the running report, each by a
    // thread of its own.
    for (const platform::PipeAddress* pipe : {&update_pipe_, &ipc_pipe_})
      ASSERT_TRUE(testing::wait_for_socket(pipe->folder / pipe->name))
          << fmt::format("{}", fmt::join(log(), "\n"));
  }
  void stop() {
    service_->signal(SIGINT);
    EXPECT_EQ(service_->wait(), 0);
  }

  std::string update(std::string_view id, UpdateIpcCommand command) {
    auto reply = local_pipe::send_local_update_probe(update_pipe_, id, command);
    return reply ? *reply : "failed: " + reply.error();
  }
  // Sends the text unaltered, which the probe in update() cannot do, so malformed and oversized
  // requests can be tried. The word "test" reappears in read errors as "failed to read test
  // response".
  std::string raw(std::string_view request) {
    auto pipe = platform::connect_pipe(update_pipe_);
    if (!pipe) return "no pipe";
    if (!(*pipe)->write_message(bytes_of(request))) return "write failed";
    auto reply = local_pipe::read_pipe_response_text(**pipe, 65536, "test");
    return reply ? *reply : reply.error();
  }
  // The reply once the state has left checking and downloading.
  std::string settled(std::string_view id = "poll") {
    // Polls for up to 30 s and returns the last reply, even when time runs out. A failed request
    // ends the poll as well, since its text names neither state; the caller's comparison then
    // shows it.
    std::string reply;
    wait_until(
        [&] {
          reply = update(id, UpdateIpcCommand::status);
          return reply.find(R"("state":"checking")") == std::string::npos &&
                 reply.find(R"("state":"downloading")") == std::string::npos;
        },
        30s);
    return reply;
  }
  // The state and code once the updater has ended.
  std::string after_install() {
    // Works like settled() but waits for "installing" to pass, so it has to be called after an
    // install was accepted; before that it would return the current state at once.
    std::string reply;
    wait_until(
        [&] {
          reply = update("poll", UpdateIpcCommand::status);
          return reply.find(R"("state":"installing")") == std::string::npos;
        },
        30s);
    return outcome(reply);
  }
  // The settled state and code after a prepare.
  std::string prepared() {
    // The first reply must already say "checking": that way the poll that follows cannot mistake
    // the state left by an earlier prepare for the new result.
    const std::string started = update("p", UpdateIpcCommand::prepare);
    EXPECT_NE(started.find(R"("ok":true,"state":"checking")"), std::string::npos) << started;
    return outcome(settled());
  }
  // Reduces a reply to its state, with a slash and the error code if there is one: "state":"error"
  // and "error_code":"invalid_manifest" give "error/invalid_manifest". Text without these fields
  // gives an empty string.
  static std::string outcome(const std::string& reply) {
    auto field = [&](std::string_view name) {
      // The key includes the value's opening quote, so the value runs from the end of the key to
      // the next quote; a number or null would not match.
      const std::string key = fmt::format(R"("{}":")", name);
      const auto at = reply.find(key);
      if (at == std::string::npos) return std::string();
      const auto start = at + key.size();
      return reply.substr(start, reply.find('"', start) - start);
    };
    const std::string code = field("error_code");
    return code.empty() ? field("state") : field("state") + "/" + code;
  }

  // A payload that agrees with the given package in size and hash, published an hour ago and valid
  // for another day. The signer is the expected one whatever package is passed, so a test can
  // offer a package whose signature does not fit.
  ReleaseUpdatePayload release(std::string_view msi, std::string version = "0.5.41") const {
    ReleaseUpdatePayload p;
    p.version = version;
    p.msi_url = update_manifest::release_msi_prefix() + version + "-x64.msi";
    p.sha256 = sha256_hex(msi);
    p.size = msi.size();
    p.artifact_trust = ArtifactTrust::public_authenticode;
    p.authenticode_certificate_sha256 = packages()->signer_sha256;
    p.published_at = update_timestamp(-3600);
    p.expires_at = update_timestamp(86400);
    p.minimum_version = "0.5.0";
    return p;
  }
  // Serves the manifest text and, under the release's name, the package.
  std::string publish(const ReleaseUpdatePayload& p, std::string_view msi) {
    // The signed text is returned so that a test can compare the staged manifest with it byte for
    // byte.
    const std::string manifest = signer_.envelope(json::write_compact(p));
    write_file(downloads_ / "stable-v1.json", manifest);
    write_file(downloads_ / ("Tessaryn-" + p.version + "-x64.msi"), msi);
    return manifest;
  }

  std::vector<std::string> log() { return read_log(log_); }

  TemporaryMachine machine_;
  ReleaseSigner signer_;
  fs::path root_, product_, channel_, downloads_, updates_, stage_, log_;
  platform::PipeAddress update_pipe_, ipc_pipe_;
  std::unique_ptr<Child> service_;
};

TEST_F(UpdateRuntimeTest, ThePipeAnswersExactlyAndCutsWhatItMustNotRead) {
  start();
  EXPECT_EQ(
      update("v-1", UpdateIpcCommand::version),
      R"({"schema_version":1,"request_id":"v-1","ok":true,"state":"idle","service_version":"0.5.40","ipc_schema_version":1,"downloaded_bytes":0,"total_bytes":0})");
  EXPECT_EQ(
      update("s-1", UpdateIpcCommand::status),
      R"({"schema_version":1,"request_id":"s-1","ok":true,"state":"idle","downloaded_bytes":0,"total_bytes":0})");
  // The same request in positional form, with the command as a one-entry object and blanks around
  // it, must be read like the named form.
  EXPECT_EQ(
      raw(R"( [1,"s-2",{"status":null}] )"),
      R"({"schema_version":1,"request_id":"s-2","ok":true,"state":"idle","downloaded_bytes":0,"total_bytes":0})");
  // The first argument is not a bare id but the whole request_id field with its trailing comma, or
  // nothing where the reply must leave the field out.
  auto idle_rejection = [](std::string_view id, std::string_view code) {
    return fmt::format(
        R"({{"schema_version":1,{}"ok":false,"state":"idle","downloaded_bytes":0,"total_bytes":0,"error_code":"{}"}})",
        id, code);
  };
  // The expected replies also fix the order of the checks. Schema 2 with the id "a:b" is refused
  // for its schema and echoes the id, while schema 1 with the same id is refused for the id and
  // does not echo it.
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"", idle_rejection("", "invalid_request")},
      {R"({"schema_version":1,"request_id":"a","command":"status","more":1})",
       idle_rejection("", "invalid_request")},
      {R"({"schema_version":1,"request_id":"a","command":"STATUS"})",
       idle_rejection("", "invalid_request")},
      {R"({"schema_version":2,"request_id":"a:b","command":"status"})",
       idle_rejection(R"("request_id":"a:b",)", "unsupported_schema")},
      {R"({"schema_version":1,"request_id":"a:b","command":"status"})",
       idle_rejection("", "invalid_request_id")},
      {R"({"schema_version":1,"request_id":")" + std::string(129, 'x') + R"(","command":"status"})",
       idle_rejection("", "invalid_request_id")},
      {R"({"schema_version":1,"request_id":"i","command":"install"})",
       idle_rejection(R"("request_id":"i",)", "update_not_ready")},
  };
  for (const Case& c : cases) EXPECT_EQ(raw(c.request), c.reply) << c.request;

  // Blanks after the JSON pad the request to exactly 8192 bytes, which is still answered. One
  // blank more makes 8193, and the connection is cut without a reply.
  std::string largest = R"({"schema_version":1,"request_id":"big","command":"status"})";
  largest.resize(8192, ' ');
  EXPECT_NE(raw(largest).find(R"("request_id":"big")"), std::string::npos);
  EXPECT_EQ(raw(largest + " ").rfind("failed to read test response", 0), 0u);
  // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. The four bytes before it take
  // indexes 0 to 3, hence the "index 4" in the log line expected below.
  EXPECT_EQ(raw("[1,\"\xC3\x28\",\"status\"]").rfind("failed to read test response", 0), 0u);

  // A client that connects and sends nothing. Its read fails once the service gives up on it, and
  // the request after it shows that the pipe moved on to the next client.
  auto silent = platform::connect_pipe(update_pipe_);
  ASSERT_TRUE(silent.has_value());
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::byte> buffer(16);
  EXPECT_FALSE((*silent)->read(buffer).has_value());
  const auto waited = std::chrono::steady_clock::now() - began;
  // The turn's 3 s limit is what the lower bound holds; the upper one only
  // guards that the cut comes, and a loaded machine has been seen past 6 s.
  EXPECT_GE(waited, 2500ms);
  EXPECT_LE(waited, 20s);
  EXPECT_NE(update("after", UpdateIpcCommand::status).find(R"("request_id":"after")"),
            std::string::npos);
  stop();

  std::vector<std::string> failures;
  // Three lines are expected, one for each connection that was cut, in the order they happened.
  // Requests refused with a proper reply must not appear here.
  for (const auto& line : log())
    if (line.starts_with("update ipc request failed: ")) failures.push_back(line);
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "update ipc request failed: update ipc request exceeds maximum size",
                          "update ipc request failed: update ipc request is not utf-8: invalid "
                          "utf-8 sequence of 1 bytes from index 4",
                          "update ipc request failed: named pipe I/O timed out"}));
  EXPECT_EQ(log().back(), "service stopped");
}

TEST_F(UpdateRuntimeTest, PrepareChecksTheChannelStagesAndRecordsTheFloor) {
  const Packages& msi = *packages();
  start();
  // Nothing newer: no folder is touched.
  publish(release(msi.signed_msi, "0.5.40"), msi.signed_msi);
  // 0.5.40 is the version the service reports of itself, so an equal version counts as up to date.
  EXPECT_EQ(prepared(), "up_to_date");
  EXPECT_FALSE(fs::exists(updates_));

  const fs::path manifest = downloads_ / "stable-v1.json";
  // The cases run in order against the same channel folder, and the status file is removed after
  // each so that it cannot decide the next one.
  struct ChannelCase {
    std::function<void()> serve;
    std::string outcome;
  } channel_cases[] = {
      {[&] { write_file(downloads_ / "stable-v1.json.status", "302 Found"); },
       "error/channel_unreachable"},
      {[&] { write_file(downloads_ / "stable-v1.json.status", "404 Not Found"); },
       "error/channel_unreachable"},
      {[&] { write_file(manifest, std::string(65538, ' ')); }, "error/channel_unreachable"},
      {[&] { write_file(manifest, std::string(65537, ' ')); }, "error/invalid_manifest_size"},
      {[&] { write_file(manifest, ""); }, "error/invalid_manifest_size"},
      {[&] {
         // The payload is a good one; only the signing key differs from the one signer_ uses, so
         // the signature is what must be refused.
         const auto p = release(msi.signed_msi);
         write_file(manifest, ReleaseSigner({1}).envelope(json::write_compact(p)));
       },
       "error/invalid_manifest"},
  };
  for (const ChannelCase& c : channel_cases) {
    c.serve();
    EXPECT_EQ(prepared(), c.outcome);
    fs::remove(downloads_ / "stable-v1.json.status");
  }
  EXPECT_FALSE(fs::exists(updates_));

  // A newer release: downloading, then ready with its three files.
  const auto offered = release(msi.signed_msi);
  const std::string manifest_text = publish(offered, msi.signed_msi);
  // The channel holds the package for this many seconds once half of it is sent, which gives the
  // poll below time to see exactly half the bytes reported.
  write_file(downloads_ / "Tessaryn-0.5.41-x64.msi.delay", "1");
  EXPECT_NE(update("p", UpdateIpcCommand::prepare).find(R"("state":"checking")"),
            std::string::npos);
  EXPECT_TRUE(wait_until(
      [&] {
        return update("d", UpdateIpcCommand::status)
                   .find(fmt::format(
                       R"("ok":true,"state":"downloading","target_version":"0.5.41","downloaded_bytes":{},"total_bytes":{})",
                       msi.signed_msi.size() / 2, msi.signed_msi.size())) != std::string::npos;
      },
      30s));
  fs::remove(downloads_ / "Tessaryn-0.5.41-x64.msi.delay");
  EXPECT_EQ(
      settled("r"),
      fmt::format(
          R"({{"schema_version":1,"request_id":"r","ok":true,"state":"ready","target_version":"0.5.41","downloaded_bytes":{0},"total_bytes":{0}}})",
          msi.signed_msi.size()));
  EXPECT_EQ(read_file(stage_ / "Tessaryn-0.5.41-x64.msi"), msi.signed_msi);
  EXPECT_EQ(read_file(stage_ / "stable-v1.json"), manifest_text);
  EXPECT_EQ(read_file(stage_ / "tessaryn-updater.exe"),
            read_file(product_ / "service/tessaryn-updater.exe"));
  for (const fs::path& folder : {root_ / "var/lib/Tessaryn", updates_, stage_}) {
    // lstat does not follow links, so a symbolic link in place of a folder would be caught. The
    // mask 07777 takes in the set-id and sticky bits, so the mode must be 0700 and nothing more.
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, ::getuid()) << folder;  // root of the service's namespace
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  // The floor is compared as exact text, field order included. It names the accepted release and
  // is the mark against which later manifests are measured.
  const std::string floor =
      fmt::format(R"({{"published_at":"{}","version":"0.5.41","artifact_sha256":"{}"}})",
                  offered.published_at, offered.sha256);
  EXPECT_EQ(read_file(updates_ / "accepted-release-v1.json"), floor);

  // Cancel removes the ready stage; the same manifest is accepted again.
  EXPECT_EQ(outcome(update("c", UpdateIpcCommand::cancel)), "cancelled");
  // The cancel takes the stage but not the floor, so the next prepare meets a manifest published
  // at the very time the floor records. Equal is accepted; older is not.
  EXPECT_FALSE(fs::exists(stage_));
  EXPECT_EQ(prepared(), "ready");

  // What the download brings must be what the manifest signed; the floor
  // stays as it was and no version folder is left.
  struct StageCase {
    std::function<void()> serve;
    std::string outcome;
  } stage_cases[] = {
      {[&] {
         // The package itself is right, but the length given for it is one byte more than the
         // manifest signs.
         publish(offered, msi.signed_msi);
         write_file(downloads_ / "Tessaryn-0.5.41-x64.msi.length",
                    std::to_string(msi.signed_msi.size() + 1));
       },
       "error/artifact_size_mismatch"},
      {[&] {
         // One flipped bit in the middle leaves the size as signed, so the size check passes and
         // the hash has to catch it.
         std::string changed = msi.signed_msi;
         changed[changed.size() / 2] ^= 1;
         publish(offered, changed);
       },
       "error/artifact_hash_mismatch"},
      {[&] {
         // Size and hash match this package, so the refusal can come only from its signature.
         // Published 60 s ago, it is newer than the floor's hour and is not taken for a replay.
         // The floor must still not move, as the release was refused.
         auto p = release(msi.other_msi);
         p.published_at = update_timestamp(-60);
         publish(p, msi.other_msi);
       },
       "error/artifact_authenticode_rejected"},
      {[&] {
         auto p = release(msi.unsigned_msi);
         p.published_at = update_timestamp(-60);
         publish(p, msi.unsigned_msi);
       },
       "error/artifact_authenticode_rejected"},
  };
  // The stage left by the last prepare has to go first, so that a folder found after a case can be
  // blamed on that case.
  EXPECT_EQ(outcome(update("c", UpdateIpcCommand::cancel)), "cancelled");
  for (const StageCase& c : stage_cases) {
    c.serve();
    EXPECT_EQ(prepared(), c.outcome);
    EXPECT_FALSE(fs::exists(stage_));
    EXPECT_EQ(read_file(updates_ / "accepted-release-v1.json"), floor);
    fs::remove(downloads_ / "Tessaryn-0.5.41-x64.msi.length");
  }

  // An older publication is a replay; a floor that cannot be read stops all.
  auto older = release(msi.signed_msi);
  // Two hours old against the floor's one hour. The signature and the package are good, so the
  // publication time alone makes it a replay.
  older.published_at = update_timestamp(-7200);
  publish(older, msi.signed_msi);
  EXPECT_EQ(prepared(), "error/manifest_replay");
  publish(offered, msi.signed_msi);
  // An empty floor file is not the same as none: a first release is accepted without a floor, but
  // an unreadable one has to refuse even a release that was accepted before.
  write_file(updates_ / "accepted-release-v1.json", "");
  EXPECT_EQ(prepared(), "error/release_floor_unavailable");
  EXPECT_FALSE(fs::exists(stage_));
  stop();
}

TEST_F(UpdateRuntimeTest, InstallHandsTheStageToTheUpdaterOnlyWhenReadyAndIdle) {
  const Packages& msi = *packages();
  publish(release(msi.signed_msi), msi.signed_msi);
  const fs::path real_updater = product_ / "service/tessaryn-updater.exe";
  // Kept so that the real program can be put back after the failing script. Prepare copies the
  // updater from the product folder into the stage, so a swap here takes effect with the next
  // prepare.
  const std::string real_updater_bytes = read_file(real_updater);
  start();
  EXPECT_EQ(outcome(update("i", UpdateIpcCommand::install)), "idle/update_not_ready");

  // A staged updater that fails is reported by its exit code. It fails only
  // once the install was answered: one that ended first would be reported
  // before the reply was made.
  const fs::path answered = root_ / "install-answered";
  fs::remove(real_updater);
  // The script waits for the marker file for at most 1200 turns of 0.05 s, about a minute, so it
  // cannot linger if the test ends early.
  write_file(real_updater, fmt::format("#!/bin/sh\n"
                                       "i=0\n"
                                       "while [ ! -e '{}' ] && [ $i -lt 1200 ]; do\n"
                                       "  sleep 0.05; i=$((i + 1))\n"
                                       "done\n"
                                       "exit 7\n",
                                       answered.string()));
  fs::permissions(real_updater, fs::perms(0755));
  EXPECT_EQ(prepared(), "ready");
  EXPECT_EQ(outcome(raw(R"([1,"i","install"])")), "installing");
  write_file(answered, "");
  EXPECT_EQ(after_install(), "error/updater_failed");
  fs::remove(real_updater);
  write_file(real_updater, real_updater_bytes);
  fs::permissions(real_updater, fs::perms(0755));
  // A failed install is not final: a new prepare stages the release again, now with the real
  // updater.
  EXPECT_EQ(prepared(), "ready");

  // A connection up on the user-local road keeps the installer away.
  auto command = [&](std::string_view id, std::string_view name, std::string_view payload) {
    // Speaks to the service's other pipe, whose messages have their own schema, version 3. The
    // payload is inserted as JSON, not as a quoted string.
    auto pipe = local_pipe::open_local_service_pipe(ipc_pipe_);
    if (!pipe) return std::string("no pipe");
    const std::string text = fmt::format(
        R"({{"schema_version":3,"message_type":"request","request_id":"{}","command":"{}","payload":{}}})",
        id, name, payload);
    if (!(*pipe)->write_message(bytes_of(text))) return std::string("write failed");
    auto reply = local_pipe::read_pipe_response_text(**pipe, 65536, "test");
    return reply ? *reply : reply.error();
  };
  const std::string connected = command(
      "c-1", "connect_user_local",
      R"({"origin":"user_local","transport":"naive","profile":{"host":"proxy.example","port":443,)"
      R"("username":"user","password":"secret","renderer_double_engine_pid_file":")" +
          (root_ / "engine.pid").string() + R"("},"local_policy":{}})");
  ASSERT_NE(connected.find(R"("state":"connected")"), std::string::npos) << connected;
  // The refusal reports the state as still "ready". The stage survives it, and the client below
  // installs after the disconnect without another prepare.
  EXPECT_EQ(
      raw(R"([1,"i","install"])"),
      R"({"schema_version":1,"request_id":"i","ok":false,"state":"ready","downloaded_bytes":0,"total_bytes":0,"error_code":"vpn_active"})");
  // The tunnel must be reported idle before the next install, or that one would be refused as
  // vpn_active too.
  ASSERT_NE(command("d-1", "disconnect", "{}").find(R"("state":"idle")"), std::string::npos);

  // From a client process: the staged updater waits for it, then installs.
  Child client({"/usr/bin/python3", "-c", kInstallClientScript,
                (update_pipe_.folder / update_pipe_.name).string()},
               environment_with({}));
  ASSERT_TRUE(client.wait_for(R"("state":"installing")"));
  EXPECT_EQ(outcome(client.out().front()), "installing");
  // The updater's command line, read while it waits. Other tests run staged updaters of
  // their own at the same time, so only a process naming this test's stage is ours.
  std::vector<std::string> arguments;
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
          std::string cmdline = read_file(entry.path() / "cmdline");
          if (cmdline.find("--install-staged") == std::string::npos ||
              cmdline.find(stage_.string()) == std::string::npos)
            continue;
          // Arguments in cmdline are each ended by a NUL, so "a\0b\0" splits into "a" and "b". The
          // list is cleared first so that it holds one process's arguments.
          arguments.clear();
          for (std::size_t at = 0; at < cmdline.size();) {
            const std::size_t end = cmdline.find('\0', at);
            arguments.push_back(cmdline.substr(at, end - at));
            at = end + 1;
          }
          return true;
        }
        return false;
      },
      30s));
  // The updater runs from the stage, not from the product folder, and gets the staged package, the
  // staged manifest and the process id of the client that asked.
  EXPECT_EQ(arguments, (std::vector<std::string>{
                           (stage_ / "tessaryn-updater.exe").string(), "--install-staged",
                           (stage_ / "Tessaryn-0.5.41-x64.msi").string(),
                           (stage_ / "stable-v1.json").string(), std::to_string(client.pid())}));
  // With the client still alive, a short pause must change nothing: the state stays "installing"
  // and the package's file is not there yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(outcome(update("s", UpdateIpcCommand::status)), "installing");
  EXPECT_FALSE(fs::exists(root_ / "opt/Tessaryn Notes/README.txt"));
  // Ending the client releases the updater. wait() also reaps it, so its process id does not stay
  // behind as a zombie.
  client.signal(SIGTERM);
  client.wait();
  // The package's file shows that the installer did run, yet the same service is still there to
  // answer. An install that leaves the old service running is reported as an error, not as
  // success.
  EXPECT_EQ(after_install(), "error/install_did_not_replace_service");
  EXPECT_NE(read_file(root_ / "opt/Tessaryn Notes/README.txt").find("0.5.41"), std::string::npos);
  stop();
}

TEST_F(UpdateRuntimeTest, AStopDuringADownloadEndsTheServiceAtOnce) {
  const Packages& msi = *packages();
  publish(release(msi.signed_msi), msi.signed_msi);
  // The delay is far longer than any limit on the stop below, so a stop that waited for the
  // download to finish would fail them.
  write_file(downloads_ / "Tessaryn-0.5.41-x64.msi.delay", "30");
  start();
  update("p", UpdateIpcCommand::prepare);
  // The download holds for 30 s once half of it has come; the check before
  // it (its TLS connection, the manifest) can take half a minute on a loaded
  // machine under the sanitizers, so only the wait for that half is long.
  ASSERT_TRUE(wait_until(
      [&] {
        // Two questions are needed: the first rules out a download still at 0 bytes, but it would
        // also hold during the check, so the second asks for the downloading state itself.
        return update("d", UpdateIpcCommand::status)
                       .find(
                           R"("state":"downloading","target_version":"0.5.41","downloaded_bytes":0)") ==
                   std::string::npos &&
               update("d", UpdateIpcCommand::status).find(R"("state":"downloading")") !=
                   std::string::npos;
      },
      120s));
  // The stop sequence keeps to its 5-second wait hint, from the stop-pending
  // report to the stopped one, though the download has 30 s to go; the whole
  // stop, the process's own end included, only has to come well before it.
  const auto began = std::chrono::steady_clock::now();
  // Two clocks run from here: one from the signal to the process's end, the other from the
  // stop-pending report to the stopped one.
  service_->signal(SIGINT);
  ASSERT_TRUE(service_->wait_for("X_TESSARYN_STATE=STOP_PENDING"));
  const auto pending = std::chrono::steady_clock::now();
  ASSERT_TRUE(service_->wait_for("X_TESSARYN_STATE=STOPPED"));
  EXPECT_LT(std::chrono::steady_clock::now() - pending, 5s);
  EXPECT_EQ(service_->wait(), 0);
  // 20 s stays clear of the 30 s hold, so passing shows that the download was abandoned and not
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  // The log must end with the normal closing line, so the service left through its stop sequence
  // even with a download open.
  EXPECT_EQ(log().back(), "service stopped");
}

}  // namespace
}  // namespace tessaryn::testing
