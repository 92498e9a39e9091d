// A whole update in a product tree under the supervisor, with the real
// updater, msiexec.exe and launcher: the service prepares a release from the
// python3 release channel in a private network namespace, hands it to the
// staged updater, and msiexec.exe stops the service through the supervisor,
// replaces its program with the package's (a copy of this build's service
// that reports 0.5.41) and starts it again; the launcher's relaunch mode then
// sees 0.5.41 and starts the installed launcher. And the installer's stops
// that fail: the product folder stays as it was; an installer killed between
// its renames, and two installers at once: the product folder holds one
// whole release, which the service runs.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "crypto/hex.h"
#include "crypto/sha.h"
#include "ipc/update_records.h"
#include "json/record.h"
#include "local_pipe/pipe_client.h"
#include "platform/service_manager.h"
#include "release_signer.h"
#include "system_test_support.h"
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

const fs::path kPackages = build_folder() / TESSARYN_UPDATE_PACKAGES;

// How many lines of a child's output hold `text`, once there are `expected`
// (the output is read on a thread of its own) or 60 s have passed.
long lines_with(Child& child, std::string_view text, long expected) {
  long seen = 0;
  wait_until(
      [&] {
        const auto lines = child.out();
        seen = std::ranges::count_if(lines,
                                     [&](const std::string& l) { return l.find(text) != l.npos; });
        return seen >= expected;
      },
      60s);
  return seen;
}

// The installed service's package identity, as its console mode measures it.
ProgramRun installed_identity(const fs::path& product) {
  return run_program(product / "service/tessaryn-vpn-service.exe",
                     {"--phase9-package-identity-json"});
}

// The members of a measured identity that name the product and its signer.
std::string measured_signer(const std::string& identity) {
  std::string kept;
  for (const char* member : {"\"platform\":", "\"product_id\":", "\"signer_digest\":"}) {
    const auto at = identity.find(member);
    if (at == std::string::npos) return {};
    kept += identity.substr(at, identity.find_first_of(",}", at) - at) + ";";
  }
  return kept;
}

class UpdateCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TESSARYN_TEST_ANCHORS
    GTEST_SKIP() << "this build does not carry the test trust anchors";
#endif
    if (fs::exists(kPackages / "tools-missing"))
      GTEST_SKIP() << "osslsigncode, wixl or msiextract is missing";
    ASSERT_TRUE(fs::exists(kPackages / "made"))
        << "the build made no test packages (update_test_packages)";
    ASSERT_FALSE(fs::exists(kPackages / "cycle-refused"))
        << "no copy of the service reporting 0.5.41: " << read_file(kPackages / "cycle-refused");
    root_ = fs::canonical(machine_.root());
    auto product = install_update_product(root_);
    ASSERT_TRUE(product.has_value()) << product.error();
    product_ = *product;
    stage_ = root_ / "var/lib/Tessaryn/updates/0.5.41";
  }

  // The installed service as the supervisor runs it, without a release
  // channel, on this machine root.
  std::vector<std::string> supervised_service() const {
    return {TESSARYN_SUPERVISOR, (product_ / "service/tessaryn-vpn-service.exe").string(),
            "--windows-service"};
  }
  std::vector<std::string> on_this_machine() const {
    return environment_with({"TESSARYN_PLATFORM_ROOT=" + root_.string()});
  }

  // Whether the service answers `version` on the update pipe with `release`
  // within `limit`; `answer` holds its last answer, or why there was none.
  bool answers_release(std::string_view release, std::chrono::seconds limit,
                       std::string& answer) const {
    const platform::PipeAddress update_pipe{root_ / "run/tessaryn/pipe",
                                            std::string(ipc::kUpdatePipeSocketName)};
    return wait_until(
        [&] {
          auto reply = local_pipe::send_local_update_probe(update_pipe, "version",
                                                           UpdateIpcCommand::version);
          answer = reply ? *reply : "failed: " + reply.error();
          return answer.find(fmt::format(R"("service_version":"{}")", release)) !=
                 std::string::npos;
        },
        limit);
  }

  TemporaryMachine machine_;
  fs::path root_, product_, stage_;
};

