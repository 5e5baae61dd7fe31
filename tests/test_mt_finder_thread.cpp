// The match-finder thread beside the LZ encoder: the output is the same bytes with and without
// it, for every preset and finder, any split of the input and flushes; the encoder can be ended
// while the thread runs; when memory for it is refused the encoder runs without it.
#include "lz/lz_encoder_helper.h"
#include "test_support.h"
#include "vuro.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace vuro_test;

bytes join(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// How the input is fed: pieces of `piece` bytes (0: all at once), or with a seed, random
// pieces and a sync flush after some of them.
struct feeding {
    size_t piece;
    uint32_t seed;
};

// Encodes with LZMA2 and the options, the helper allowed or not. Returns the output, or empty
// when the encoder could not be initialised with the allocator.
bytes encode(const vuro_options_lzma &opt, const bytes &in, bool helper, feeding how,
             const vuro_allocator *allocator = nullptr) {
    lzma_chain c(opt, VURO_FILTER_LZMA2);
    vuro_stream strm = VURO_STREAM_INIT;
    strm.allocator = allocator;
    {
        const helper_permit permit(helper, true);
        if (vuro_raw_encoder(&strm, c.filters) != VURO_OK) {
            vuro_end(&strm);
            return {};
        }
    }
    std::mt19937 rng(how.seed);
    bytes out(in.size() + in.size() / 8 + 4096);
    strm.next_out = out.data();
    strm.avail_out = out.size();
    size_t pos = 0;
    for (;;) {
        size_t n = in.size() - pos;
        vuro_action action = VURO_FINISH;
        if (how.seed != 0) {
            n = std::min(n, size_t(std::uniform_int_distribution<size_t>(1, 150000)(rng)));
            if (pos + n < in.size()) action = rng() % 4 == 0 ? VURO_SYNC_FLUSH : VURO_RUN;
        } else if (how.piece != 0 && n > how.piece) {
            n = how.piece;
            action = VURO_RUN;
        }
        strm.next_in = in.data() + pos;
        strm.avail_in = n;
        vuro_ret ret;
        do {
            ret = vuro_code(&strm, action);
        } while (ret == VURO_OK && action != VURO_RUN);
        pos += n - strm.avail_in;
        EXPECT_EQ(strm.avail_in, 0u);
        if (action == VURO_FINISH) {
            EXPECT_EQ(ret, VURO_STREAM_END);
            break;
        }
        EXPECT_EQ(ret, action == VURO_RUN ? VURO_OK : VURO_STREAM_END);
        if (ret != VURO_OK && ret != VURO_STREAM_END) break;
    }
    out.resize(strm.total_out);
    vuro_end(&strm);
    return out;
}

struct inputs {
    bytes text = read_fixture("text1m", 160 << 10);
    bytes code = read_fixture("x86-64k");
    bytes noise = random_bytes(140 << 10, 33);
    // Noise between compressible parts, off any chunk boundary; then a repeat of some of it.
    bytes mixed = join({bytes(text.begin(), text.begin() + 30000),
                        bytes(noise.begin(), noise.begin() + 90000), code,
                        bytes(noise.begin() + 90000, noise.end()),
                        bytes(text.begin(), text.begin() + 50000), code});
};

std::vector<std::pair<std::string, vuro_options_lzma>> configs() {
    std::vector<std::pair<std::string, vuro_options_lzma>> list;
    for (uint32_t preset : {1u, 4u, 6u, 6u | VURO_PRESET_EXTREME}) {
        vuro_options_lzma opt = preset_options(preset);
        opt.dict_size = std::min<uint32_t>(opt.dict_size, 1 << 20);
        list.emplace_back("preset " + std::to_string(preset & VURO_PRESET_LEVEL_MASK) +
                              ((preset & VURO_PRESET_EXTREME) != 0 ? "e" : ""),
                          opt);
    }
    list.emplace_back("bt2", lzma_options(1 << 20, VURO_MODE_NORMAL, VURO_MF_BT2, 32, 0));
    list.emplace_back("bt3", lzma_options(1 << 20, VURO_MODE_NORMAL, VURO_MF_BT3, 32, 0));
    list.emplace_back("hc3", lzma_options(1 << 20, VURO_MODE_NORMAL, VURO_MF_HC3, 32, 0));
    list.emplace_back("bt4 fast", lzma_options(1 << 20, VURO_MODE_FAST, VURO_MF_BT4, 273, 0));
    return list;
}

TEST(MatchFinderThread, SameOutputWithAndWithoutIt) {
    const inputs in;
    const std::pair<const char *, const bytes *> data[] = {
        {"text", &in.text}, {"x86", &in.code}, {"random", &in.noise}, {"mixed", &in.mixed}};
    const std::pair<const char *, feeding> feedings[] = {
        {"whole", {0, 0}}, {"4 KiB pieces", {4096, 0}}, {"random pieces and flushes", {0, 7}}};
    for (const auto &[name, opt] : configs()) {
        // On a slow target, the mixed data, which holds the other inputs' kinds, with each
        // finder but bt2 (which the next test runs): hc4 from preset 1, bt4 from preset 6.
        if (SLOW_TARGET && name != "preset 1" && name != "preset 6" && name != "bt3" &&
            name != "hc3")
            continue;
        for (const auto &[data_name, d] : data) {
            if (SLOW_TARGET && d != &in.mixed) continue;
            SCOPED_TRACE(name + ", " + data_name);
            const bytes reference = encode(opt, *d, false, {0, 0});
            for (const auto &[how_name, how] : feedings) {
                SCOPED_TRACE(how_name);
                // With flushes the reference has the same flushes.
                const bytes expected = how.seed == 0 ? reference : encode(opt, *d, false, how);
                EXPECT_TRUE(encode(opt, *d, true, how) == expected);
            }
        }
    }
}

// The thread's two kinds of record, whole finds and split ones, each forced for a whole run
// (left to itself, the thread picks by timing): a tree, a chain and the two-byte tree, which
// has no short matches, on the mixed data with flushes.
TEST(MatchFinderThread, SameOutputFromWholeAndSplitFinds) {
    const inputs in;
    for (const auto &[name, opt] : configs()) {
        if (name != "preset 6" && name != "hc3" && name != "bt2") continue;
        SCOPED_TRACE(name);
        for (const feeding how : {feeding{4096, 0}, feeding{0, 7}}) {
            SCOPED_TRACE(how.seed);
            const bytes expected = encode(opt, in.mixed, false, how);
            for (const helper_split split : {helper_split::always, helper_split::never}) {
                SCOPED_TRACE(split == helper_split::always ? "split" : "whole");
                helper_set_split(split);
                EXPECT_TRUE(encode(opt, in.mixed, true, how) == expected);
            }
            helper_set_split(helper_split::by_lag);
        }
    }
}

// More input than the window holds: the window moves while the thread runs, and its ring of
// matches wraps many times.
TEST(MatchFinderThread, WindowMovesWhileItRuns) {
    const bytes noise = random_bytes(100 << 10, 8);
    const bytes text = read_fixture("text1m");
    const bytes data = join({bytes(text.begin(), text.begin() + 400000), noise,
                             bytes(text.begin() + 400000, text.end())});
    const vuro_options_lzma opt = lzma_options(1 << 16, VURO_MODE_NORMAL, VURO_MF_BT4, 32, 0);
    const bytes reference = encode(opt, data, false, {0, 0});
    for (feeding how : {feeding{0, 0}, feeding{0, 5}}) {
        SCOPED_TRACE(how.seed);
        const bytes expected = how.seed == 0 ? reference : encode(opt, data, false, how);
        EXPECT_TRUE(encode(opt, data, true, how) == expected);
    }
    lzma_chain c(opt, VURO_FILTER_LZMA2);
    EXPECT_TRUE(raw_buffer_decode(c.filters, reference, data.size()) == data);
}

// Ending the encoder in the middle of the input, while the thread is finding ahead, and
// re-initialising it for another stream, both release everything.
TEST(MatchFinderThread, EndAndReinitialiseWhileItRuns) {
    const inputs in;
    const vuro_options_lzma opt = preset_options(6);
    lzma_chain c(opt, VURO_FILTER_LZMA2);
    counting_allocator counter;
    const vuro_allocator table = counter.table();
    const bytes expected = encode(opt, in.text, false, {0, 0});
    for (size_t fed : {size_t(1), size_t(100000), in.text.size()}) {
        SCOPED_TRACE(fed);
        vuro_stream strm = VURO_STREAM_INIT;
        strm.allocator = &table;
        const helper_permit permit(true);
        ASSERT_EQ(vuro_raw_encoder(&strm, c.filters), VURO_OK);
        bytes out(in.text.size());
        strm.next_in = in.text.data();
        strm.avail_in = fed;
        strm.next_out = out.data();
        strm.avail_out = out.size();
        ASSERT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
        // Again from the start, on the same encoder and its thread.
        ASSERT_EQ(vuro_raw_encoder(&strm, c.filters), VURO_OK);
        strm.next_in = in.text.data();
        strm.avail_in = in.text.size();
        strm.next_out = out.data();
        strm.avail_out = out.size();
        strm.total_out = 0;
        vuro_ret ret;
        do {
            ret = vuro_code(&strm, VURO_FINISH);
        } while (ret == VURO_OK);
        EXPECT_EQ(ret, VURO_STREAM_END);
        out.resize(strm.total_out);
        EXPECT_TRUE(out == expected);
        // And once more fed partly, then ended while the thread may still be finding.
        ASSERT_EQ(vuro_raw_encoder(&strm, c.filters), VURO_OK);
        strm.next_in = in.text.data();
        strm.avail_in = fed;
        out.assign(in.text.size(), 0);
        strm.next_out = out.data();
        strm.avail_out = out.size();
        ASSERT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
        vuro_end(&strm);
        EXPECT_TRUE(counter.live.empty());
    }
}

// Whichever allocation fails, the encoder either reports VURO_MEM_ERROR at initialisation or
// runs (with or without its thread) to the same output, and frees all it took.
TEST(MatchFinderThread, AllocationFailures) {
    const bytes data = read_fixture("text1m", 200 << 10);
    const vuro_options_lzma opt = preset_options(6);
    const bytes expected = encode(opt, data, false, {0, 0});
    size_t calls = 0;
    {
        counting_allocator probe;
        const vuro_allocator table = probe.table();
        EXPECT_TRUE(encode(opt, data, true, {0, 0}, &table) == expected);
        calls = probe.allocations;
    }
    ASSERT_GT(calls, 2u);
    for (size_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        counting_allocator counter;
        counter.fail_at = n;
        const vuro_allocator table = counter.table();
        const bytes out = encode(opt, data, true, {0, 0}, &table);
        if (!out.empty()) {
            EXPECT_TRUE(out == expected);
        }
        EXPECT_TRUE(counter.live.empty());
    }
}

// The memory estimate of the helper covers what it allocates; a threaded encoder's workers may
// each keep one, with a tree finder only.
TEST(MatchFinderThread, MemoryEstimateCoversTheHelper) {
    const bytes data = read_fixture("text1m", 200 << 10);
    const vuro_options_lzma opt = preset_options(6);
    counting_allocator without;
    counting_allocator with;
    const vuro_allocator without_table = without.table();
    const vuro_allocator with_table = with.table();
    const bytes expected = encode(opt, data, false, {0, 0}, &without_table);
    ASSERT_TRUE(encode(opt, data, true, {0, 0}, &with_table) == expected);
    ASSERT_GT(with.peak_bytes, without.peak_bytes) << "no helper was made";
    EXPECT_LE(with.peak_bytes - without.peak_bytes, helper_memusage());

    vuro_options_lzma chains = opt;
    chains.mf = VURO_MF_HC4;
    const struct {
        const vuro_options_lzma *options;
        uint32_t threads;
        uint64_t expected;
    } rows[] = {{&opt, 1, 0},
                {&opt, 2, 2 * helper_memusage()},
                {&opt, 8, 8 * helper_memusage()},
                {&chains, 8, 0}};
    for (const auto &r : rows) {
        lzma_chain c(*r.options, VURO_FILTER_LZMA2);
        EXPECT_EQ(helper_chain_memusage(c.filters, r.threads), r.expected) << r.threads;
    }
}

} // namespace
