/*
 * Looks up engine executables among real files in a temporary folder and checks which candidates
 * are accepted. The path from the environment variable is tried first, then the bundled names
 * under the service's engines folder; a candidate that does not qualify is passed over as if it
 * were missing. The last test builds the whole runtime set without any executable and expects the
 * error at the start of an engine, not at the build.
 */
#include "runtime/engine_executables.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "engine_test_support.h"
#include "runtime/build_engine_runtime.h"

namespace tessaryn::runtime {
namespace {

namespace fs = std::filesystem;

using testing::TempFolder;

// The parent folders come first because a file stream does not create them, and its failure to
// open would go unnoticed here. The unnamed stream closes at the end of its statement, so the file
// is complete on return.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

TEST(EngineExecutables, VariableFirstThenTheBundledFilesInOrder) {
  TempFolder temp;
  const fs::path service = temp.path() / "service";
  const fs::path named = temp.path() / "named.exe";
  const fs::path link = temp.path() / "link.exe";
  const fs::path folder = temp.path() / "a-folder";
  const fs::path bundled = service / "engines/sing-box/sing-box.exe";
  touch(named);
  touch(bundled);
  fs::create_directories(folder);
  fs::create_symlink(named, link);

  // Names are relative to the engines folder inside the service folder, so this one leads to the
  // bundled path above.
  const std::initializer_list<std::string_view> sing_box = {"sing-box/sing-box.exe"};
  // A variable that names nothing usable does not end the search: the bundled file is taken
  // instead. A good variable works without a service folder, and with neither source the result is
  // empty.
  const struct {
    std::optional<std::string> variable;
    std::optional<fs::path> service_folder;
    std::optional<fs::path> expected;
  } cases[] = {
      {named.string(), service, named},
      {link.string(), service, bundled},  // a link is no trusted file
      {folder.string(), service, bundled},
      {(temp.path() / "missing.exe").string(), service, bundled},
      {std::string("\xff\xfe"), service, bundled},  // not UTF-8
      {std::string(), service, bundled},
      {std::nullopt, service, bundled},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, temp.path() / "elsewhere", std::nullopt},
      {named.string(), std::nullopt, named},
  };
  for (const auto& c : cases) {
    // An unset variable stays an empty optional, which is distinct from one set to empty text. The
    // view points into the row's own string, which outlives the call.
    std::optional<std::string_view> variable;
    if (c.variable) variable = *c.variable;
    EXPECT_EQ(find_engine_executable(variable, c.service_folder, sing_box), c.expected)
        << (c.variable ? *c.variable : "<unset>");
  }
}

// An engine runs with the service's rights and gets credentials: a file
// someone else could change counts as missing, when the runtime is made and
// at every start.
TEST(EngineExecutables, OnlyFilesNobodyElseCanChangeCount) {
  TempFolder temp;
  const fs::path service = temp.path() / "service";
  const fs::path bundled = service / "engines/sing-box/sing-box.exe";
  touch(bundled);
  ::chmod(bundled.c_str(), 0755);
  const std::initializer_list<std::string_view> sing_box = {"sing-box/sing-box.exe"};
  EXPECT_EQ(find_engine_executable(std::nullopt, service, sing_box), bundled);
  EXPECT_TRUE(is_trusted_engine_executable(bundled, temp.path()));

  ::chmod(bundled.c_str(), 0757);  // others may write the file
  // Mode 0757 differs from 0755 in the write bit for others. There is no further candidate, so the
  // result is empty.
  EXPECT_EQ(find_engine_executable(std::nullopt, service, sing_box), std::nullopt);
  EXPECT_FALSE(is_trusted_engine_executable(bundled));
  ::chmod(bundled.c_str(), 0755);
  ::chmod((service / "engines").c_str(), 0777);  // or replace it
  // The file has its good mode back, so the refusal comes from the folder: whoever may write to a
  // folder can swap the files in it.
  EXPECT_EQ(find_engine_executable(std::nullopt, service, sing_box), std::nullopt);
  ::chmod((service / "engines").c_str(), 0755);
  // With both modes restored the file is found again, so an earlier refusal is not remembered.
  EXPECT_EQ(find_engine_executable(std::nullopt, service, sing_box), bundled);

  // Giving a file to another account takes root rights, so this part is left out for ordinary
  // users.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(bundled.c_str(), 65534, 65534), 0);  // another account owns it
    EXPECT_EQ(find_engine_executable(std::nullopt, service, sing_box), std::nullopt);
    // The same ownership rule holds for a path that comes from the variable.
    EXPECT_EQ(find_engine_executable(bundled.string(), std::nullopt, sing_box), std::nullopt);
  }
}

// The order of the names decides. The second name is found while it stands alone, and loses as
// soon as a file with the first name appears.
TEST(EngineExecutables, TheFirstTrustTunnelNameWins) {
  TempFolder temp;
  const std::initializer_list<std::string_view> names = {"trust-tunnel/trusttunnel_client.exe",
                                                         "trust-tunnel/trust-tunnel.exe"};
  const fs::path service = temp.path() / "service";
  touch(service / "engines/trust-tunnel/trust-tunnel.exe");
  EXPECT_EQ(find_engine_executable(std::nullopt, service, names),
            service / "engines/trust-tunnel/trust-tunnel.exe");
  touch(service / "engines/trust-tunnel/trusttunnel_client.exe");
  EXPECT_EQ(find_engine_executable(std::nullopt, service, names),
            service / "engines/trust-tunnel/trusttunnel_client.exe");
}

TEST(BuildEngineRuntime, MissingExecutablesAreReportedByTheirStart) {
  TempFolder temp;
  // Both variables are cleared for the length of the test, so a path set on the machine running it
  // cannot supply an engine.
  testing::ScopedVariable no_sing_box(kSingBoxExeVariable, nullptr);
  testing::ScopedVariable no_trust_tunnel(kTrustTunnelExeVariable, nullptr);
  testing::TestProtectedFiles files(temp.path());
  NoEngineDiagnostics diagnostics;
  // The build succeeds with both executables missing. The caskline runtime is handed in
  // ready-made, and its own message comes back from start unchanged.
  auto set = build_engine_runtime_set(
      files, diagnostics,
      std::make_unique<MissingEngineRuntime>("caskline placeholder", EngineKind::caskline));
  ASSERT_NE(set, nullptr);
  EXPECT_FALSE(set->active().has_value());

  auto sing_box = set->start(EngineKind::sing_box, "{}");
  ASSERT_FALSE(sing_box.has_value());
  EXPECT_EQ(sing_box.error(), "TESSARYN_SING_BOX_EXE is not set and no bundled sing-box was found");
  auto trust_tunnel = set->start(EngineKind::trust_tunnel, "x = 1");
  ASSERT_FALSE(trust_tunnel.has_value());
  EXPECT_EQ(trust_tunnel.error(),
            "TESSARYN_TRUST_TUNNEL_EXE is not set and no bundled TrustTunnel client was found");
  auto caskline = set->start(EngineKind::caskline, "{}");
  ASSERT_FALSE(caskline.has_value());
  EXPECT_EQ(caskline.error(), "caskline placeholder");
  // A TrustTunnel start without an executable makes no folder.
  EXPECT_TRUE(files.run_folders().empty());
}

}  // namespace
}  // namespace tessaryn::runtime
