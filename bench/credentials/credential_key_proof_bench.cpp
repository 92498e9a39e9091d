// credential_key_complete_proof's first proof of a pending key (the
// reconciliation's pass, the keyset and challenge verification, the checks,
// the RSA-OAEP decryption, the MAC and the commit) beside its floor in the
// same run: the one RSA-3072 OAEP decryption and the one journal commit it
// cannot avoid, on the same key and journal. Each iteration starts from the
// same pending journal, planted while the timer is paused; a fixed count of
// iterations keeps the run short (each one writes and syncs slot files).

#include <benchmark/benchmark.h>

#include <string>

#include "account_server.h"
#include "admission/profile_trust.h"
#include "credentials/key_inventory.h"
#include "credentials/key_proof.h"
#include "crypto/base64.h"
#include "device_journal.h"
#include "fixed_clock.h"
#include "journal/journal_commits.h"
#include "journal/journal_records.h"
#include "json/canonical.h"
#include "profile_provider.h"

namespace tessaryn::credentials {
namespace {

using json::JsonValue;
using testing::AccountServer;
using testing::DeviceJournal;

struct PendingDevice {
  PendingDevice() {
    device.advance_to(DeviceJournal::Stage::kPendingKey);
    pending_slot = json::clone_json_value(device.document());
    const JsonValue* record = journal::lookup_key_record_by_provider_name(
                                  device.document(), DeviceJournal::kProviderKeyName)
                                  .value();
    const testing::Registration registration =
        AccountServer::approve(build_pending_key_entry(device.keys(), *record).value());
    payload = AccountServer::challenge_payload(registration, now, secret);
    challenge = provider.sign_object(payload, 0);
    keyset = provider.sign_keyset(provider.keyset_payload(4, now));
    ciphertext = crypto::decode_base64url(payload.find("encrypted_secret")->as_string()).value();
    challenge_digest = admission::digest_credential_receipt(challenge).value();
  }

  void restore() { device.plant(pending_slot); }
  std::string text(std::string_view name) const {
    return std::string(payload.find(name)->as_string());
  }

  const DateTime now = parse_rfc3339("2026-12-15T00:00:00Z").value();
  DeviceJournal device;
  JsonValue pending_slot;
  testing::TestProfileProvider provider;
  admission::ProfileTrustVerifier trust =
      admission::build_profile_trust_verifier(
          admission::ProfileRoot{std::string(testing::kTestProfileRootKeyId),
                                 provider.root_public_key()})
          .value();
  FixedClock clock{"2026-12-15T00:00:00Z"};
  testing::ChallengeSecret secret{7, 7, 7};
  JsonValue payload;
  JsonValue challenge;
  JsonValue keyset;
  std::vector<std::uint8_t> ciphertext;
  std::string challenge_digest;
};

PendingDevice& pending_device() {
  static PendingDevice* device = new PendingDevice();
  return *device;
}

void BM_FirstProof(benchmark::State& state) {
  PendingDevice& d = pending_device();
  for (auto _ : state) {
    state.PauseTiming();
    d.restore();
    state.ResumeTiming();
    auto answer =
        complete_credential_proof(d.device.lifecycle(), d.trust, d.clock, d.keyset, d.challenge);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_FirstProof)->Unit(benchmark::kMicrosecond)->Iterations(25);

// The decryption and the commit the first proof makes.
void BM_DecryptAndCommit(benchmark::State& state) {
  PendingDevice& d = pending_device();
  for (auto _ : state) {
    state.PauseTiming();
    d.restore();
    JsonValue floor = json::clone_json_value(*d.device.record().find("profile_keyset_floor"));
    state.ResumeTiming();
    auto secret =
        d.device.keys().decrypt_with_credential_key(DeviceJournal::kProviderKeyName, d.ciphertext);
    if (!secret) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(secret);
    const auto outcome = journal::commit_key_proof(
        d.device.journal(), d.clock, true, false, DeviceJournal::kProviderKeyName,
        d.text("account_device_binding_id"), d.text("installation_lineage_id"), d.text("key_id"),
        d.text("challenge_id"), d.challenge_digest, d.text("expires_at"),
        d.text("owner_approval_id"), "2026-12-15T00:00:00Z", d.text("device_id"),
        d.text("installation_id"), d.text("pending_key_handle"), std::move(floor));
    if (outcome != journal::JournalCommitOutcome::kCommitted) state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_DecryptAndCommit)->Unit(benchmark::kMicrosecond)->Iterations(25);

}  // namespace
}  // namespace tessaryn::credentials

BENCHMARK_MAIN();
