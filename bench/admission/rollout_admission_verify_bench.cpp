// rollout_admission_verify in process (fake package identity, real journal
// on the build disk), beside its floor in the same run: the two Ed25519
// verifications it cannot avoid (the keyset by the root, the result by its
// signing key, libsodium over the same canonical bytes) plus one journal
// commit of the same floor and anchor.
//
// Run it from the build folder: its machine lives in the working folder.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "admission/admission_challenge.h"
#include "admission/admission_verification.h"
#include "admission_responses.h"
#include "crypto/base64.h"
#include "journal/cng_keys.h"
#include "journal/journal_commits.h"
#include "journal/slot_files.h"
#include "json/canonical.h"
#include "platform/key_storage.h"

namespace tessaryn::admission {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;

// Each benchmark function builds a Device, which owns a private platform root, a key store, a
// journal and a signer whose root key it trusts. The full benchmark has the device issue a
// challenge and sign its answer with the timer paused, then times the verification against the
// same journal. The floor benchmark first runs one such verification untimed, copies out the
// entries it left in the journal, and then repeats only the two signature checks and the commit of
// those entries.
constexpr std::string_view kNow = "2026-06-01T12:00:00Z";
const std::string kAccount(43, 'a');

// Makes a folder named after the process id, puts the icacls program in it and points
// TESSARYN_PLATFORM_ROOT there. Only one may exist at a time in a process: a second would get the
// same folder, and copy_file throws when its target already exists.
struct BenchMachine {
  BenchMachine() {
    root = fs::current_path() / ("rollout_admission_verify_bench." + std::to_string(::getpid()));
    fs::create_directories(root / "usr/lib/tessaryn/System32");
    fs::copy_file(TESSARYN_ICACLS_PATH, root / "usr/lib/tessaryn/System32/icacls.exe");
    ::setenv("TESSARYN_PLATFORM_ROOT", root.c_str(), 1);
  }
  // The next Device in this process takes the same folder name, so the tree has to be gone by
  // then.
  ~BenchMachine() { fs::remove_all(root); }
  fs::path root;
};

// One device's admission state over a fresh journal of its own.
struct Device {
  // Declared first, so the root and its environment variable are in place before the key store and
  // the journal are made. Members are destroyed in reverse order, so the folder is removed only
  // after everything that was built on it.
  BenchMachine machine;
  std::unique_ptr<platform::KeyStorageProvider> provider = platform::make_file_key_storage_provider();
  std::unique_ptr<journal::JournalKeyProvider> keys = journal::make_cng_journal_key_provider(*provider);
  testing::FakeClock clock{std::string(kNow)};
  testing::CountingRandom random;
  std::optional<journal::ProtectedJournal> journal;
  std::unique_ptr<RolloutAdmissionValidators> admission;
  testing::ProviderAdmissionSigner signer{kNow};
  testing::AdmissionResponses responses{signer};
  // The trusted root is the signer's own public key, so signer must be declared above this member.
  ProfileTrustVerifier trust =
      build_profile_trust_verifier(
          ProfileRoot{std::string(testing::kTestProfileRootKeyId), signer.provider.root_public_key()})
          .value();
  std::uint64_t revision = 0;

  Device() {
    journal::SystemRandomSource system_random;
    journal.emplace(journal::load_protected_journal(
                        journal::make_file_journal_slot_store(journal::prepare_journal_directory().value()),
                        *keys, system_random, clock)
                        .value());
    admission = std::make_unique<RolloutAdmissionValidators>(
        build_rollout_admission_validators(std::make_unique<testing::FakePackageIdentity>()).value());
  }

