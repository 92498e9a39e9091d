// The proof's secret leaves no copy on the heap: the test's secret is the
// heap marker, and no block released through operator delete during a proof
// (accepted, or refused once the secret was decrypted) holds it.

#include <cstring>

#include <gtest/gtest.h>

#include "account_server.h"
#include "credentials/key_inventory.h"
#include "credentials/key_proof.h"
#include "device_journal.h"
#include "heap_marker_scan.h"
#include "journal/journal_records.h"
#include "json/canonical.h"
#include "json_text.h"
#include "key_lifecycle_test_support.h"

namespace tessaryn::credentials {
namespace {

using json::JsonValue;
using testing::AccountServer;
using testing::DeviceJournal;

TEST(ProofSecret, LeavesNoHeapCopyOnAnyRoad) {
  std::unique_ptr<DeviceJournal> owned = DeviceJournal::copy_at(DeviceJournal::Stage::kPendingKey);
  DeviceJournal& device = *owned;
  TestClock clock{at("2026-12-15T00:00:00Z")};
  const JsonValue* record = journal::lookup_key_record_by_provider_name(
                                device.document(), DeviceJournal::kProviderKeyName)
                                .value();
  const testing::Registration registration =
      AccountServer::approve(build_pending_key_entry(device.keys(), *record).value());
  testing::ChallengeSecret secret{};
  std::memcpy(secret.data(), testing::kHeapMarker, secret.size());
  const JsonValue payload = AccountServer::challenge_payload(registration, clock.now(), secret);
  const JsonValue other = AccountServer::challenge_payload(registration, clock.now(), secret);
  JsonValue signed_challenge = testing::parse(R"({"schema_version": 1, "signature": "s"})");
  const OperationTime now = read_operation_time(clock).value();
  const JsonValue floor = json::clone_json_value(*device.record().find("profile_keyset_floor"));

  testing::heap_marker_watching = true;
  auto prove = [&](const JsonValue& challenge) {
    return prove_verified_challenge(device.lifecycle(), clock, now, signed_challenge, challenge,
                                    floor, json::clone_json_value(floor));
  };
  EXPECT_TRUE(prove(payload));
  // Decrypted and MACed, then refused: the first challenge has not expired.
  EXPECT_EQ(prove(other).error(), kChallengeInvalid);
  device.fake_provider().replace_plaintext_size(31);
  EXPECT_EQ(prove(payload).error(), kChallengeInvalid);
  testing::heap_marker_watching = false;
  EXPECT_EQ(testing::heap_marker_hits.load(), 0u);
}

}  // namespace
}  // namespace tessaryn::credentials
