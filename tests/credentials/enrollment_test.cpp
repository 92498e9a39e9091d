// Enrollment's key allocation and capability refresh over a device journal
// on a private machine: the records and the key store after each, and the
// refusals that leave both as they were.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "credentials/enrollment.h"
#include "credentials/key_inventory.h"
#include "crypto/base64.h"
#include "crypto/sha.h"
#include "device_journal.h"
#include "journal/cng_keys.h"
#include "journal_fixture.h"
#include "json_text.h"
#include "key_lifecycle_test_support.h"

namespace tessaryn::credentials {
namespace {

using enum journal::JournalCommitOutcome;
using json::JsonValue;
using testing::DeviceJournal;
using F = testing::JournalFixture;
using Stage = DeviceJournal::Stage;

// Sixteen bytes are 128 bits, which take 22 base64url characters of six bits each without padding.
// The length is checked first, then that the text decodes to exactly sixteen bytes.
bool is_base64url_id(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix) || text.size() != prefix.size() + 22) return false;
  return crypto::decode_base64url_exact(text.substr(prefix.size()), 16).has_value();
}

// Answers 0 for a key that does not parse or is not RSA, so a comparison with the expected size
// fails instead of crashing.
int rsa_bits(std::string_view public_key_text) {
  const auto der = crypto::decode_base64url(public_key_text).value();
  // The parser advances the pointer it is given, so it gets a separate cursor and not the buffer's
  // own pointer.
  const unsigned char* cursor = der.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())), &EVP_PKEY_free);
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return 0;
  return EVP_PKEY_get_bits(key.get());
}

// Searches by handle because the map's keys are not known to the tests. Records without a handle
// are passed over.
const JsonValue& key_record_of(const DeviceJournal& device, std::string_view handle) {
  for (const json::JsonMember& entry : device.record().find("key_records")->as_object()) {
    if (entry.value.find("pending_key_handle") != nullptr &&
        entry.value.find("pending_key_handle")->as_string() == handle) {
      return entry.value;
    }
  }
  ADD_FAILURE() << "no key record for " << handle;
  // The function returns a reference, so the failure path needs an object that outlives the call.
  // The test is already marked as failed by then.
  static const JsonValue none;
  return none;
}

// Calls the allocation directly on the journal's lifecycle, without a backend or handoffs. Members
// are initialized in the order written, and the capability reads the installation id through the
// device reference, so it has to stay below it.
class Enrollment : public ::testing::Test {
 protected:
  journal::JournalResult<JsonValue> allocate(std::string_view device_id = DeviceJournal::kDevice) {
    return allocate_enrollment_key(device.lifecycle(), device_id, capability, random, clock);
  }

  std::unique_ptr<DeviceJournal> owned = DeviceJournal::copy_at(Stage::kEnrollmentFloor);
  DeviceJournal& device = *owned;
  TestClock clock{at("2026-12-15T00:00:00Z")};
  TestRandom random;
  JsonValue capability = DeviceJournal::enrollment_capability(device.installation());
};

// Checks the same key from three sides: the answer, the journal record behind it and the number of
// files in the key store.
TEST_F(Enrollment, AllocationCommitsTwiceAndAnswersThePendingEntryOfTheNewKey) {
  const std::uint64_t sequence = device.journal().sequence();
  const std::size_t files = key_files();
  const JsonValue answer = allocate().value();

  // The first commit records the intent and the second the created key. The test with a failing
  // key store stops between the two.
  EXPECT_EQ(device.journal().sequence(), sequence + 2);
  EXPECT_EQ(key_files(), files + 1);
  const std::string handle(answer.find("pending_key_handle")->as_string());
  EXPECT_TRUE(is_base64url_id(handle, "pkh_")) << handle;
  // The record is looked up by the handle from the answer, which proves that the handle handed out
  // is the one stored.
  const JsonValue& record = key_record_of(device, handle);
  EXPECT_TRUE(is_base64url_id(record.find("provider_key_name")->as_string(),
                              journal::kCredentialKeyPrefix));
  EXPECT_EQ(record.find("state")->as_string(), "pending_owner_approval");
  EXPECT_EQ(*record.find("enrollment_capability"), capability);

  // The answer is exactly the key's pending entry, as key status shows it.
  EXPECT_EQ(answer, build_pending_key_entry(device.keys(), record).value());
  EXPECT_EQ(answer.find("kind")->as_string(), "credential_key_pending");
  EXPECT_EQ(answer.find("state")->as_string(), "pending_owner_approval");
  EXPECT_EQ(answer.find("purpose")->as_string(), "register");
  EXPECT_EQ(answer.find("installation_id")->as_string(), device.installation());
  EXPECT_EQ(*answer.find("enrollment_capability"), capability);
  const std::string_view public_key = answer.find("public_key")->as_string();
  EXPECT_EQ(rsa_bits(public_key), 3072);
  // The digest covers the decoded key bytes, not their base64url text.
  EXPECT_EQ(answer.find("public_key_sha256")->as_string(),
            crypto::sha256_base64url(crypto::decode_base64url(public_key).value()));
}

