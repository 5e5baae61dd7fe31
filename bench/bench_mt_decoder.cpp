// Threaded .xz decompression: wall-clock throughput at 1 to 16 threads of one file made by the
// threaded encoder (every Block Header with both sizes), and the peak of memory allocated
// through the library's allocator beside the memory limit given (memlimit_threading and
// memlimit_stop alike; 0 means none). Under a limit the decoder runs fewer Blocks at once, or
// decodes them on the caller's thread when not even one fits, and never allocates above it.
//
// Input: the corpus text and x86 files repeated to $VURO_BENCH_MIB MiB (default 192, eight
// Blocks at the default Block size of preset 6), compressed once per preset. Input is given in
// 1 MiB pieces and output taken into a 1 MiB buffer that is reused, as a program reading and
// writing files would.
#include "mt_bench_support.h"
#include "vuro.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>

namespace {

using namespace vuro_bench;

// The input compressed by the threaded encoder at the preset with the default Block size.
const bytes &packed_input(uint32_t preset) {
    static std::map<uint32_t, bytes> cache;
    auto it = cache.find(preset);
    if (it != cache.end()) return it->second;
    bytes &packed = cache[preset];
    const bytes &in = big_input();
    if (in.empty()) return packed;
    lzma2_chain chain(preset);
    vuro_mt mt{};
    mt.threads = 16;
    mt.filters = chain.filters;
    mt.check = VURO_CHECK_CRC64;
    vuro_stream strm = VURO_STREAM_INIT;
    if (vuro_stream_encoder_mt(&strm, &mt) != VURO_OK) std::abort();
    packed.resize(in.size() + in.size() / 16 + (1 << 20));
    strm.next_in = in.data();
    strm.avail_in = in.size();
    strm.next_out = packed.data();
    strm.avail_out = packed.size();
    vuro_ret ret;
    do {
        ret = vuro_code(&strm, VURO_FINISH);
    } while (ret == VURO_OK);
    if (ret != VURO_STREAM_END) std::abort();
    packed.resize(strm.total_out);
    vuro_end(&strm);
    return packed;
}

// Arguments: preset, threads, memory limit in MiB (0: none).
void BM_mt_decode(benchmark::State &state) {
    const bytes &in = big_input();
    if (corpus_missing(state, in)) return;
    const bytes &packed = packed_input(static_cast<uint32_t>(state.range(0)));
    vuro_mt mt{};
    mt.threads = static_cast<uint32_t>(state.range(1));
    const uint64_t limit = state.range(2) == 0 ? UINT64_MAX : uint64_t(state.range(2)) << 20;
    mt.memlimit_threading = limit;
    mt.memlimit_stop = limit;

    bytes out(1 << 20);
    uint64_t peak = 0;
    for (auto _ : state) {
        peak_allocator counter;
        const vuro_allocator allocator = {peak_allocator::alloc, peak_allocator::release, &counter};
        vuro_stream strm = VURO_STREAM_INIT;
        strm.allocator = &allocator;
        if (vuro_stream_decoder_mt(&strm, &mt) != VURO_OK) std::abort();
        size_t given = 0;
        vuro_ret ret;
        do {
            if (strm.avail_in == 0 && given < packed.size()) {
                const size_t n = std::min<size_t>(1 << 20, packed.size() - given);
                strm.next_in = packed.data() + given;
                strm.avail_in = n;
                given += n;
            }
            strm.next_out = out.data();
            strm.avail_out = out.size();
            ret = vuro_code(&strm, given == packed.size() ? VURO_FINISH : VURO_RUN);
        } while (ret == VURO_OK);
        if (ret != VURO_STREAM_END || strm.total_out != in.size()) std::abort();
        vuro_end(&strm);
        peak = counter.peak;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1048576.0;
    if (limit != UINT64_MAX)
        state.counters["peak/limit"] = static_cast<double>(peak) / static_cast<double>(limit);
}

BENCHMARK(BM_mt_decode)
    ->ArgNames({"preset", "threads", "limit_MiB"})
    ->ArgsProduct({{6}, {1, 2, 4, 8, 16}, {0}})
    ->Args({6, 8, 100})
    ->Args({6, 8, 40})
    ->Args({6, 8, 20})
    ->ArgsProduct({{1}, {1, 8}, {0}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace
BENCHMARK_MAIN();
