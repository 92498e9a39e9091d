// An 8-key profile signing keyset verified in full (contract, root signature,
// payload rules, digest, floor), side by side with one bare libsodium
// verification of the same canonical transcript bytes: the signature is the
// floor of what verification can cost.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>

#include "admission/profile_trust.h"
#include "crypto/base64.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "profile_provider.h"

namespace {

using namespace tessaryn;

// Both benchmarks draw on one lazily built fixture, so they work on the same signed keyset. The
// fixture signs it at kNow, then takes out the transcript as canonical bytes and the signature as
// raw bytes. The full check gets the whole keyset with the verifier and the floor, while the bare
// check gets only those bytes and the root's public key.
const DateTime kNow = *parse_rfc3339("2026-06-01T12:00:00Z");

struct Fixture {
  Fixture() {
    auto built = admission::build_profile_trust_verifier(
        admission::ProfileRoot{std::string(testing::kTestProfileRootKeyId),
                               provider.root_public_key()});
    if (!built) std::abort();
    verifier.emplace(std::move(*built));
    keyset = provider.sign_keyset(provider.keyset_payload(5, kNow, testing::kTestSigningKeys));
    // Serialized and decoded once here, so the bare benchmark times neither step.
    transcript = *json::canonical_json(*keyset.find("signed_transcript"));
    signature = *crypto::decode_base64url(keyset.find("signature")->as_string());
    floor = *json::parse_strict_json(R"({"state":"absent"})");
  }

  testing::TestProfileProvider provider;
  // Empty until the constructor body runs, because building it needs the provider's root key and
  // can fail.
  std::optional<admission::ProfileTrustVerifier> verifier;
  json::JsonValue keyset;
  std::string transcript;
  std::vector<std::uint8_t> signature;
  json::JsonValue floor;
};

Fixture& fixture() {
  // Built on the first call, which both benchmarks make before their timed loops, and then shared.
  static Fixture f;
  return f;
}

void BM_VerifyProfileKeyset8Keys(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto verified = admission::verify_profile_keyset(*f.verifier, f.keyset, kNow, f.floor,
                                                     std::nullopt);
    if (!verified) state.SkipWithError("keyset refused");
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_VerifyProfileKeyset8Keys);

void BM_BareLibsodiumVerifyOfTheTranscript(benchmark::State& state) {
  Fixture& f = fixture();
  const auto& key = f.provider.root_public_key();
  for (auto _ : state) {
    int result = crypto_sign_verify_detached(
        f.signature.data(), reinterpret_cast<const unsigned char*>(f.transcript.data()),
        f.transcript.size(), key.data());
    // libsodium returns 0 for a good signature and -1 for a bad one.
    if (result != 0) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BareLibsodiumVerifyOfTheTranscript);

}  // namespace
