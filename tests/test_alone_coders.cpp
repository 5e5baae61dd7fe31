// .lzma encoder and decoder: the header the encoder writes, known-size and end-marker files,
// the strict header checks that the automatic decoder relies on, the memory limit, and damaged
// or cut-short files.
#include "formats_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace formats_test;

// With reuse, the encoder is set up on that handle, which stays open.
bytes alone_encode(const bytes &in, const vuro_options_lzma &opt, vuro_ret *init_ret = nullptr,
                   vuro_stream *reuse = nullptr) {
    vuro_stream own = VURO_STREAM_INIT;
    vuro_stream &strm = reuse != nullptr ? *reuse : own;
    const vuro_ret ret = vuro_alone_encoder(&strm, &opt);
    if (init_ret != nullptr) *init_ret = ret;
    if (ret != VURO_OK) return {};
    bytes out(in.size() + in.size() / 8 + 128);
    strm.next_in = in.data();
    strm.avail_in = in.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    out.resize(strm.total_out);
    if (reuse == nullptr) vuro_end(&strm);
    return out;
}

bytes header(uint8_t props, uint32_t dict, uint64_t size) {
    bytes h{props};
    put_le(h, dict, 4);
    put_le(h, size, 8);
    return h;
}

TEST(AloneEncoder, HeaderCarriesPropertiesRoundedDictionaryAndUnknownSize) {
    struct {
        uint32_t lc, lp, pb, dict;
        uint8_t props;
        uint32_t stored_dict;
    } cases[] = {
        {3, 0, 2, 8u << 20, 0x5D, 8u << 20}, {3, 0, 2, 5u << 20, 0x5D, 6u << 20},
        {0, 2, 0, 4096, 0x12, 4096},         {3, 0, 2, 4097, 0x5D, 6144},
        {0, 4, 4, 3u << 20, 216, 3u << 20},  {3, 0, 2, (12u << 20) + 1, 0x5D, 16u << 20},
    };
    for (const auto &c : cases) {
        vuro_options_lzma opt = preset(0);
        opt.lc = c.lc;
        opt.lp = c.lp;
        opt.pb = c.pb;
        opt.dict_size = c.dict;
        vuro_stream strm = VURO_STREAM_INIT;
        ASSERT_EQ(vuro_alone_encoder(&strm, &opt), VURO_OK) << c.dict;
        // The header is all that is written before the data.
        uint8_t out[13];
        strm.next_out = out;
        strm.avail_out = sizeof out;
        EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
        EXPECT_EQ(strm.total_out, 13u);
        EXPECT_EQ(bytes(out, out + 13), header(c.props, c.stored_dict, UINT64_MAX)) << c.dict;
        vuro_end(&strm);
    }
}

TEST(AloneEncoder, RefusesInvalidOptions) {
    vuro_stream strm = VURO_STREAM_INIT;
    vuro_options_lzma opt = preset(6);
    opt.dict_size = 4095;
    EXPECT_EQ(vuro_alone_encoder(&strm, &opt), VURO_OPTIONS_ERROR);
    EXPECT_EQ(strm.internal, nullptr) << "a failed initialization ends the handle";
    opt = preset(6);
    opt.lc = 4;
    opt.lp = 1;
    EXPECT_EQ(vuro_alone_encoder(&strm, &opt), VURO_OPTIONS_ERROR);
    opt = preset(6);
    opt.mode = vuro_mode(3);
    EXPECT_EQ(vuro_alone_encoder(&strm, &opt), VURO_OPTIONS_ERROR);
    EXPECT_EQ(vuro_alone_encoder(&strm, nullptr), VURO_PROG_ERROR);
    // The .lzma encoder cannot flush: its LZMA1 data is one range-coded stream.
    ASSERT_EQ(vuro_alone_encoder(&strm, &(opt = preset(1))), VURO_OK);
    uint8_t out[64];
    strm.next_out = out;
    strm.avail_out = sizeof out;
    EXPECT_EQ(vuro_code(&strm, VURO_SYNC_FLUSH), VURO_PROG_ERROR);
    vuro_end(&strm);
}

