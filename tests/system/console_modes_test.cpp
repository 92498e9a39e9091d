// The real tessaryn-vpn-service program answers its console modes with the
// replies it builds itself, and frees through its wiping heap.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

struct ProgramRun {
  std::string out;
  int code = -1;
};

ProgramRun run_command(const std::string& command) {
  ProgramRun result;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ProgramRun run_program(const std::string& argument) {
  return run_command(std::string("'") + TESSARYN_SERVICE_PROGRAM + "' " + argument);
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

// The global operator new and delete forms a program or an object file
// defines, by their mangled names, as nm lists its defined external symbols.
std::set<std::string> allocation_functions(const std::string& file) {
  const ProgramRun listed = run_command("nm --defined-only --extern-only '" + file + "'");
  EXPECT_EQ(listed.code, 0) << "nm " << file;
  std::set<std::string> names;
  std::istringstream lines(listed.out);
  for (std::string address, type, name; lines >> address >> type >> name;) {
    if (name.starts_with("_Znw") || name.starts_with("_Zna") || name.starts_with("_Zdl") ||
        name.starts_with("_Zda"))
      names.insert(name);
  }
  return names;
}

// The service frees every block through the wiping heap only while it links
// it: each operator new and delete the heap replaces must be the program's
// own, not the C++ library's. (The heap's own test links the heap itself, and
// would pass with a service that dropped it.)
TEST(ServiceProgram, LinksTheWipingHeap) {
  const std::set<std::string> replaced = allocation_functions(TESSARYN_WIPING_HEAP_OBJECT);
  // Single and array, plain, sized, nothrow and aligned: twelve deletes.
  EXPECT_EQ(std::count_if(replaced.begin(), replaced.end(),
                          [](const std::string& name) { return name.starts_with("_Zd"); }),
            12);
  const std::set<std::string> defined = allocation_functions(TESSARYN_SERVICE_PROGRAM);
  for (const std::string& name : replaced) EXPECT_TRUE(defined.contains(name)) << name;
}

}  // namespace
