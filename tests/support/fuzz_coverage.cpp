// Coverage for libFuzzer from g++'s basic-block tracing, linked into every
// fuzz target: libFuzzer no longer reads -fsanitize-coverage=trace-pc itself,
// so each traced block bumps an 8-bit counter chosen by its address, in a
// region libFuzzer watches. (This definition replaces libFuzzer's refusing
// one; see the fuzz targets' link options.)

#include <cstddef>
#include <cstdint>

namespace {
alignas(64) std::uint8_t g_block_counters[1 << 16];
}  // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++g_block_counters[(pc ^ (pc >> 16)) & (sizeof g_block_counters - 1)];
}

__attribute__((constructor, no_sanitize_coverage)) static void register_block_counters() {
  __sanitizer_cov_8bit_counters_init(g_block_counters, g_block_counters + sizeof g_block_counters);
}

// g++ also traces floating-point comparisons; libFuzzer has no hooks for them.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
