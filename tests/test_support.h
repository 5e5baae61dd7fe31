// Helpers that tests of every layer share: files and fixtures, LZMA options and one-filter
// chains, one-call raw and .xz coding, allocators that count or fail, the 7zz program as an
// independent decoder, and whether the target is a slow one (slow_target.h).
#pragma once

#include "slow_target.h"
#include "vuro.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace vuro_test {

using bytes = std::vector<uint8_t>;

// ---- Files ------------------------------------------------------------------------------------

inline bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const bytes &data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A fixture from tests/fixtures, cut to at most limit bytes. A missing file fails the test, so
// that it cannot pass quietly on empty input.
inline bytes read_fixture(const std::string &name, size_t limit = SIZE_MAX) {
    const std::string path = std::string(VURO_FIXTURES_DIR) + "/" + name;
    EXPECT_TRUE(std::ifstream(path, std::ios::binary).good()) << name;
    bytes data = read_file(path);
    if (data.size() > limit) data.resize(limit);
    return data;
}

inline bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes data(n);
    for (uint8_t &b : data)
        b = static_cast<uint8_t>(rng());
    return data;
}

// A file in the test's temporary directory, removed when this goes out of scope.
struct temp_file {
    std::string path;
    explicit temp_file(const std::string &suffix) {
        static int serial = 0;
        path = testing::TempDir() + "vuro_" + std::to_string(::getpid()) + "_" +
               std::to_string(++serial) + suffix;
    }
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
    ~temp_file() { std::remove(path.c_str()); }
};

// ---- Filters and LZMA options -----------------------------------------------------------------

inline vuro_options_lzma lzma_options(uint32_t dict, vuro_mode mode, vuro_match_finder mf,
                                      uint32_t nice, uint32_t depth, uint32_t lc = 3,
                                      uint32_t lp = 0, uint32_t pb = 2) {
    vuro_options_lzma opt{};
    opt.dict_size = dict;
    opt.lc = lc;
    opt.lp = lp;
    opt.pb = pb;
    opt.mode = mode;
    opt.mf = mf;
    opt.nice_len = nice;
    opt.depth = depth;
    return opt;
}

inline vuro_options_lzma preset_options(uint32_t preset) {
    vuro_options_lzma opt{};
    EXPECT_FALSE(vuro_lzma_preset(&opt, preset)) << "preset " << preset;
    return opt;
}

// A chain of one LZMA filter that owns its options. It cannot be copied: the filter points at
// the options inside it.
struct lzma_chain {
    vuro_options_lzma options;
    vuro_filter filters[2];
    lzma_chain(const vuro_options_lzma &opt, vuro_vli id)
        : options(opt), filters{{id, &options}, {VURO_VLI_UNKNOWN, nullptr}} {}
    lzma_chain(const lzma_chain &) = delete;
    lzma_chain &operator=(const lzma_chain &) = delete;
};

// LZMA2 alone with the options of a preset.
struct lzma2_chain : lzma_chain {
    explicit lzma2_chain(uint32_t preset) : lzma_chain(preset_options(preset), VURO_FILTER_LZMA2) {}
};

// ---- One-call coding --------------------------------------------------------------------------

// Raw encoding into a buffer of capacity bytes; the encoder must succeed.
inline bytes raw_buffer_encode(const vuro_filter *filters, const bytes &in, size_t capacity) {
    bytes out(capacity);
    size_t out_pos = 0;
    EXPECT_EQ(vuro_raw_buffer_encode(filters, nullptr, in.data(), in.size(), out.data(), &out_pos,
                                     out.size()),
              VURO_OK);
    out.resize(out_pos);
    return out;
}

// Raw decoding with room for one byte more than expected_size; the decoder must succeed and use
// all of the input.
inline bytes raw_buffer_decode(const vuro_filter *filters, const bytes &compressed,
                               size_t expected_size) {
    bytes out(expected_size + 1);
    size_t in_pos = 0;
    size_t out_pos = 0;
    const vuro_ret ret =
        vuro_raw_buffer_decode(filters, nullptr, compressed.data(), &in_pos, compressed.size(),
                               out.data(), &out_pos, out.size());
    EXPECT_EQ(ret, VURO_OK);
    EXPECT_EQ(in_pos, compressed.size()) << "the decoder used all of the encoder's output";
    out.resize(out_pos);
    return out;
}

