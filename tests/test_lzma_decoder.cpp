// Raw LZMA1 and LZMA1EXT decoding: streams from independent encoders, resumability over any
// split of input and output, the end-marker and known-size rules, and damaged data.
#include "lzma_test_support.h"

#include <gtest/gtest.h>

namespace {

// ---- Streams from independent encoders ----------------------------------------------------------

struct lzma1_fixture {
    std::string name;
    vuro_options_lzma opt;
    bytes body;     // raw LZMA1 data
    size_t payload; // bytes of body that belong to the LZMA1 data
    bytes plain;
};

// .lzma: lc/lp/pb byte, dictionary size (LE32), uncompressed size (LE64), then the data.
lzma1_fixture lzma_alone_fixture() {
    const bytes file = read_fixture("text-go.lzma");
    lzma1_fixture f{"text-go.lzma", lzma_opts(0), {}, 0, read_fixture("text64k")};
    const uint8_t b = file.at(0);
    f.opt = lzma_opts(uint32_t(file[1]) | uint32_t(file[2]) << 8 | uint32_t(file[3]) << 16 |
                          uint32_t(file[4]) << 24,
                      b % 9, (b / 9) % 5, b / 45);
    f.body.assign(file.begin() + 13, file.end());
    f.payload = f.body.size();
    return f;
}

// lzip: "LZIP", version 1, coded dictionary size, LZMA1 data (lc 3, lp 0, pb 2, end marker),
// then a 20-byte trailer.
lzma1_fixture lzip_fixture(const std::string &name) {
    const bytes file = read_fixture(name);
    const uint32_t exp = file.at(5) & 0x1F;
    const uint32_t dict = (1u << exp) - (1u << exp) / 16 * (file[5] >> 5);
    lzma1_fixture f{name, lzma_opts(dict), {}, 0, read_fixture("text64k")};
    f.body.assign(file.begin() + 6, file.end());
    f.payload = f.body.size() - 20;
    return f;
}

std::vector<lzma1_fixture> lzma1_fixtures() {
    return {lzma_alone_fixture(), lzip_fixture("text-lzip6.lz"), lzip_fixture("text-lzip0.lz")};
}

TEST(Lzma1Decoder, FixturesDecodeExactlyInOneCall) {
    for (const lzma1_fixture &f : lzma1_fixtures()) {
        ASSERT_FALSE(f.body.empty()) << f.name;
        bytes out(f.plain.size() + 100);
        size_t in_pos = 0, out_pos = 0;
        vuro_filter chain[2] = {{VURO_FILTER_LZMA1, const_cast<vuro_options_lzma *>(&f.opt)},
                                {VURO_VLI_UNKNOWN, nullptr}};
        ASSERT_EQ(vuro_raw_buffer_decode(chain, nullptr, f.body.data(), &in_pos, f.body.size(),
                                         out.data(), &out_pos, out.size()),
                  VURO_OK)
            << f.name;
        out.resize(out_pos);
        EXPECT_EQ(out, f.plain) << f.name;
        // The end marker is the last thing consumed; a lzip trailer stays unread.
        EXPECT_EQ(in_pos, f.payload) << f.name;
    }
}

TEST(Lzma1Decoder, FixturesDecodeTheSameOverAnySplit) {
    struct split {
        size_t max_in, max_out;
        uint32_t seed;
    };
    const split splits[] = {{1, 0, 0},    {0, 1, 0},    {1, 1, 0},  {7, 13, 0},
                            {64, 300, 1}, {0, 5000, 2}, {25, 0, 3}, {3, 3, 4}};
    for (const lzma1_fixture &f : lzma1_fixtures()) {
        for (const split &s : splits) {
            const decode_result r =
                raw_decode(VURO_FILTER_LZMA1, f.opt, f.body, s.max_in, s.max_out, s.seed);
            EXPECT_EQ(r.ret, VURO_STREAM_END) << f.name << " " << s.max_in << "/" << s.max_out;
            EXPECT_EQ(r.out, f.plain) << f.name << " " << s.max_in << "/" << s.max_out;
            EXPECT_EQ(r.in_used, f.payload) << f.name;
        }
    }
}

TEST(Lzma1Decoder, KnownSizeWithEndMarkerNeedsPermission) {
    // lzip data ends with a marker right after the last byte: LZMA1EXT with the size accepts it
    // only when markers are allowed, also when the marker arrives in a later call.
    const lzma1_fixture f = lzip_fixture("text-lzip6.lz");
    vuro_options_lzma opt = f.opt;
    opt.ext_size_low = uint32_t(f.plain.size());
    opt.ext_flags = VURO_LZMA1EXT_ALLOW_EOPM;
    for (size_t max_in : {size_t(0), size_t(1), size_t(17)}) {
        const decode_result r = raw_decode(VURO_FILTER_LZMA1EXT, opt, f.body, max_in, 0);
        EXPECT_EQ(r.ret, VURO_STREAM_END) << max_in;
        EXPECT_EQ(r.out, f.plain);
        EXPECT_EQ(r.in_used, f.payload);
    }
    opt.ext_flags = 0;
    const decode_result r = raw_decode(VURO_FILTER_LZMA1EXT, opt, f.body);
    EXPECT_EQ(r.ret, VURO_DATA_ERROR);
    EXPECT_EQ(r.out, f.plain);

    // A known size below the real one: the data wants more output than the size allows.
    opt.ext_flags = VURO_LZMA1EXT_ALLOW_EOPM;
    opt.ext_size_low = uint32_t(f.plain.size() - 1000);
    EXPECT_EQ(raw_decode(VURO_FILTER_LZMA1EXT, opt, f.body).ret, VURO_DATA_ERROR);
    // Above it: the end marker comes before the size is reached.
    opt.ext_size_low = uint32_t(f.plain.size() + 1);
    EXPECT_EQ(raw_decode(VURO_FILTER_LZMA1EXT, opt, f.body).ret, VURO_DATA_ERROR);
}

// ---- Hand-made streams ----------------------------------------------------------------------

vuro_options_lzma ext_opts(uint64_t size, uint32_t flags, uint32_t dict = 1 << 16) {
    vuro_options_lzma o = lzma_opts(dict);
    o.ext_size_low = uint32_t(size);
    o.ext_size_high = uint32_t(size >> 32);
    o.ext_flags = flags;
    return o;
}

TEST(Lzma1Decoder, EmptyKnownSizeEndsAfterTheStartSequence) {
    const bytes data = {0, 0, 0, 0, 0, 0xEE, 0xEE};
    const decode_result r = raw_decode(VURO_FILTER_LZMA1EXT, ext_opts(0, 0), data, 1, 0);
    EXPECT_EQ(r.ret, VURO_STREAM_END);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.in_used, 5u);

