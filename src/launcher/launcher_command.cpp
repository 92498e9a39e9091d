/*
 * Turns the launcher's arguments into one command, carries it out and reports a failure in a
 * message box and the exit code. The arguments are first checked as UTF-8, then parsed, then
 * dispatched to a desktop start, a stand relay or a relaunch after an update. A stand relay must
 * first pass a guard on the launcher's path, a marker file and the command name; after that it
 * starts the same desktop process with another main class.
 */
#include "launcher/launcher_command.h"

#include <system_error>

#include "base/text.h"
#include "launcher/desktop_start.h"
#include "launcher/relaunch.h"
#include "launcher/stand_access.h"
#include "local_pipe/pipe_client.h"
#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/message_box.h"

namespace tessaryn::launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStandPathPrefix = "c:\\tessaryn\\tmp\\h3-";
constexpr std::string_view kStandPathSuffix = "\\tessaryn\\client\\tessaryn.exe";
constexpr std::string_view kLongPathPrefix = "\\\\?\\";
constexpr std::string_view kStandMarkerName = ".tessaryn-h3-stand-e2e";
constexpr std::string_view kStandCommands[] = {"status", "connect", "version", "disconnect",
                                               "capabilities"};

Result<void> invalid_command() { return fail("Invalid Tessaryn launcher command"); }

// Slashes and ASCII case are evened out before anything is compared, so the constants above must
// stay in lower case with backslashes. C:/Tessaryn/tmp/h3-a/Tessaryn/Client/Tessaryn.exe passes,
// with or without the long path prefix.
bool stand_path_accepted(std::string_view windows_path) {
  std::string text(windows_path);
  for (char& c : text) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = text;
  if (rest.starts_with(kLongPathPrefix)) rest.remove_prefix(kLongPathPrefix.size());
  return rest.starts_with(kStandPathPrefix) && rest.ends_with(kStandPathSuffix);
}

bool stand_marker_accepted(const fs::path& marker_file, std::string_view access_text) {
  // An empty access text is a build without a test stand: nothing matches it.
  if (access_text.empty()) return false;
  auto file = platform::open_file_for_reading(marker_file);
  if (!file) return false;
  // The expected length is the limit, so a longer file is refused without being read in full. The
  // match is exact: a trailing newline that the access text lacks is enough to fail.
  auto content = platform::read_to_limit(file->get(), access_text.size());
  if (!content || content->over_limit) return false;
  std::string_view bytes(reinterpret_cast<const char*>(content->bytes.data()),
                         content->bytes.size());
  return bytes == access_text;
}

}  // namespace

// The number of arguments is decided first, then the flag by exact match. A known flag with the
// wrong count therefore fails: "--relaunch-after-update" alone lands in the case for one argument,
// matches nothing there and reaches the common error at the end.
Result<LauncherCommand> parse_launcher_command(std::span<const std::string> arguments) {
  switch (arguments.size()) {
    case 0:
      return DesktopApp{std::string(kMainClass), {}};
    case 1:
      if (arguments[0] == "--h3-relay-health-probe") {
        return DesktopApp{std::string(kHealthProbeMainClass), {}};
      }
      break;
    case 2:
      if (arguments[0] == "--relaunch-after-update") return RelaunchAfterUpdate{arguments[1]};
      // The value must not be empty or begin with '-', so another option is not mistaken for it.
      if (arguments[0] == "--phase9-target-diagnostics" && !arguments[1].empty() &&
          !arguments[1].starts_with('-')) {
        return DesktopApp{std::string(kDiagnosticsMainClass), {arguments[1]}};
      }
      break;
    case 4:
      if (arguments[0] == "--h3-stand-relay") {
        return StandRelay{arguments[1], arguments[2], arguments[3]};
      }
      break;
    default:
      break;
  }
  // The helper's result carries no value, so its error is rewrapped in this function's result
  // type.
  return fail(invalid_command().error());
}

