// Raw LZMA2 decoding speed, in MB/s of output, on the shared corpus (bench/corpus.sh), side by
// side with 7-Zip decoding the same data.
//
//   sh bench/corpus.sh corpus
//   VURO_CORPUS=corpus build/<dir>/bench/bench_decode --benchmark_min_time=2
//
// For every corpus file (VURO_BENCH_FILES, default "text x86") it measures:
//   decode_lzma2/<file>/7zz    our decoder on the LZMA2 data that `7zz a -txz -mx=6 -mmt=1` made
//   7zz_test/<file>            `7zz t -mmt=1` of that very .xz (user + system CPU time of the
//                              child, which includes its start-up, file reading and CRC check)
//   decode_lzma2/<file>/vuro   our decoder on our own LZMA2 output at preset 6 (when our encoder
//                              is available)
// The ratio of the first two is the comparison with 7-Zip; both are CPU time on one core.
// VURO_BENCH_NO_ENCODE=1 skips making our own stream (saves the setup time of the encoder).
#include "vuro.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vuro_bench::bytes;
using vuro_bench::read_file;

std::string corpus_dir() {
    const char *dir = std::getenv("VURO_CORPUS");
    return dir != nullptr ? dir : "corpus";
}

uint64_t read_vli(const bytes &b, size_t &pos) {
    uint64_t v = 0;
    for (int i = 0; i < 9 && pos < b.size(); ++i) {
        const uint8_t byte = b[pos++];
        v |= uint64_t(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) break;
    }
    return v;
}

// The LZMA2 data of the first Block of a .xz file: after the 12-byte Stream Header comes the
// Block Header ((first byte + 1) * 4 bytes), whose filter list ends with LZMA2 and its
// dictionary-size byte.
bool xz_lzma2_payload(const bytes &xz, bytes &payload, vuro_options_lzma &opt) {
    if (xz.size() < 32) return false;
    size_t pos = 12;
    const size_t header_size = (size_t(xz[pos]) + 1) * 4;
    const size_t data_start = pos + header_size;
    ++pos;
    const uint8_t flags = xz[pos++];
    if (flags & 0x40) read_vli(xz, pos);
    if (flags & 0x80) read_vli(xz, pos);
    const unsigned filters = (flags & 3) + 1;
    uint8_t dict_byte = 0xFF;
    for (unsigned i = 0; i < filters; ++i) {
        const uint64_t id = read_vli(xz, pos);
        const uint64_t size = read_vli(xz, pos);
        if (id == VURO_FILTER_LZMA2 && size == 1)
            dict_byte = xz[pos];
        else if (filters != 1)
            return false;
        pos += size;
    }
    if (dict_byte > 40) return false;
    std::memset(&opt, 0, sizeof(opt));
    opt.dict_size = dict_byte == 40 ? UINT32_MAX : (2u | (dict_byte & 1)) << (dict_byte / 2 + 11);
    payload.assign(xz.begin() + long(data_start), xz.end());
    return true;
}

int run_7zz(const std::vector<std::string> &args, double *cpu_seconds) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("7zz"));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp("7zz", argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) < 0) return -1;
    if (cpu_seconds != nullptr)
        *cpu_seconds = double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6 +
                       double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct sample {
    std::string name;
    bytes plain;
    std::string xz_path; // 7-Zip's .xz of the file
    bytes lzma2_7zz;
    vuro_options_lzma opt_7zz;
    bytes lzma2_vuro;
    vuro_options_lzma opt_vuro;
};

bool decode_once(const bytes &in, const vuro_options_lzma &opt, bytes &out) {
    vuro_filter chain[2] = {{VURO_FILTER_LZMA2, const_cast<vuro_options_lzma *>(&opt)},
                            {VURO_VLI_UNKNOWN, nullptr}};
    size_t in_pos = 0, out_pos = 0;
    const vuro_ret ret = vuro_raw_buffer_decode(chain, nullptr, in.data(), &in_pos, in.size(),
                                                out.data(), &out_pos, out.size());
    return ret == VURO_OK && out_pos == out.size();
}