    const bytes bad = {1, 0, 0, 0, 0};
    EXPECT_EQ(raw_decode(VURO_FILTER_LZMA1EXT, ext_opts(0, 0), bad).ret, VURO_DATA_ERROR);
    EXPECT_EQ(raw_decode(VURO_FILTER_LZMA1, lzma_opts(4096), bad).ret, VURO_DATA_ERROR);
}

TEST(Lzma1Decoder, KnownSizeWithoutMarkerEndsAtTheLastByte) {
    lzma_writer w;
    w.literals("abcabcabc");
    w.match(2, 40);
    w.rep(0, 1);
    w.literals("xyz");
    bytes data = w.finish();
    const bytes plain = w.take_plain();
    data.insert(data.end(), {0xAB, 0xCD}); // container bytes after the LZMA data

    for (size_t max_out : {size_t(0), size_t(1), size_t(10)}) {
        const decode_result r = raw_decode(VURO_FILTER_LZMA1EXT, ext_opts(plain.size(), 0), data, 0,
                                           max_out, 0, plain.size());
        EXPECT_EQ(r.ret, VURO_STREAM_END) << max_out;
        EXPECT_EQ(r.out, plain);
        EXPECT_EQ(r.in_used, data.size() - 2);
    }
}

TEST(Lzma1Decoder, UnknownSizeMarkerAfterExactlyFullOutput) {
    lzma_writer w;
    w.literals("hello, hello, hello");
    w.match(6, 20);
    w.end_marker();
    const bytes data = w.finish();
    const bytes plain = w.take_plain();

    // One call whose output space ends exactly at the last byte still sees the marker.
    vuro_options_lzma opt = lzma_opts(4096);
    vuro_filter chain[2] = {{VURO_FILTER_LZMA1, &opt}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_raw_decoder(&strm, chain), VURO_OK);
    bytes out(plain.size());
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_STREAM_END);
    EXPECT_EQ(strm.avail_in, 0u);
    EXPECT_EQ(out, plain);
    vuro_end(&strm);

    // LZMA1EXT with an unknown size accepts the marker even without the flag.
    const decode_result r = raw_decode(VURO_FILTER_LZMA1EXT, ext_opts(UINT64_MAX, 0), data, 1, 1);
    EXPECT_EQ(r.ret, VURO_STREAM_END);
    EXPECT_EQ(r.out, plain);
}

