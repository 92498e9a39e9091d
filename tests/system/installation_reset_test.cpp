// The installation reset over the real pipe on journals the service does not
// write itself: a bound device's journal planted with a recovery_required
// key, then with a profile keyset floor in state "absent". The readiness
// answers and the receipts the reset refuses for them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>

#include "device_journal.h"
#include "installed_service.h"
#include "journal/journal_records.h"
#include "journal_fixture.h"
#include "json/canonical.h"
#include "json/writer.h"
#include "json_text.h"
#include "profile_provider.h"
#include "reset_receipts.h"

namespace tessaryn::credentials {
namespace {

using json::JsonValue;
using testing::DeviceJournal;
using F = testing::JournalFixture;

DateTime now() { return date_time_from_unix(std::time(nullptr)).value(); }

class InstallationResetOverThePipe : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TESSARYN_TEST_ANCHORS
    GTEST_SKIP()
        << "the build does not carry the test trust anchors (cmake/test-trust-anchors.cmake)";
#endif
    bound = json::clone_json_value(device.document());
    service.lay_out(device.machine().root());
  }
  void TearDown() override { service.stop(); }

  // The bound journal under the provider's keyset floor, edited, then the
  // service started on it.
  void start_on(const std::function<void(JsonValue& record)>& edit) {
    service.stop();
    device.reopen();
    JsonValue slot = json::clone_json_value(bound);
    JsonValue floor = testing::parse(R"({"state": "present", "keyset_version": 4})");
    F::set(floor, {"profile_keyset_digest"},
           JsonValue(json::sha256_base64url(json::canonical_json(keyset).value())));
    F::set(floor, {"profile_keyset"}, json::clone_json_value(keyset));
    F::set(F::record(slot), {"profile_keyset_floor"}, std::move(floor));
    edit(F::record(slot));
    device.plant(slot);
    known = testing::reset_installation_of_records(
        *journal::lookup_key_record_by_provider_name(device.document(),
                                                     DeviceJournal::kProviderKeyName)
             .value(),
        *journal::lookup_installation_record(device.document(), device.installation()).value());
    device.close();
    service.start();
  }

  JsonValue readiness() {
    return service.answer(
        "credential_key_status",
        fmt::format(R"({{"reset_readiness":true,"expected_account_id_hash":"{}"}})",
                    DeviceJournal::kAccountHash));
  }
  JsonValue reset(const JsonValue& payload) {
    return service.answer("credential_installation_reset",
                          fmt::format(R"({{"receipt":{}}})",
                                      json::to_compact_json(provider.sign_object(payload, 0))));
  }

  std::unique_ptr<DeviceJournal> owned = DeviceJournal::copy_at(DeviceJournal::Stage::kBound);
  DeviceJournal& device = *owned;
  JsonValue bound;
  testing::InstalledService service;
  testing::TestProfileProvider provider;
  JsonValue keyset = provider.sign_keyset(provider.keyset_payload(4, now()));
  testing::ResetInstallation known;
};

TEST_F(InstallationResetOverThePipe, AFloorWithoutKeysetAndARecoveryKey) {
  // Without a keyset in the floor: readiness says not ready, the reset
  // cannot verify the receipt.
  start_on([](JsonValue& record) {
    F::set(record, {"profile_keyset_floor"}, testing::parse(R"({"state": "absent"})"));
  });
  EXPECT_EQ(readiness(), JsonValue("CREDENTIAL_INSTALLATION_RESET_NOT_READY"));
  EXPECT_EQ(reset(testing::reset_receipt_payload(known, now())),
            JsonValue("CREDENTIAL_RECEIPT_INVALID"));

  // A recovery_required key is ready and named so; a receipt that calls it
  // active is refused.
  start_on([](JsonValue& record) {
    F::at(record, {"key_records"})
        .as_object()
        .begin()
        ->value.as_object()
        .insert_or_assign("state", JsonValue("recovery_required"));
  });
  const JsonValue ready = readiness();
  ASSERT_TRUE(ready.is_object()) << json::to_compact_json(ready);
  EXPECT_EQ(ready.find("key_state")->as_string(), "recovery_required");
  testing::ResetInstallation as_active = known;
  as_active.key_state = "active";
  EXPECT_EQ(reset(testing::reset_receipt_payload(as_active, now())),
            JsonValue("CREDENTIAL_RECEIPT_INVALID"));
  // The receipt that names its state resets it (last: the key is gone then).
  const JsonValue answer = reset(testing::reset_receipt_payload(known, now()));
  ASSERT_TRUE(answer.is_object()) << json::to_compact_json(answer);
  EXPECT_EQ(answer.find("state")->as_string(), "deleted");
}

}  // namespace
}  // namespace tessaryn::credentials