void prepare(sample &s) {
    const std::string path = corpus_dir() + "/" + s.name;
    s.plain = read_file(path);
    if (s.plain.empty()) return;

    // 7-Zip's stream, cached in the build directory (never in the source tree).
    std::ostringstream xz;
    xz << VURO_BENCH_CACHE_DIR << "/bench-decode-" << s.name << "-" << s.plain.size() << ".xz";
    s.xz_path = xz.str();
    bytes file = read_file(s.xz_path);
    if (file.empty()) {
        std::remove(s.xz_path.c_str());
        if (run_7zz({"a", "-txz", "-mx=6", "-mmt=1", "-bd", s.xz_path, path}, nullptr) == 0)
            file = read_file(s.xz_path);
    }
    if (!file.empty() && !xz_lzma2_payload(file, s.lzma2_7zz, s.opt_7zz)) s.lzma2_7zz.clear();

    // Our own stream at preset 6, when the encoder is there (VURO_BENCH_NO_ENCODE=1 skips it).
    std::memset(&s.opt_vuro, 0, sizeof(s.opt_vuro));
    const char *no_encode = std::getenv("VURO_BENCH_NO_ENCODE");
    if ((no_encode == nullptr || std::strcmp(no_encode, "1") != 0) &&
        !vuro_lzma_preset(&s.opt_vuro, 6)) {
        vuro_filter chain[2] = {{VURO_FILTER_LZMA2, &s.opt_vuro}, {VURO_VLI_UNKNOWN, nullptr}};
        s.lzma2_vuro.resize(s.plain.size() + s.plain.size() / 64 + (1 << 16));
        size_t out_pos = 0;
        if (vuro_raw_buffer_encode(chain, nullptr, s.plain.data(), s.plain.size(),
                                   s.lzma2_vuro.data(), &out_pos, s.lzma2_vuro.size()) == VURO_OK)
            s.lzma2_vuro.resize(out_pos);
        else
            s.lzma2_vuro.clear();
    }
}

void bm_decode(benchmark::State &state, const sample *s, bool ours) {
    const bytes &in = ours ? s->lzma2_vuro : s->lzma2_7zz;
    const vuro_options_lzma &opt = ours ? s->opt_vuro : s->opt_7zz;
    bytes out(s->plain.size());
    if (in.empty() || !decode_once(in, opt, out) || out != s->plain) {
        state.SkipWithError("no valid LZMA2 stream for this file");
        return;
    }
    for (auto _ : state) {
        bool ok = decode_once(in, opt, out);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s->plain.size()));
    state.counters["ratio"] = double(in.size()) / double(s->plain.size());
}

void bm_7zz_test(benchmark::State &state, const sample *s) {
    if (s->lzma2_7zz.empty()) {
        state.SkipWithError("no 7-Zip stream");
        return;
    }
    for (auto _ : state) {
        double cpu = 0;
        if (run_7zz({"t", "-mmt=1", "-bd", s->xz_path}, &cpu) != 0) {
            state.SkipWithError("7zz t failed");
            return;
        }
        state.SetIterationTime(cpu);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s->plain.size()));
}

std::vector<sample> samples;

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const char *files = std::getenv("VURO_BENCH_FILES");
    std::istringstream names(files != nullptr ? files : "text x86");
    for (std::string name; names >> name;)
        samples.push_back(sample{name, {}, {}, {}, {}, {}, {}});
    for (sample &s : samples) {
        prepare(s);
        if (s.plain.empty()) {
            std::fprintf(stderr, "missing corpus file %s/%s (run bench/corpus.sh)\n",
                         corpus_dir().c_str(), s.name.c_str());
            continue;
        }
        benchmark::RegisterBenchmark(("decode_lzma2/" + s.name + "/7zz").c_str(), bm_decode, &s,
                                     false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("7zz_test/" + s.name).c_str(), bm_7zz_test, &s)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("decode_lzma2/" + s.name + "/vuro").c_str(), bm_decode, &s,
                                     true)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
