#include "launcher/relaunch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <system_error>
#include <thread>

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

bool read_unsigned(const JsonValue& value, std::uint64_t maximum, std::uint64_t& out) {
  const json::JsonNumber* number = value.if_number();
  // 1.0 and 1e0 are floats to the JSON core: only digits make an integer.
  if (number == nullptr || !number->is_unsigned() || number->as_u64() > maximum) return false;
  out = number->as_u64();
  return true;
}

bool read_u32(const JsonValue& value, std::uint32_t& out) {
  std::uint64_t read = 0;
  if (!read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), read)) return false;
  out = static_cast<std::uint32_t>(read);
  return true;
}

bool read_u64(const JsonValue& value, std::uint64_t& out) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), out);
}

bool read_text(const JsonValue& value, std::string& out) {
  if (!value.is_string()) return false;
  out = std::string(value.as_string());
  return true;
}

// The name, or an object holding the name alone with null as its value.
bool read_state(const JsonValue& value, ipc::UpdateState& out) {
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
  out = static_cast<ipc::UpdateState>(found - names.begin());
  return true;
}

template <typename T>
bool read_optional(const JsonValue& value, std::optional<T>& out, bool (*read)(const JsonValue&, T&)) {
  T read_value{};
  if (!read(value, read_value)) return false;
  out = std::move(read_value);
  return true;
}

// The reply's members in the order of the array form. An optional member
// given as null is left unset before its reader is asked.
struct MemberRule {
  std::string_view name;
  bool optional;
  bool (*read)(const JsonValue&, UpdateIpcResponse&);
};
constexpr std::array<MemberRule, 10> kReplyMembers{{
    {"schema_version", false,
     [](const JsonValue& v, UpdateIpcResponse& r) { return read_u32(v, r.schema_version); }},
    {"request_id", true,
     [](const JsonValue& v, UpdateIpcResponse& r) { return read_optional(v, r.request_id, read_text); }},
    {"ok", false,
     [](const JsonValue& v, UpdateIpcResponse& r) {
       if (!v.is_bool()) return false;
       r.ok = v.as_bool();
       return true;
     }},
    {"state", false, [](const JsonValue& v, UpdateIpcResponse& r) { return read_state(v, r.state); }},
    {"service_version", true,
     [](const JsonValue& v, UpdateIpcResponse& r) {
       return read_optional(v, r.service_version, read_text);
     }},
    {"ipc_schema_version", true,
     [](const JsonValue& v, UpdateIpcResponse& r) {
       return read_optional(v, r.ipc_schema_version, read_u32);
     }},
    {"target_version", true,
     [](const JsonValue& v, UpdateIpcResponse& r) {
       return read_optional(v, r.target_version, read_text);
     }},
    {"downloaded_bytes", false,
     [](const JsonValue& v, UpdateIpcResponse& r) { return read_u64(v, r.downloaded_bytes); }},
    {"total_bytes", false,
     [](const JsonValue& v, UpdateIpcResponse& r) { return read_u64(v, r.total_bytes); }},
    {"error_code", true,
     [](const JsonValue& v, UpdateIpcResponse& r) { return read_optional(v, r.error_code, read_text); }},
}};

Result<void> read_member(const MemberRule& rule, const JsonValue* value, UpdateIpcResponse& reply) {
  if (value == nullptr || (rule.optional && value->is_null())) {
    if (rule.optional) return ok();
    return fail(fmt::format("update reply lacks `{}`", rule.name));
  }
  if (!rule.read(*value, reply)) return fail(fmt::format("update reply `{}` is invalid", rule.name));
  return ok();
}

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
    const std::size_t end = std::min(target.find('.', at), target.size());
    const std::string_view part = target.substr(at, end - at);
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
    for (const MemberRule& rule : kReplyMembers) TRY(read_member(rule, object->find(rule.name), reply));
    return reply;
  }
  const json::JsonArray* array = value.if_array();
  if (array == nullptr) return fail("update reply is neither an object nor an array");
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

RelaunchSeams system_relaunch_seams() {
  return {.clock = platform::system_clock(),
          .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
          .probe = probe_update_service_version,
          .start = start_installed_launcher};
}

Result<void> relaunch_after_update(std::string_view target, const RelaunchSeams& seams) {
  TRY(check_relaunch_target(target));
  const platform::SteadyTime deadline = seams.clock.steady_now() + kRelaunchWaitLimit;
  // Every failed probe looks alike, whatever went wrong: the service may
  // simply not be up yet.
  for (;;) {
    if (seams.clock.steady_now() >= deadline) {
      return fail("Timed out waiting for the updated Tessaryn service");
    }
    if (probe_found(seams.probe(kRelaunchRequestId), target)) break;
    seams.sleep(kRelaunchProbePause);
  }
  seams.sleep(kRelaunchStartPause);
  const fs::path launcher = TRY(installed_launcher_path());
  std::error_code error;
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