TEST_F(UpdateCycleTest, TheInstallerReplacesTheRunningServiceAndTheDesktopIsRelaunched) {
  if (run_quietly("/usr/bin/unshare", {"-rn", "/bin/sh", "-c",
                                       "ip link set lo up && ip route add default dev lo"}) != 0)
    GTEST_SKIP() << "no private network namespace can be made here (unshare -rn, ip)";
  const std::string package = read_file(kPackages / "cycle.msi");
  const std::string newer_service = read_file(kPackages / "cycle/tessaryn-vpn-service.exe");
  const fs::path channel = root_ / "srv";
  const fs::path downloads = channel / "downloads/windows";
  fs::create_directories(downloads);
  update_manifest::ReleaseUpdatePayload release;
  release.version = "0.5.41";
  release.msi_url = update_manifest::release_msi_prefix() + "0.5.41-x64.msi";
  release.sha256 = crypto::to_lower_hex(crypto::compute_sha256(package));
  release.size = package.size();
  release.artifact_trust = update_manifest::ArtifactTrust::public_authenticode;
  release.authenticode_certificate_sha256 = certificate_sha256(test_ca_folder() / "signer.pem");
  release.published_at = update_timestamp(-3600);
  release.expires_at = update_timestamp(86400);
  release.minimum_version = "0.5.0";
  write_file(downloads / "stable-v1.json", ReleaseSigner().envelope(json::write_compact(release)));
  write_file(downloads / "Tessaryn-0.5.41-x64.msi", package);

  Child supervisor(service_beside_release_channel(TESSARYN_SUPERVISOR, product_, channel),
                   environment_with({"TESSARYN_PLATFORM_ROOT=" + root_.string()}));
  ASSERT_TRUE(supervisor.wait_for("X_TESSARYN_STATE=RUNNING"))
      << fmt::format("{}", fmt::join(supervisor.err(), "\n"));
  const platform::PipeAddress update_pipe{root_ / "run/tessaryn/pipe",
                                          std::string(ipc::kUpdatePipeSocketName)};
  auto ask = [&](UpdateIpcCommand command) {
    auto reply = local_pipe::send_local_update_probe(update_pipe, "cycle", command);
    return reply ? *reply : "failed: " + reply.error();
  };
  auto state_is = [&](std::string_view state) {
    return ask(UpdateIpcCommand::status).find(fmt::format(R"("state":"{}")", state)) !=
           std::string::npos;
  };
  ASSERT_TRUE(wait_until([&] { return fs::exists(update_pipe.folder / update_pipe.name); }, 60s));

  // prepare -> ready
  EXPECT_NE(ask(UpdateIpcCommand::prepare).find(R"("state":"checking")"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return state_is("ready"); }, 120s)) << ask(UpdateIpcCommand::status);

  // install, from a client the updater waits for.
  const ProgramRun identity_before = installed_identity(product_);
  ASSERT_EQ(identity_before.code, 0) << identity_before.err;
  Child client({"/usr/bin/python3", "-c", kInstallClientScript,
                (update_pipe.folder / update_pipe.name).string()},
               environment_with({}));
  ASSERT_TRUE(client.wait_for(R"("state":"installing")"));
  EXPECT_TRUE(fs::exists(product_ / "service/tessaryn-vpn-service.exe"));
  EXPECT_NE(read_file(product_ / "service/tessaryn-vpn-service.exe"), newer_service);
  client.signal(SIGTERM);
  client.wait();

  // msiexec.exe stops the service, replaces its program and starts it: a new
  // service process answers with the new version.
  // The old service reports the updater's end as an error when nothing
  // replaced it; the wait ends there too.
  std::string version;
  wait_until(
      [&] {
        version = ask(UpdateIpcCommand::version);
        return version.find(R"("service_version":"0.5.41")") != std::string::npos ||
               version.find(R"("state":"error")") != std::string::npos;
      },
      180s);
  ASSERT_NE(version.find(R"("service_version":"0.5.41")"), std::string::npos)
      << version << "\n"
      << read_file(stage_ / "install.log") << fmt::format("{}", fmt::join(supervisor.out(), "\n"));
  EXPECT_EQ(
      version,
      R"({"schema_version":1,"request_id":"cycle","ok":true,"state":"idle","service_version":"0.5.41","ipc_schema_version":1,"downloaded_bytes":0,"total_bytes":0})");
  EXPECT_EQ(lines_with(supervisor, "X_TESSARYN_STATE=RUNNING", 2), 2);
  EXPECT_EQ(lines_with(supervisor, "service exited with code 0", 1), 1);
  EXPECT_EQ(read_file(product_ / "service/tessaryn-vpn-service.exe"), newer_service);
  EXPECT_EQ(read_file(product_ / "service/tessaryn-vpn-service.exe.p7s"),
            read_file(kPackages / "cycle/tessaryn-vpn-service.exe.p7s"));
  EXPECT_EQ(read_file(product_ / "README.txt"), "release 0.5.41\n");
  // The package's program is measured under the same signer, with its own
  // artifact digest, as the version it now reports.
  const ProgramRun identity_after = installed_identity(product_);
  EXPECT_EQ(identity_after.code, 0) << identity_after.err;
  EXPECT_NE(identity_after.out.find(R"("version":"0.5.41")"), std::string::npos)
      << identity_after.out;
  EXPECT_EQ(measured_signer(identity_after.out), measured_signer(identity_before.out));
  EXPECT_NE(measured_signer(identity_after.out), "");
  // The new service holds the release it runs against the channel: nothing newer.
  EXPECT_NE(ask(UpdateIpcCommand::prepare).find(R"("state":"checking")"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return state_is("up_to_date"); }, 60s))
      << ask(UpdateIpcCommand::status);
  const std::string log = read_file(stage_ / "install.log");
  const fs::path control = root_ / "run/tessaryn-service-supervisor/control";
  for (const std::string& line :
       {"Stopping the service through the service supervisor at " + control.string(),
        std::string("The service has stopped"),
        "Installed " + (product_ / "service/tessaryn-vpn-service.exe").string(),
        "Starting the service through the service supervisor at " + control.string(),
        std::string("The service runs"),
        std::string("Product: Tessaryn -- Installation completed successfully.")})
    EXPECT_NE(log.find(line), std::string::npos) << line << " is not in\n" << log;
  EXPECT_LT(log.find("The service has stopped"), log.find("Installed "));
  EXPECT_LT(log.find("Installed "), log.find("Starting the service"));

  // The relaunch sees 0.5.41 and starts the installed launcher, which starts
  // the desktop application (here the double that reports its start).
  const fs::path client_folder = product_ / "Client";
  fs::create_directories(client_folder / "app");
  write_file(client_folder / "app/desktop.jar", "");
  const fs::path javaw = client_folder / "runtime/bin/javaw.exe";
  fs::copy_file(TESSARYN_JAVAW_DOUBLE, javaw.string() + ".new");
  fs::rename(javaw.string() + ".new", javaw);
  const fs::path report = root_ / "desktop-started";
  std::vector<std::string> environment;
  for (std::string& entry : environment_with({}))
    if (!entry.starts_with("DISPLAY=") && !entry.starts_with("LOCALAPPDATA="))
      environment.push_back(std::move(entry));
  for (std::string entry :
       {"TESSARYN_PLATFORM_ROOT=" + root_.string(), "ProgramW6432=" + (root_ / "opt").string(),
        "LOCALAPPDATA=" + (root_ / "local").string(), "JAVAW_DOUBLE_REPORT=" + report.string()})
    environment.push_back(std::move(entry));
  Child relaunch({(client_folder / "Tessaryn.exe").string(), "--relaunch-after-update", "0.5.41"},
                 environment);
  EXPECT_EQ(relaunch.wait(), 0) << fmt::format("{}", fmt::join(relaunch.err(), "\n"));
  EXPECT_TRUE(wait_until([&] { return read_file(report).find("cwd ") != std::string::npos; }, 60s))
      << "the installed launcher did not start the desktop application";

  supervisor.signal(SIGINT);
  EXPECT_EQ(supervisor.wait(), 0);
}

