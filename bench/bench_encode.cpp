// Raw LZMA2 compression speed, output size and peak memory by preset, on a corpus file.
//
// Counters: bytes_per_second (uncompressed, per CPU second of this process), ratio_pct (output
// size in percent of the input), out_bytes, peak_mem (the most memory the encoder held at once,
// counted through its allocator) and memusage (what vuro_raw_encoder_memusage estimates).
//
// Input: $VURO_CORPUS (a file; default corpus/text next to this source tree, built with
// `sh bench/corpus.sh corpus`), of which the first $VURO_BENCH_MIB MiB (default 8) are used.
#include "bench_support.h"
#include "vuro.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <unordered_map>
#include <vector>

namespace {

using namespace vuro_bench;

// Counts the bytes the encoder holds; the library always allocates with nmemb == 1.
struct counting_allocator {
    std::unordered_map<void *, size_t> sizes;
    size_t current = 0;
    size_t peak = 0;

    static void *alloc(void *opaque, size_t nmemb, size_t size) {
        auto *self = static_cast<counting_allocator *>(opaque);
        void *p = std::malloc(nmemb * size);
        if (p != nullptr) {
            self->sizes[p] = nmemb * size;
            self->current += nmemb * size;
            if (self->current > self->peak) self->peak = self->current;
        }
        return p;
    }
    static void release(void *opaque, void *ptr) {
        auto *self = static_cast<counting_allocator *>(opaque);
        if (ptr == nullptr) return;
        self->current -= self->sizes[ptr];
        self->sizes.erase(ptr);
        std::free(ptr);
    }
};

void encode_preset(benchmark::State &state, uint32_t preset) {
    const bytes &data = corpus_input("corpus/text", 8);
    if (corpus_missing(state, data)) return;
    const lzma2_chain chain(preset);
    if (!chain.valid) {
        state.SkipWithError("preset not supported");
        return;
    }
    std::vector<uint8_t> out(data.size() + data.size() / 8 + 65536);

    counting_allocator counter;
    const vuro_allocator allocator = {counting_allocator::alloc, counting_allocator::release,
                                      &counter};
    size_t out_pos = 0;
    for (auto _ : state) {
        out_pos = 0;
        const vuro_ret ret = vuro_raw_buffer_encode(chain.filters, &allocator, data.data(),
                                                    data.size(), out.data(), &out_pos, out.size());
        if (ret != VURO_OK) {
            state.SkipWithError("encoding failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    state.counters["out_bytes"] = double(out_pos);
    state.counters["ratio_pct"] = 100.0 * double(out_pos) / double(data.size());
    state.counters["peak_mem"] = double(counter.peak);
    state.counters["memusage"] = double(vuro_raw_encoder_memusage(chain.filters));
}

#define PRESET_BENCH(name, preset)                                                                 \
    void name(benchmark::State &state) {                                                           \
        encode_preset(state, preset);                                                              \
    }                                                                                              \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(1)

PRESET_BENCH(lzma2_preset0, 0);
PRESET_BENCH(lzma2_preset1, 1);
PRESET_BENCH(lzma2_preset3, 3);
PRESET_BENCH(lzma2_preset6, 6);
PRESET_BENCH(lzma2_preset9, 9);
PRESET_BENCH(lzma2_preset6e, 6 | VURO_PRESET_EXTREME);

} // namespace

BENCHMARK_MAIN();