// Writes a path below the platform root as a path on drive C. With root /r, /r/a/b.exe becomes
// C:\a\b.exe. The work is on the text of the paths alone; links are not resolved.
Result<std::string> windows_path_text(const fs::path& path) {
  const fs::path root = TRY(platform::platform_root()).lexically_normal();
  const fs::path below = path.lexically_normal().lexically_relative(root);
  // The relative path is empty when the two cannot be related, and begins with ".." when it would
  // have to leave the root.
  if (below.empty() || *below.begin() == "..") return fail("path lies outside the platform root");
  std::string text = "C:";
  for (const fs::path& part : below) {
    // The root itself is relative to itself as ".", which yields plain "C:".
    if (part == ".") continue;
    text += '\\';
    text += part.native();
  }
  return text;
}

// The checks run in the order path, marker, command, and the first to fail decides the error text.
// Everything examined comes in as an argument; the overload below gathers it from the running
// launcher.
Result<void> check_stand_relay_guard(std::string_view windows_path, const fs::path& marker_file,
                                     std::string_view access_text, std::string_view command) {
  if (!stand_path_accepted(windows_path)) return fail("H3 stand relay launcher path rejected");
  if (!stand_marker_accepted(marker_file, access_text)) {
    return fail("H3 stand relay marker rejected");
  }
  for (std::string_view known : kStandCommands) {
    if (command == known) return ok();
  }
  return fail("H3 stand relay command rejected");
}

Result<void> check_stand_relay_guard(std::string_view command) {
  const fs::path executable = TRY(platform::executable_path());
  const fs::path folder = executable.parent_path();
  std::error_code error;
  if (folder.empty() || !fs::is_directory(folder, error)) {
    return fail("Application directory is unavailable");
  }
  const fs::path product = folder.parent_path();
  // The parent of a file system root is the root itself, hence the comparison with `folder`.
  if (product.empty() || product == folder || !fs::is_directory(product, error)) {
    return fail("Product directory is unavailable");
  }
  // A launcher outside the platform root has no Windows path that could pass.
  std::string windows_path = windows_path_text(executable).value_or(std::string());
  // The marker is looked up one level above the launcher's folder: for
  // ...\tessaryn\client\tessaryn.exe it lies in ...\tessaryn.
  return check_stand_relay_guard(windows_path, product / kStandMarkerName, kStandAccessText,
                                 command);
}

Result<void> run_launcher_command(std::span<const std::string> arguments) {
  LauncherCommand command = TRY(parse_launcher_command(arguments));
  if (auto* desktop = std::get_if<DesktopApp>(&command)) {
    return start_desktop_process(desktop->main_class, desktop->extra_arguments);
  }
  if (auto* stand = std::get_if<StandRelay>(&command)) {
    // A refusal returns here, before any process is started.
    TRY(check_stand_relay_guard(stand->command));
    // The stand probe's main class receives these in this order, the command name first.
    const std::string extra[] = {stand->command, stand->first_argument, stand->second_argument};
    return start_desktop_process(kStandProbeMainClass, extra);
  }
  // The two other commands have returned by now. A further kind of command needs its own branch
  // above, since std::get throws when the variant holds something else.
  return relaunch_after_update(std::get<RelaunchAfterUpdate>(command).target_version);
}

void show_launcher_error(std::string_view error) {
  std::string text = "Tessaryn could not start.\n\n";
  text += error;
  platform::show_error_message_box("Tessaryn", text);
}

int launcher_main(int argc, char** argv) {
  std::vector<std::string> arguments;
  // Index 0 is the program name and is skipped.
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  // The default result counts as success, so a start without arguments passes the loop and goes on
  // to run the desktop application.
  Result<void> result;
  for (const std::string& argument : arguments) {
    if (!text::is_valid_utf8(argument)) {
      result = fail("launcher argument is not valid UTF-8");
      break;
    }
  }
  // Skipped after a bad argument, so the UTF-8 error is the one shown and nothing is parsed or
  // started.
  if (result) result = run_launcher_command(arguments);
  if (result) return 0;
  show_launcher_error(result.error());
  return 1;
}

}  // namespace tessaryn::launcher