// The extraction folders an installer left in Program Files.
std::vector<std::string> extraction_folders(const fs::path& program_files) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(program_files))
    if (entry.path().filename().string().starts_with(".msiexec-"))
      found.push_back(entry.path().filename().string());
  return found;
}

// msiexec.exe killed (SIGKILL) once it has asked the supervisor to stop the
// service: while the stop is under way, and after the service has stopped
// (msiexec held still until then, so that nothing has moved). Either way
// the supervisor starts the service again, which answers `version`; the
// extraction folder the killed installer left is removed by the next
// installer, which installs the package.
TEST_F(UpdateCycleTest, AKilledInstallerLeavesTheServiceRunning) {
  Child supervisor(supervised_service(), on_this_machine());
  ASSERT_TRUE(supervisor.wait_for("X_TESSARYN_STATE=RUNNING"))
      << fmt::format("{}", fmt::join(supervisor.err(), "\n"));
  std::string answer;
  ASSERT_TRUE(answers_release("0.5.40", 60s, answer)) << answer;

  const fs::path log = root_ / "install.log";
  const std::vector<std::string> install = {
      TESSARYN_MSIEXEC, "/i",        (kPackages / "cycle.msi").string(), "/passive", "/norestart",
      "/l*v",           log.string()};
  const std::string installed_service = read_file(product_ / "service/tessaryn-vpn-service.exe");
  struct Case {
    const char* name;
    bool hold_until_stopped;
  } cases[] = {{"killed while the service stops", false},
               {"killed after the service stopped", true}};
  long stops = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++stops;
    Child msiexec(install, on_this_machine());
    ASSERT_EQ(lines_with(supervisor, "X_TESSARYN_STATE=STOP_PENDING", stops), stops)
        << read_file(log);
    if (c.hold_until_stopped) {
      msiexec.signal(SIGSTOP);
      ASSERT_EQ(lines_with(supervisor, "service exited with code 0", stops), stops);
    }
    msiexec.signal(SIGKILL);
    EXPECT_EQ(msiexec.wait(), 128 + SIGKILL);
    // The kill landed between the stop and the start.
    EXPECT_EQ(read_file(log).find("Starting the service"), std::string::npos) << read_file(log);

    EXPECT_TRUE(answers_release("0.5.40", 120s, answer))
        << answer << fmt::format("{}", fmt::join(supervisor.out(), "\n"));
    EXPECT_EQ(lines_with(supervisor, "X_TESSARYN_STATE=RUNNING", stops + 1), stops + 1);
    EXPECT_EQ(read_file(product_ / "service/tessaryn-vpn-service.exe"), installed_service);
    // Each installer removes what the one before left.
    EXPECT_EQ(extraction_folders(root_ / "opt").size(), 1u);
  }

  Child msiexec(install, on_this_machine());
  EXPECT_EQ(msiexec.wait(), 0) << read_file(log);
  EXPECT_EQ(extraction_folders(root_ / "opt"), std::vector<std::string>{});
  EXPECT_NE(read_file(log).find("Removed " + (root_ / "opt/.msiexec-").string()), std::string::npos)
      << read_file(log);
  EXPECT_TRUE(answers_release("0.5.41", 120s, answer)) << answer;
  supervisor.signal(SIGINT);
  EXPECT_EQ(supervisor.wait(), 0);
}

