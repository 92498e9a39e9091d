#pragma once

// A bound device's managed target, step by step: the journal fixture's device
// with its managed-target records taken out, planted on a private machine root
// with the real target-material store, and the verified server messages the
// transitions take, minted for the fixture's scope at chosen times.
//
// Times are whole seconds after 2026-01-01T00:00:00Z. The envelope of a
// scenario is valid from its issue time for a day; freshness proofs live 60 s
// and client capabilities are issued at the envelope's issue time.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "delivery/verified_messages.h"
#include "journal/clock_random.h"
#include "journal/protected_journal.h"
#include "journal/target_material.h"
#include "json/value.h"
#include "device_journal.h"

namespace tessaryn::testing {

std::string time_text(std::int64_t seconds);
DateTime instant(std::int64_t seconds);

// A commit clock that always answers one time.
class FixedJournalClock final : public journal::Clock {
 public:
  explicit FixedJournalClock(std::string text) : text_(std::move(text)) {}
  journal::JournalResult<std::string> now_timestamp() const override { return text_; }

 private:
  std::string text_;
};

// A credential-target envelope as far as the store and the authority read it:
// the plan with `profiles` profiles under signed_transcript.protected, the
// signing key id, and a second target at generation revision `revision`.
json::JsonValue test_envelope(std::int64_t issued, std::uint64_t revision = 3,
                              std::size_t profiles = 2);
// Its floor: the scope's ids, its digests, its generations, its four times.
delivery::TargetEnvelopeFloor test_envelope_floor(const json::JsonValue& envelope,
                                                  std::int64_t issued, std::uint64_t revision = 3);

delivery::BundleFloor test_bundle_floor(std::uint64_t revision);
json::JsonValue freshness_completion(std::uint64_t revision, std::int64_t proof_issued,
                                     std::int64_t completed);
json::JsonValue client_capabilities(std::int64_t issued);

struct ResponseTimes {
  std::int64_t envelope_issued = 0;
  std::uint64_t generation_revision = 3;
  std::int64_t proof_issued = 10;
  std::int64_t completed = 30;
  std::int64_t server_time = 30;
};

delivery::VerifiedTargetResponse target_response(std::uint64_t bundle_revision,
                                                 const ResponseTimes& times,
                                                 std::string_view delivery_mode,
                                                 bool envelope_unchanged = false);
delivery::VerifiedTransitionResponse transition_response(std::uint64_t bundle_revision,
                                                         std::int64_t proof_issued,
                                                         std::int64_t completed);

// Prepare receipt for the response's bundle: prepared at `prepared`, expiring
// `lifetime` seconds later.
delivery::VerifiedDeliveryReceipt prepare_receipt(const delivery::VerifiedTargetResponse& response,
                                                  std::int64_t prepared,
                                                  std::int64_t lifetime = 900);
// Commit receipt of the staged bundle of `staged_revision`, committing
// `committed_revision`.
delivery::VerifiedDeliveryReceipt commit_receipt(std::uint64_t staged_revision,
                                                 std::uint64_t committed_revision,
                                                 std::int64_t committed);
delivery::VerifiedRollbackReceipt rollback_receipt(std::uint64_t staged_revision,
                                                   std::int64_t committed);

// The fixture's device, bound, with no managed target yet.
json::JsonValue bound_device_slot();

// A journal held in memory at the slot, for the operations that only read:
// it has no slot store and no key, so nothing may commit on it.
journal::ProtectedJournal read_only_journal(const json::JsonValue& slot);

class ManagedTargetDevice {
 public:
  ManagedTargetDevice();
  explicit ManagedTargetDevice(const json::JsonValue& slot);

  journal::ProtectedJournal& journal() { return device_.journal(); }
  journal::TargetMaterialStore& store() { return *store_; }
  const journal::Clock& clock() const { return clock_; }
  const json::JsonValue& document() const { return device_.document(); }
  const std::string& scope_key() const;
  // The scope's source authority digest now.
  std::string digest() const;
  // The names (digests) of the containers in the store's folder.
  std::set<std::string> stored_materials() const;
  std::filesystem::path material_folder() const;

 private:
  DeviceJournal device_;
  std::unique_ptr<journal::TargetMaterialStore> store_;
  FixedJournalClock clock_{"2026-01-01T06:00:00Z"};
};

// One device for a whole test program, made on first use: for tests that only
// store what they read and read journals held in memory.
ManagedTargetDevice& shared_managed_target_device();

}  // namespace tessaryn::testing
