/*
 * Runs prepare_trusted_renderer on a temporary folder and checks what it builds, what it clears
 * away and how it fails. The fixture hands over the installation through a callback, so a test
 * steers the outcome by changing installation_ or installation_error_ before it calls prepare().
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "engine_test_support.h"
#include "runtime/engine_runs.h"
#include "runtime/trusted_renderer.h"

namespace tessaryn::runtime {
namespace {

namespace fs = std::filesystem;
using testing::ScopedVariable;
using testing::TempFolder;
using testing::TestProtectedFiles;

class PrepareRenderer : public ::testing::Test {
 protected:
  // Only sets paths and creates nothing under the product root. The first test still expects the
  // directory of the jar to exist after prepare().
  PrepareRenderer() : files_(folder_.path()) {
    installation_.product_root = folder_.path() / "product";
    installation_.renderer_jar =
        installation_.product_root / "runtime/renderer/tessaryn-renderer.jar";
    installation_.renderer_java = installation_.product_root / "runtime/renderer/jre/bin/java.exe";
  }
  Result<PreparedRenderer> prepare() {
    return prepare_trusted_renderer(files_, [this]() -> Result<RendererInstallation> {
      // Read when the callback runs, not when the fixture is built. A set error wins over the
      // installation.
      if (installation_error_) return fail(*installation_error_);
      return installation_;
    });
  }

  // Has to stay declared before files_, which is built from its path; members are initialised in
  // the order of declaration.
  TempFolder folder_;
  TestProtectedFiles files_;
  RendererInstallation installation_;
  std::optional<std::string> installation_error_;
};

TEST_F(PrepareRenderer, BuildsTheRendererOnAnEmptyWorkFolder) {
  ScopedVariable system_root("SystemRoot", "/machine/windows");
  const fs::path work = files_.run_root() / "renderer";
  // A file inside a subfolder, so that emptying the work folder has to be recursive.
  fs::create_directories(work / "stale");
  std::ofstream(work / "stale/file") << "x";
  // A leftover engine run folder beside the work folder, which the preparation must remove as
  // well.
  const fs::path stale_run = files_.run_root() / engine_run_folder_name(kSingBoxRunPrefix, 1);
  fs::create_directories(stale_run);

  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error();
  const TrustedRenderer& renderer = *prepared->renderer;
  EXPECT_EQ(renderer.java_executable, installation_.renderer_java);
  EXPECT_EQ(renderer.renderer_jar, installation_.renderer_jar);
  EXPECT_EQ(renderer.work_folder, work);
  EXPECT_EQ(renderer.timeout, std::chrono::seconds(10));
  // Compares the whole map, so any further variable passed on to the renderer fails the test.
  // WINDIR is expected to carry the value of SystemRoot.
  EXPECT_EQ(renderer.environment,
            (std::map<std::string, std::string>{{"SystemRoot", "/machine/windows"},
                                                {"WINDIR", "/machine/windows"}}));
  EXPECT_TRUE(renderer.accept);
  EXPECT_TRUE(is_empty_work_folder(work));
  EXPECT_FALSE(fs::exists(stale_run));
  EXPECT_TRUE(fs::is_directory(installation_.renderer_jar.parent_path()));
  EXPECT_EQ(prepared->installation.product_root, installation_.product_root);
}

TEST_F(PrepareRenderer, FailuresEndThePreparationWithTheirTexts) {
  {
    installation_error_ = "installed artifact hash rejected";
    auto prepared = prepare();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "installed artifact hash rejected");
    // Without the reset, the later blocks would end with this error again and never reach their
    // own.
    installation_error_.reset();
  }
  {
    // The byte \xff cannot occur in UTF-8 text, so the variable is set but unusable.
    ScopedVariable system_root("SystemRoot", "/machine/\xff");
    auto prepared = prepare();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "SystemRoot is unavailable for renderer");
  }
  {
    // A bare file name has an empty parent path, so there is no directory to use. This changes the
    // shared fixture and therefore comes last.
    installation_.renderer_jar = "tessaryn-renderer.jar";
    auto prepared = prepare();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "renderer installation directory is unavailable");
  }
}

}  // namespace
}  // namespace tessaryn::runtime