TEST_F(Enrollment, ASecondAllocationForTheInstallationIsAConflictAndKeepsTheFirstKey) {
  const JsonValue first = allocate().value();
  // Both slot files are kept as raw text. Comparing them later catches a rewrite of either slot,
  // even one that leaves the sequence number alone.
  const std::string slot =
      DeviceJournal::read_slot("slot-a.json") + DeviceJournal::read_slot("slot-b.json");
  const std::size_t files = key_files();

  EXPECT_EQ(allocate().error(), kConflict);
  EXPECT_EQ(DeviceJournal::read_slot("slot-a.json") + DeviceJournal::read_slot("slot-b.json"),
            slot);
  EXPECT_EQ(key_files(), files);
  const JsonValue& record = key_record_of(device, first.find("pending_key_handle")->as_string());
  // Rebuilding the entry needs both the record and the stored key, so equality shows that the
  // refused call damaged neither.
  EXPECT_EQ(build_pending_key_entry(device.keys(), record).value(), first);
}

// In each row one condition fails: the installation has no record, it belongs to another device,
// or it is already bound. All three give the same conflict, with no commit and no new key file.
TEST(EnrollmentAllocation, TheInstallationMustBeThisDevicesUnboundAndRecorded) {
  struct Row {
    const char* what;
    Stage stage;
    std::string_view device_id;
  };
  const std::vector<Row> rows = {
      {"no record of the current installation", Stage::kFresh, DeviceJournal::kDevice},
      {"recorded for another device", Stage::kEnrollmentFloor, "device-2"},
      {"a bound installation", Stage::kBound, DeviceJournal::kDevice},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new copy for each row, destroyed at the end of the pass before the next one is made.
    std::unique_ptr<DeviceJournal> owned = DeviceJournal::copy_at(row.stage);
    DeviceJournal& device = *owned;
    TestClock clock{at("2026-12-15T00:00:00Z")};
    TestRandom random;
    const std::uint64_t sequence = device.journal().sequence();
    const std::size_t files = key_files();
    EXPECT_EQ(allocate_enrollment_key(device.lifecycle(), row.device_id,
                                      DeviceJournal::enrollment_capability(device.installation()),
                                      random, clock)
                  .error(),
              kConflict);
    EXPECT_EQ(device.journal().sequence(), sequence);
    EXPECT_EQ(key_files(), files);
  }
}

TEST_F(Enrollment, ARandomSourceFailureIsUnavailableAndCommitsNothing) {
  // The failure is switched on before the call. The unchanged sequence below shows that random
  // bytes are drawn before the first commit.
  random.fail();
  const std::uint64_t sequence = device.journal().sequence();
  EXPECT_EQ(allocate().error(), kUnavailable);
  EXPECT_EQ(device.journal().sequence(), sequence);
}

TEST_F(Enrollment, AKeyStoreFailureLeavesTheAllocationForTheNextReconciliation) {
  // Only the creation of the key fails, which comes after the intent is committed. That is why the
  // sequence rises by one here and not by two.
  device.fake_provider().fail(testing::FakeKeyStorageProvider::Call::kCreatePersistedKey,
                              platform::KeyStatus::kFail);
  const std::uint64_t sequence = device.journal().sequence();
  EXPECT_EQ(allocate().error(), kUnavailable);
  // The intent is committed; the key waits for the next reconciliation.
  EXPECT_EQ(device.journal().sequence(), sequence + 1);
}

