// managed_target_bundle_accept of a prepare whose plan holds 256 targets, on
// a bound device of a private machine root, beside the parts it cannot
// avoid, measured apart in the same run: the strict parse and schema check of
// the response, one RSA-3072 decryption by the device key, the write of the
// target-material container, and the journal commit of the transition (and,
// for the record, the read-back of the container the prepare makes after it).
// Each prepare and each commit runs on a fresh copy of the bound device (made
// outside the timing), so every one of them commits.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "admission_responses.h"
#include "credentials/backend.h"
#include "crypto/base64.h"
#include "delivery/contract_validator_set.h"
#include "delivery/target_material_container.h"
#include "device_journal.h"
#include "journal/journal_commits.h"
#include "json/reader.h"
#include "platform/clock.h"
#include "target_provider.h"

namespace tessaryn::credentials {
namespace {

using json::JsonValue;
using testing::DeviceJournal;

// One Prepare is minted on first use and kept for the whole run. It signs a response for the bound
// device's ids and key, lets a backend accept it once, and reads back the journal entries which
// that acceptance wrote. The benchmarks then replay either the whole accept or one of its parts
// from these saved inputs. This relies on every copy of the device at the bound stage having the
// same ids and key as the one the response was minted for.
constexpr std::size_t kTargets = 256;

// Reads the system clock on the first call, rounds down to whole seconds (10.9 becomes 10) and
// returns that instant ever after. The envelope, the bundle, the response and the backend's clock
// thus share one time however long the run takes.
DateTime bench_now() {
  static const DateTime now = [] {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return date_time_from_unix(seconds.count()).value();
  }();
  return now;
}

// The bound device's prepare, minted once, and what its parts take.
struct Prepare {
  // The steps build on each other: the ids and the public key go into the envelope, the envelope
  // into the bundle, the bundle into the response. Only then can a backend accept the response and
  // the transition be read from its journal.
  Prepare() {
    auto device = DeviceJournal::copy_at(DeviceJournal::Stage::kBound);
    ids.account_device_binding_id = std::string(DeviceJournal::kBinding);
    ids.installation_lineage_id = std::string(DeviceJournal::kLineage);
    ids.device_id = std::string(DeviceJournal::kDevice);
    ids.installation_id = device->installation();
    ids.key_id = std::string(DeviceJournal::kKeyId);
    // Unwrapped twice, since the export itself can fail and can also succeed without a key.
    const auto spki = device->keys()
                          .export_credential_public_key(DeviceJournal::kProviderKeyName)
                          .value()
                          .value();
    testing::EnvelopeSpec envelope;
    envelope.issued_at = bench_now();
    envelope.targets = kTargets;
    // The sealed payload holds at most 128 KiB: eight targets to a profile.
    envelope.targets_per_profile = 8;
    testing::BundleSpec bundle;
    bundle.server_time = bench_now();
    bundle.profile_keyset = provider.keyset(bench_now(), 4);
    bundle.envelope = provider.envelope(ids, spki, envelope);
    testing::ResponseSpec response;
    response.issued_at = bench_now();
    response_jcs = testing::canonical_text(
        provider.online_response(ids, provider.bundle(ids, bundle), response));
    const JsonValue& transcript = *bundle.envelope.find("signed_transcript");
    wrapped_key = crypto::decode_base64url(transcript.find("encrypted_key")->as_string()).value();
    // Must match, character for character, the key under which the journal files the prepare's
    // records, in the form binding=B|device=D|installation=I, because the lookups below use it.
    scope_key = "binding=" + ids.account_device_binding_id + "|device=" + ids.device_id +
                "|installation=" + ids.installation_id;
    container = delivery::build_target_material_container(scope_key, bundle.envelope).value();

    // The transition one accepted prepare committed, read back for the
    // commit measured on its own.
    auto backend = open(*device);
    // Without an accepted prepare there is no transition to measure, so construction throws. The
    // message holds the refusal in full, then at most 600 characters with the response's size and
    // the errors of a second schema check.
    if (!accept(*backend)) {
      const auto set = delivery::build_contract_validator_set().value();
      const auto result = set.response.validate(json::parse_strict_json(response_jcs).value());
      std::string why = std::to_string(response_jcs.size());
      for (const auto& e : result.errors) why += " " + e.instance_location + " " + e.message;
      throw std::runtime_error("the prepare was refused: " + refusal + " " + why.substr(0, 600));
    }
    const JsonValue& record =
        *backend->key_lifecycle().journal->current_document().find("journal_record");
    // Returns by value, so each call copies the object found under that map and key. The
    // transition can then outlive the backend and device, which go away when the constructor ends.
    const auto entry = [&](std::string_view map, std::string_view key) {
      return record.find(map)->find(key)->as_object();
    };
    transition.scope_key = scope_key;
    transition.minimum_delivery_mode = "legacy_plaintext";
    transition.profile_keyset_floor = json::clone_json_value(*record.find("profile_keyset_floor"));
    transition.bundle_floor = entry("bundle_floors", scope_key);
    transition.delivery_record = entry("delivery_records", scope_key);
    transition.credential_target_envelope_floor =
        entry("credential_target_envelope_floors", scope_key);
    transition.managed_online_freshness_completion =
        entry("managed_online_freshness_completions", scope_key);
    transition.credential_target_delivery_anchor =
        entry("credential_target_delivery_anchors", scope_key);
    // The staged bundle is found by prefix, as its name starts with the scope key but need not
    // equal it. With several matches the last one would be kept.
    for (const json::JsonMember& staged : record.find("staged_bundles")->as_object()) {
      if (staged.name.starts_with(scope_key)) {
        transition.staged_bundle_key = std::string(staged.name);
        transition.staged_bundle = staged.value.as_object();
      }
    }
  }

