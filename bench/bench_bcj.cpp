// Branch-converter speed on 32 MiB of x86-64 machine code, and what the x86 converter gains in
// front of LZMA2.
//
// convert/<arch>/<direction>: the converter function over the whole buffer in place. Read the
//   bytes_per_second column (MB/s of input).
// chain/x86/...: the x86 encoder as a chain coder, with the output handed out in 64 KiB pieces
//   (the framework's buffering on top of the conversion).
// lzma2_preset6/{plain,x86}: raw LZMA2 at preset 6 (dict 8 MiB, lc3 lp0 pb2, normal mode, bt4,
//   nice 64) with and without the x86 converter in front; out_bytes is the compressed size.
//
// Input: $VURO_CORPUS (default corpus/x86 next to this source tree, built with
// `sh bench/corpus.sh corpus`); the first 32 MiB are used, or $VURO_BENCH_MIB MiB.
#include "bench_support.h"
#include "core/filter_coders.h"
#include "filters/bcj_coder.h"

#include <algorithm>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace vuro_bench;

const bytes &input() {
    return corpus_input("corpus/x86", 32);
}

void convert(benchmark::State &state, bcj_convert_fn fn, bool encode) {
    const auto &data = input();
    if (corpus_missing(state, data)) return;
    std::vector<uint8_t> buf(data.size());
    // Decoders run on encoded data, as they would in use.
    std::memcpy(buf.data(), data.data(), data.size());
    x86_state st;
    if (!encode) {
        x86_state_reset(&st);
        (fn == riscv_decode ? riscv_encode : fn)(&st, 0, true, buf.data(), buf.size());
    }
    const std::vector<uint8_t> source = buf;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(buf.data(), source.data(), source.size());
        x86_state_reset(&st);
        state.ResumeTiming();
        benchmark::DoNotOptimize(fn(&st, 0, encode, buf.data(), buf.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

#define CONVERT_BENCH(arch, enc_fn, dec_fn)                                                        \
    BENCHMARK_CAPTURE(convert, arch##_encode, enc_fn, true)->Unit(benchmark::kMillisecond);        \
    BENCHMARK_CAPTURE(convert, arch##_decode, dec_fn, false)->Unit(benchmark::kMillisecond);

CONVERT_BENCH(x86, x86_convert, x86_convert)
CONVERT_BENCH(powerpc, powerpc_convert, powerpc_convert)
CONVERT_BENCH(ia64, ia64_convert, ia64_convert)
CONVERT_BENCH(arm, arm_convert, arm_convert)
CONVERT_BENCH(armthumb, armthumb_convert, armthumb_convert)
CONVERT_BENCH(arm64, arm64_convert, arm64_convert)
CONVERT_BENCH(sparc, sparc_convert, sparc_convert)
CONVERT_BENCH(riscv, riscv_encode, riscv_decode)

// The x86 encoder as the first filter of an encoder chain, reading the caller's input.
void chain_x86_encode(benchmark::State &state) {
    const auto &data = input();
    if (corpus_missing(state, data)) return;
    std::vector<uint8_t> out(data.size());
    const size_t piece = size_t(state.range(0));
    for (auto _ : state) {
        coder_node node = CODER_NODE_INIT;
        const chain_entry entries[] = {{VURO_FILTER_X86, x86_encoder_init, nullptr},
                                       {VURO_VLI_UNKNOWN, nullptr, nullptr}};
        if (chain_init_next(&node, nullptr, entries) != VURO_OK) {
            state.SkipWithError("init failed");
            return;
        }
        size_t in_pos = 0, out_pos = 0;
        vuro_ret ret = VURO_OK;
        while (ret == VURO_OK) {
            const size_t out_end = std::min(out.size(), out_pos + piece);
            ret = node.code(node.coder, nullptr, data.data(), &in_pos, data.size(), out.data(),
                            &out_pos, out_end, VURO_FINISH);
        }
        node_end(&node, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(chain_x86_encode)->Arg(64 << 10)->Arg(4 << 10)->Unit(benchmark::kMillisecond);

void lzma2_preset6(benchmark::State &state, bool with_x86) {
    const auto &data = input();
    if (corpus_missing(state, data)) return;
    lzma2_chain plain(6);
    if (!plain.valid) {
        state.SkipWithError("no preset 6");
        return;
    }
    const vuro_filter x86[] = {{VURO_FILTER_X86, nullptr},
                               {VURO_FILTER_LZMA2, &plain.options},
                               {VURO_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> out(data.size() + data.size() / 8 + 4096);
    size_t out_pos = 0;
    for (auto _ : state) {
        out_pos = 0;
        if (vuro_raw_buffer_encode(with_x86 ? x86 : plain.filters, nullptr, data.data(),
                                   data.size(), out.data(), &out_pos, out.size()) != VURO_OK) {
            state.SkipWithError("encoding failed");
            return;
        }
    }
    state.counters["out_bytes"] = double(out_pos);
    state.counters["ratio_pct"] = 100.0 * double(out_pos) / double(data.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK_CAPTURE(lzma2_preset6, plain, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(lzma2_preset6, x86, true)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