TEST(Lzma1Decoder, DamagedSymbolsAreDataErrors) {
    struct row {
        const char *what;
        void (*build)(lzma_writer &);
        uint64_t size; // UINT64_MAX: unknown
    };
    const row rows[] = {
        {"repeat as first symbol", [](lzma_writer &w) { w.rep(0, 4, false); }, UINT64_MAX},
        {"one-byte repeat as first symbol", [](lzma_writer &w) { w.rep(0, 1, false); }, UINT64_MAX},
        {"distance 0 before any byte", [](lzma_writer &w) { w.match(0, 3, false); }, UINT64_MAX},
        {"distance equal to the history",
         [](lzma_writer &w) {
             w.literals("abcd");
             w.match(4, 3, false);
         },
         UINT64_MAX},
        {"huge distance",
         [](lzma_writer &w) {
             w.literals("abcd");
             w.match(0xFFFFFFF0u, 3, false);
         },
         UINT64_MAX},
        {"marker before the known size",
         [](lzma_writer &w) {
             w.literals("abcd");
             w.end_marker();
         },
         5},
        {"match past the known size",
         [](lzma_writer &w) {
             w.literals("abcd");
             w.match(3, 10);
         },
         8},
        {"literal past the known size", [](lzma_writer &w) { w.literals("abcd"); }, 3},
    };
    for (const row &r : rows) {
        lzma_writer w;
        r.build(w);
        const bytes data = w.finish();
        const vuro_options_lzma opt = ext_opts(r.size, VURO_LZMA1EXT_ALLOW_EOPM);
        EXPECT_EQ(raw_decode(VURO_FILTER_LZMA1EXT, opt, data).ret, VURO_DATA_ERROR) << r.what;
        EXPECT_EQ(raw_decode(VURO_FILTER_LZMA1EXT, opt, data, 1, 1).ret, VURO_DATA_ERROR) << r.what;
    }
}

TEST(Lzma1Decoder, PresetDictionaryGivesHistoryFromTheStart) {
    const bytes preset = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    for (uint32_t dist : {0u, 9u, 10u}) {
        lzma_writer w(3, 0, 2, preset);
        w.match(dist, 5, dist < preset.size());
        w.rep(0, 1, dist < preset.size());
        w.end_marker();
        const bytes data = w.finish();
        vuro_options_lzma opt = lzma_opts(4096);
        opt.preset_dict = preset.data();
        opt.preset_dict_size = uint32_t(preset.size());
        const decode_result r = raw_decode(VURO_FILTER_LZMA1, opt, data);
        if (dist < preset.size()) {
            EXPECT_EQ(r.ret, VURO_STREAM_END) << dist;
            EXPECT_EQ(r.out, w.take_plain()) << dist;
        } else {
            EXPECT_EQ(r.ret, VURO_DATA_ERROR) << dist;
        }
    }
}

