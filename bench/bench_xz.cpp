// .xz compression and decompression speed for presets 0, 1, 3, 6 and 9, next to raw LZMA2 with
// the same options, so that the cost of the container (headers, Index, CRC64) shows directly.
//
// Corpus: the files made by `sh bench/corpus.sh DIR`; DIR comes from VURO_BENCH_CORPUS
// (default: corpus). Each file is cut to VURO_BENCH_SLICE_MIB MiB (default 4) to keep runs short.
// Throughput is reported as uncompressed bytes per second in both directions.
#include "bench_support.h"
#include "vuro.h"

#include <benchmark/benchmark.h>

#include <chrono>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace vuro_bench;

const bytes &corpus_file(const std::string &name) {
    const char *dir = std::getenv("VURO_BENCH_CORPUS");
    return cached_file(std::string(dir != nullptr ? dir : "corpus") + "/" + name,
                       env_size("VURO_BENCH_SLICE_MIB", 4) << 20);
}

enum class container { xz, raw };

// Every benchmark compresses first, so a missing preset (a broken build: 0 to 9 always exist)
// stops the program here.
bytes compress(container kind, const lzma2_chain &c, const bytes &in) {
    if (!c.valid) std::abort();
    bytes out(vuro_stream_buffer_bound(in.size()));
    size_t pos = 0;
    const vuro_ret ret =
        kind == container::xz
            ? vuro_stream_buffer_encode(c.filters, VURO_CHECK_CRC64, nullptr, in.data(), in.size(),
                                        out.data(), &pos, out.size())
            : vuro_raw_buffer_encode(c.filters, nullptr, in.data(), in.size(), out.data(), &pos,
                                     out.size());
    if (ret != VURO_OK) std::abort();
    out.resize(pos);
    return out;
}

// One-call decompression into out, which has room for exactly the original data.
vuro_ret decompress_once(container kind, const lzma2_chain &c, const bytes &packed, bytes &out,
                         size_t *out_pos) {
    size_t in_pos = 0;
    uint64_t memlimit = UINT64_MAX;
    *out_pos = 0;
    return kind == container::xz
               ? vuro_stream_buffer_decode(&memlimit, 0, nullptr, packed.data(), &in_pos,
                                           packed.size(), out.data(), out_pos, out.size())
               : vuro_raw_buffer_decode(c.filters, nullptr, packed.data(), &in_pos, packed.size(),
                                        out.data(), out_pos, out.size());
}

void bench_compress(benchmark::State &state, container kind, const char *file) {
    const bytes &in = corpus_file(file);
    if (corpus_missing(state, in)) return;
    const lzma2_chain c(static_cast<uint32_t>(state.range(0)));
    size_t compressed = 0;
    for (auto _ : state) {
        const bytes out = compress(kind, c, in);
        compressed = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["ratio"] = double(compressed) / double(in.size());
}

void bench_decompress(benchmark::State &state, container kind, const char *file) {
    const bytes &in = corpus_file(file);
    if (corpus_missing(state, in)) return;
    const lzma2_chain c(static_cast<uint32_t>(state.range(0)));
    const bytes packed = compress(kind, c, in);
    bytes out(in.size());
    for (auto _ : state) {
        size_t out_pos = 0;
        if (decompress_once(kind, c, packed, out, &out_pos) != VURO_OK || out_pos != in.size())
            std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// The container's cost measured within one loop: each iteration runs the .xz and the raw
// coder back to back on the same data, so that both see the same machine load. The counter
// xz_over_raw is the ratio of the summed times (1.02 means the container adds 2%).
void bench_container_cost(benchmark::State &state, bool decompress, const char *file) {
    const bytes &in = corpus_file(file);
    if (corpus_missing(state, in)) return;
    const lzma2_chain c(static_cast<uint32_t>(state.range(0)));
    const bytes packed_xz = compress(container::xz, c, in);
    const bytes packed_raw = compress(container::raw, c, in);
    bytes out(in.size());
    double xz_seconds = 0;
    double raw_seconds = 0;
    for (auto _ : state) {
        for (container kind : {container::xz, container::raw}) {
            const auto start = std::chrono::steady_clock::now();
            if (decompress) {
                const bytes &packed = kind == container::xz ? packed_xz : packed_raw;
                size_t out_pos = 0;
                if (decompress_once(kind, c, packed, out, &out_pos) != VURO_OK) std::abort();
            } else {
                benchmark::DoNotOptimize(compress(kind, c, in).data());
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (kind == container::xz ? xz_seconds : raw_seconds) += seconds;
        }
    }
    state.counters["xz_over_raw"] = xz_seconds / raw_seconds;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

BENCHMARK_CAPTURE(bench_container_cost, decompress_text, true, "text")
    ->DenseRange(0, 9, 3)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK_CAPTURE(bench_container_cost, compress_text, false, "text")
    ->Arg(0)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void presets(benchmark::internal::Benchmark *b) {
    for (int preset : {0, 1, 3, 6, 9})
        b->Arg(preset);
    b->Unit(benchmark::kMillisecond)->MinTime(0.3);
}

#define XZ_BENCHES(file)                                                                           \
    BENCHMARK_CAPTURE(bench_compress, xz_##file, container::xz, #file)->Apply(presets);            \
    BENCHMARK_CAPTURE(bench_compress, raw_##file, container::raw, #file)->Apply(presets);          \
    BENCHMARK_CAPTURE(bench_decompress, xz_##file, container::xz, #file)->Apply(presets);          \
    BENCHMARK_CAPTURE(bench_decompress, raw_##file, container::raw, #file)->Apply(presets);

XZ_BENCHES(text)
XZ_BENCHES(x86)

} // namespace

BENCHMARK_MAIN();
