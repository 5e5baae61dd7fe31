// The LZ encoder window and its five match finders, driven through the LZ layer by a small test
// encoder hooked in place of LZMA: every reported match is checked against the bytes, and with an
// unlimited search depth the longest match is checked against a brute-force search.
#include "lz/lz_encoder.h"
#include "lz/lz_encoder_hash.h"
#include "slow_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t MAX_LEN = 273;

struct found_match {
    uint64_t pos;   // offset in the whole data (preset dictionary included)
    uint32_t count; // number of pairs
    uint32_t len;   // what finder_find returned
    uint32_t avail; // finder_avail before the find
    std::vector<match_pair> pairs;
    bool passed_over;
};

// The state of the test encoder. It is passed to the LZ layer as the filter options.
struct probe {
    lz_window_options wo{};
    const std::vector<uint8_t> *data = nullptr; // all bytes the window will see, in order
    uint64_t next_pos = 0;                      // offset of the encoder's current byte
    bool greedy_skip = false;                   // skip over the longest match like a parser
    std::vector<found_match> found;
    uint32_t flushes = 0;
    bool with_update_hooks = false; // install options_update and set_out_limit
    vuro_vli updated_id = 0;        // what options_update received
    uint64_t out_limit = 0;         // what set_out_limit received
};

vuro_ret probe_code(void *coder, match_window *mw, uint8_t *, size_t *, size_t) {
    probe *p = static_cast<probe *>(coder);
    while (true) {
        if (mw->scan_pos >= mw->scan_limit) {
            if (mw->flush_action == VURO_RUN) return VURO_OK;
            if (finder_avail(mw) == 0) {
                ++p->flushes;
                return VURO_STREAM_END;
            }
        }
        found_match f;
        f.pos = p->next_pos;
        f.avail = finder_avail(mw);
        f.pairs.resize(MAX_LEN + 1);
        const uint32_t unhashed = mw->unhashed;
        f.len = finder_find(mw, &f.count, f.pairs.data());
        f.passed_over = mw->unhashed != unhashed;
        f.pairs.resize(f.count);
        // The byte just scanned is at scan_pos - 1 and is the encoder's current byte.
        EXPECT_EQ(mw->buf[mw->scan_pos - 1], (*p->data)[f.pos]);
        EXPECT_EQ(finder_cursor(mw), mw->buf + mw->scan_pos - 1);
        uint32_t step = 1;
        if (p->greedy_skip && f.len >= 2) {
            finder_skip(mw, f.len - 1);
            step = f.len;
        }
        EXPECT_EQ(mw->lookahead, step);
        mw->lookahead = 0;
        p->next_pos += step;
        p->found.push_back(std::move(f));
    }
}

void probe_end(void *, const vuro_allocator *) {}

vuro_ret probe_update(void *coder, const vuro_filter *filter) {
    static_cast<probe *>(coder)->updated_id = filter->id;
    return VURO_OK;
}

vuro_ret probe_set_out_limit(void *coder, uint64_t *uncomp_size, uint64_t out_limit) {
    static_cast<probe *>(coder)->out_limit = out_limit;
    *uncomp_size = 1234;
    return VURO_OK;
}

vuro_ret probe_hook_init(lz_hooks *hooks, const vuro_allocator *, vuro_vli, const void *options,
                         lz_window_options *wo) {
    probe *p = static_cast<probe *>(const_cast<void *>(options));
    hooks->coder = p;
    hooks->code = probe_code;
    hooks->end = probe_end;
    hooks->options_update = p->with_update_hooks ? probe_update : nullptr;
    hooks->set_out_limit = p->with_update_hooks ? probe_set_out_limit : nullptr;
    *wo = p->wo;
    return VURO_OK;
}

vuro_ret probe_init(coder_node *node, const vuro_allocator *allocator, const chain_entry *entries) {
    return lz_encoder_init(node, allocator, entries, probe_hook_init);
}

lz_window_options window_options(uint32_t mf, uint32_t dict_size, uint32_t nice_len,
                                 uint32_t depth) {
    lz_window_options wo{};
    wo.history_extra = 4096;
    wo.dict_size = dict_size;
    wo.lookahead_extra = 4097;
    wo.match_len_max = MAX_LEN;
    wo.nice_len = nice_len;
    wo.match_finder = mf;
    wo.depth = depth;
    return wo;
}

// A coder chain of just the LZ layer with the probe hooked in.
struct probe_chain {
    coder_node node = CODER_NODE_INIT;
    chain_entry chain[2];

    explicit probe_chain(probe *p) {
        chain[0] = chain_entry{VURO_FILTER_LZMA1, probe_init, p};
        chain[1] = chain_entry{VURO_VLI_UNKNOWN, nullptr, nullptr};
    }
    ~probe_chain() { node_end(&node, nullptr); }

    vuro_ret init() { return chain_init_next(&node, nullptr, chain); }
    lz_encoder *lz() { return static_cast<lz_encoder *>(node.coder); }

    // Feeds in[0..size) in pieces of at most chunk bytes, then calls once more with action
    // until the flush or finish completes.
    void feed(const uint8_t *in, size_t size, size_t chunk, vuro_action action) {
        uint8_t out[16];
        size_t in_pos = 0;
        while (in_pos < size) {
            const size_t end = std::min(size, in_pos + chunk);
            size_t out_pos = 0;
            size_t piece_pos = in_pos;
            ASSERT_EQ(node.code(node.coder, nullptr, in, &piece_pos, end, out, &out_pos,
                                sizeof(out), VURO_RUN),
                      VURO_OK);
            ASSERT_EQ(piece_pos, end);
            in_pos = end;
        }
        if (action != VURO_RUN) {
            size_t out_pos = 0;
            ASSERT_EQ(node.code(node.coder, nullptr, in, &in_pos, size, out, &out_pos, sizeof(out),
                                action),
                      VURO_STREAM_END);
        }
    }
};