// What each file, folder and link below a folder holds (files by their
// SHA-256): what "wholly one release" compares.
using TreeContents = std::map<std::string, std::string>;

TreeContents tree_contents(const fs::path& folder) {
  TreeContents contents;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink())
      contents[name] = "link to " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      contents[name] = "folder";
    else
      contents[name] = crypto::to_lower_hex(crypto::compute_sha256(read_file(entry.path())));
  }
  return contents;
}

// The names whose contents differ between two trees, for a failure's message.
std::string differences(const TreeContents& a, const TreeContents& b) {
  std::string names;
  for (const auto& [name, contents] : a)
    if (!b.contains(name) || b.at(name) != contents) names += " " + name;
  for (const auto& [name, contents] : b)
    if (!a.contains(name)) names += " " + name;
  return names.empty() ? " none" : names;
}

// A release as the product folder holds it once it went in: `installed`
// with the package's files (name below the product folder, source) in place.
TreeContents with_release(TreeContents installed, const std::vector<PackageFile>& files) {
  for (const PackageFile& file : files)
    installed[file.name] = crypto::to_lower_hex(crypto::compute_sha256(read_file(file.source)));
  return installed;
}

// A release of a new renderer and the artifact manifest that names it, made
// from the installed product: a product with the new renderer and the old
// manifest (or the other way round) is one the service refuses to start.
std::vector<PackageFile> renderer_release(const fs::path& product, const fs::path& folder) {
  fs::create_directories(folder);
  const std::string jar = read_file(product / "runtime/renderer/tessaryn-renderer.jar");
  const std::string newer_jar = jar + "release=0.5.41\n";
  std::string manifest = read_file(product / "runtime/renderer/artifact-manifest-v1.json");
  const std::string digest = crypto::to_lower_hex(crypto::compute_sha256(jar));
  manifest.replace(manifest.find(digest), digest.size(),
                   crypto::to_lower_hex(crypto::compute_sha256(newer_jar)));
  write_file(folder / "tessaryn-renderer.jar", newer_jar);
  write_file(folder / "artifact-manifest-v1.json", manifest);
  return {{"runtime/renderer/tessaryn-renderer.jar", folder / "tessaryn-renderer.jar"},
          {"runtime/renderer/artifact-manifest-v1.json", folder / "artifact-manifest-v1.json"}};
}

