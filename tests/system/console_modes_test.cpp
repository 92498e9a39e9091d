// The real tessaryn-vpn-service program answers its console modes with the
// replies it builds itself.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct ProgramRun {
  std::string out;
  int code = -1;
};

ProgramRun run_program(const std::string& argument) {
  ProgramRun result;
  const std::string command =
      std::string("'") + TESSARYN_SERVICE_PROGRAM + "' " + argument + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(ConsoleModes, StatusAndVersionRepliesAreExact) {
  const ProgramRun status = run_program("--status-json");
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(
      status.out,
      R"({"schema_version":3,"message_type":"response","request_id":"local-status","ok":true,"data":{"kind":"status","rx_bytes":"0","state":"idle","traffic_available":false,"tx_bytes":"0"}})"
      "\n");
  const ProgramRun version = run_program("--version-json");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(
      version.out,
      R"({"schema_version":3,"message_type":"response","request_id":"local-version","ok":true,"data":{"ipc_schema_version":3,"kind":"version","service_version":"0.5.40"}})"
      "\n");
}

}  // namespace
