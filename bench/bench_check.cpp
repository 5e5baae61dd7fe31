// Throughput of every CRC and SHA-256 variant this processor can run, on 1 MiB of random
// data. Read the bytes_per_second column; compare variants within one run.
#include "check/check.h"
#include "check/crc_impl.h"
#include "check/sha256_impl.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Times checksum routines over one shared 1 MiB buffer and reports bytes per second. Thin wrappers
// hand a CRC or SHA-256 block function, together with the result of a CPU test, to run_crc or
// run_sha256, which skip the row if the test fails and otherwise loop over the buffer.
// sha256_check instead goes through the init, update and finish calls.
constexpr size_t buffer_size = size_t{1} << 20;

// Built on the first call and then shared. Callers fetch it before their timed loop, so generation
// is not measured, and the fixed seed gives the same bytes in every run.
const std::vector<uint8_t> &input() {
    static const std::vector<uint8_t> data = [] {
        std::mt19937 rng(42);
        std::vector<uint8_t> d(buffer_size);
        for (auto &b : d)
            b = static_cast<uint8_t>(rng());
        return d;
    }();
    return data;
}

// The availability test must come before the first call of fn, since executing an instruction the
// CPU lacks would kill the whole process. Passing 0 as the last argument makes each iteration
// independent of the one before.
template <typename Fn> void run_crc(benchmark::State &state, Fn fn, bool available) {
    if (!available) {
        state.SkipWithError("not supported by this CPU");
        return;
    }
    const auto &data = input();
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(data.data(), data.size(), 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void crc32_table(benchmark::State &s) {
    run_crc(s, crc32_generic, true);
}
void crc64_table(benchmark::State &s) {
    run_crc(s, crc64_generic, true);
}
void crc32_exported(benchmark::State &s) {
    run_crc(s, vuro_crc32, true);
}
void crc64_exported(benchmark::State &s) {
    run_crc(s, vuro_crc64, true);
}
BENCHMARK(crc32_table);
BENCHMARK(crc32_exported);
BENCHMARK(crc64_table);
BENCHMARK(crc64_exported);

#if defined(__x86_64__)
void crc32_pclmul(benchmark::State &s) {
    run_crc(s, crc32_clmul, cpu_has_clmul());
}
void crc64_pclmul(benchmark::State &s) {
    run_crc(s, crc64_clmul, cpu_has_clmul());
}
void crc32_vpclmul_avx2(benchmark::State &s) {
    run_crc(s, crc32_vpclmul, cpu_has_vpclmul());
}
void crc64_vpclmul_avx2(benchmark::State &s) {
    run_crc(s, crc64_vpclmul, cpu_has_vpclmul());
}
BENCHMARK(crc32_pclmul);
BENCHMARK(crc32_vpclmul_avx2);
BENCHMARK(crc64_pclmul);
BENCHMARK(crc64_vpclmul_avx2);
#endif

#if defined(__aarch64__)
void crc32_armv8(benchmark::State &s) {
    run_crc(s, crc32_arm64, cpu_has_arm_crc32());
}
void crc64_armv8_pmull(benchmark::State &s) {
    run_crc(s, crc64_pmull, cpu_has_pmull());
}
BENCHMARK(crc32_armv8);
BENCHMARK(crc64_armv8_pmull);
#endif

// The whole check path (buffering, padding) with the compression function selected at load.
void sha256_check(benchmark::State &state) {
    const auto &data = input();
    check_state check;
    for (auto _ : state) {
        // Initialised inside the loop so that each iteration hashes one complete message, from
        // fresh state to final padding.
        check_init(&check, VURO_CHECK_SHA256);
        check_update(&check, VURO_CHECK_SHA256, data.data(), data.size());
        check_finish(&check, VURO_CHECK_SHA256);
        benchmark::DoNotOptimize(check.buffer.u8[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(sha256_check);

void run_sha256(benchmark::State &state, sha256_blocks_fn fn, bool available) {
    if (!available) {
        state.SkipWithError("not supported by this CPU");
        return;
    }
    const auto &data = input();
    // Starts at zero and carries over between iterations, so the result is no real SHA-256 digest;
    // only the speed matters here.
    uint32_t hash[8] = {};
    for (auto _ : state) {
        // The length is given in 64-byte blocks: 1048576 / 64 = 16384, with no remainder.
        fn(hash, data.data(), data.size() / 64);
        benchmark::DoNotOptimize(hash[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void sha256_portable(benchmark::State &s) {
    run_sha256(s, sha256_blocks_generic, true);
}
BENCHMARK(sha256_portable);
#if defined(__x86_64__)
void sha256_sha_ni(benchmark::State &s) {
    run_sha256(s, sha256_blocks_shani, cpu_has_sha_ni());
}
BENCHMARK(sha256_sha_ni);
#endif
#if defined(__aarch64__)
void sha256_armv8(benchmark::State &s) {
    run_sha256(s, sha256_blocks_arm64, cpu_has_arm_sha2());
}
BENCHMARK(sha256_armv8);
#endif

} // namespace

BENCHMARK_MAIN();