  // Every backend gets the address of wall, so this Prepare must outlive them all. That clock is
  // set to bench_now, the second at which the response was issued.
  std::unique_ptr<CredentialBackend> open(DeviceJournal& device) {
    BackendServices services;
    services.clock = &wall;
    services.package_identity = std::make_unique<testing::FakePackageIdentity>();
    auto opened = open_protected_state_backend(device.key_lifecycle(), std::move(services));
    if (!opened) throw std::runtime_error(opened.error().code);
    return std::move(*opened);
  }
  // The request as the desktop application sends it, naming the digest its
  // status request (not part of the prepare) answered.
  ipc::ManagedTargetBundleAcceptPayload request_for(CredentialBackend& backend) {
    const testing::FreshnessRequest request;
    ipc::OnlineResponse payload;
    payload.operation = ipc::DeliveryOperation::prepared;
    payload.scope = {ids.account_device_binding_id, ids.device_id, ids.installation_id};
    payload.credential_target_account_subject = ids.account_subject;
    // Read from the backend that will receive the request, so a request belongs to that backend
    // and is built anew for each device copy.
    payload.expected_source_authority_digest =
        backend.read_managed_target_authority_status(payload.scope).value().authority_digest;
    payload.request_context = {request.request_id, request.request_nonce,
                               request.request_authority_digest};
    payload.response_jcs = response_jcs;
    return payload;
  }
  bool accept(CredentialBackend& backend) { return accept(backend, request_for(backend)); }
  // True only when the call succeeds and answers with the prepared operation. The refusal text is
  // updated only when the call itself fails.
  bool accept(CredentialBackend& backend, const ipc::ManagedTargetBundleAcceptPayload& payload) {
    auto accepted = backend.accept_managed_target_bundle(payload);
    if (!accepted) refusal = accepted.error();
    return accepted && accepted->operation == ipc::DeliveryOperation::prepared;
  }

