/*
 * Checks two points where the service meets the renderer: the exact text of a render request, and
 * the start-up that turns an installation into a renderer and a launcher check. The start-up is
 * given a function that finds the installation, so the tests supply a made-up one or a failure.
 * PlainFiles stands in for the protected file access that preparation needs.
 */
#include "service/runtime_services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "crypto/hex.h"
#include "crypto/sha.h"
#include "json/reader.h"
#include "json_text.h"
#include "platform/unique_fd.h"
#include "scoped_variable.h"
#include "temporary_folder.h"

namespace tessaryn::service {
namespace {

using ::tessaryn::testing::parse;

namespace fs = std::filesystem;

// The connect handlers fill the runtime's request themselves: its defaults
// and member order are the renderer's wire form, with nothing in between.
TEST(RenderSeam, AServiceRequestIsWrittenInTheRendererWireForm) {
  // The schema versions, the message type and the schema name are not set here, so their presence
  // in the expected text comes from the defaults and the writer.
  RenderRequest request;
  request.correlation_id = "cor_AAAAAAAAAAAAAAAAAAAAAA";
  request.secret_payload.member_id = "mem_AAAAAAAAAAAAAAAAAAAAAA";
  request.secret_payload.transport = ipc::TransportKind::vless;
  // Given as uuid then host but expected as host then uuid: the order of the input text does not
  // reach the wire.
  request.secret_payload.profile = parse(R"({"uuid":"u","host":"h"})");
  request.local_policy = parse(R"({"dns":null,"lan_bypass":true,"split":null})");
  request.network_context = parse(R"({"interface_index":3})");
  EXPECT_EQ(runtime::write_render_request(request).view(),
            R"({"schema_version":1,"message_type":"render_request",)"
            R"("correlation_id":"cor_AAAAAAAAAAAAAAAAAAAAAA","secret_payload":{"schema_version":1,)"
            R"("schema":"tessaryn.credential-envelope.secret-payload",)"
            R"("member_id":"mem_AAAAAAAAAAAAAAAAAAAAAA","transport":"vless",)"
            R"("profile":{"host":"h","uuid":"u"}},"local_policy":{"dns":null,"lan_bypass":true,)"
            R"("split":null},"network_context":{"interface_index":3}})");
}

// Protection without icacls.exe: the modes the service gives.
class PlainFiles final : public runtime::ProtectedFiles {
 public:
  explicit PlainFiles(fs::path root) : root_(std::move(root)) {}
  Result<fs::path> prepare_run_directory() override {
    // TRY passes a failure on at once, so the path is returned only after the folder has been made
    // and its mode set.
    TRY(ensure_protected_directory_acl(root_ / "run"));
    return root_ / "run";
  }
  // Missing parent folders are created as well. The mode is set by a separate chmod because,
  // unlike the mode given at creation, it is not narrowed by the umask.
  Result<void> ensure_protected_directory_acl(const fs::path& folder) override {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    return {};
  }
  Result<void> protect_file_acl(const fs::path&) override { return {}; }
  // The mode is part of the open call, so a newly made file is never open to other accounts, not
  // even briefly. The returned UniqueFd owns the descriptor.
  Result<platform::UniqueFd> create_protected_runtime_file(const fs::path& file) override {
    return platform::UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }

 private:
  fs::path root_;
};

std::string sha256_hex(std::string_view text) {
  return crypto::to_lower_hex(crypto::compute_sha256(text));
}

TEST(TrustedRendererStartup, GivesTheInstallationAndTheRendererAndChecksTheLauncher) {
  testing::TemporaryFolder folder;
  testing::ScopedVariable system_root("SystemRoot", "/w");
  // Resolves symbolic links in the temporary path, so the installation paths below name the real
  // files. The folder must already exist for this.
  const fs::path root = fs::canonical(folder.path());
  fs::create_directories(root / "product/Client");
  std::ofstream(root / "product/Client/Tessaryn.exe") << "launcher";
  runtime::RendererInstallation installed;
  installed.product_root = root / "product";
  // Neither the jar nor the Java program is created on disk; the preparation is expected to
  // succeed without them.
  installed.renderer_jar = root / "product/runtime/renderer/tessaryn-renderer.jar";
  installed.renderer_java = root / "product/runtime/renderer/jre/bin/java.exe";
  installed.client_launcher = root / "product/Client/Tessaryn.exe";
  // The launcher file holds exactly these eight bytes with no line end, so the hash of the text is
  // the hash of the file.
  installed.client_launcher_sha256 = sha256_hex("launcher");
  PlainFiles files(root / "machine");

  // The function holds a reference to installed and returns a copy at each call, so installed must
  // outlive startup.
  TrustedRendererStartup startup(
      [&]() -> Result<runtime::RendererInstallation> { return installed; });
  auto prepared = startup.prepare_trusted_renderer(files);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->installation.product_root, installed.product_root);
  EXPECT_EQ(prepared->installation.client_launcher, installed.client_launcher);
  EXPECT_EQ(prepared->installation.client_launcher_sha256, installed.client_launcher_sha256);
  ASSERT_TRUE(prepared->renderer);

  // The launcher check reads the running image it is given.
  platform::UniqueFd image(::open(installed.client_launcher.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(startup.check_pipe_caller_executable(
      prepared->installation, installed.client_launcher.native(), image.get()));
  // This is the test program itself, offered under the launcher's correct path. Only the bytes
  // behind the descriptor differ, so a check that trusted the path alone would let it pass.
  platform::UniqueFd other(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  auto refused = startup.check_pipe_caller_executable(
      prepared->installation, installed.client_launcher.native(), other.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "installed artifact hash rejected");

  TrustedRendererStartup broken([]() -> Result<runtime::RendererInstallation> {
    return fail("installed artifact link rejected");
  });
  auto failed = broken.prepare_trusted_renderer(files);
  ASSERT_FALSE(failed);
  // The finder's own message comes back unchanged, so the cause of a failed start-up is not lost.
  EXPECT_EQ(failed.error(), "installed artifact link rejected");
}

}  // namespace
}  // namespace tessaryn::service