  // A live challenge and its admitted answer at the next revision.
  JsonValue next_response() {
    // The challenge is created with the same validators and journal that the verification is later
    // given, and it is bound to kAccount before the answer is signed for that account.
    JsonValue live = create_rollout_admission_challenge(*admission, *journal,
                                                        AdmissionKind::kEnrollment, "device-1",
                                                        random, clock)
                         .value();
    (void)bind_admission_challenge_account(*admission, live, kAccount);
    // The counter starts at 0 and is raised before use, so successive calls on one Device carry
    // revisions 1, 2, 3 and no two answers share one.
    return responses.response(
        responses.payload(live, {.account_id_hash = kAccount, .authority_revision = ++revision}));
  }
};

void BM_RolloutAdmissionVerify(benchmark::State& state) {
  Device device;
  for (auto _ : state) {
    // Issuing the challenge and signing the answer are setup, not verification, and every
    // iteration needs a new pair.
    state.PauseTiming();
    const JsonValue response = device.next_response();
    state.ResumeTiming();
    auto verified = verify_rollout_admission(*device.admission, *device.journal, device.trust,
                                             response, device.random, device.clock);
    if (!verified) state.SkipWithError(verified.error().c_str());
    benchmark::DoNotOptimize(verified);
  }
}
// Wall time is reported because CPU time would leave out the waits for the disk during the commit.
BENCHMARK(BM_RolloutAdmissionVerify)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Two libsodium verifications and one commit of the floor and anchor the
// verification above writes.
void BM_TwoVerificationsAndOneCommit(benchmark::State& state) {
  Device device;
  const JsonValue response = device.next_response();
  // This verification's commit puts the floor, the anchor and the keyset floor into the journal,
  // so without it there would be nothing to copy below.
  if (!verify_rollout_admission(*device.admission, *device.journal, device.trust, response,
                                device.random, device.clock)) {
    state.SkipWithError("the first verification failed");
    return;
  }
  // Copies: every commit replaces the current document.
  const JsonValue record =
      json::clone_json_value(*device.journal->current_document().find("journal_record"));
  // The first floor entry's name also finds its anchor and is passed to every commit, so the two
  // always belong together. These references point into record, which therefore has to outlive the
  // loop.
  const json::JsonMember& floor = *record.find("rollout_admission_floors")->as_object().begin();
  const JsonValue& anchor = *record.find("rollout_admission_completion_anchors")->find(floor.name);
  const JsonValue& keyset_floor = *record.find("profile_keyset_floor");
  const JsonValue& keyset = *response.find("profile_keyset");
  const JsonValue& result = *response.find("signed_result");
  const auto root = device.signer.provider.root_public_key();
  const auto key = crypto::decode_base64url(device.signer.provider.signing_public_key(0)).value();
  const auto keyset_signature =
      crypto::decode_base64url(keyset.find("signature")->as_string()).value();
  const auto result_signature =
      crypto::decode_base64url(result.find("signature")->as_string()).value();
  for (auto _ : state) {
    // The canonical bytes are rebuilt in every iteration, so serialization counts towards this
    // floor. Keys and signatures were decoded once, before the loop.
    const std::string keyset_bytes =
        json::canonical_json(*keyset.find("signed_transcript")).value();
    const std::string result_bytes =
        json::canonical_json(*result.find("signed_transcript")).value();
    const bool both =
        crypto_sign_verify_detached(keyset_signature.data(),
                                    reinterpret_cast<const unsigned char*>(keyset_bytes.data()),
                                    keyset_bytes.size(), root.data()) == 0 &&
        crypto_sign_verify_detached(result_signature.data(),
                                    reinterpret_cast<const unsigned char*>(result_bytes.data()),
                                    result_bytes.size(), key.data()) == 0;
    // The same entries are committed each time, and any outcome but kCommitted marks the run as
    // failed. The keyset floor is cloned because the next iteration needs it again.
    const auto outcome = journal::commit_rollout_admission_result(
        *device.journal, device.clock, json::clone_json_value(keyset_floor), std::string(floor.name),
        floor.value.as_object(), anchor.as_object());
    if (!both || outcome != journal::JournalCommitOutcome::kCommitted)
      state.SkipWithError("the floor's work failed");
  }
}
BENCHMARK(BM_TwoVerificationsAndOneCommit)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tessaryn::admission

BENCHMARK_MAIN();