  testing::TestTargetProvider provider;
  testing::TargetScopeIds ids;
  platform::FakeClock wall{std::chrono::system_clock::from_time_t(bench_now().unix_seconds())};
  std::string response_jcs;
  std::string refusal;
  std::vector<std::uint8_t> wrapped_key;
  std::string scope_key;
  std::string container;
  journal::CredentialTargetDeliveryTransition transition;
};

// Each benchmark calls this before its loop, so the minting is never timed. The object is
// deliberately kept on the heap without a delete, so no destructor runs at exit.
Prepare& prepare() {
  static Prepare* minted = new Prepare();
  return *minted;
}

void BM_PrepareWith256Targets(benchmark::State& state) {
  Prepare& minted = prepare();
  for (auto _ : state) {
    state.PauseTiming();
    auto device = DeviceJournal::copy_at(DeviceJournal::Stage::kBound);
    auto backend = minted.open(*device);
    // The request is built with the timer stopped, because it makes a status read of its own.
    const auto request = minted.request_for(*backend);
    state.ResumeTiming();
    if (!minted.accept(*backend, request)) state.SkipWithError("the prepare was refused");
    // The backend goes before the device whose key lifecycle it was opened on. The timer must be
    // running again at the end of the body, since the next iteration begins by pausing it.
    state.PauseTiming();
    backend.reset();
    device.reset();
    state.ResumeTiming();
  }
  state.counters["response_bytes"] = static_cast<double>(minted.response_jcs.size());
}
// The count is fixed because the library would otherwise choose it from the timed part alone, and
// the untimed device copies would make the run long.
BENCHMARK(BM_PrepareWith256Targets)->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_ParseAndSchemaCheck(benchmark::State& state) {
  Prepare& minted = prepare();
  // Static, so the schemas are built once even when the library calls this function several times
  // to settle on an iteration count.
  static const delivery::ContractValidatorSet validators =
      delivery::build_contract_validator_set().value();
  for (auto _ : state) {
    auto value = json::parse_strict_json(minted.response_jcs);
    if (!value || !validators.response.is_valid(*value)) state.SkipWithError("response refused");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ParseAndSchemaCheck)->Unit(benchmark::kMillisecond);

void BM_OneRsaDecryption(benchmark::State& state) {
  Prepare& minted = prepare();
  auto device = DeviceJournal::copy_at(DeviceJournal::Stage::kBound);
  for (auto _ : state) {
    auto key = device->keys().decrypt_with_credential_key(DeviceJournal::kProviderKeyName,
                                                          minted.wrapped_key);
    // The unwrapped key has to be exactly 32 bytes, so a decryption that yields another length
    // counts as a failure too.
    if (!key || key->size() != 32) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_OneRsaDecryption)->Unit(benchmark::kMillisecond);

void BM_ContainerWrite(benchmark::State& state) {
  Prepare& minted = prepare();
  // The store is opened without naming a device, so the copy is made first and held through the
  // loop to keep its machine root in place.
  auto device = DeviceJournal::copy_at(DeviceJournal::Stage::kBound);
  auto store = journal::open_target_material_store().value();
  for (auto _ : state) {
    // Retaining an empty set clears out the container of the previous iteration, so that each
    // timed call has to write it again.
    state.PauseTiming();
    (void)store->retain_target_materials({});
    state.ResumeTiming();
    auto digest = store->write_target_material(minted.container);
    if (!digest) state.SkipWithError("write failed");
  }
  state.counters["container_bytes"] = static_cast<double>(minted.container.size());
}
BENCHMARK(BM_ContainerWrite)->Unit(benchmark::kMillisecond);

// Not among the parts the prepare is judged against, but specified for it:
// after the commit the container is read back and checked against the
// envelope floor, through the store's protected-file check.
void BM_ContainerReadBack(benchmark::State& state) {
  Prepare& minted = prepare();
  auto device = DeviceJournal::copy_at(DeviceJournal::Stage::kBound);
  auto store = journal::open_target_material_store().value();
  // The digest returned by this one untimed write is what the loop uses to find the container.
  const std::string digest = store->write_target_material(minted.container).value();
  // This floor was committed for the same envelope the container was built from, so the two must
  // agree.
  const JsonValue floor(json::JsonObject(minted.transition.credential_target_envelope_floor));
  for (auto _ : state) {
    if (!delivery::verify_stored_target_material(*store, digest, minted.scope_key, floor))
      state.SkipWithError("read back failed");
  }
}
BENCHMARK(BM_ContainerReadBack)->Unit(benchmark::kMillisecond);

void BM_JournalCommit(benchmark::State& state) {
  Prepare& minted = prepare();
  for (auto _ : state) {
    state.PauseTiming();
    // Each commit needs a journal still at the bound stage, as it was before the prepare, so a
    // used copy cannot serve twice.
    auto device = DeviceJournal::copy_at(DeviceJournal::Stage::kBound);
    state.ResumeTiming();
    // Commits the entries saved from the accepted prepare, with no parsing, decryption or
    // container write in the timed part.
    const auto outcome = journal::commit_credential_target_delivery(
        device->journal(), device->clock(), minted.transition, minted.scope_key,
        minted.transition.staged_bundle_key);
    if (outcome != journal::JournalCommitOutcome::kCommitted) state.SkipWithError("not committed");
    state.PauseTiming();
    device.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_JournalCommit)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
}  // namespace tessaryn::credentials

BENCHMARK_MAIN();
