// managed_target_authority_status over the real pipe: the installed service
// on a root whose journal and key store the device journal fixture brought to
// a bound key by the journal's own commits.

#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device_journal.h"
#include "json/reader.h"
#include "json/writer.h"
#include "local_pipe/pipe_client.h"
#include "platform/named_pipe.h"
#include "service/named_pipe.h"
#include "system_test_support.h"

namespace tessaryn::credentials {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using testing::Child;
using testing::DeviceJournal;

class ManagedTargetStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    device_.advance_to(DeviceJournal::Stage::kBound);
    installation_ = device_.installation();
    root_ = device_.machine().root();
    fs::permissions(root_, fs::perms(0755));
    pipe_ = {root_ / "run/tessaryn/pipe", std::string(service::kServicePipeSocketName)};
    auto product = testing::install_product(root_);
    ASSERT_TRUE(product.has_value()) << product.error();
    product_ = *product;
  }
  void TearDown() override { stop(); }

  void start() {
    device_.close();
    service_ = std::make_unique<Child>(
        std::vector<std::string>{TESSARYN_SUPERVISOR,
                                 (product_ / "service/tessaryn-vpn-service.exe").string(),
                                 "--windows-service"},
        testing::environment_with({fmt::format("TESSARYN_PLATFORM_ROOT={}", root_.string())}));
    ASSERT_TRUE(service_->wait_for("X_TESSARYN_STATE=RUNNING"))
        << fmt::format("{}", fmt::join(service_->err(), "\n"));
  }
  void stop() {
    if (!service_) return;
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(), 0);
    service_.reset();
  }

  // The reply's `data`, or its error code.
  JsonValue status(std::string_view device_id) {
    auto pipe = local_pipe::open_local_service_pipe(pipe_);
    if (!pipe) return JsonValue(std::string_view("no pipe: " + pipe.error()));
    const std::string request = fmt::format(
        R"({{"schema_version":3,"message_type":"request","request_id":"m-1","command":"managed_target_authority_status",)"
        R"("payload":{{"scope":{{"account_device_binding_id":"{}","device_id":"{}","installation_id":"{}"}}}}}})",
        DeviceJournal::kBinding, device_id, installation_);
    if (!(*pipe)->write_message(testing::bytes_of(request))) return JsonValue("write failed");
    auto reply = local_pipe::read_pipe_response_text(**pipe, local_pipe::kMaxReplyBytes, "test");
    if (!reply) return JsonValue(std::string_view("no reply: " + reply.error()));
    JsonValue value = json::parse_strict_json(*reply).value();
    if (const JsonValue* data = value.find("data")) return json::clone_json_value(*data);
    return json::clone_json_value(*value.find("error")->find("code"));
  }

  // A protected container file no delivery anchor names.
  void plant_material() {
    std::ofstream(planted_) << "{}";
    ::chmod(planted_.c_str(), 0600);
  }

  DeviceJournal device_;
  std::string installation_;
  fs::path root_;
  fs::path product_;
  platform::PipeAddress pipe_;
  std::unique_ptr<Child> service_;
  fs::path planted_;
};

TEST_F(ManagedTargetStatus, ABoundDeviceWithoutManagedTargetIsAbsent) {
  start();
  planted_ = root_ / "var/lib/Tessaryn/state/target-material" / (std::string(43, 'Q') + ".json");
  plant_material();
  const JsonValue first = status(DeviceJournal::kDevice);
  ASSERT_TRUE(first.is_object()) << json::to_compact_json(first);
  EXPECT_EQ(*first.find("kind"), JsonValue("managed_target_authority_status"));
  const JsonValue& answer = *first.find("status");
  const std::string digest(answer.find("authority_digest")->as_string());
  EXPECT_EQ(digest.size(), 43u);
  EXPECT_EQ(json::to_compact_json(answer),
            fmt::format(R"({{"authority_digest":"{}","authority_state":"absent","bundle_digest":null,)"
                        R"("bundle_id":null,"bundle_payload_digest":null,"bundle_revision":null,)"
                        R"("client_capabilities_cache_until":null,"credential_target_envelope_digest":null,)"
                        R"("credential_target_plan_digest":null,"delivery_mode":"legacy_plaintext",)"
                        R"("journal_sequence":{},"last_verified_at":null,)"
                        R"("minimum_delivery_mode":"legacy_plaintext","profile_keyset_version":null,)"
                        R"("profile_signing_key_id":null,"profiles":[]}})",
                        digest, answer.find("journal_sequence")->as_number().as_u64()));
  // The right scope pruned the unanchored container.
  EXPECT_FALSE(fs::exists(planted_));

  // Another device's scope is refused before the store is pruned.
  plant_material();
  EXPECT_EQ(status("device-2"), JsonValue("MANAGED_BUNDLE_LINK_INVALID"));
  EXPECT_TRUE(fs::exists(planted_));
  EXPECT_EQ(*status(DeviceJournal::kDevice).find("status")->find("authority_digest"),
            JsonValue(digest));
  EXPECT_FALSE(fs::exists(planted_));

  // The next start prunes the store before it serves; the digest holds.
  stop();
  plant_material();
  start();
  EXPECT_FALSE(fs::exists(planted_));
  EXPECT_EQ(*status(DeviceJournal::kDevice).find("status")->find("authority_digest"),
            JsonValue(digest));
}

}  // namespace
}  // namespace tessaryn::credentials