// The files of the whole-cycle package (cycle.msi).
std::vector<PackageFile> cycle_release() {
  return {
      {"README.txt", kPackages / "README.txt"},
      {"service/tessaryn-vpn-service.exe", kPackages / "cycle/tessaryn-vpn-service.exe"},
      {"service/tessaryn-vpn-service.exe.p7s", kPackages / "cycle/tessaryn-vpn-service.exe.p7s"}};
}

std::vector<std::string> install_command(const fs::path& msi, const fs::path& log) {
  return {TESSARYN_MSIEXEC, "/i", msi.string(), "/passive", "/norestart", "/l*v", log.string()};
}

// The rename calls (of any form) a trace written by strace holds: those
// entered, or only those that have returned (strace writes a call's name on
// its entry and its result on its exit).
std::vector<std::string> renames(const fs::path& trace, bool returned) {
  std::istringstream lines(read_file(trace));
  std::vector<std::string> found;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("rename") && (!returned || line.find(") = ") != std::string::npos))
      found.push_back(line);
  return found;
}

// The process strace runs and traces: its one child.
pid_t traced_process(pid_t strace) {
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", strace));
  pid_t child = 0;
  children >> child;
  return child;
}

// msiexec.exe killed around each of its renames: strace holds one rename 1 s,
// on its entry (nothing has moved yet) or on its exit (it is done), and the
// installer is killed there, in its first rename, then in its second, and so
// on until a run ends by itself. The package replaces the folder the service
// runs from, so the service is stopped for it. Killed on the exit of the
// exchange, the new release is in place, the old one in the extraction folder
// the installer leaves, and the service is started from the new folder. After
// each kill the product folder holds wholly the old release or wholly the new
// one, and the service has started again on it (it checks the renderer
// against the manifest at every start) and answers `version` within 30 s; the
// run that ends by itself installs the new release. The second row installs
// the first row's old release back over its new one.
TEST_F(UpdateCycleTest, AnInstallerKilledBetweenItsRenamesLeavesOneWholeRelease) {
  if (run_quietly("/usr/bin/strace", {"-qq", "-o", "/dev/null", "/bin/true"}) != 0)
    GTEST_SKIP() << "strace cannot trace here";
  const std::vector<PackageFile> files = renderer_release(product_, root_ / "release");
  const fs::path package = root_ / "renderer.msi";
  ASSERT_TRUE(build_product_msi(root_ / "scratch", package, "0.5.40", files));
  const TreeContents old_release = tree_contents(product_);
  const TreeContents new_release = with_release(old_release, files);
  std::vector<PackageFile> installed_files;
  fs::create_directories(root_ / "installed");
  for (const PackageFile& file : files) {
    const fs::path copy = root_ / "installed" / file.source.filename();
    fs::copy_file(product_ / file.name, copy);
    installed_files.push_back({file.name, copy});
  }
  const fs::path back_package = root_ / "renderer-back.msi";
  ASSERT_TRUE(build_product_msi(root_ / "scratch-back", back_package, "0.5.40", installed_files));

  Child supervisor(supervised_service(), on_this_machine());
  ASSERT_TRUE(supervisor.wait_for("X_TESSARYN_STATE=RUNNING"))
      << fmt::format("{}", fmt::join(supervisor.err(), "\n"));
  std::string answer;
  ASSERT_TRUE(answers_release("0.5.40", 60s, answer)) << answer;

  const fs::path log = root_ / "install.log";
  const fs::path trace = root_ / "renames";
  // LeakSanitizer cannot run under a tracer.
  std::vector<std::string> traced_environment;
  for (std::string& entry : on_this_machine())
    if (!entry.starts_with("ASAN_OPTIONS=")) traced_environment.push_back(std::move(entry));
  traced_environment.push_back("ASAN_OPTIONS=detect_leaks=0");
  struct Row {
    const char* held;
    fs::path package;
    const TreeContents& from;
    const TreeContents& to;
  } rows[] = {{"enter", package, old_release, new_release},
              {"exit", back_package, new_release, old_release}};
  long runs = 0;
  for (const Row& row : rows) {
    const bool on_exit = std::string_view(row.held) == "exit";
    long exchanges_killed = 0;
    for (long kill_in = 1;; ++kill_in) {
      SCOPED_TRACE(fmt::format("killed held on {} of rename {}", row.held, kill_in));
      ASSERT_LE(kill_in, 10) << "the installer renames without end";
      ++runs;
      fs::remove(log);
      fs::remove(trace);
      // The rename to be killed in is held, the others run at once.
      std::vector<std::string> traced = {
          "/usr/bin/strace",
          "-qq",
          "-o",
          trace.string(),
          "-e",
          "signal=none",
          "-e",
          "trace=rename,renameat,renameat2",
          "-e",
          fmt::format("inject=rename,renameat,renameat2:delay_{}=1000000:when={}", row.held,
                      kill_in)};
      for (std::string& part : install_command(row.package, log)) traced.push_back(std::move(part));
      Child msiexec(traced, traced_environment);
      bool killed = false;
      ASSERT_TRUE(wait_until(
          [&] {
            killed = static_cast<long>(renames(trace, on_exit).size()) >= kill_in;
            return killed ||
                   read_file(log).find("MainEngineThread is returning") != std::string::npos;
          },
          120s))
          << read_file(log);
      if (killed) {
        const pid_t traced = traced_process(msiexec.pid());
        ASSERT_GT(traced, 0) << "strace runs no installer";
        ::kill(traced, SIGKILL);
      }
      const int code = msiexec.wait();

      const TreeContents held = tree_contents(product_);
      ASSERT_TRUE(held == row.from || held == row.to)
          << "the product folder holds a mix of two releases; against the old one it differs in"
          << differences(held, row.from) << ", against the new one in" << differences(held, row.to)
          << "\n"
          << read_file(log);
      EXPECT_TRUE(answers_release("0.5.40", 30s, answer))
          << answer << "\n"
          << fmt::format("{}", fmt::join(supervisor.out(), "\n"));
      EXPECT_EQ(lines_with(supervisor, "X_TESSARYN_STATE=RUNNING", runs + 1), runs + 1);
      if (!killed) {
        EXPECT_EQ(code, 0) << read_file(log);
        EXPECT_EQ(differences(held, row.to), " none");
        EXPECT_GE(exchanges_killed, 1) << "no kill landed in the exchange";
        break;
      }
      EXPECT_EQ(code, 128 + SIGKILL);
      // The kill in the exchange landed before it or after it.
      if (renames(trace, false).at(kill_in - 1).find("RENAME_EXCHANGE") != std::string::npos) {
        ++exchanges_killed;
        EXPECT_EQ(differences(held, on_exit ? row.to : row.from), " none");
        EXPECT_EQ(extraction_folders(root_ / "opt").size(), 1u);
      }
    }
  }
  // What the killed installers left went with the last one.
  EXPECT_EQ(extraction_folders(root_ / "opt"), std::vector<std::string>{});
  supervisor.signal(SIGINT);
  EXPECT_EQ(supervisor.wait(), 0);
}

