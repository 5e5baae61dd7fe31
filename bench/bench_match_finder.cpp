// Match-finder speed on its own: each finder runs over a file through the LZ layer, with a
// stand-in encoder that either searches every position or skips over each match it finds (as
// the fast parser does). Counters: bytes_per_second of input, and avg_len, the mean length of
// the longest match per search (a rough view of what the finder gives the parser).
//
// BM_finder_thread runs the same with the match-finder thread searching ahead of the stand-in
// encoder, by wall-clock time: with nothing to do but read the matches, the encoder waits for
// the thread, so the figure is the thread's own speed.
//
// Input: $VURO_CORPUS (a file; default tests/fixtures/text1m), first $VURO_BENCH_MIB MiB (8).
#include "lz/lz_encoder.h"
#include "lz/lz_encoder_helper.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct driver {
    lz_window_options wo{};
    bool skip_matches = false;
    uint64_t searches = 0;
    uint64_t len_sum = 0;
    match_pair pairs[274];
};

vuro_ret drive_code(void *coder, match_window *mw, uint8_t *, size_t *, size_t) {
    driver *d = static_cast<driver *>(coder);
    while (true) {
        if (mw->scan_pos >= mw->scan_limit) {
            if (mw->flush_action == VURO_RUN) return VURO_OK;
            if (finder_avail(mw) == 0) return VURO_STREAM_END;
        }
        uint32_t count;
        const uint32_t len = finder_find(mw, &count, d->pairs);
        ++d->searches;
        d->len_sum += len;
        if (d->skip_matches && len >= 2) finder_skip(mw, len - 1);
        mw->lookahead = 0;
    }
}

void drive_end(void *, const vuro_allocator *) {}

vuro_ret drive_hook_init(lz_hooks *hooks, const vuro_allocator *, vuro_vli, const void *options,
                         lz_window_options *wo) {
    driver *d = static_cast<driver *>(const_cast<void *>(options));
    *hooks = lz_hooks{d, drive_code, drive_end, nullptr, nullptr};
    *wo = d->wo;
    return VURO_OK;
}

vuro_ret drive_init(coder_node *node, const vuro_allocator *allocator, const chain_entry *entries) {
    return lz_encoder_init(node, allocator, entries, drive_hook_init);
}

// Arguments: match finder id, nice_len, skip over matches (0/1).
void run_finder(benchmark::State &state, bool thread) {
    const std::vector<uint8_t> &data = vuro_bench::corpus_input("tests/fixtures/text1m", 8);
    if (vuro_bench::corpus_missing(state, data)) return;
    driver d;
    d.wo.history_extra = 4096;
    d.wo.dict_size = 8u << 20;
    d.wo.lookahead_extra = 4097;
    d.wo.match_len_max = 273;
    d.wo.nice_len = size_t(state.range(1));
    d.wo.match_finder = uint32_t(state.range(0));
    d.skip_matches = state.range(2) != 0;
    coder_node node = CODER_NODE_INIT;
    const chain_entry chain[2] = {{VURO_FILTER_LZMA2, drive_init, &d},
                                  {VURO_VLI_UNKNOWN, nullptr, nullptr}};
    for (auto _ : state) {
        vuro_ret ret;
        {
            const helper_permit permit(thread, true);
            ret = chain_init_next(&node, nullptr, chain);
        }
        if (ret != VURO_OK) {
            state.SkipWithError("init failed");
            break;
        }
        uint8_t out[16];
        size_t in_pos = 0;
        size_t out_pos = 0;
        if (node.code(node.coder, nullptr, data.data(), &in_pos, data.size(), out, &out_pos,
                      sizeof(out), VURO_FINISH) != VURO_STREAM_END) {
            state.SkipWithError("coding failed");
            break;
        }
    }
    node_end(&node, nullptr);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    state.counters["avg_len"] = d.searches ? double(d.len_sum) / double(d.searches) : 0.0;
}

void BM_finder(benchmark::State &state) {
    run_finder(state, false);
}

void BM_finder_thread(benchmark::State &state) {
    run_finder(state, true);
}

} // namespace

BENCHMARK(BM_finder_thread)
    ->ArgNames({"mf", "nice", "skip"})
    ->Args({VURO_MF_BT4, 64, 0})
    ->Args({VURO_MF_BT4, 273, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_finder)
    ->ArgNames({"mf", "nice", "skip"})
    ->Args({VURO_MF_HC3, 32, 1})
    ->Args({VURO_MF_HC4, 32, 1})
    ->Args({VURO_MF_HC4, 273, 1})
    ->Args({VURO_MF_BT2, 64, 0})
    ->Args({VURO_MF_BT3, 64, 0})
    ->Args({VURO_MF_BT4, 64, 0})
    ->Args({VURO_MF_BT4, 273, 0})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