// One-call .xz decoding without a memory limit into at most capacity bytes.
inline bytes xz_buffer_decode(const bytes &xz, vuro_ret *ret, size_t capacity = 4 << 20) {
    bytes out(capacity);
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0;
    size_t out_pos = 0;
    *ret = vuro_stream_buffer_decode(&memlimit, 0, nullptr, xz.data(), &in_pos, xz.size(),
                                     out.data(), &out_pos, out.size());
    out.resize(out_pos);
    return out;
}

// ---- Allocators -------------------------------------------------------------------------------

// Counts live blocks so that leaks and foreign frees show up, and can fail the Nth allocation.
struct counting_allocator {
    std::map<void *, size_t> live;
    size_t allocations = 0;
    size_t fail_at = 0; // 1-based; 0 never fails
    std::vector<size_t> sizes;
    size_t live_bytes = 0;
    size_t peak_bytes = 0; // most bytes allocated at one time

    static void *alloc(void *opaque, size_t nmemb, size_t size) {
        auto *self = static_cast<counting_allocator *>(opaque);
        EXPECT_EQ(nmemb, 1u);
        ++self->allocations;
        self->sizes.push_back(size);
        if (self->fail_at != 0 && self->allocations == self->fail_at) return nullptr;
        void *p = std::malloc(size);
        if (p == nullptr) return nullptr;
        self->live[p] = size;
        self->live_bytes += size;
        self->peak_bytes = std::max(self->peak_bytes, self->live_bytes);
        return p;
    }
    static void release(void *opaque, void *ptr) {
        auto *self = static_cast<counting_allocator *>(opaque);
        if (ptr == nullptr) return;
        const auto it = self->live.find(ptr);
        EXPECT_TRUE(it != self->live.end()) << "freed a block it did not allocate";
        if (it != self->live.end()) {
            self->live_bytes -= it->second;
            self->live.erase(it);
        }
        std::free(ptr);
    }
    vuro_allocator table() { return {alloc, release, this}; }
};

// Fails every allocation from the fail_at-th call on, and counts the blocks still allocated.
struct failing_allocator {
    vuro_allocator a;
    long fail_at;
    long calls = 0;
    long live = 0;

    explicit failing_allocator(long fail) : fail_at(fail) {
        a.alloc = [](void *o, size_t n, size_t size) -> void * {
            auto *self = static_cast<failing_allocator *>(o);
            if (++self->calls >= self->fail_at) return nullptr;
            ++self->live;
            return std::malloc(n * size);
        };
        a.free = [](void *o, void *p) {
            if (p != nullptr) --static_cast<failing_allocator *>(o)->live;
            std::free(p);
        };
        a.opaque = this;
    }
    failing_allocator(const failing_allocator &) = delete;
    failing_allocator &operator=(const failing_allocator &) = delete;
};

// ---- 7-Zip as an independent decoder ----------------------------------------------------------

inline bool have_7zz() {
    static const bool found = std::system("command -v 7zz >/dev/null 2>&1") == 0;
    return found;
}

// `7zz t` on the file, read as the given 7zz type ("xz", "lzma"): whether 7zz accepts it.
inline bool sevenzip_test(const std::string &path, const std::string &type) {
    const std::string cmd = "7zz t -t" + type + " -bso0 -bsp0 '" + path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// `7zz e -so` on the file; whether 7zz succeeded, and what it wrote in *out.
inline bool sevenzip_extract(const std::string &path, const std::string &type, bytes *out) {
    const temp_file extracted(".out");
    const std::string cmd =
        "7zz e -t" + type + " -so '" + path + "' > '" + extracted.path + "' 2>/dev/null";
    const bool ok = std::system(cmd.c_str()) == 0;
    *out = read_file(extracted.path);
    return ok;
}

inline bool sevenzip_extract(const bytes &archive, const std::string &type, bytes *out) {
    const temp_file file("." + type);
    write_file(file.path, archive);
    return sevenzip_extract(file.path, type, out);
}

// 7zz both tests the archive and extracts exactly the expected bytes from it.
inline testing::AssertionResult sevenzip_decodes(const bytes &archive, const std::string &type,
                                                 const bytes &expected, const std::string &label) {
    const temp_file file("." + type);
    write_file(file.path, archive);
    if (!sevenzip_test(file.path, type))
        return testing::AssertionFailure() << "7zz t refused " << label;
    bytes got;
    if (!sevenzip_extract(file.path, type, &got))
        return testing::AssertionFailure() << "7zz e failed on " << label;
    if (got != expected)
        return testing::AssertionFailure() << "7zz extracted " << got.size() << " bytes of "
                                           << label << ", expected " << expected.size();
    return testing::AssertionSuccess();
}

} // namespace vuro_test