TEST(Lzma1Decoder, PresetLongerThanTheDictionaryKeepsItsEnd) {
    // 4096 + 32 bytes of preset for a 4096-byte dictionary: only the last 4096 count, so the
    // oldest valid distance is 4095 and position bits continue from 4096.
    bytes preset(4096 + 32);
    for (size_t i = 0; i < preset.size(); ++i)
        preset[i] = uint8_t(i * 7 + i / 251);
    const bytes tail(preset.end() - 4096, preset.end());
    for (uint32_t dist : {4095u, 4096u}) {
        lzma_writer w(3, 0, 2, tail);
        w.match(dist, 30, dist < 4096);
        w.literals("end");
        w.end_marker();
        const bytes data = w.finish();
        vuro_options_lzma opt = lzma_opts(0);
        opt.preset_dict = preset.data();
        opt.preset_dict_size = uint32_t(preset.size());
        const decode_result r = raw_decode(VURO_FILTER_LZMA1, opt, data);
        EXPECT_EQ(r.ret, dist < 4096 ? VURO_STREAM_END : VURO_DATA_ERROR) << dist;
        if (dist < 4096) {
            EXPECT_EQ(r.out, w.take_plain());
        }
    }
}

TEST(Lzma1Decoder, RandomSymbolsOverAWrappingWindow) {
    // Many wraps of a 4096-byte window, long matches across the wrap point, every repeat kind
    // and every lc/lp/pb corner; decoded in one call and over random splits.
    struct row {
        uint32_t lc, lp, pb, dict;
    };
    const row rows[] = {{3, 0, 2, 4096}, {0, 4, 4, 4096}, {4, 0, 0, 5000},
                        {1, 3, 1, 4096}, {0, 0, 0, 8192}, {2, 2, 3, 4100}};
    uint32_t seed = 1;
    for (const row &r : rows) {
        lzma_writer w(r.lc, r.lp, r.pb);
        write_random_symbols(w, 150000, seed, r.dict);
        w.end_marker();
        const bytes data = w.finish();
        const bytes plain = w.take_plain();
        const vuro_options_lzma opt = lzma_opts(r.dict, r.lc, r.lp, r.pb);
        for (uint32_t split_seed : {0u, seed * 11, seed * 13}) {
            const size_t max = split_seed == 0 ? 0 : 600;
            const decode_result d = raw_decode(VURO_FILTER_LZMA1, opt, data, max, max, split_seed);
            EXPECT_EQ(d.ret, VURO_STREAM_END) << r.lc << r.lp << r.pb << " " << split_seed;
            EXPECT_TRUE(d.out == plain) << r.lc << r.lp << r.pb << " " << split_seed;
            EXPECT_EQ(d.in_used, data.size());
        }
        ++seed;
    }
}

TEST(Lzma1Decoder, OverlappingMatchesRepeatTheirPattern) {
    // A match shorter back than it is long repeats the last `distance` bytes. Every distance up
    // to 33 (the short ones are copied by pattern, the others in chunks that must not read
    // bytes not yet written; the first 32 bytes without a length test), with lengths around the
    // chunk sizes and the longest, as plain and as repeated matches; many literals after each
    // keep the input long enough for the decoder's fast path. Decoded in one call and with one
    // output byte per call.
    lzma_writer w(3, 0, 2);
    for (uint32_t back = 1; back <= 33; ++back) {
        for (uint32_t i = 0; i < back; ++i)
            w.literal(uint8_t(0x41 + (i * 7 + back) % 53));
        for (uint32_t len : {2u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 40u, 273u}) {
            w.match(back - 1, len);
            w.rep(0, len);
            for (int i = 0; i < 12; ++i)
                w.literal(uint8_t(0x30 + i));
            w.match(back - 1 + 12, len); // source overlaps the literals just written
        }
    }
    w.end_marker();
    const bytes data = w.finish();
    const bytes plain = w.take_plain();
    const vuro_options_lzma opt = lzma_opts(1 << 16);
    for (size_t max_out : {size_t(0), size_t(1)}) {
        const decode_result r = raw_decode(VURO_FILTER_LZMA1, opt, data, 0, max_out);
        EXPECT_EQ(r.ret, VURO_STREAM_END) << max_out;
        EXPECT_TRUE(r.out == plain) << max_out;
    }
}