// Two installers at once: installer A of the whole-cycle release held
// (SIGSTOP) while the service stops for it, installer B of another release
// (a README of its own, small enough to build here) run to its end
// meanwhile. B fails with 1618 having touched nothing (no stop, no file); so
// does B again naming A's log (two updaters of one release share their
// stage's log), whose lines join A's and leave them whole; A, let go,
// installs its release wholly, and the service runs it.
TEST_F(UpdateCycleTest, ASecondInstallerFailsWhileOneRunsAndTouchesNothing) {
  write_file(root_ / "README.txt", "release 0.5.42\n");
  const fs::path other_package = root_ / "other.msi";
  ASSERT_TRUE(build_product_msi(root_ / "scratch", other_package, "0.5.42",
                                {{"README.txt", root_ / "README.txt"}}));
  const TreeContents old_release = tree_contents(product_);

  Child supervisor(supervised_service(), on_this_machine());
  ASSERT_TRUE(supervisor.wait_for("X_TESSARYN_STATE=RUNNING"))
      << fmt::format("{}", fmt::join(supervisor.err(), "\n"));
  const fs::path log_a = root_ / "a.log", log_b = root_ / "b.log";
  Child a(install_command(kPackages / "cycle.msi", log_a), on_this_machine());
  ASSERT_EQ(lines_with(supervisor, "X_TESSARYN_STATE=STOP_PENDING", 1), 1) << read_file(log_a);
  a.signal(SIGSTOP);

  Child b(install_command(other_package, log_b), on_this_machine());
  EXPECT_EQ(b.wait(), 1618 % 256) << read_file(log_b);  // an exit status keeps 8 bits here
  EXPECT_EQ(b.err(), std::vector<std::string>{
                         "msiexec.exe: Another installation is already in progress. Complete that "
                         "installation before proceeding with this install."});
  EXPECT_NE(read_file(log_b).find("MainEngineThread is returning 1618"), std::string::npos)
      << read_file(log_b);
  EXPECT_EQ(differences(tree_contents(product_), old_release), " none");
  EXPECT_EQ(extraction_folders(root_ / "opt").size(), 1u);  // A's

  const std::string a_so_far = read_file(log_a);
  ASSERT_NE(a_so_far.find("Stopping the service"), std::string::npos) << a_so_far;
  Child b_in_a_log(install_command(other_package, log_a), on_this_machine());
  EXPECT_EQ(b_in_a_log.wait(), 1618 % 256);
  std::string shared = read_file(log_a);
  EXPECT_TRUE(shared.starts_with(a_so_far)) << shared;
  EXPECT_NE(shared.find("MainEngineThread is returning 1618", a_so_far.size()), std::string::npos)
      << shared;
  EXPECT_EQ(differences(tree_contents(product_), old_release), " none");

  a.signal(SIGCONT);
  EXPECT_EQ(a.wait(), 0) << read_file(log_a);
  shared = read_file(log_a);
  EXPECT_TRUE(shared.starts_with(a_so_far)) << shared;
  EXPECT_NE(shared.find("Installation completed successfully", a_so_far.size()), std::string::npos)
      << shared;
  EXPECT_EQ(differences(tree_contents(product_), with_release(old_release, cycle_release())),
            " none");
  std::string answer;
  EXPECT_TRUE(answers_release("0.5.41", 30s, answer)) << answer;
  // One stop, A's: B never asked for one.
  EXPECT_EQ(std::ranges::count_if(supervisor.out(),
                                  [](const std::string& line) {
                                    return line.find("X_TESSARYN_STATE=STOP_PENDING") !=
                                           std::string::npos;
                                  }),
            1);
  supervisor.signal(SIGINT);
  EXPECT_EQ(supervisor.wait(), 0);
}