std::vector<uint8_t> read_fixture(const char *name, size_t size) {
    std::ifstream f(std::string(VURO_FIXTURES_DIR) + "/" + name, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
    EXPECT_GE(data.size(), size) << name;
    data.resize(std::min(size, data.size()));
    return data;
}

std::vector<uint8_t> make_data(const std::string &kind, size_t size) {
    if (kind == "text") return read_fixture("text64k", size);
    if (kind == "binary") return read_fixture("x86-64k", size);
    std::vector<uint8_t> data(size, 0);
    std::mt19937 rng(12345);
    if (kind == "random")
        for (auto &b : data)
            b = uint8_t(rng());
    if (kind == "dna") // few symbols: many short matches, deep chains and trees
        for (auto &b : data)
            b = "ACGT"[rng() & 3];
    return data;
}

uint32_t common_len(const std::vector<uint8_t> &d, uint64_t a, uint64_t b, uint32_t limit) {
    const uint8_t *pa = d.data() + a;
    const uint8_t *pb = d.data() + b;
    uint32_t n = 0;
    while (n < limit && pa[n] == pb[n])
        ++n;
    return n;
}

uint32_t min_bytes(uint32_t mf) {
    return mf & 0x0F;
}

// Checks every pair of every position: the bytes match, lengths rise strictly, nothing exceeds
// the limit or reaches beyond the dictionary, and the returned length is the last pair's, or
// its extension up to max_len when the pair reached nice_len. With exact set, the longest
// match must equal what a brute-force search of the dictionary finds (for matches at least as
// long as the bytes the finder hashes).
void check_matches(const probe &p, uint32_t dict_size, uint32_t nice_len, bool exact) {
    const std::vector<uint8_t> &d = *p.data;
    const uint32_t mf = p.wo.match_finder;
    size_t exact_checked = 0;
    for (const found_match &f : p.found) {
        SCOPED_TRACE("position " + std::to_string(f.pos));
        const uint64_t avail = f.avail;
        ASSERT_LE(f.pos + avail, d.size());
        const uint32_t limit = uint32_t(std::min<uint64_t>(nice_len, avail));
        uint32_t prev_len = 0;
        for (const match_pair &m : f.pairs) {
            ASSERT_GE(m.len, 2u);
            ASSERT_GT(m.len, prev_len);
            ASSERT_LE(m.len, limit);
            ASSERT_LT(m.dist, dict_size);
            ASSERT_LE(uint64_t(m.dist) + 1, f.pos);
            ASSERT_GE(common_len(d, f.pos, f.pos - m.dist - 1, m.len), m.len);
            prev_len = m.len;
        }
        if (f.count == 0) {
            ASSERT_EQ(f.len, 0u);
        } else {
            const match_pair &last = f.pairs.back();
            uint32_t expect = last.len;
            if (last.len == nice_len)
                expect = common_len(d, f.pos, f.pos - last.dist - 1,
                                    uint32_t(std::min<uint64_t>(MAX_LEN, avail)));
            ASSERT_EQ(f.len, expect);
        }
        if (!exact || f.passed_over) continue;
        uint32_t brute = 0;
        const uint8_t *cur = d.data() + f.pos;
        for (uint64_t dist = 1; dist <= std::min<uint64_t>(f.pos, dict_size) && brute < limit;
             ++dist)
            if (cur[-int64_t(dist)] == cur[0] && cur[int64_t(brute) - int64_t(dist)] == cur[brute])
                brute = std::max(brute, common_len(d, f.pos, f.pos - dist, limit));
        if (brute >= min_bytes(mf)) {
            ASSERT_FALSE(f.pairs.empty());
            ASSERT_EQ(f.pairs.back().len, brute);
            ++exact_checked;
        }
    }
    if (exact) {
        EXPECT_GT(exact_checked, 0u);
    }
}

const uint32_t ALL_FINDERS[] = {VURO_MF_HC3, VURO_MF_HC4, VURO_MF_BT2, VURO_MF_BT3, VURO_MF_BT4};

std::string mf_name(uint32_t mf) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%s%u", (mf & 0x10) ? "bt" : "hc", mf & 0x0F);
    return buf;
}

// ---- Sizing ------------------------------------------------------------------------------------

TEST(MatchFinderSupport, ExactlyTheFiveIds) {
    for (uint32_t id = 0; id < 0x100; ++id) {
        const bool expect = id == 0x03 || id == 0x04 || id == 0x12 || id == 0x13 || id == 0x14;
        EXPECT_EQ(vuro_mf_is_supported(vuro_match_finder(id)), expect) << id;
    }
}

