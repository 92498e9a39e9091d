// credential_installation_reset's reset of a bound device (semantics, the
// receipt's verification and checks, the replacement id, the reconciliation
// passes that check the stored key, and the deletion) beside its floor in
// the same run: the two journal commits and the one key file deletion it
// cannot avoid, on the same journal and key. Each iteration starts from the
// same bound journal and key file, put back while the timer is paused; a
// fixed count of iterations keeps the run short (each one syncs slot files).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admission/profile_trust.h"
#include "credentials/installation_reset.h"
#include "device_journal.h"
#include "fixed_clock.h"
#include "journal/journal_commits.h"
#include "journal/journal_records.h"
#include "json/canonical.h"
#include "platform/known_folders.h"
#include "profile_provider.h"
#include "reset_receipts.h"

namespace tessaryn::credentials {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using testing::DeviceJournal;

struct BoundDevice {
  BoundDevice() {
    device.advance_to(DeviceJournal::Stage::kBound);
    // The floor holds the provider's keyset, which the receipt is verified under.
    const JsonValue keyset = provider.sign_keyset(provider.keyset_payload(4, now));
    bound_slot = json::clone_json_value(device.document());
    JsonValue floor(json::JsonObject{});
    auto& members = floor.as_object();
    members.insert_or_assign("state", JsonValue("present"));
    members.insert_or_assign("keyset_version", JsonValue::from_u64(4));
    members.insert_or_assign(
        "profile_keyset_digest",
        JsonValue(json::sha256_base64url(json::canonical_json(keyset).value())));
    members.insert_or_assign("profile_keyset", json::clone_json_value(keyset));
    bound_slot.as_object()
        .find("journal_record")
        ->as_object()
        .insert_or_assign("profile_keyset_floor", std::move(floor));
    device.plant(bound_slot);

    const JsonValue& key = *journal::lookup_key_record_by_provider_name(
                                device.document(), DeviceJournal::kProviderKeyName)
                                .value();
    const JsonValue& installation =
        *journal::lookup_installation_record(device.document(), device.installation()).value();
    const testing::ResetInstallation known =
        testing::reset_installation_of_records(key, installation);
    payload = testing::reset_receipt_payload(known, testing::shifted(now, -10), 2);
    receipt = provider.sign_object(payload, 0);
    digest = admission::digest_credential_receipt(receipt).value();

    request.provider_key_name = std::string(DeviceJournal::kProviderKeyName);
    request.device_id = known.device_id;
    request.account_device_binding_id = known.account_device_binding_id;
    request.predecessor_installation_id = known.installation_id;
    request.key_id = known.key_id;
    request.delete_transition_id = std::string(payload.find("transition_id")->as_string());
    request.delete_receipt_digest = digest;
    request.replacement_installation_id = "ins_BenchReplacement000000";
    request.delivery_mode_at_retirement = "legacy_plaintext";
    request.predecessor_installation_epoch = 1;
    request.installation_lineage_id = known.installation_lineage_id;
    request.minimum_delivery_mode = "legacy_plaintext";
    request.predecessor_lineage_digest = known.installation_lineage_digest;

    key_folder = platform::key_storage_folder().value();
    for (const auto& entry : fs::directory_iterator(key_folder)) {
      saved_keys.push_back(entry.path());
      fs::copy_file(entry.path(), fs::path(entry.path()).concat(".saved"));
    }
  }

  // The bound journal and its key file, as before the reset.
  void restore() {
    for (const fs::path& key : saved_keys) {
      if (!fs::exists(key)) fs::copy_file(fs::path(key).concat(".saved"), key);
    }
    device.plant(bound_slot);
  }

  const DateTime now = parse_rfc3339("2026-12-15T00:00:00Z").value();
  DeviceJournal device;
  JsonValue bound_slot;
  testing::TestProfileProvider provider;
  admission::ProfileTrustVerifier trust =
      admission::build_profile_trust_verifier(
          admission::ProfileRoot{std::string(testing::kTestProfileRootKeyId),
                                 provider.root_public_key()})
          .value();
  FixedClock clock{"2026-12-15T00:00:00Z"};
  journal::SystemRandomSource random;
  JsonValue payload;
  JsonValue receipt;
  std::string digest;
  journal::InstallationResetRequest request;
  fs::path key_folder;
  std::vector<fs::path> saved_keys;
};

BoundDevice& bound_device() {
  static BoundDevice* device = new BoundDevice();
  return *device;
}

void BM_InstallationReset(benchmark::State& state) {
  BoundDevice& d = bound_device();
  for (auto _ : state) {
    state.PauseTiming();
    d.restore();
    state.ResumeTiming();
    auto answer =
        perform_installation_reset(d.device.lifecycle(), d.trust, d.receipt, d.random, d.clock);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_InstallationReset)->Unit(benchmark::kMicrosecond)->Iterations(25);

// The two commits and the key file deletion the reset makes.
void BM_TwoCommitsAndKeyDeletion(benchmark::State& state) {
  BoundDevice& d = bound_device();
  for (auto _ : state) {
    state.PauseTiming();
    d.restore();
    state.ResumeTiming();
    auto marked = journal::commit_key_delete_pending(
        d.device.journal(), d.clock, DeviceJournal::kProviderKeyName,
        journal::DeleteScope::kInstallationReset, d.request.delete_transition_id, d.digest,
        d.request.replacement_installation_id);
    if (marked != journal::JournalCommitOutcome::kCommitted) state.SkipWithError("mark failed");
    if (!d.device.keys().delete_credential_key(DeviceJournal::kProviderKeyName)) {
      state.SkipWithError("deletion failed");
    }
    auto reset = journal::commit_installation_reset(d.device.journal(), d.clock, d.request);
    if (reset != journal::JournalCommitOutcome::kCommitted) state.SkipWithError("reset failed");
  }
}
BENCHMARK(BM_TwoCommitsAndKeyDeletion)->Unit(benchmark::kMicrosecond)->Iterations(25);

}  // namespace
}  // namespace tessaryn::credentials

BENCHMARK_MAIN();
