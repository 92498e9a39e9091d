// credential_key_status of a bound device (the reconciliation's final pass,
// then the inventory and its active key entry) beside its floor: the two
// public-key exports of the key store that it cannot avoid, one for the
// final pass and one for the entry. Same machine root, same run.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "credentials/key_inventory.h"
#include "device_journal.h"
#include "platform/clock.h"

namespace tessaryn::credentials {
namespace {

using testing::DeviceJournal;

struct BoundDevice {
  BoundDevice() {
    device.advance_to(DeviceJournal::Stage::kBound);
    state = device.key_lifecycle();
  }
  DeviceJournal device;
  journal::KeyLifecycleState state;
  journal::WallClockTimestamps clock{platform::system_clock()};
};

BoundDevice& bound_device() {
  static BoundDevice* device = new BoundDevice();
  return *device;
}

void BM_CredentialKeyStatus(benchmark::State& state) {
  BoundDevice& device = bound_device();
  for (auto _ : state) {
    auto answer = build_credential_key_inventory(device.state, device.clock);
    if (!answer) state.SkipWithError("status failed");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_CredentialKeyStatus);

void BM_TwoPublicKeyExports(benchmark::State& state) {
  BoundDevice& device = bound_device();
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      auto key = device.state.credential_keys->export_credential_public_key(
          DeviceJournal::kProviderKeyName);
      if (!key || !*key) state.SkipWithError("export failed");
      benchmark::DoNotOptimize(key);
    }
  }
}
BENCHMARK(BM_TwoPublicKeyExports);

}  // namespace
}  // namespace tessaryn::credentials

BENCHMARK_MAIN();