TEST(WindowSizing, MasksCountsAndMemory) {
    struct row {
        uint32_t mf;
        uint32_t dict;
        uint32_t mask;
        uint32_t heads;
        uint32_t links;
    };
    const row rows[] = {
        {VURO_MF_HC4, 4096, 0xFFFF, 132096, 4097},
        {VURO_MF_BT4, 8u << 20, 0x3FFFFF, 4260864, 16777218},
        {VURO_MF_BT4, 128u << 20, 0x1FFFFFF, 0x1FFFFFF + 1 + 1024 + 65536, 2 * ((128u << 20) + 1)},
        {VURO_MF_BT3, 128u << 20, 0xFFFFFF, 0xFFFFFF + 1 + 1024, 2 * ((128u << 20) + 1)},
        {VURO_MF_HC3, 1u << 20, 0x7FFFF, 0x80000 + 1024, (1u << 20) + 1},
        {VURO_MF_BT2, 8u << 20, 0xFFFF, 65536, 2 * ((8u << 20) + 1)},
        {VURO_MF_HC4, 0x60000000, 0x1FFFFFFF, 0x20000000 + 1024 + 65536, 0x60000001},
        // Not a power of two: half the dictionary rounded up.
        {VURO_MF_HC4, 3u << 20, 0x1FFFFF, 0x200000 + 1024 + 65536, (3u << 20) + 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(mf_name(r.mf) + " dict " + std::to_string(r.dict));
        const lz_window_options wo = window_options(r.mf, r.dict, 64, 0);
        match_window mw{};
        ASSERT_TRUE(lz_window_prepare(&mw, nullptr, &wo));
        EXPECT_EQ(mw.head_mask, r.mask);
        EXPECT_EQ(mw.head_count, r.heads);
        EXPECT_EQ(mw.link_count, r.links);
        EXPECT_EQ(mw.ring_size, r.dict + 1);
        EXPECT_EQ(lz_encoder_memusage(&wo), 4 * (uint64_t(r.heads) + r.links) + mw.buf_size + 240);
    }
    const lz_window_options wo = window_options(VURO_MF_BT4, 8u << 20, 64, 0);
    match_window mw{};
    ASSERT_TRUE(lz_window_prepare(&mw, nullptr, &wo));
    EXPECT_EQ(mw.buf_size, 13119899u);
    EXPECT_EQ(lz_encoder_memusage(&wo), 97272467u);
}

TEST(WindowSizing, InvalidOptions) {
    struct row {
        uint32_t mf;
        size_t dict;
        size_t nice;
        bool ok;
    };
    const row rows[] = {
        {VURO_MF_HC4, 4095, 64, false},      {VURO_MF_HC4, 4096, 64, true},
        {VURO_MF_BT4, 0x60000000, 64, true}, {VURO_MF_BT4, 0x60000001, 64, false},
        {VURO_MF_BT4, 1u << 20, 273, true},  {VURO_MF_BT4, 1u << 20, 274, false},
        {0x05, 1u << 20, 64, false},         {0x11, 1u << 20, 64, false},
        {0x02, 1u << 20, 64, false},         {0x15, 1u << 20, 64, false},
    };
    for (const row &r : rows) {
        lz_window_options wo = window_options(r.mf, 4096, uint32_t(r.nice), 0);
        wo.dict_size = r.dict;
        EXPECT_EQ(lz_encoder_memusage(&wo) != UINT64_MAX, r.ok)
            << std::hex << r.mf << " " << r.dict << " " << r.nice;

        probe p;
        p.wo = wo;
        probe_chain pc(&p);
        if (r.ok && r.dict > (64u << 20))
            continue; // the allocation itself is not what is tested here
        EXPECT_EQ(pc.init(), r.ok ? VURO_OK : VURO_OPTIONS_ERROR);
    }
}

TEST(WindowSizing, SearchDepthRules) {
    struct row {
        uint32_t mf;
        uint32_t nice;
        uint32_t depth;
        uint32_t expect;
    };
    const row rows[] = {
        {VURO_MF_HC4, 16, 0, 8},  {VURO_MF_HC3, 273, 0, 72}, {VURO_MF_BT4, 273, 0, 152},
        {VURO_MF_BT2, 32, 0, 32}, {VURO_MF_BT3, 64, 0, 48},  {VURO_MF_HC4, 16, 100, 100},
        {VURO_MF_BT4, 273, 1, 1},
    };
    for (const row &r : rows) {
        const lz_window_options wo = window_options(r.mf, 1u << 16, r.nice, r.depth);
        match_window mw{};
        ASSERT_TRUE(lz_window_prepare(&mw, nullptr, &wo));
        EXPECT_EQ(mw.search_depth, r.expect) << mf_name(r.mf) << " nice " << r.nice;
    }
}

// The depth is the number of candidates visited: blocks QRST A^i Z x with i falling, then a
// query QRST A^30: walking from the newest block, every candidate is one byte longer than the
// one before, so each visited candidate adds a pair.
TEST(HashChain, DepthLimitsCandidates) {
    std::vector<uint8_t> data;
    for (int i = 20; i >= 1; --i) {
        for (char c : std::string("QRST") + std::string(size_t(i), 'A') + "Z")
            data.push_back(uint8_t(c));
        data.push_back(uint8_t(0x80 + i));
    }
    const uint64_t query = data.size();
    for (char c : std::string("QRST") + std::string(30, 'A') + "!")
        data.push_back(uint8_t(c));

    for (uint32_t depth : {0u, 3u, 8u, 25u}) {
        probe p;
        p.wo = window_options(VURO_MF_HC4, 4096, 64, depth);
        p.data = &data;
        probe_chain pc(&p);
        ASSERT_EQ(pc.init(), VURO_OK);
        pc.feed(data.data(), data.size(), data.size(), VURO_FINISH);
        const uint32_t visited = std::min(depth == 0 ? 4 + 64 / 4 : depth, 20u);
        const found_match &f = p.found[query];
        ASSERT_EQ(f.pos, query);
        EXPECT_EQ(f.count, visited) << "depth " << depth;
        EXPECT_EQ(f.len, 4 + visited);
    }
}

// ---- Matches -----------------------------------------------------------------------------------

struct finder_case {
    uint32_t mf;
    std::string data;
};

class FinderMatches : public ::testing::TestWithParam<finder_case> {};

// Unlimited depth: the finders must report the longest match in the dictionary. The brute-force
// search costs most of the time; on a slow target the input is shorter, still over the 4 KiB
// dictionary, so that the finders' rings wrap and the oldest bytes drop out of reach.
TEST_P(FinderMatches, LongestMatchWithUnlimitedDepth) {
    const finder_case &c = GetParam();
    const std::vector<uint8_t> data =
        make_data(c.data, vuro_test::SLOW_TARGET ? 6 << 10 : 12 << 10);
    for (uint32_t nice : {8u, 48u}) {
        SCOPED_TRACE("nice " + std::to_string(nice));
        probe p;
        p.wo = window_options(c.mf, 4096, nice, 1u << 30);
        p.data = &data;
        probe_chain pc(&p);
        ASSERT_EQ(pc.init(), VURO_OK);
        pc.feed(data.data(), data.size(), data.size(), VURO_FINISH);
        ASSERT_EQ(p.found.size(), data.size());
        check_matches(p, 4096, nice, c.data != "random");
    }
}

// Default depth, a parser-like skip over every match, and input in small pieces.
TEST_P(FinderMatches, ValidPairsWithSkipAndDefaultDepth) {
    const finder_case &c = GetParam();
    const std::vector<uint8_t> data = make_data(c.data, 40 << 10);
    probe p;
    p.wo = window_options(c.mf, 8192, 32, 0);
    p.data = &data;
    p.greedy_skip = true;
    probe_chain pc(&p);
    ASSERT_EQ(pc.init(), VURO_OK);
    pc.feed(data.data(), data.size(), 1000, VURO_FINISH);
    ASSERT_EQ(p.next_pos, data.size());
    check_matches(p, 8192, 32, false);
}

std::vector<finder_case> all_cases() {
    std::vector<finder_case> v;
    for (uint32_t mf : ALL_FINDERS)
        for (const char *d : {"text", "binary", "zeros", "random", "dna"})
            v.push_back({mf, d});
    return v;
}

INSTANTIATE_TEST_SUITE_P(AllFinders, FinderMatches, ::testing::ValuesIn(all_cases()),
                         [](const auto &info) {
                             return mf_name(info.param.mf) + "_" + info.param.data;
                         });

// ---- Exact pairs against a plain model -------------------------------------------------------

// The finders written the plain way: absolute positions, one link entry per position (nothing is
// ever overwritten, so the ring and normalization do not exist), byte-by-byte comparison. The
// real finders are tuned for speed (word-wise filters, prefetching, skip runs), and every pair
// they report drives the encoder's choices, so they must report exactly these pairs.
struct model_finder {
    uint32_t mf = 0;
    uint32_t dict_size = 0;
    uint32_t nice_len = 0;
    uint32_t depth = 0;
    uint32_t head_mask = 0;
    const std::vector<uint8_t> *data = nullptr;
    std::vector<int64_t> heads;  // last position per hash value, -1 = empty
    std::vector<int64_t> links;  // per position: previous position with the same hash (chains),
                                 // or the smaller and greater subtree roots (trees)
    std::vector<uint8_t> hashed; // per position: entered into the finder

    bool tree() const { return (mf & 0x10) != 0; }
    uint32_t bytes() const { return mf & 0x0F; }

    void init(uint32_t finder, uint32_t dict, uint32_t nice, uint32_t depth_option,
              const std::vector<uint8_t> *d) {
        mf = finder;
        dict_size = dict;
        nice_len = nice;
        data = d;
        match_window mw{};
        lz_window_options wo = window_options(finder, dict, nice, depth_option);
        ASSERT_TRUE(lz_window_prepare(&mw, nullptr, &wo));
        depth = mw.search_depth;
        head_mask = mw.head_mask;
        heads.assign(size_t(mw.head_count), -1);
        links.assign(d->size() * 2, -1);
        hashed.assign(d->size(), 0);
    }

    uint32_t common(int64_t a, int64_t b, uint32_t from, uint32_t limit) const {
        const std::vector<uint8_t> &d = *data;
        uint32_t n = from;
        while (n < limit && d[size_t(a + n)] == d[size_t(b + n)])
            ++n;
        return n;
    }

    bool in_dict(int64_t pos, int64_t cand) const {
        return cand >= 0 && pos - cand <= int64_t(dict_size);
    }

    // Updates the heads of pos; returns the old values of the 2-byte, 3-byte and main head.
    void update_heads(int64_t pos, int64_t *c2, int64_t *c3, int64_t *cmain) {
        const uint8_t *cur = data->data() + pos;
        uint32_t i2 = 0, i3 = 0, imain = 0;
        if (mf == VURO_MF_BT2) {
            imain = hash_bt2(cur);
        } else if (bytes() == 3) {
            const hash_values h = hash_3(cur, head_mask);
            i2 = h.h2;
            imain = HASH_MAIN_OFFSET_3 + h.hmain;
        } else {
            const hash_values h = hash_4(cur, head_mask);
            i2 = h.h2;
            i3 = HASH_3_OFFSET + h.h3;
            imain = HASH_MAIN_OFFSET_4 + h.hmain;
        }
        *c2 = bytes() >= 3 ? heads[i2] : -1;
        *c3 = bytes() == 4 ? heads[i3] : -1;
        *cmain = heads[imain];
        if (bytes() >= 3) heads[i2] = pos;
        if (bytes() == 4) heads[i3] = pos;
        heads[imain] = pos;
    }

    void chain_walk(int64_t pos, int64_t c, uint32_t limit, uint32_t best,
                    std::vector<match_pair> *out) {
        links[size_t(pos)] = c;
        const std::vector<uint8_t> &d = *data;
        for (uint32_t visited = 0; visited < depth && in_dict(pos, c); ++visited) {
            if (d[size_t(c + best)] == d[size_t(pos + best)] && d[size_t(c)] == d[size_t(pos)]) {
                const uint32_t len = common(pos, c, 1, limit);
                if (len > best) {
                    best = len;
                    out->push_back({len, uint32_t(pos - c - 1)});
                    if (len == limit) return;
                }
            }
            c = links[size_t(c)];
        }
    }

    void tree_walk(int64_t pos, int64_t c, uint32_t limit, uint32_t best,
                   std::vector<match_pair> *out) {
        const std::vector<uint8_t> &d = *data;
        size_t smaller = size_t(pos) * 2;
        size_t greater = smaller + 1;
        uint32_t len_smaller = 0, len_greater = 0;
        for (uint32_t visited = 0; visited < depth && in_dict(pos, c); ++visited) {
            uint32_t len = std::min(len_smaller, len_greater);
            len = common(pos, c, len, limit);
            if (out != nullptr && len > best) {
                best = len;
                out->push_back({len, uint32_t(pos - c - 1)});
            }
            if (len == limit) {
                links[smaller] = links[size_t(c) * 2];
                links[greater] = links[size_t(c) * 2 + 1];
                return;
            }
            if (d[size_t(c + len)] < d[size_t(pos + len)]) {
                links[smaller] = c;
                smaller = size_t(c) * 2 + 1;
                len_smaller = len;
                c = links[smaller];
            } else {
                links[greater] = c;
                greater = size_t(c) * 2;
                len_greater = len;
                c = links[greater];
            }
        }
        links[smaller] = -1;
        links[greater] = -1;
    }

    std::vector<match_pair> find(int64_t pos) {
        std::vector<match_pair> out;
        const uint32_t avail = uint32_t(data->size() - size_t(pos));
        if (avail < nice_len && avail < bytes()) return out; // passed over
        const uint32_t limit = std::min(avail, nice_len);
        hashed[size_t(pos)] = 1;
        int64_t c2, c3, c;
        update_heads(pos, &c2, &c3, &c);
        const std::vector<uint8_t> &d = *data;
        uint32_t best = 1;
        int64_t longest = -1;
        if (bytes() >= 3 && in_dict(pos, c2) && d[size_t(c2)] == d[size_t(pos)]) {
            best = 2;
            out.push_back({2, uint32_t(pos - c2 - 1)});
            longest = c2;
        }
        if (bytes() == 4 && c3 != c2 && in_dict(pos, c3) && d[size_t(c3)] == d[size_t(pos)]) {
            best = 3;
            out.push_back({3, uint32_t(pos - c3 - 1)});
            longest = c3;
        }
        if (longest >= 0) {
            best = common(pos, longest, best, limit);
            out.back().len = best;
            if (best == limit) {
                if (tree())
                    tree_walk(pos, c, limit, best, nullptr);
                else
                    links[size_t(pos)] = c;
                return out;
            }
        }
        if (bytes() == 3) best = std::max(best, 2u);
        if (bytes() == 4) best = std::max(best, 3u);
        if (tree())
            tree_walk(pos, c, limit, best, &out);
        else
            chain_walk(pos, c, limit, best, &out);
        return out;
    }

    void skip(int64_t pos) {
        const uint32_t avail = uint32_t(data->size() - size_t(pos));
        const bool enter = tree() ? (avail >= nice_len || avail >= bytes()) : avail >= bytes();
        if (!enter) return;
        hashed[size_t(pos)] = 1;
        int64_t c2, c3, c;
        update_heads(pos, &c2, &c3, &c);
        if (tree())
            tree_walk(pos, c, std::min(avail, nice_len), 0, nullptr);
        else
            links[size_t(pos)] = c;
    }
};

struct exact_case {
    uint32_t mf;
    const char *data;
    uint32_t nice;
    uint32_t depth;
    bool greedy_skip;
    bool normalize_early; // start the position values just below the wrap
};

TEST(FinderExact, PairsEqualThePlainModel) {
    const exact_case cases[] = {
        {VURO_MF_HC3, "text", 32, 0, true, false},    {VURO_MF_HC3, "dna", 273, 3, false, true},
        {VURO_MF_HC4, "text", 273, 0, true, true},    {VURO_MF_HC4, "binary", 16, 0, false, false},
        {VURO_MF_HC4, "dna", 64, 50, true, false},    {VURO_MF_HC4, "zeros", 32, 0, true, false},
        {VURO_MF_BT2, "text", 64, 0, true, false},    {VURO_MF_BT2, "dna", 24, 5, false, true},
        {VURO_MF_BT3, "binary", 64, 0, true, true},   {VURO_MF_BT3, "dna", 273, 0, false, false},
        {VURO_MF_BT4, "text", 64, 0, false, false},   {VURO_MF_BT4, "text", 273, 0, true, true},
        {VURO_MF_BT4, "dna", 32, 200, true, false},   {VURO_MF_BT4, "zeros", 16, 0, true, false},
        {VURO_MF_BT4, "binary", 16, 0, false, false},
    };
    for (const exact_case &c : cases) {
        SCOPED_TRACE(mf_name(c.mf) + " " + c.data + " nice " + std::to_string(c.nice) + " depth " +
                     std::to_string(c.depth) + (c.greedy_skip ? " skip" : "") +
                     (c.normalize_early ? " normalize" : ""));
        // A 4 KiB dictionary over 24 KiB: the ring wraps several times.
        const std::vector<uint8_t> data = make_data(c.data, 24 << 10);
        probe p;
        p.wo = window_options(c.mf, 4096, c.nice, c.depth);
        p.data = &data;
        p.greedy_skip = c.greedy_skip;
        probe_chain pc(&p);
        ASSERT_EQ(pc.init(), VURO_OK);
        if (c.normalize_early) pc.lz()->mw.pos_base = UINT32_MAX - 5000;
        pc.feed(data.data(), data.size(), 7000, VURO_FINISH);
        ASSERT_EQ(p.next_pos, data.size());

        model_finder m;
        m.init(c.mf, 4096, c.nice, c.depth, &data);
        size_t pairs_seen = 0;
        for (size_t i = 0; i < p.found.size(); ++i) {
            const found_match &f = p.found[i];
            const std::vector<match_pair> expect = m.find(int64_t(f.pos));
            ASSERT_EQ(f.pairs.size(), expect.size()) << "at " << f.pos;
            for (size_t k = 0; k < expect.size(); ++k) {
                ASSERT_EQ(f.pairs[k].len, expect[k].len) << "at " << f.pos << " pair " << k;
                ASSERT_EQ(f.pairs[k].dist, expect[k].dist) << "at " << f.pos << " pair " << k;
            }
            pairs_seen += expect.size();
            const uint64_t next = i + 1 < p.found.size() ? p.found[i + 1].pos : data.size();
            for (uint64_t s = f.pos + 1; s < next; ++s)
                m.skip(int64_t(s));
        }
        EXPECT_GT(pairs_seen, 50u);
    }
}

// The results must not depend on how the input is split, even though window moves then happen
// at other moments. 800 KB with a 4 KiB dictionary (a 541 KB buffer) forces window moves.
TEST(FinderWindow, SameMatchesForAnyInputSplitAcrossMoves) {
    std::vector<uint8_t> data = read_fixture("text1m", 600 << 10);
    const std::vector<uint8_t> dna = make_data("dna", 200 << 10);
    data.insert(data.end(), dna.begin(), dna.end());
    size_t finder_index = 0;
    for (uint32_t mf : ALL_FINDERS) {
        SCOPED_TRACE(mf_name(mf));
        // On a slow target each finder meets one of the two splits, in turn.
        const bool odd_finder = finder_index++ % 2 != 0;
        std::vector<found_match> first;
        for (size_t chunk : {data.size(), size_t(4093), size_t(100000)}) {
            if (vuro_test::SLOW_TARGET && chunk != data.size() && (chunk == 4093) == odd_finder)
                continue;
            probe p;
            p.wo = window_options(mf, 4096, 32, 0);
            p.data = &data;
            p.greedy_skip = true;
            probe_chain pc(&p);
            ASSERT_EQ(pc.init(), VURO_OK);
            const uint32_t buf_size = pc.lz()->mw.buf_size;
            ASSERT_LT(buf_size, data.size());
            pc.feed(data.data(), data.size(), chunk, VURO_FINISH);
            ASSERT_EQ(p.next_pos, data.size());
            if (chunk == data.size()) {
                check_matches(p, 4096, 32, false);
                first = std::move(p.found);
                continue;
            }
            ASSERT_EQ(p.found.size(), first.size());
            for (size_t i = 0; i < first.size(); ++i) {
                ASSERT_EQ(p.found[i].pos, first[i].pos);
                ASSERT_EQ(p.found[i].len, first[i].len) << "at " << first[i].pos;
                ASSERT_EQ(p.found[i].count, first[i].count) << "at " << first[i].pos;
            }
        }
    }
}

// A match at nice_len is measured on up to 273 bytes or the end of the data.
TEST(FinderFind, NiceLenMatchIsExtended) {
    const std::vector<uint8_t> data(1000, 0x55);
    for (uint32_t mf : ALL_FINDERS) {
        probe p;
        p.wo = window_options(mf, 4096, 16, 0);
        p.data = &data;
        probe_chain pc(&p);
        ASSERT_EQ(pc.init(), VURO_OK);
        pc.feed(data.data(), data.size(), data.size(), VURO_FINISH);
        ASSERT_EQ(p.found.size(), data.size());
        EXPECT_EQ(p.found[1].len, MAX_LEN) << mf_name(mf);
        EXPECT_EQ(p.found[1].pairs.back().len, 16u) << mf_name(mf);
        EXPECT_EQ(p.found[990].len, 10u) << mf_name(mf);
    }
}

// One or two bytes are too few for the finders that need three: no pairs, all passed over.
TEST(FinderFind, TooShortInputIsPassedOver) {
    struct row {
        uint32_t mf;
        size_t size;
        uint32_t passed_over;
        uint32_t pairs;
    };
    const row rows[] = {{VURO_MF_HC3, 1, 1, 0}, {VURO_MF_HC3, 2, 2, 0}, {VURO_MF_BT4, 2, 2, 0},
                        {VURO_MF_HC4, 3, 3, 0}, {VURO_MF_BT2, 3, 1, 1}, {VURO_MF_BT3, 4, 2, 1}};
    for (const row &r : rows) {
        const std::vector<uint8_t> data(r.size, 'a');
        probe p;
        p.wo = window_options(r.mf, 4096, 32, 0);
        p.data = &data;
        probe_chain pc(&p);
        ASSERT_EQ(pc.init(), VURO_OK);
        pc.feed(data.data(), data.size(), data.size(), VURO_FINISH);
        ASSERT_EQ(p.found.size(), r.size);
        uint32_t passed = 0;
        uint32_t pairs = 0;
        for (const found_match &f : p.found) {
            passed += f.passed_over;
            pairs += f.count;
        }
        EXPECT_EQ(passed, r.passed_over) << mf_name(r.mf) << " " << r.size;
        EXPECT_EQ(pairs, r.pairs) << mf_name(r.mf) << " " << r.size;
        EXPECT_EQ(pc.lz()->mw.unhashed, r.passed_over);
        check_matches(p, 4096, 32, false);
    }
}

// A sync flush lets the encoder scan everything; the tails it passed over are hashed once more
// data arrives, so the second half matches its copy in the first half at every position.
TEST(FinderFlush, PassedOverPositionsAreHashedAfterTheFlush) {
    std::vector<uint8_t> half = make_data("text", 3000);
    std::vector<uint8_t> data = half;
    data.insert(data.end(), half.begin(), half.end());
    for (uint32_t mf : ALL_FINDERS) {
        SCOPED_TRACE(mf_name(mf));
        probe p;
        p.wo = window_options(mf, 8192, 64, 1u << 30);
        p.data = &data;
        probe_chain pc(&p);
        ASSERT_EQ(pc.init(), VURO_OK);
        pc.feed(data.data(), half.size(), half.size(), VURO_SYNC_FLUSH);
        EXPECT_EQ(p.flushes, 1u);
        EXPECT_EQ(pc.lz()->mw.flush_action, VURO_RUN);
        // Trees pass over the last nice_len - 1 positions of a flush, chains only the last
        // positions too short to hash.
        const uint32_t expect_unhashed = (mf & 0x10) ? 63 : min_bytes(mf) - 1;
        EXPECT_EQ(pc.lz()->mw.unhashed, expect_unhashed);
        pc.feed(data.data() + half.size(), half.size(), half.size(), VURO_FINISH);
        EXPECT_EQ(p.flushes, 2u);
        ASSERT_EQ(p.found.size(), data.size());
        check_matches(p, 8192, 64, true);
        for (size_t i = half.size(); i + 64 <= data.size(); ++i)
            ASSERT_EQ(p.found[i].pairs.back().len, 64u) << i;
    }
}

// The preset dictionary is history: the first bytes already match it, and an over-long
// dictionary contributes only its last buf_size bytes.
TEST(FinderPresetDict, MatchesIntoTheDictionary) {
    const std::vector<uint8_t> dict = make_data("binary", 5000);
    std::vector<uint8_t> data = dict;
    data.insert(data.end(), dict.begin() + 1000, dict.begin() + 3000);
    for (uint32_t mf : ALL_FINDERS) {
        SCOPED_TRACE(mf_name(mf));
        probe p;
        p.wo = window_options(mf, 8192, 48, 1u << 30);
        p.wo.preset_dict = dict.data();
        p.wo.preset_dict_size = uint32_t(dict.size());
        p.data = &data;
        p.next_pos = dict.size();
        probe_chain pc(&p);
        ASSERT_EQ(pc.init(), VURO_OK);
        EXPECT_EQ(pc.lz()->mw.fill_pos, dict.size());
        EXPECT_EQ(pc.lz()->mw.lookahead, 0u);
        pc.feed(data.data() + dict.size(), data.size() - dict.size(), 700, VURO_FINISH);
        ASSERT_EQ(p.found.size(), data.size() - dict.size());
        ASSERT_FALSE(p.found[0].pairs.empty());
        EXPECT_EQ(p.found[0].pairs.back().len, 48u);
        EXPECT_EQ(p.found[0].pairs.back().dist, 3999u);
        check_matches(p, 8192, 48, true);
    }
}

TEST(FinderPresetDict, LongerThanTheBufferKeepsItsTail) {
    probe p;
    p.wo = window_options(VURO_MF_HC4, 4096, 32, 0);
    const lz_window_options wo = p.wo;
    match_window sized{};
    ASSERT_TRUE(lz_window_prepare(&sized, nullptr, &wo));
    std::vector<uint8_t> dict(sized.buf_size + 100);
    for (size_t i = 0; i < dict.size(); ++i)
        dict[i] = uint8_t(i * 7 + (i >> 8));
    p.wo.preset_dict = dict.data();
    p.wo.preset_dict_size = uint32_t(dict.size());
    probe_chain pc(&p);
    ASSERT_EQ(pc.init(), VURO_OK);
    const match_window &mw = pc.lz()->mw;
    ASSERT_EQ(mw.fill_pos, mw.buf_size);
    EXPECT_EQ(std::memcmp(mw.buf, dict.data() + 100, mw.buf_size), 0);
}

// ---- Normalization -----------------------------------------------------------------------------

TEST(FinderNormalize, EntriesOutsideTheRingAreEmptied) {
    match_window mw{};
    mw.ring_size = 4097;
    const uint32_t sub = UINT32_MAX - mw.ring_size;
    uint32_t heads[6] = {0, 1, sub, sub + 1, UINT32_MAX - 1, 0x80000000};
    uint32_t links[4] = {sub - 1, sub + 4096, sub + 2, 5};
    mw.heads = heads;
    mw.links = links;
    mw.head_count = 6;
    mw.link_count = 4;
    mw.scan_pos = 100;
    mw.pos_base = UINT32_MAX - 100;
    normalize_positions(&mw);
    EXPECT_EQ(heads[0], 0u);
    EXPECT_EQ(heads[1], 0u);
    EXPECT_EQ(heads[2], 0u);
    EXPECT_EQ(heads[3], 1u);
    EXPECT_EQ(heads[4], mw.ring_size - 1);
    EXPECT_EQ(heads[5], 0u);
    EXPECT_EQ(links[0], 0u);
    EXPECT_EQ(links[1], 4096u);
    EXPECT_EQ(links[2], 2u);
    EXPECT_EQ(links[3], 0u);
    EXPECT_EQ(mw.scan_pos + mw.pos_base, mw.ring_size);
}

// Start the position values just below the wrap so that normalization happens early in the
// data: matches across that point are still all found.
TEST(FinderNormalize, MatchesSurviveNormalization) {
    const std::vector<uint8_t> data = make_data("text", 12 << 10);
    for (uint32_t mf : ALL_FINDERS) {
        SCOPED_TRACE(mf_name(mf));
        probe p;
        p.wo = window_options(mf, 4096, 32, 1u << 30);
        p.data = &data;
        probe_chain pc(&p);
        ASSERT_EQ(pc.init(), VURO_OK);
        match_window &mw = pc.lz()->mw;
        const uint32_t wrap_at = 6000;
        mw.pos_base = UINT32_MAX - wrap_at;
        pc.feed(data.data(), data.size(), data.size(), VURO_FINISH);
        ASSERT_EQ(p.found.size(), data.size());
        // Position values restarted at ring_size when scan_pos reached wrap_at.
        EXPECT_EQ(uint32_t(mw.pos_base + wrap_at), mw.ring_size);
        check_matches(p, 4096, 32, true);
    }
}

// ---- Node operations ---------------------------------------------------------------------------

TEST(LzEncoderNode, UpdateAndOutLimitWithoutHooks) {
    probe p;
    p.wo = window_options(VURO_MF_HC4, 4096, 32, 0);
    probe_chain pc(&p);
    ASSERT_EQ(pc.init(), VURO_OK);
    const vuro_filter filters[2] = {{VURO_FILTER_LZMA1, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(pc.node.update(pc.node.coder, nullptr, filters, filters), VURO_PROG_ERROR);
    uint64_t size = 0;
    EXPECT_EQ(pc.node.set_out_limit(pc.node.coder, &size, 1000), VURO_OPTIONS_ERROR);
}

// A second initialization reuses the arrays but forgets all history.
TEST(LzEncoderNode, ReinitializationForgetsHistory) {
    const std::vector<uint8_t> data = make_data("text", 4000);
    probe p;
    p.wo = window_options(VURO_MF_BT4, 4096, 32, 0);
    p.data = &data;
    probe_chain pc(&p);
    ASSERT_EQ(pc.init(), VURO_OK);
    pc.feed(data.data(), data.size(), data.size(), VURO_FINISH);
    const uint32_t *heads = pc.lz()->mw.heads;

    p.found.clear();
    p.next_pos = 0;
    ASSERT_EQ(pc.init(), VURO_OK);
    EXPECT_EQ(pc.lz()->mw.heads, heads);
    pc.feed(data.data(), data.size(), data.size(), VURO_FINISH);
    ASSERT_EQ(p.found.size(), data.size());
    EXPECT_EQ(p.found[0].count, 0u);
    check_matches(p, 4096, 32, false);
}

TEST(LzEncoderNode, UpdateAndOutLimitGoToTheHooks) {
    probe p;
    p.wo = window_options(VURO_MF_HC4, 4096, 32, 0);
    p.with_update_hooks = true;
    probe_chain pc(&p);
    ASSERT_EQ(pc.init(), VURO_OK);
    const vuro_filter filters[2] = {{VURO_FILTER_LZMA1, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(pc.node.update(pc.node.coder, nullptr, filters, filters), VURO_OK);
    EXPECT_EQ(p.updated_id, VURO_FILTER_LZMA1);
    uint64_t size = 0;
    EXPECT_EQ(pc.node.set_out_limit(pc.node.coder, &size, 777), VURO_OK);
    EXPECT_EQ(p.out_limit, 777u);
    EXPECT_EQ(size, 1234u);
}

// A stand-in for the filter before the LZ layer: copies at most 1000 bytes per call, reports
// stream end once the input is used up under a flush or finish, and counts its updates.
struct copy_filter {
    int updates = 0;
};
copy_filter the_copy_filter;

vuro_ret copy_code(void *, const vuro_allocator *, const uint8_t *in, size_t *in_pos,
                   size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size,
                   vuro_action action) {
    buf_copy(in, in_pos, std::min(in_size, *in_pos + 1000), out, out_pos, out_size);
    return action != VURO_RUN && *in_pos == in_size ? VURO_STREAM_END : VURO_OK;
}

vuro_ret copy_update(void *, const vuro_allocator *, const vuro_filter *, const vuro_filter *) {
    ++the_copy_filter.updates;
    return VURO_OK;
}

vuro_ret copy_init(coder_node *node, const vuro_allocator *, const chain_entry *) {
    node->coder = &the_copy_filter;
    node->code = copy_code;
    node->end = [](void *, const vuro_allocator *) {};
    node->update = copy_update;
    return VURO_OK;
}

TEST(LzEncoderNode, NextCoderFeedsTheWindow) {
    const std::vector<uint8_t> data = make_data("text", 20000);
    probe p;
    p.wo = window_options(VURO_MF_BT4, 4096, 32, 0);
    p.data = &data;
    p.with_update_hooks = true;
    the_copy_filter.updates = 0;
    coder_node node = CODER_NODE_INIT;
    const chain_entry chain[3] = {{VURO_FILTER_LZMA2, probe_init, &p},
                                  {VURO_FILTER_DELTA, copy_init, nullptr},
                                  {VURO_VLI_UNKNOWN, nullptr, nullptr}};
    ASSERT_EQ(chain_init_next(&node, nullptr, chain), VURO_OK);
    uint8_t out[16];
    size_t in_pos = 0;
    size_t out_pos = 0;
    ASSERT_EQ(node.code(node.coder, nullptr, data.data(), &in_pos, data.size(), out, &out_pos,
                        sizeof(out), VURO_FINISH),
              VURO_STREAM_END);
    EXPECT_EQ(in_pos, data.size());
    ASSERT_EQ(p.found.size(), data.size());
    check_matches(p, 4096, 32, false);

    uint64_t size = 0;
    EXPECT_EQ(node.set_out_limit(node.coder, &size, 100), VURO_OPTIONS_ERROR);
    const vuro_filter reversed[3] = {
        {VURO_FILTER_LZMA2, nullptr}, {VURO_FILTER_DELTA, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(node.update(node.coder, nullptr, reversed, reversed), VURO_OK);
    EXPECT_EQ(p.updated_id, VURO_FILTER_LZMA2);
    EXPECT_EQ(the_copy_filter.updates, 1);
    node_end(&node, nullptr);
}

// Fails every allocation of exactly fail_size bytes.
struct failing_allocator {
    size_t fail_size = 0;
    static void *alloc(void *opaque, size_t nmemb, size_t size) {
        auto *self = static_cast<failing_allocator *>(opaque);
        return nmemb * size == self->fail_size ? nullptr : std::malloc(nmemb * size);
    }
    static void release(void *, void *ptr) { std::free(ptr); }
};

// Each allocation can fail with VURO_MEM_ERROR; the node stays usable and a later
// initialization with memory available works.
TEST(LzEncoderNode, AllocationFailureThenRetry) {
    const std::vector<uint8_t> data = make_data("text", 5000);
    const lz_window_options wo = window_options(VURO_MF_BT4, 1u << 16, 32, 0);
    match_window sized{};
    ASSERT_TRUE(lz_window_prepare(&sized, nullptr, &wo));
    const size_t sizes[] = {sizeof(lz_encoder), size_t(sized.buf_size) + 8,
                            size_t(sized.head_count) * 4, size_t(sized.link_count) * 4};
    for (size_t fail_size : sizes) {
        failing_allocator fa;
        fa.fail_size = fail_size;
        const vuro_allocator allocator{failing_allocator::alloc, failing_allocator::release, &fa};
        probe p;
        p.wo = wo;
        p.data = &data;
        coder_node node = CODER_NODE_INIT;
        const chain_entry chain[2] = {{VURO_FILTER_LZMA1, probe_init, &p},
                                      {VURO_VLI_UNKNOWN, nullptr, nullptr}};
        EXPECT_EQ(chain_init_next(&node, &allocator, chain), VURO_MEM_ERROR) << fail_size;
        fa.fail_size = 0;
        ASSERT_EQ(chain_init_next(&node, &allocator, chain), VURO_OK);
        uint8_t out[16];
        size_t in_pos = 0;
        size_t out_pos = 0;
        ASSERT_EQ(node.code(node.coder, &allocator, data.data(), &in_pos, data.size(), out,
                            &out_pos, sizeof(out), VURO_FINISH),
                  VURO_STREAM_END);
        EXPECT_EQ(p.found.size(), data.size());
        check_matches(p, 1u << 16, 32, false);
        node_end(&node, &allocator);
    }
}

} // namespace