TEST(AloneCoders, RoundTripThroughBothDecoders) {
    const bytes text = sample_text(65536);
    const bytes inputs[] = {{},
                            {'x'},
                            bytes(text.begin(), text.begin() + 3000),
                            text,
                            vuro_test::random_bytes(20000, 7)};
    // One handle also encodes every case after the one before: nothing may carry over.
    vuro_stream reused = VURO_STREAM_INIT;
    for (uint32_t level : {0u, 6u, 9u | VURO_PRESET_EXTREME}) {
        for (const bytes &in : inputs) {
            const bytes file = alone_encode(in, preset(level));
            const std::string label = "preset " + std::to_string(level & 0xF) + ", " +
                                      std::to_string(in.size()) + " bytes";
            EXPECT_TRUE(decodes_to(alone_decoder(), file, in)) << label;
            EXPECT_TRUE(decodes_to(auto_decoder(), file, in)) << label;
            EXPECT_EQ(alone_encode(in, preset(level), nullptr, &reused), file) << label;
        }
    }
    vuro_end(&reused);
}

TEST(AloneDecoder, KnownSizeAndEndMarkerForms) {
    const bytes data = sample_text(5000);
    const vuro_options_lzma opt = preset(6);
    struct {
        bool store_size, end_marker;
    } forms[] = {{true, false}, {true, true}, {false, true}};
    for (const auto &f : forms) {
        const bytes file = alone_file(data, opt, f.store_size, f.end_marker);
        SCOPED_TRACE(testing::Message()
                     << "size stored " << f.store_size << ", end marker " << f.end_marker);
        EXPECT_TRUE(decodes_to(alone_decoder(), file, data));
        EXPECT_TRUE(decodes_to(auto_decoder(), file, data));
        // The data ends where the LZMA data says; what follows is left to the caller.
        const run_result r = run_decoder(alone_decoder(), concat(file, {1, 2, 3}));
        EXPECT_EQ(r.ret, VURO_STREAM_END);
        EXPECT_EQ(r.in_used, file.size());
    }
}

TEST(AloneDecoder, StoredSizeMustMatchTheData) {
    const bytes data = sample_text(5000);
    const vuro_options_lzma opt = preset(6);
    for (bool end_marker : {false, true}) {
        bytes file = alone_file(data, opt, true, end_marker);
        for (int64_t delta : {-1, 1}) {
            bytes damaged = file;
            const uint64_t size = data.size() + delta;
            for (int i = 0; i < 8; ++i)
                damaged[5 + i] = uint8_t(size >> (8 * i));
            const run_result r = run_decoder(alone_decoder(), damaged);
            EXPECT_NE(r.ret, VURO_STREAM_END) << "size off by " << delta;
            EXPECT_LE(r.out.size(), size_t(size));
        }
    }
}

TEST(AloneDecoder, EmptyDataOfKnownSize) {
    const bytes file = concat(header(0x5D, 8u << 20, 0), {0, 0, 0, 0, 0});
    const run_result r = run_decoder(alone_decoder(), file);
    EXPECT_EQ(r.ret, VURO_STREAM_END);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.in_used, file.size());
}

TEST(AloneDecoder, HeaderWaitsForDataAndNeedsOutputSpace) {
    const bytes h = header(0x5D, 1u << 16, UINT64_MAX);
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_alone_decoder(&strm, UINT64_MAX), VURO_OK);
    uint8_t out[16];
    strm.next_in = h.data();
    strm.avail_in = h.size();
    strm.next_out = out;
    strm.avail_out = 0;
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    EXPECT_EQ(strm.total_in, 0u) << "no output space: the header is not read";
    strm.avail_out = sizeof out;
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    EXPECT_EQ(strm.total_in, 13u);
    EXPECT_EQ(strm.total_out, 0u);
    vuro_end(&strm);
}

