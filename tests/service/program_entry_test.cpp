#include "service/program_entry.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace tessaryn::service {
namespace {

struct Outcome {
  std::string out, err;
  int code;
  bool operator==(const Outcome&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outcome; a failed comparison then shows escaped text, with newlines visible.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{out=" << testing::PrintToString(o.out) << " err=" << testing::PrintToString(o.err)
      << " code=" << o.code << "}";
}

ipc::IpcResponse reply_with_id(std::string id) {
  ipc::IpcResponse reply;
  reply.request_id = std::move(id);
  reply.ok = true;
  return reply;
}

struct Fakes {
  Result<json::JsonValue> identity = json::JsonValue(json::JsonObject());
  Result<void> dispatcher = ok();
  int dispatcher_runs = 0;
  bool identity_built = true;

  // The lambdas hold a pointer to this object, so the modes must not outlive it. With
  // identity_built false the std::function stays empty, which is how a build without that mode is
  // represented.
  ProgramModes modes() {
    std::function<Result<json::JsonValue>()> package_identity;
    if (identity_built) package_identity = [this] { return identity; };
    return {[] { return reply_with_id("STATUS"); }, [] { return reply_with_id("VERSION"); },
            package_identity,
            [this] {
              ++dispatcher_runs;
              return dispatcher;
            }};
  }
};

const std::string kStatus =
    R"({"schema_version":3,"message_type":"response","request_id":"STATUS","ok":true})"
    "\n";
const std::string kVersion =
    R"({"schema_version":3,"message_type":"response","request_id":"VERSION","ok":true})"
    "\n";

Outcome run(std::vector<std::string_view> arguments, Fakes& fakes) {
  std::ostringstream out, err;
  int code = service_program_main(arguments, fakes.modes(), out, err);
  return {out.str(), err.str(), code};
}

const std::string kUsage = std::string(kUsageLine) + "\n";

// An absent, empty, differently cased or merely prefixed argument gives the usage line on the
// error stream and code 2. Arguments after a recognised mode are ignored.
TEST(ServiceProgramMain, ModesByTheFirstArgumentOnly) {
  struct Case {
    std::vector<std::string_view> arguments;
    Outcome expected;
  } cases[] = {
      {{"svc"}, {"", kUsage, 2}},
      {{}, {"", kUsage, 2}},
      {{"svc", ""}, {"", kUsage, 2}},
      {{"svc", "--PIPE-NAME"}, {"", kUsage, 2}},
      {{"svc", "--pipe-name=x"}, {"", kUsage, 2}},
      {{"svc", "--pipe-names"}, {"", kUsage, 2}},
      {{"svc", "status"}, {"", kUsage, 2}},
      {{"svc", "--pipe-name"}, {"\\\\.\\pipe\\tessaryn-vpn-service.v3\n", "", 0}},
      {{"svc", "--pipe-name", "--version-json", "extra"},
       {"\\\\.\\pipe\\tessaryn-vpn-service.v3\n", "", 0}},
      {{"svc", "--status-json"}, {kStatus, "", 0}},
      {{"svc", "--version-json", "--pipe-name"}, {kVersion, "", 0}},
      {{"svc", "--phase9-package-identity-json"}, {"{}\n", "", 0}},
      {{"svc", "--windows-service"}, {"", "", 0}},
  };
  for (const Case& c : cases) {
    // The first two cases have no second argument, so the size is checked before indexing.
    SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : "(none)");
    Fakes fakes;
    EXPECT_EQ(run(c.arguments, fakes), c.expected);
  }
  EXPECT_EQ(std::string(kUsageLine).find("phase9"), std::string::npos);
  // Nine characters of pipe prefix plus 23 of name make 32.
  EXPECT_EQ(std::string_view("\\\\.\\pipe\\tessaryn-vpn-service.v3").size(), 32u);
}

TEST(ServiceProgramMain, FailingModes) {
  Fakes fakes;
  fakes.identity = fail("ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE");
  fakes.dispatcher = fail("failed to start Windows Service dispatcher: IO error in winapi call");
  EXPECT_EQ(run({"svc", "--phase9-package-identity-json"}, fakes),
            (Outcome{"", "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE\n", 1}));
  EXPECT_EQ(
      run({"svc", "--windows-service"}, fakes),
      (Outcome{"", "failed to start Windows Service dispatcher: IO error in winapi call\n", 1}));
  // Two runs but one count: the identity mode left the dispatcher alone.
  EXPECT_EQ(fakes.dispatcher_runs, 1);

  Fakes unbuilt;
  unbuilt.identity_built = false;
  EXPECT_EQ(run({"svc", "--phase9-package-identity-json"}, unbuilt),
            (Outcome{"", "--phase9-package-identity-json is not available in this build\n", 1}));
}

}  // namespace
}  // namespace tessaryn::service
