// The service host started from a product tree laid out by
// scripts/install-product with the doubles: start-up verifies the installed
// artifacts and prepares the trusted renderer, and a broken tree ends the
// start with the check's text.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "service/named_pipe.h"
#include "system_test_support.h"

namespace tessaryn::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::environment_with;
using testing::read_log;
using testing::report_summaries;

class ProductTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "product-tree-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    fs::permissions(root_, fs::perms(0755));
    Child install({"/bin/bash", TESSARYN_SOURCE_DIR "/scripts/install-product", "--doubles",
                   "--no-build", "--build", TESSARYN_BINARY_DIR, root_.string()},
                  environment_with({}));
    ASSERT_EQ(install.wait(), 0) << fmt::format("{}", fmt::join(install.err(), "\n"));
    product_ = root_ / "opt/Tessaryn";
    ASSERT_EQ(install.out(), std::vector<std::string>{product_.string()});
    // The host under test takes the service's place in the tree, so the
    // installation it verifies is this one.
    fs::copy_file(TESSARYN_SERVICE_UNDER_TEST, product_ / "service/service-under-test");
    pipe_ = {root_ / "run/tessaryn/pipe", std::string(kServicePipeSocketName)};
    log_ = root_ / "var/lib/Tessaryn/logs/vpn-service.log";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<Child> start() {
    return std::make_unique<Child>(
        std::vector<std::string>{TESSARYN_SUPERVISOR,
                                 (product_ / "service/service-under-test").string(),
                                 "--windows-service"},
        environment_with({fmt::format("TESSARYN_PLATFORM_ROOT={}", root_.string()),
                          "TESSARYN_TEST_RUNTIME_STARTUP=1"}));
  }

  Result<std::string> request(std::string_view text) {
    auto pipe = TRY(open_local_service_pipe(pipe_));
    if (!pipe->write_message(testing::bytes_of(text))) return fail("write failed");
    return read_pipe_response_text(*pipe, kMaxReplyBytes, "test");
  }

  fs::path root_;
  fs::path product_;
  platform::PipeAddress pipe_;
  fs::path log_;
};

TEST_F(ProductTreeTest, AVerifiedTreeStartsAndItsRendererRenders) {
  auto supervisor = start();
  ASSERT_TRUE(supervisor->wait_for("X_TESSARYN_STATE=RUNNING"))
      << fmt::format("{}", fmt::join(read_log(log_), "\n"));

  auto rendered = request(
      R"(render {"host":"proxy.example","port":443,"username":"user","password":"secret"})");
  ASSERT_TRUE(rendered.has_value()) << rendered.error();
  EXPECT_TRUE(rendered->starts_with("rendered sing_box {")) << *rendered;
  EXPECT_NE(rendered->find(R"("type":"naive","tag":"proxy","server":"proxy.example",)"
                           R"("server_port":443,"username":"user","password":"secret"})"),
            std::string::npos)
      << *rendered;

  // The renderer's folders are protected, and the work folder is left empty.
  struct stat status {};
  ASSERT_EQ(::stat((product_ / "runtime/renderer").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  const fs::path work = root_ / "var/lib/Tessaryn/run/renderer";
  ASSERT_EQ(::stat(work.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(work));

  supervisor->signal(SIGINT);
  EXPECT_EQ(supervisor->wait(), 0);
  EXPECT_EQ(read_log(log_).back(), "service stopped");
}

TEST_F(ProductTreeTest, EachBrokenTreeEndsTheStartWithItsText) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"a changed byte in the jar",
       [](const fs::path& product) {
         std::ofstream(product / "runtime/renderer/tessaryn-renderer.jar", std::ios::app) << "#";
       },
       "installed artifact hash rejected"},
      {"a symlinked runtime/renderer/jre",
       [](const fs::path& product) {
         fs::rename(product / "runtime/renderer/jre", product / "jre");
         fs::create_directory_symlink(product / "jre", product / "runtime/renderer/jre");
       },
       "installed artifact link rejected"},
      {"a manifest of 16385 bytes",
       [](const fs::path& product) {
         const fs::path manifest = product / "runtime/renderer/artifact-manifest-v1.json";
         fs::resize_file(manifest, 16385);
       },
       "renderer artifact manifest size rejected"},
      {"an upper-case digest",
       [](const fs::path& product) {
         const fs::path manifest = product / "runtime/renderer/artifact-manifest-v1.json";
         std::string text;
         std::getline(std::ifstream(manifest), text);
         const auto at = text.find("\"client_runtime_sha256\":\"") + 25;
         for (std::size_t i = at; i < at + 64; ++i) text[i] = char(std::toupper(text[i]));
         std::ofstream(manifest, std::ios::trunc) << text;
       },
       "renderer artifact manifest is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.spoil(product_);
    auto supervisor = start();
    EXPECT_EQ(supervisor->wait(), 0);
    EXPECT_EQ(report_summaries(supervisor->out()),
              (std::vector<std::string>{"START_PENDING hint=30000 win32=0 service=0 controls=0",
                                        "STOPPED hint=0 win32=1066 service=1 controls=0"}));
    const std::string display = std::string("runtime startup failed: ") + c.error;
    EXPECT_EQ(read_log(log_),
              (std::vector<std::string>{"service startup failed: " + display,
                                        "service terminated with error: " + display}));
  }
}

}  // namespace
}  // namespace tessaryn::service
