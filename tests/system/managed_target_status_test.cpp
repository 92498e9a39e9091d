// managed_target_authority_status over the real pipe: the installed service
// on a root whose journal and key store the device journal fixture brought to
// a bound key by the journal's own commits.

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "device_journal.h"
#include "installed_service.h"
#include "json/writer.h"

namespace tessaryn::credentials {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using testing::DeviceJournal;

class ManagedTargetStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    installation_ = device_.installation();
    service_.lay_out(device_.machine().root());
  }

  void start() {
    device_.close();
    service_.start();
  }
  void stop() { service_.stop(); }

  // The reply's `data`, or its error code.
  JsonValue status(std::string_view device_id) {
    return service_.answer(
        "managed_target_authority_status",
        fmt::format(
            R"({{"scope":{{"account_device_binding_id":"{}","device_id":"{}","installation_id":"{}"}}}})",
            DeviceJournal::kBinding, device_id, installation_));
  }

  // A protected container file no delivery anchor names.
  void plant_material() {
    std::ofstream(planted_) << "{}";
    ::chmod(planted_.c_str(), 0600);
  }

  std::unique_ptr<DeviceJournal> owned_ = DeviceJournal::copy_at(DeviceJournal::Stage::kBound);
  DeviceJournal& device_ = *owned_;
  std::string installation_;
  testing::InstalledService service_;
  const fs::path planted_ = device_.machine().root() / "var/lib/Tessaryn/state/target-material" /
                            (std::string(43, 'Q') + ".json");
};

TEST_F(ManagedTargetStatus, ABoundDeviceWithoutManagedTargetIsAbsent) {
  start();
  plant_material();
  const JsonValue first = status(DeviceJournal::kDevice);
  ASSERT_TRUE(first.is_object()) << json::to_compact_json(first);
  EXPECT_EQ(*first.find("kind"), JsonValue("managed_target_authority_status"));
  const JsonValue& answer = *first.find("status");
  const std::string digest(answer.find("authority_digest")->as_string());
  EXPECT_EQ(digest.size(), 43u);
  EXPECT_EQ(
      json::to_compact_json(answer),
      fmt::format(
          R"({{"authority_digest":"{}","authority_state":"absent","bundle_digest":null,)"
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
