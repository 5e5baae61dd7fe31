// Helpers the benchmarks share: reading corpus files (once per program), skipping a benchmark
// when its corpus is missing, and an LZMA2 chain at a preset.
#pragma once

#include "vuro.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace vuro_bench {

using bytes = std::vector<uint8_t>;

// The first limit bytes of the file (all of it when shorter; nothing when it cannot be read).
inline bytes read_file(const std::string &path, size_t limit = SIZE_MAX) {
    std::ifstream in(path, std::ios::binary);
    bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() > limit) data.resize(limit);
    return data;
}

// The number in the environment variable, or fallback when it is not set.
inline size_t env_size(const char *name, size_t fallback) {
    const char *value = std::getenv(name);
    return value != nullptr ? std::strtoul(value, nullptr, 10) : fallback;
}

// read_file, but each path is read only once per program and kept.
inline const bytes &cached_file(const std::string &path, size_t limit) {
    static std::map<std::string, bytes> cache;
    auto it = cache.find(path);
    if (it == cache.end()) it = cache.emplace(path, read_file(path, limit)).first;
    return it->second;
}

// The input of a benchmark on one file: $VURO_CORPUS, or else default_file (a path relative to
// the source tree), cut to $VURO_BENCH_MIB MiB (default_mib when the variable is not set).
inline const bytes &corpus_input(const char *default_file, size_t default_mib) {
    std::string path;
    if (const char *env = std::getenv("VURO_CORPUS"))
        path = env;
    else
        path = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/../" +
               default_file;
    return cached_file(path, env_size("VURO_BENCH_MIB", default_mib) << 20);
}

// Marks the benchmark as skipped when its input could not be read; returns whether it did.
inline bool corpus_missing(benchmark::State &state, const bytes &data) {
    if (!data.empty()) return false;
    state.SkipWithError("no corpus: run `sh bench/corpus.sh corpus`");
    return true;
}

// LZMA2 alone with the options of a preset; valid is false when the preset does not exist.
// It cannot be copied: the filter points at the options inside it.
struct lzma2_chain {
    vuro_options_lzma options{};
    vuro_filter filters[2];
    bool valid;
    explicit lzma2_chain(uint32_t preset)
        : filters{{VURO_FILTER_LZMA2, &options}, {VURO_VLI_UNKNOWN, nullptr}},
          valid(!vuro_lzma_preset(&options, preset)) {}
    lzma2_chain(const lzma2_chain &) = delete;
    lzma2_chain &operator=(const lzma2_chain &) = delete;
};

} // namespace vuro_bench