// The product folder in the lower layer of an overlay (as a container image
// that ships the product has it), where no folder of that layer can be moved
// (overlayfs without redirect_dir answers EXDEV): the installer refuses, the
// product folder as it was, saying why and what to do, and the service runs
// again. The overlay is mounted at <root>/opt in a mount namespace of its own,
// where the supervisor and the installer run; the test looks in through
// /proc/<pid>/root. The remedy the message names then holds: the overlay
// mounted with redirect_dir=on takes the exchange, and the package installs.
TEST_F(UpdateCycleTest, AProductFolderThatCannotBeExchangedIsRefusedAndLeftAsItWas) {
  const fs::path opt = root_ / "opt";
  fs::rename(opt, root_ / "lower");
  for (const char* folder : {"opt", "upper", "work", "upper-redirected", "work-redirected"})
    fs::create_directory(root_ / folder);
  auto mount_overlay = [&](std::string_view upper, std::string_view work,
                           std::string_view options) {
    return fmt::format(
        "mount -t overlay overlay -o lowerdir={0}/lower,upperdir={0}/{1},workdir={0}/{2}{3} {4}",
        root_.string(), upper, work, options, opt.string());
  };
  const std::string mount = mount_overlay("upper", "work", "");
  if (::geteuid() != 0 || run_quietly("/usr/bin/unshare", {"-m", "--propagation", "private",
                                                           "/bin/sh", "-c", mount}) != 0)
    GTEST_SKIP() << "no overlay can be mounted here (needs root, unshare -m and overlayfs)";
  Child holder({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                mount + " && echo mounted && exec sleep 600"},
               environment_with({}));
  ASSERT_TRUE(holder.wait_for("mounted", 30s)) << fmt::format("{}", fmt::join(holder.err(), "\n"));
  const std::string in_namespace = std::to_string(holder.pid());
  auto inside = [&](std::vector<std::string> command) {
    command.insert(command.begin(), {"/usr/bin/nsenter", "-t", in_namespace, "-m"});
    return command;
  };
  const fs::path seen_product = fmt::format("/proc/{}/root{}", in_namespace, product_.string());
  const TreeContents before = tree_contents(seen_product);
  ASSERT_EQ(before, tree_contents(root_ / "lower/Tessaryn"));

  Child supervisor(inside(supervised_service()), on_this_machine());
  ASSERT_TRUE(supervisor.wait_for("X_TESSARYN_STATE=RUNNING"))
      << fmt::format("{}", fmt::join(supervisor.err(), "\n"));
  std::string answer;
  ASSERT_TRUE(answers_release("0.5.40", 60s, answer)) << answer;

  const fs::path log = root_ / "install.log";
  Child msiexec(inside(install_command(kPackages / "cycle.msi", log)), on_this_machine());
  EXPECT_EQ(msiexec.wait(), 1) << read_file(log);
  const std::string why = fmt::format(
      "failed to install {0}: the file system of {1} cannot replace a folder in one step "
      "(Invalid cross-device link (os error 18)); {0} was left as it was. Put {1} on a file "
      "system that can, such as a volume or a bind mount in place of an overlay whose lower "
      "layer holds the product (a container image that ships it), or mount that overlay with "
      "redirect_dir=on",
      product_.string(), opt.string());
  EXPECT_EQ(msiexec.err(), std::vector<std::string>{"msiexec.exe: " + why});
  const std::string written = read_file(log);
  for (const std::string& line :
       {std::string("The service has stopped"), why, std::string("The service runs"),
        std::string("Installation failed.")})
    EXPECT_NE(written.find(line), std::string::npos) << line << " is not in\n" << written;
  EXPECT_EQ(written.find("Installed "), std::string::npos) << written;
  EXPECT_EQ(differences(tree_contents(seen_product), before), " none");
  EXPECT_EQ(extraction_folders(fmt::format("/proc/{}/root{}", in_namespace, opt.string())),
            std::vector<std::string>{});
  EXPECT_TRUE(answers_release("0.5.40", 60s, answer)) << answer;
  EXPECT_EQ(lines_with(supervisor, "X_TESSARYN_STATE=RUNNING", 2), 2);
  supervisor.signal(SIGINT);
  EXPECT_EQ(supervisor.wait(), 0);

  // With no service left to stop, the new product folder lies whole in the
  // upper layer once it has taken the old one's place.
  holder.signal(SIGKILL);
  holder.wait();
  std::vector<std::string> redirected = {
      "/usr/bin/unshare",
      "-m",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      mount_overlay("upper-redirected", "work-redirected", ",redirect_dir=on") +
          " && exec \"$0\" \"$@\""};
  for (std::string& part : install_command(kPackages / "cycle.msi", log))
    redirected.push_back(std::move(part));
  Child remedy(redirected, on_this_machine());
  EXPECT_EQ(remedy.wait(), 0) << read_file(log);
  EXPECT_EQ(differences(tree_contents(root_ / "upper-redirected/Tessaryn"),
                        with_release(before, cycle_release())),
            " none");
}