TEST(Lzma1Decoder, TruncatedAndTrailingInput) {
    const lzma1_fixture f = lzma_alone_fixture();
    vuro_filter chain[2] = {{VURO_FILTER_LZMA1, const_cast<vuro_options_lzma *>(&f.opt)},
                            {VURO_VLI_UNKNOWN, nullptr}};
    bytes out(f.plain.size() * 2);
    for (size_t cut : {size_t(3), size_t(5), f.body.size() / 2, f.body.size() - 1}) {
        size_t in_pos = 0, out_pos = 0;
        EXPECT_EQ(vuro_raw_buffer_decode(chain, nullptr, f.body.data(), &in_pos, cut, out.data(),
                                         &out_pos, out.size()),
                  VURO_DATA_ERROR)
            << cut;
        EXPECT_EQ(in_pos, 0u);
        EXPECT_EQ(out_pos, 0u);
    }
    // Output one byte too small.
    size_t in_pos = 0, out_pos = 0;
    EXPECT_EQ(vuro_raw_buffer_decode(chain, nullptr, f.body.data(), &in_pos, f.body.size(),
                                     out.data(), &out_pos, f.plain.size() - 1),
              VURO_BUF_ERROR);
}

TEST(Lzma1Decoder, InvalidOptions) {
    struct row {
        vuro_vli id;
        vuro_options_lzma opt;
        vuro_ret ret;
    };
    vuro_options_lzma bad_flags = ext_opts(10, 2);
    const row rows[] = {
        {VURO_FILTER_LZMA1, lzma_opts(4096, 5, 0, 0), VURO_PROG_ERROR},
        {VURO_FILTER_LZMA1, lzma_opts(4096, 3, 2, 0), VURO_PROG_ERROR},
        {VURO_FILTER_LZMA1EXT, lzma_opts(4096, 0, 0, 5), VURO_PROG_ERROR},
        {VURO_FILTER_LZMA1EXT, bad_flags, VURO_OPTIONS_ERROR},
    };
    for (const row &r : rows) {
        vuro_filter chain[2] = {{r.id, const_cast<vuro_options_lzma *>(&r.opt)},
                                {VURO_VLI_UNKNOWN, nullptr}};
        vuro_stream strm = VURO_STREAM_INIT;
        EXPECT_EQ(vuro_raw_decoder(&strm, chain), r.ret);
        vuro_end(&strm);
    }
}

TEST(Lzma1Decoder, ReinitialisedHandleDecodesAgain) {
    // The same handle re-initialised (state and window reused) must not keep old history.
    const lzma1_fixture f = lzma_alone_fixture();
    vuro_filter chain[2] = {{VURO_FILTER_LZMA1, const_cast<vuro_options_lzma *>(&f.opt)},
                            {VURO_VLI_UNKNOWN, nullptr}};
    vuro_stream strm = VURO_STREAM_INIT;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(vuro_raw_decoder(&strm, chain), VURO_OK);
        bytes out(f.plain.size());
        strm.next_in = f.body.data();
        strm.avail_in = round == 1 ? 1000 : f.body.size(); // round 1 stops half-way
        strm.next_out = out.data();
        strm.avail_out = out.size();
        const vuro_ret ret = vuro_code(&strm, VURO_RUN);
        if (round != 1) {
            EXPECT_EQ(ret, VURO_STREAM_END);
            EXPECT_EQ(out, f.plain);
        }
    }
    vuro_end(&strm);
}

} // namespace
