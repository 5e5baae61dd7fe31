// Threaded .xz compression: wall-clock throughput at 1 to 16 threads and the peak of memory
// allocated through the library's allocator, beside the encoder's own estimate
// (vuro_stream_encoder_mt_memusage). The estimate counts two output buffers per thread; how many
// are really in use at once depends on how fast the caller takes the output, so the peak is
// reported as a fraction of the estimate ("peak/estimate").
//
// Input: the corpus text and x86 files repeated to $VURO_BENCH_MIB MiB (default 192, eight
// Blocks at the default Block size of preset 6). Output goes to a 1 MiB buffer that is reused,
// as a program writing a file would.
#include "mt_bench_support.h"
#include "vuro.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace {

using namespace vuro_bench;

// Arguments: preset, threads.
void BM_mt_encode(benchmark::State &state) {
    const bytes &in = big_input();
    if (corpus_missing(state, in)) return;
    lzma2_chain chain(static_cast<uint32_t>(state.range(0)));
    vuro_mt mt{};
    mt.threads = static_cast<uint32_t>(state.range(1));
    mt.filters = chain.filters;
    mt.check = VURO_CHECK_CRC64;
    const uint64_t estimate = vuro_stream_encoder_mt_memusage(&mt);

    bytes out(1 << 20);
    uint64_t packed = 0;
    uint64_t peak = 0;
    for (auto _ : state) {
        peak_allocator counter;
        const vuro_allocator allocator = {peak_allocator::alloc, peak_allocator::release, &counter};
        vuro_stream strm = VURO_STREAM_INIT;
        strm.allocator = &allocator;
        if (vuro_stream_encoder_mt(&strm, &mt) != VURO_OK) std::abort();
        strm.next_in = in.data();
        strm.avail_in = in.size();
        vuro_ret ret;
        do {
            strm.next_out = out.data();
            strm.avail_out = out.size();
            ret = vuro_code(&strm, VURO_FINISH);
        } while (ret == VURO_OK);
        if (ret != VURO_STREAM_END) std::abort();
        packed = strm.total_out;
        vuro_end(&strm);
        peak = counter.peak;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(in.size());
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1048576.0;
    state.counters["estimate_MiB"] = static_cast<double>(estimate) / 1048576.0;
    state.counters["peak/estimate"] = static_cast<double>(peak) / static_cast<double>(estimate);
}

BENCHMARK(BM_mt_encode)
    ->ArgNames({"preset", "threads"})
    ->ArgsProduct({{6, 1}, {1, 2, 4, 8, 16}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace
BENCHMARK_MAIN();
