/*
 * Turns the process arguments into one of three updater modes and the outcome into an exit code.
 * updater_main collects and checks the arguments, run_updater_command matches the mode with its
 * exact argument count, and the process id and input files are checked before the mode's work
 * starts. Errors come back as Result texts and are printed in one place.
 */
#include "updater/command.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/path_facts.h"
#include "updater/modes.h"

namespace tessaryn::updater {

// "+42" gives 42, while "+", "++1", "-1" and 4294967296 give nullopt. The range check inside the
// loop keeps the 64-bit value from wrapping on long input.
std::optional<std::uint32_t> parse_process_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

namespace {

// A directory, or a path that cannot be examined, counts as missing.
bool names_regular_file(std::string_view path) {
  auto facts = platform::examine_path(std::filesystem::path(path));
  return facts && facts->regular_file;
}

}  // namespace

Result<void> require_update_inputs(std::string_view msi, std::string_view manifest) {
  if (!names_regular_file(msi)) return fail("source MSI is missing");
  if (!names_regular_file(manifest)) return fail("signed update manifest is missing");
  return ok();
}

Result<void> run_updater_command(std::span<const std::string> args) {
  const std::string_view mode = args.empty() ? std::string_view() : std::string_view(args[0]);
  // The count includes the mode itself, so 4 means three operands.
  if (mode == "--install-staged" && args.size() == 4) {
    const auto pid = parse_process_id(args[3]);
    if (!pid) return fail("invalid updater parent process id");
    TRY(require_update_inputs(args[1], args[2]));
    return install_staged_update(args[1], args[2], *pid);
  }
  if (mode == "--wait-and-install" && args.size() == 4) {
    const auto pid = parse_process_id(args[1]);
    if (!pid) return fail("invalid parent process id");
    TRY(require_update_inputs(args[2], args[3]));
    // The inputs were checked before this wait, so a wrong path is reported at once and not after
    // the parent has gone.
    TRY(wait_for_parent_exit(*pid));
    return relaunch_updater_elevated(args[2], args[3]);
  }
  if (mode == "--elevated-install" && args.size() == 3) {
    TRY(require_update_inputs(args[1], args[2]));
    return stage_elevated_update(args[1], args[2]);
  }
  // Reached by an empty command line, an unknown mode, and a known mode with the wrong number of
  // arguments.
  return fail("invalid updater command");
}

int updater_main(int argc, char** argv) {
  std::vector<std::string> args;
  Result<void> result = ok();
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    // Windows hands the updater Unicode text; bytes that are no text here
    // end the run before anything is examined.
    if (!text::is_valid_utf8(args.back())) result = fail("updater argument is not valid UTF-8");
  }
  // A bad argument leaves its failure in place even when later ones are valid, so no mode runs.
  if (result) result = run_updater_command(args);
  if (result) return 0;
  const std::string line = fmt::format("Tessaryn update failed: {}\n", result.error());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace tessaryn::updater