// A service manager that will not stop the service: the install fails with
// its log saying why, and the product folder stays as it was.
TEST_F(UpdateCycleTest, AStopThatFailsLeavesTheProductFolderUntouched) {
  const fs::path control = platform::supervisor_control_socket_path().value();
  fs::create_directories(control.parent_path());
  fs::permissions(control.parent_path(), fs::perms(0700));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(control.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, control.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  const auto before = tree_facts(product_);
  const fs::path log = root_ / "install.log";
  auto install = [&](std::function<void(int)> answer) {
    // The installer first looks whether a supervisor listens, then asks.
    std::thread manager([&] {
      for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        char command[16] = {};
        const bool asked = ::recv(connection, command, sizeof command - 1, 0) > 0;
        if (asked) answer(connection);
        ::close(connection);
        if (asked) return;
      }
    });
    const ProgramRun run = run_program(
        TESSARYN_MSIEXEC,
        {"/i", (kPackages / "cycle.msi").string(), "/passive", "/norestart", "/l*v", log.string()});
    manager.join();
    return run;
  };
  struct Case {
    std::function<void(int)> answer;
    std::string why;
  } cases[] = {
      {[](int c) { (void)::send(c, "failed: the service is stopping\n", 32, MSG_NOSIGNAL); },
       "failed to stop the service: the service supervisor could not stop the service: the "
       "service is stopping"},
      {[](int) {},
       "failed to stop the service: the service supervisor ended the connection without "
       "answering \"stop\""},
      {[](int c) { (void)::send(c, "running\n", 8, MSG_NOSIGNAL); },
       "failed to stop the service: the service supervisor answered \"running\" to \"stop\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ProgramRun run = install(c.answer);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "msiexec.exe: " + c.why + "\n");
    const std::string written = read_file(log);
    EXPECT_NE(written.find(c.why), std::string::npos) << written;
    EXPECT_NE(written.find("Installation failed."), std::string::npos) << written;
    EXPECT_EQ(written.find("Installed "), std::string::npos) << written;
    EXPECT_EQ(tree_facts(product_), before);
  }
  ::close(listener);
}

}  // namespace
}  // namespace tessaryn::testing
