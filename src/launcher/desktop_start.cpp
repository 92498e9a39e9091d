/*
 * Starts the Java application that sits beside the launcher and relays for it until it ends. The
 * start finds the launcher's own folder, checks the runtime, turns the jars of the app folder into
 * a class path and derives a launch specification from them. Only then does it create the job,
 * open the log, encode the texts for Windows and spawn the process. The steps that select jars,
 * join paths and build the specification work purely from their arguments, so they can be used
 * without starting anything.
 */
#include "launcher/desktop_start.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/product_version.h"
#include "launcher/relay.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/job.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace tessaryn::launcher {
namespace {

namespace fs = std::filesystem;

// Looks only at what follows the last dot and ignores ASCII case without consulting the locale:
// "a.b.JAR" passes, "a.jar.bak" does not. A name that is nothing but ".jar" is refused because its
// only dot is at index 0.
bool is_jar_name(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view extension = name.substr(dot + 1);
  if (extension.size() != 3) return false;
  constexpr std::string_view jar = "jar";
  for (std::size_t i = 0; i < 3; ++i) {
    char c = extension[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != jar[i]) return false;
  }
  return true;
}

std::string path_text(const fs::path& path) { return as_text(path.native()); }

}  // namespace

Result<std::vector<fs::path>> collect_application_jars(const fs::path& app_folder) {
  auto entries = platform::list_folder_entries(app_folder);
  if (!entries) return fail(entries.error().text());
  return select_application_jars(app_folder, *entries);
}

std::vector<fs::path> select_application_jars(const fs::path& app_folder,
                                              std::span<const platform::FolderEntry> entries) {
  std::vector<fs::path> jars;
  for (const platform::FolderEntry& entry : entries) {
    if (entry && is_jar_name(*entry)) jars.push_back(app_folder / *entry);
  }
  // Java takes a class from the first class path entry that has it, so the order must not depend
  // on how the folder happens to be listed. Comparison is by raw bytes: "B.jar" (0x42) comes
  // before "a.jar" (0x61).
  std::ranges::stable_sort(jars, [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return jars;
}

Result<std::string> join_classpath(std::span<const fs::path> jars) {
  std::string classpath;
  for (const fs::path& jar : jars) {
    const std::string& path = jar.native();
    if (path.find('"') != std::string::npos) return fail("path segment contains `\"`");
    if (!classpath.empty()) classpath += ';';
    if (path.find(';') != std::string::npos) {
      classpath += '"' + path + '"';
    } else {
      classpath += path;
    }
  }
  return as_text(classpath);
}

bool is_diagnostics_main_class(std::string_view main_class) {
  return main_class == kDiagnosticsMainClass;
}

DesktopLaunchSpec desktop_launch_spec(const fs::path& launcher_folder, std::string_view classpath,
                                      std::string_view main_class,
                                      std::span<const std::string> extra_arguments) {
  const fs::path app = launcher_folder / "app";
  DesktopLaunchSpec spec;
  spec.java_path = launcher_folder / "runtime" / "bin" / "javaw.exe";
  spec.java_arguments = {
      fmt::format("-Djpackage.app-version={}", kProductVersion),
      "-Dcompose.application.resources.dir=" + path_text(app / "resources"),
      "-Dcompose.application.configure.swing.globals=true",
      fmt::format("-Dtessaryn.app.version={}", kProductVersion),
      "-Dtessaryn.launcher.path=" + path_text(launcher_folder / "Tessaryn.exe"),
      "-Dskiko.library.path=" + path_text(app),
      "-cp",
      std::string(classpath),
      std::string(main_class),
  };
  // These must stay behind the main class: Java reads what stands before it as its own options and
  // hands what follows to the application.
  spec.java_arguments.insert(spec.java_arguments.end(), extra_arguments.begin(),
                             extra_arguments.end());
  spec.environment_overrides = {{"SKIKO_RENDER_API", "SOFTWARE"},
                                {"TESSARYN_VPN_RELAY", "stdio-v1"}};
  spec.working_folder = launcher_folder;
  return spec;
}

// Every failure ends in an empty optional rather than an error, and the caller then sends standard
// error to the null device. The file is emptied on opening, so it holds the output of the latest
// logged start only.
std::optional<platform::UniqueFd> open_launcher_log() {
  auto local = platform::local_app_data_folder();
  if (!local) return std::nullopt;
  const fs::path folder = *local / "Tessaryn";
  if (!platform::create_folders(folder, 0700)) return std::nullopt;
  auto log = platform::open_file_emptied(folder / "launcher.log");
  if (!log) return std::nullopt;
  return std::move(*log);
}

Result<void> start_desktop_process(std::string_view main_class,
                                   std::span<const std::string> extra_arguments) {
  const fs::path executable = TRY(platform::executable_path());
  const fs::path folder = executable.parent_path();
  if (folder.empty()) return fail("Application directory is unavailable");

  // desktop_launch_spec builds this same path for java_path; change both together, or the check
  // covers a different file from the one started.
  const fs::path java = folder / "runtime" / "bin" / "javaw.exe";
  std::error_code error;
  auto java_status = fs::status(java, error);
  if (error || !fs::exists(java_status) || fs::is_directory(java_status)) {
    return fail("Bundled Java runtime is missing");
  }
  auto jars = TRY(collect_application_jars(folder / "app"));
  std::string classpath = TRY(join_classpath(jars));
  if (classpath.empty()) return fail("Application classpath is empty");
  DesktopLaunchSpec spec = desktop_launch_spec(folder, classpath, main_class, extra_arguments);

  auto job = platform::Job::create();
  if (!job) return fail(fmt::format("CreateJobObjectW failed: {}", job.error().code));

  std::optional<platform::UniqueFd> log;
  // A diagnostics run leaves the log of the previous start untouched, and its own standard error
  // is discarded.
  if (!is_diagnostics_main_class(main_class)) log = open_launcher_log();

  std::string program = TRY(encode_windows_path(path_text(spec.java_path)));
  std::string command_line = TRY(build_desktop_command_line(program, spec.java_arguments));
  std::string block = TRY(build_desktop_environment_block(
      platform::environment_entries(), spec.environment_overrides, kEnvironmentRemovals));
  // Only the check matters here: the encoded text is dropped, but a working folder that cannot be
  // encoded stops the start before a process exists.
  TRY(encode_windows_path(path_text(spec.working_folder)));

  platform::SpawnOptions options;
  options.program = spec.java_path;
  options.command_line = std::move(command_line);
  options.environment = environment_block_entries(block);
  options.working_folder = spec.working_folder;
  options.std_in = platform::Stdio::pipe();
  options.std_out = platform::Stdio::pipe();
  // The descriptor is only lent, so `log` has to stay open until spawn has returned.
  options.std_err = log ? platform::Stdio::descriptor(log->get()) : platform::Stdio::null();
  options.job = &*job;
  auto application = platform::spawn(options);
  if (!application) return fail(fmt::format("CreateProcessW failed: {}", application.error().text()));
  // The application holds the only copy of its standard error from here on.
  log.reset();

  // The directions are seen from the application: it writes requests to its standard output and
  // reads replies from its standard input. Both ends move into the relay.
  platform::UniqueFd requests = application->take_stdout();
  platform::UniqueFd replies = application->take_stdin();
  Result<void> relayed = run_desktop_relay(std::move(requests), std::move(replies), *application);
  // Closing the job ends whatever the application left running, so it waits until the relay has
  // returned. The relay's result is kept first and is what the caller gets.
  job->close();
  return relayed;
}

}  // namespace tessaryn::launcher
