// What the .lzma and lzip containers add to raw LZMA1 decoding: the same LZMA1 data (preset 6,
// lc 3, lp 0, pb 2, with end marker) decoded raw, as a .lzma file and as an lzip member, in
// MB/s of output per CPU second. The container's cost is the gap between the rows; lzip's
// includes its CRC32 of the output.
//
//   sh bench/corpus.sh corpus
//   VURO_CORPUS=corpus/text build/<dir>/bench/bench_formats --benchmark_min_time=2
//
// VURO_BENCH_MIB (default 8) cuts the input.
#include "vuro.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

using vuro_bench::bytes;

vuro_options_lzma lzip_options() {
    vuro_options_lzma opt{};
    vuro_lzma_preset(&opt, 6);
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    return opt;
}

void put_le(bytes &out, uint64_t value, int count) {
    for (int i = 0; i < count; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// The LZMA1 data of the input, made once.
const bytes &payload(const bytes &data) {
    static bytes encoded;
    if (encoded.empty()) {
        vuro_options_lzma opt = lzip_options();
        const vuro_filter filters[2] = {{VURO_FILTER_LZMA1, &opt}, {VURO_VLI_UNKNOWN, nullptr}};
        encoded.resize(data.size() + data.size() / 8 + 1024);
        size_t pos = 0;
        if (vuro_raw_buffer_encode(filters, nullptr, data.data(), data.size(), encoded.data(), &pos,
                                   encoded.size()) != VURO_OK)
            encoded.clear();
        encoded.resize(pos);
    }
    return encoded;
}

enum class container { raw, lzma, lzip };

bytes wrap(container c, const bytes &data, const bytes &lzma1) {
    bytes file;
    if (c == container::lzma) {
        file.push_back(0x5D);
        put_le(file, lzip_options().dict_size, 4);
        put_le(file, UINT64_MAX, 8);
    } else if (c == container::lzip) {
        file = {'L', 'Z', 'I', 'P', 1, 23}; // 8 MiB, the preset's dictionary
    }
    file.insert(file.end(), lzma1.begin(), lzma1.end());
    if (c == container::lzip) {
        put_le(file, vuro_crc32(data.data(), data.size(), 0), 4);
        put_le(file, data.size(), 8);
        put_le(file, file.size() + 8, 8);
    }
    return file;
}

void decode(benchmark::State &state, container c) {
    const bytes &data = vuro_bench::corpus_input("corpus/text", 8);
    if (vuro_bench::corpus_missing(state, data)) return;
    const bytes file = wrap(c, data, payload(data));
    bytes out(data.size() + 1);
    vuro_options_lzma opt = lzip_options();
    const vuro_filter filters[2] = {{VURO_FILTER_LZMA1, &opt}, {VURO_VLI_UNKNOWN, nullptr}};
    for (auto _ : state) {
        vuro_stream strm = VURO_STREAM_INIT;
        vuro_ret ret = c == container::raw    ? vuro_raw_decoder(&strm, filters)
                       : c == container::lzma ? vuro_alone_decoder(&strm, UINT64_MAX)
                                              : vuro_lzip_decoder(&strm, UINT64_MAX, 0);
        if (ret == VURO_OK) {
            strm.next_in = file.data();
            strm.avail_in = file.size();
            strm.next_out = out.data();
            strm.avail_out = out.size();
            ret = vuro_code(&strm, VURO_FINISH);
        }
        const bool ok = ret == VURO_STREAM_END && strm.total_out == data.size();
        vuro_end(&strm);
        if (!ok) {
            state.SkipWithError("decoding failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}

BENCHMARK_CAPTURE(decode, raw_lzma1, container::raw)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, lzma_file, container::lzma)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, lzip_member, container::lzip)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
