// Helpers of the threaded-coder benchmarks: the large input (the corpus text and x86 files
// repeated to $VURO_BENCH_MIB MiB, default 192: eight Blocks at the default Block size of preset
// 6) and an allocator that records the peak of the bytes allocated through it.
#pragma once

#include "bench_support.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace vuro_bench {

inline const bytes &big_input() {
    static bytes data;
    if (data.empty()) {
        const char *dir = std::getenv("VURO_BENCH_CORPUS");
        const std::string base = dir != nullptr ? dir : "corpus";
        const bytes &text = cached_file(base + "/text", SIZE_MAX);
        const bytes &x86 = cached_file(base + "/x86", SIZE_MAX);
        const size_t want = env_size("VURO_BENCH_MIB", 192) << 20;
        if (text.empty() || x86.empty()) return data;
        while (data.size() < want) {
            data.insert(data.end(), text.begin(), text.end());
            data.insert(data.end(), x86.begin(), x86.end());
        }
        data.resize(want);
    }
    return data;
}

// Counts the bytes allocated through it, with the peak; safe to call from the workers.
struct peak_allocator {
    std::mutex mutex;
    std::map<void *, size_t> live;
    uint64_t bytes = 0;
    uint64_t peak = 0;

    static void *alloc(void *opaque, size_t nmemb, size_t size) {
        auto *self = static_cast<peak_allocator *>(opaque);
        void *p = std::malloc(nmemb * size);
        if (p == nullptr) return nullptr;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->live[p] = nmemb * size;
        self->bytes += nmemb * size;
        if (self->bytes > self->peak) self->peak = self->bytes;
        return p;
    }
    static void release(void *opaque, void *ptr) {
        if (ptr == nullptr) return;
        auto *self = static_cast<peak_allocator *>(opaque);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            auto it = self->live.find(ptr);
            self->bytes -= it->second;
            self->live.erase(it);
        }
        std::free(ptr);
    }
};

} // namespace vuro_bench