TEST_F(Enrollment, RefreshReplacesTheCapabilityOfTheWaitingKeyOnly) {
  const JsonValue first = allocate().value();
  const std::string handle(first.find("pending_key_handle")->as_string());
  // Differs from the first capability in the expiry alone, so the comparison below can tell which
  // of the two the record holds.
  JsonValue newer = json::clone_json_value(capability);
  F::set(newer, {"response_expires_at"}, JsonValue("2026-12-15T01:00:00Z"));

  const std::uint64_t sequence = device.journal().sequence();
  const JsonValue refreshed = refresh_pending_enrollment_capability(
                                  device.lifecycle(), DeviceJournal::kDevice, handle, newer, clock)
                                  .value();
  // A refresh is a single commit, since no key is created and no intent has to go ahead of it.
  EXPECT_EQ(device.journal().sequence(), sequence + 1);
  EXPECT_EQ(*refreshed.find("enrollment_capability"), newer);
  EXPECT_EQ(*refreshed.find("public_key"), *first.find("public_key"));
  // The expected answer is the first one with the capability exchanged. Comparing the whole values
  // shows that no other field moved, the handle and public key included.
  JsonValue expected = json::clone_json_value(first);
  F::set(expected, {"enrollment_capability"}, json::clone_json_value(newer));
  EXPECT_EQ(refreshed, expected);

  std::string off = handle;
  off.back() = off.back() == 'A' ? 'B' : 'A';
  // Each pair is wrong in one half: an altered handle with the right device, then the right handle
  // with another device. Both halves must match before a record is touched.
  for (const auto& [handle_text, device_id] : std::vector<std::pair<std::string, std::string_view>>{
           {off, DeviceJournal::kDevice}, {handle, "device-2"}}) {
    EXPECT_EQ(refresh_pending_enrollment_capability(device.lifecycle(), device_id, handle_text,
                                                    capability, clock)
                  .error(),
              kConflict);
  }
  // Still one above the start: the successful refresh committed and the two refusals did not.
  EXPECT_EQ(device.journal().sequence(), sequence + 1);
}

// The device and handle are those of the copied journal, whose key already waits for proof. The
// state of the key is what refuses the call.
TEST(EnrollmentRefresh, AKeyPastOwnerApprovalTakesNoCapability) {
  std::unique_ptr<DeviceJournal> owned = DeviceJournal::copy_at(Stage::kPendingProof);
  DeviceJournal& device = *owned;
  TestClock clock{at("2026-12-15T00:00:00Z")};
  const std::uint64_t sequence = device.journal().sequence();
  EXPECT_EQ(refresh_pending_enrollment_capability(
                device.lifecycle(), DeviceJournal::kDevice, DeviceJournal::kHandle,
                DeviceJournal::enrollment_capability(device.installation()), clock)
                .error(),
            kConflict);
  EXPECT_EQ(device.journal().sequence(), sequence);
}

// The search has to pass over the first record, whose handle is a number and not a text, and then
// take the first of two equal matches, the one with n = 1. Asking for the text "5" must not match
// the number 5.
TEST(EnrollmentRefresh, FindsThePendingRecordByItsThreeTexts) {
  const JsonValue records = testing::parse(R"({
      "a": {"device_id": "d", "installation_id": "i", "pending_key_handle": 5},
      "b": {"device_id": "d", "installation_id": "i", "pending_key_handle": "h", "n": 1},
      "c": {"device_id": "d", "installation_id": "i", "pending_key_handle": "h", "n": 2}})");
  const JsonValue* found = find_pending_key_record(records.as_object(), "d", "i", "h");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->find("n")->as_number().as_u64(), 1u);
  EXPECT_EQ(find_pending_key_record(records.as_object(), "d", "i", "5"), nullptr);
}

}  // namespace
}  // namespace tessaryn::credentials