TEST(AloneDecoder, EndMarkerAfterExactlyFullOutput) {
    // The end marker comes in a later call than the last byte, when the caller's output is
    // already full: the data still ends.
    const bytes data = sample_text(1000);
    const bytes file = alone_encode(data, preset(6));
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_alone_decoder(&strm, UINT64_MAX), VURO_OK);
    bytes out(data.size());
    strm.next_in = file.data();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    while (strm.avail_out != 0 && strm.total_in < file.size()) {
        strm.avail_in = 1;
        ASSERT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    }
    ASSERT_LT(strm.total_in, file.size()) << "the end marker must still be unread";
    strm.avail_in = file.size() - strm.total_in;
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    EXPECT_EQ(out, data);
    vuro_end(&strm);
}

// Header-level results: the plain decoder takes any valid properties byte, the strict one that
// the automatic decoder uses only what .lzma encoders write. A 64 MiB limit keeps the large
// dictionaries from being allocated: reaching the limit means the header was accepted.
TEST(AloneDecoder, StrictHeaderChecks) {
    constexpr uint64_t limit = 64u << 20;
    struct {
        uint8_t props;
        uint32_t dict;
        uint64_t size;
        vuro_ret plain, strict;
    } cases[] = {
        {0x5D, 8u << 20, UINT64_MAX, VURO_OK, VURO_OK},
        {0x5D, 5u << 20, UINT64_MAX, VURO_OK, VURO_FORMAT_ERROR},
        {0x5D, 6u << 20, 1000, VURO_OK, VURO_OK},
        {0x5D, 4095, 1000, VURO_OK, VURO_FORMAT_ERROR},
        {0x5D, 0, 1000, VURO_OK, VURO_OK}, // wraps to itself
        {0x5D, UINT32_MAX, 1000, VURO_MEMLIMIT_ERROR, VURO_MEMLIMIT_ERROR},
        {0x5D, 1u << 16, (uint64_t(1) << 38) - 1, VURO_OK, VURO_OK},
        {0x5D, 1u << 16, uint64_t(1) << 38, VURO_OK, VURO_FORMAT_ERROR},
        {0x5D, 1u << 16, UINT64_MAX - 1, VURO_OK, VURO_FORMAT_ERROR},
        {216, 1u << 16, UINT64_MAX, VURO_OK, VURO_OK},
        {217, 1u << 16, UINT64_MAX, VURO_FORMAT_ERROR, VURO_FORMAT_ERROR},
        {37, 1u << 16, UINT64_MAX, VURO_FORMAT_ERROR, VURO_FORMAT_ERROR}, // lc 1 + lp 4
    };
    for (const auto &c : cases) {
        const bytes h = header(c.props, c.dict, c.size);
        SCOPED_TRACE(testing::Message()
                     << "props " << int(c.props) << ", dict " << c.dict << ", size " << c.size);
        // Without data after the header a decoder that accepted it waits for input.
        EXPECT_EQ(run_decoder(alone_decoder(limit), h, 0, 0, VURO_RUN).ret,
                  c.plain == VURO_OK ? VURO_BUF_ERROR : c.plain);
        EXPECT_EQ(run_decoder(auto_decoder(0, limit), h, 0, 0, VURO_RUN).ret,
                  c.strict == VURO_OK ? VURO_BUF_ERROR : c.strict);
    }
}

