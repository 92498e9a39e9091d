/*
 * Polls the update pipe until the service reports the wanted version, then starts the installed
 * launcher. Each reply is parsed as strict JSON and read into an UpdateIpcResponse through one
 * table of member rules, which serves both the object and the array form. relaunch_after_update
 * checks the target first, probes until probe_found accepts a reply, pauses, and only then looks
 * for the executable. Clock, sleep, probe and start come in through RelaunchSeams, but the check
 * that the launcher exists goes to the real file system.
 */
#include "launcher/relaunch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/product_version.h"
#include "json/reader.h"
#include "local_pipe/pipe_client.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace tessaryn::launcher {
namespace {

namespace fs = std::filesystem;
using ipc::UpdateIpcResponse;
using json::JsonValue;

// The maximum is inclusive, and `out` is written only on success, so a rejected value leaves the
// record's field as it was.
bool read_unsigned(const JsonValue& value, std::uint64_t maximum, std::uint64_t& out) {
  const json::JsonNumber* number = value.if_number();
  // 1.0 and 1e0 are floats to the JSON core: only digits make an integer.
  if (number == nullptr || !number->is_unsigned() || number->as_u64() > maximum) return false;
  out = number->as_u64();
  return true;
}

bool read_value(const JsonValue& value, std::uint32_t& out) {
  std::uint64_t read = 0;
  // The bound makes the narrowing below lossless: 4294967295 is read, while 4294967296 fails
  // instead of wrapping to 0.
  if (!read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), read)) return false;
  out = static_cast<std::uint32_t>(read);
  return true;
}

bool read_value(const JsonValue& value, std::uint64_t& out) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), out);
}

bool read_value(const JsonValue& value, bool& out) {
  if (!value.is_bool()) return false;
  out = value.as_bool();
  return true;
}

bool read_value(const JsonValue& value, std::string& out) {
  if (!value.is_string()) return false;
  out = std::string(value.as_string());
  return true;
}

// The name, or an object holding the name alone with null as its value.
bool read_value(const JsonValue& value, ipc::UpdateState& out) {
  std::string_view name;
  if (value.is_string()) {
    name = value.as_string();
  } else if (const json::JsonObject* object = value.if_object();
             object != nullptr && object->size() == 1 && object->begin()->value.is_null()) {
    name = object->begin()->name;
  } else {
    return false;
  }
  const auto names = json_enum_names(std::type_identity<ipc::UpdateState>{});
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return false;
  // The position in the name list becomes the enumerator's value, so the list has to follow the
  // enum's numbering from 0 without gaps: a match at index 2 yields the enumerator with value 2.
  out = static_cast<ipc::UpdateState>(found - names.begin());
  return true;
}

// The overloads for plain types must stay above this template. For an integer, bool or
// std::string, argument-dependent lookup does not search this namespace, so only overloads
// declared before this point are found.
template <typename T>
bool read_value(const JsonValue& value, std::optional<T>& out) {
  T read{};
  if (!read_value(value, read)) return false;
  out = std::move(read);
  return true;
}

// Derives optionality from the field's type, so turning a record field into a std::optional also
// makes its member optional in the reply.
template <typename T>
constexpr bool kIsOptional = false;
template <typename T>
constexpr bool kIsOptional<std::optional<T>> = true;

// One member of the reply: its name, whether it may be absent or null, and
// how its value is read into the record.
struct MemberRule {
  std::string_view name;
  bool optional;
  bool (*read)(const JsonValue&, UpdateIpcResponse&);
};

// The field is a template argument rather than a captured value; a lambda without captures
// converts to the plain function pointer that MemberRule stores.
template <auto Field>
constexpr MemberRule member(std::string_view name) {
  using Value = std::remove_cvref_t<decltype(std::declval<UpdateIpcResponse&>().*Field)>;
  return {name, kIsOptional<Value>,
          [](const JsonValue& value, UpdateIpcResponse& reply) {
            return read_value(value, reply.*Field);
          }};
}

// In the order of the array form.
constexpr std::array<MemberRule, 10> kReplyMembers{
    member<&UpdateIpcResponse::schema_version>("schema_version"),
    member<&UpdateIpcResponse::request_id>("request_id"),
    member<&UpdateIpcResponse::ok>("ok"),
    member<&UpdateIpcResponse::state>("state"),
    member<&UpdateIpcResponse::service_version>("service_version"),
    member<&UpdateIpcResponse::ipc_schema_version>("ipc_schema_version"),
    member<&UpdateIpcResponse::target_version>("target_version"),
    member<&UpdateIpcResponse::downloaded_bytes>("downloaded_bytes"),
    member<&UpdateIpcResponse::total_bytes>("total_bytes"),
    member<&UpdateIpcResponse::error_code>("error_code"),
};

// A null pointer means that the member is absent. Absent and null part ways for a required member:
// absence is reported as "lacks", while null goes on to the reader, which rejects it as "is
// invalid".
Result<void> read_member(const MemberRule& rule, const JsonValue* value, UpdateIpcResponse& reply) {
  if (value == nullptr || (rule.optional && value->is_null())) {
    if (rule.optional) return ok();
    return fail(fmt::format("update reply lacks `{}`", rule.name));
  }
  if (!rule.read(*value, reply)) return fail(fmt::format("update reply `{}` is invalid", rule.name));
  return ok();
}