TEST(AloneDecoder, MemoryLimitAndContinuation) {
    const bytes data = sample_text(3000);
    vuro_options_lzma opt = preset(6);
    opt.dict_size = 1u << 20;
    const bytes file = alone_encode(data, opt);
    const uint64_t need = (1u << 20) + 33216 + 32768;

    // A limit of 0 counts as 1 byte.
    EXPECT_EQ(run_decoder(alone_decoder(0), file).ret, VURO_MEMLIMIT_ERROR);
    EXPECT_TRUE(decodes_to(alone_decoder(need), file, data));

    for (auto start : {alone_decoder(need - 1), auto_decoder(0, need - 1)}) {
        vuro_stream strm = VURO_STREAM_INIT;
        ASSERT_EQ(start(&strm), VURO_OK);
        bytes out(data.size() + 1);
        strm.next_in = file.data();
        strm.avail_in = file.size();
        strm.next_out = out.data();
        strm.avail_out = out.size();
        EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_MEMLIMIT_ERROR);
        EXPECT_EQ(strm.total_in, 13u) << "the header is read before the limit is checked";
        EXPECT_EQ(vuro_memusage(&strm), need);
        EXPECT_EQ(vuro_memlimit_get(&strm), need - 1);
        EXPECT_EQ(vuro_memlimit_set(&strm, need - 1), VURO_MEMLIMIT_ERROR);
        EXPECT_EQ(vuro_memlimit_set(&strm, need), VURO_OK);
        EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
        out.resize(strm.total_out);
        EXPECT_EQ(out, data);
        vuro_end(&strm);
    }
}

TEST(AloneDecoder, HugeDictionaryRefusedBeforeAllocation) {
    for (uint32_t dict : {UINT32_MAX, 3u << 30, 1u << 30}) {
        vuro_test::counting_allocator counter;
        const vuro_allocator allocator = counter.table();
        vuro_stream strm = VURO_STREAM_INIT;
        strm.allocator = &allocator;
        ASSERT_EQ(vuro_alone_decoder(&strm, 256u << 20), VURO_OK);
        const bytes file = concat(header(0x5D, dict, 100), {0, 0, 0, 0, 0});
        uint8_t out[100];
        strm.next_in = file.data();
        strm.avail_in = file.size();
        strm.next_out = out;
        strm.avail_out = sizeof out;
        EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_MEMLIMIT_ERROR) << dict;
        vuro_end(&strm);
        for (size_t size : counter.sizes)
            EXPECT_LT(size, 1u << 20) << "allocation of " << size << " for dictionary " << dict;
        EXPECT_TRUE(counter.live.empty());
    }
}

// Cutting a small file anywhere, or changing any one byte to any value, gives either the
// original bytes or an error; no change makes the decoder crash, hang or read out of bounds
// (the sanitizer build watches that). Without a check, a change that the LZMA data survives can
// decode to other bytes (a change of the first code bytes may only alter the first literal):
// those are counted and must stay rare. One handle serves every run, set up again each time.
TEST(AloneDecoder, TruncatedAndDamagedFiles) {
    const bytes data = sample_text(300);
    vuro_options_lzma opt = preset(6);
    opt.dict_size = 4096;
    vuro_stream strm = VURO_STREAM_INIT;
    for (bool store_size : {false, true}) {
        const bytes file = alone_file(data, opt, store_size, !store_size);
        SCOPED_TRACE(store_size ? "size stored" : "end marker");
        for (size_t n = 0; n < file.size(); ++n) {
            const bytes cut(file.begin(), file.begin() + n);
            const run_result r = run_decoder(alone_decoder(1u << 20), cut, 0, 0, VURO_FINISH,
                                             data.size() * 2, &strm);
            EXPECT_TRUE(r.ret == VURO_BUF_ERROR || r.ret == VURO_DATA_ERROR)
                << "cut to " << n << " bytes: " << r.ret;
        }
        size_t wrong = 0, changes = 0;
        for (size_t pos = 0; pos < file.size(); ++pos) {
            for (int x = 1; x < 256; ++x) {
                bytes damaged = file;
                damaged[pos] ^= uint8_t(x);
                const run_result r = run_decoder(alone_decoder(1u << 20), damaged, 0, 0,
                                                 VURO_FINISH, data.size() * 2, &strm);
                ++changes;
                if (r.ret == VURO_STREAM_END) {
                    wrong += r.out != data;
                } else if (r.ret == VURO_OK) { // garbage up to the output cap, still going
                    EXPECT_EQ(r.out.size(), data.size() * 2) << "byte " << pos << " ^ " << x;
                }
            }
        }
        EXPECT_LT(wrong * 100, changes) << wrong << " of " << changes << " changes decoded";
    }
    vuro_end(&strm);
}

} // namespace