// A pipe error, an unreadable reply and a different version all give false, which the wait loop
// takes as "try again".
bool probe_found(const Result<std::string>& reply, std::string_view target) {
  if (!reply) return false;
  auto read = read_update_ipc_response(*reply);
  return read && read->service_version == target;
}

}  // namespace

Result<void> check_relaunch_target(std::string_view target) {
  auto invalid = [] { return fail("Invalid update relaunch target"); };
  if (target == kProductVersion) return invalid();
  std::size_t parts = 0;
  std::size_t at = 0;
  for (;;) {
    // The last part has no dot after it, so find returns npos and min turns that into the end of
    // the text. For "1.2.3" the parts start at 0, 2 and 4 and end at 1, 3 and 5.
    const std::size_t end = std::min(target.find('.', at), target.size());
    const std::string_view part = target.substr(at, end - at);
    // The empty check also catches a trailing dot: in "1.2." the third part starts at 4, the end
    // of the text, and is empty.
    if (part.empty() || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) {
      return invalid();
    }
    ++parts;
    if (end == target.size()) break;
    at = end + 1;
  }
  if (parts != 3) return invalid();
  return ok();
}

Result<UpdateIpcResponse> read_update_ipc_response(std::string_view text) {
  // The strict core fails a repeated member and trailing content already.
  const JsonValue value = TRY(json::parse_strict_json(text));
  UpdateIpcResponse reply;
  if (const json::JsonObject* object = value.if_object()) {
    // Walks the rules, not the members, so an unknown member is never visited, and the first
    // failing rule in table order decides the error text.
    for (const MemberRule& rule : kReplyMembers) TRY(read_member(rule, object->find(rule.name), reply));
    return reply;
  }
  const json::JsonArray* array = value.if_array();
  if (array == nullptr) return fail("update reply is neither an object nor an array");
  // Without names only the position tells which member a value is, so the length must match
  // exactly and an optional member is left out by writing null in its place.
  if (array->size() != kReplyMembers.size()) {
    return fail(fmt::format("update reply array holds {} values, not {}", array->size(),
                            kReplyMembers.size()));
  }
  for (std::size_t i = 0; i < kReplyMembers.size(); ++i) {
    TRY(read_member(kReplyMembers[i], &(*array)[i], reply));
  }
  return reply;
}

Result<std::string> probe_update_service_version(std::string_view request_id) {
  return local_pipe::send_local_update_probe(request_id, ipc::UpdateIpcCommand::version);
}

Result<fs::path> installed_launcher_path() {
  auto program_files = platform::environment_variable("ProgramW6432");
  // On 64-bit Windows a 32-bit process sees the x86 folder in ProgramFiles, while ProgramW6432
  // names the 64-bit one; hence the order.
  if (!program_files) program_files = platform::environment_variable("ProgramFiles");
  if (!program_files) return fail("Program Files is unavailable");
  return fs::path(*program_files) / "Tessaryn" / "Client" / "Tessaryn.exe";
}

Result<void> start_installed_launcher(const fs::path& launcher) {
  // No job: the installed launcher must outlive this process. Its handle is
  // let go at once (a reaper thread takes the exit nobody waits for).
  auto started = platform::spawn({.program = launcher,
                                  .std_in = platform::Stdio::inherit(),
                                  .std_out = platform::Stdio::inherit(),
                                  .std_err = platform::Stdio::inherit()});
  if (!started) return fail(started.error().text());
  return ok();
}

// RelaunchSeams holds its clock by reference, so a caller that fills in its own must keep that
// clock alive while the seams are in use.
RelaunchSeams system_relaunch_seams() {
  return {.clock = platform::system_clock(),
          .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
          .probe = probe_update_service_version,
          .start = start_installed_launcher};
}

Result<void> relaunch_after_update(std::string_view target, const RelaunchSeams& seams) {
  // Checked before the first probe, so a malformed target or the running version fails at once
  // rather than after the full wait.
  TRY(check_relaunch_target(target));
  const platform::SteadyTime deadline = seams.clock.steady_now() + kRelaunchWaitLimit;
  // Every failed probe looks alike, whatever went wrong: the service may
  // simply not be up yet.
  for (;;) {
    // The deadline is tested only between probes, so a probe begun just before it may still
    // succeed after it. If probes took no time, they would run at 0, 1, ... 599 s, and the test at
    // 600 s would fail.
    if (seams.clock.steady_now() >= deadline) {
      return fail("Timed out waiting for the updated Tessaryn service");
    }
    if (probe_found(seams.probe(kRelaunchRequestId), target)) break;
    seams.sleep(kRelaunchProbePause);
  }
  // This pause lies outside the deadline. The launcher is looked up only after it, so the check
  // sees the installation as it stands once the service has reported the target.
  seams.sleep(kRelaunchStartPause);
  const fs::path launcher = TRY(installed_launcher_path());
  std::error_code error;
  // The error_code overload reports instead of throwing. It follows links, so a link to a file
  // passes, while a link to a directory is refused like a directory.
  const fs::file_status status = fs::status(launcher, error);
  if (error || !fs::exists(status) || fs::is_directory(status)) {
    return fail("Updated Tessaryn launcher is missing");
  }
  return seams.start(launcher);
}

Result<void> relaunch_after_update(std::string_view target) {
  return relaunch_after_update(target, system_relaunch_seams());
}

}  // namespace tessaryn::launcher
