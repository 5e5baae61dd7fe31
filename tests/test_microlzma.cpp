// MicroLZMA: the encoder fills a slot of exactly the size it is given and says how much input it
// took; the decoder reproduces that input from the sizes, exactly or up to a wanted size.
#include "formats_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace formats_test;

struct slot {
    vuro_ret ret;
    bytes data;      // the compressed bytes
    size_t consumed; // input bytes encoded
};

// With reuse, the encoder is set up on that handle, which stays open.
slot micro_encode(const bytes &in, size_t slot_size, const vuro_options_lzma &opt,
                  vuro_stream *reuse = nullptr) {
    slot s{VURO_OK, bytes(slot_size), 0};
    vuro_stream own = VURO_STREAM_INIT;
    vuro_stream &strm = reuse != nullptr ? *reuse : own;
    s.ret = vuro_microlzma_encoder(&strm, &opt);
    if (s.ret != VURO_OK) return s;
    strm.next_in = in.data();
    strm.avail_in = in.size();
    strm.next_out = s.data.data();
    strm.avail_out = s.data.size();
    s.ret = vuro_code(&strm, VURO_FINISH);
    EXPECT_EQ(strm.total_in + strm.avail_in, in.size()) << "the input position is exact";
    s.data.resize(strm.total_out);
    s.consumed = strm.total_in;
    if (reuse == nullptr) vuro_end(&strm);
    return s;
}

decoder_start micro_decoder(uint64_t comp_size, uint64_t uncomp_size, bool exact,
                            uint32_t dict_size) {
    return [=](vuro_stream *s) {
        return vuro_microlzma_decoder(s, comp_size, uncomp_size, exact, dict_size);
    };
}

vuro_options_lzma small_preset(uint32_t level) {
    vuro_options_lzma opt = preset(level);
    opt.dict_size = 1u << 16;
    return opt;
}

TEST(MicroLzma, FirstByteIsTheNegatedProperties) {
    struct {
        uint32_t lc, lp, pb;
        uint8_t first;
    } cases[] = {{3, 0, 2, 0xA2}, {0, 2, 0, 0xED}, {0, 4, 4, 0x27}, {4, 0, 0, 0xFB}};
    for (const auto &c : cases) {
        vuro_options_lzma opt = small_preset(6);
        opt.lc = c.lc;
        opt.lp = c.lp;
        opt.pb = c.pb;
        const bytes in = sample_text(3000);
        const slot s = micro_encode(in, 500, opt);
        ASSERT_EQ(s.ret, VURO_STREAM_END);
        EXPECT_EQ(s.data[0], c.first);
        EXPECT_TRUE(decodes_to(micro_decoder(s.data.size(), s.consumed, true, opt.dict_size),
                               s.data, bytes(in.begin(), in.begin() + s.consumed)));
    }
}

// Slots from the smallest to more than the input needs, over compressible and incompressible
// data: each is filled to within one symbol, and both kinds of decoding give back exactly the
// input that was taken.
TEST(MicroLzma, RoundTripsAtManySlotSizes) {
    const bytes inputs[] = {sample_text(20000), vuro_test::random_bytes(3000, 11)};
    vuro_stream reused = VURO_STREAM_INIT; // encodes every slot after the one before
    for (uint32_t level : {1u, 6u}) {
        const vuro_options_lzma opt = small_preset(level);
        for (const bytes &in : inputs) {
            for (size_t size : {6, 7, 8, 9, 12, 16, 33, 64, 100, 255, 1000, 2900, 4096, 10000}) {
                SCOPED_TRACE(testing::Message()
                             << "preset " << level << ", " << in.size() << " bytes, slot " << size);
                const slot s = micro_encode(in, size, opt);
                ASSERT_EQ(s.ret, VURO_STREAM_END);
                ASSERT_LE(s.data.size(), size);
                const slot again = micro_encode(in, size, opt, &reused);
                EXPECT_EQ(again.data, s.data);
                EXPECT_EQ(again.consumed, s.consumed);
                if (s.consumed < in.size()) {
                    EXPECT_GE(s.data.size() + 4, size) << "slot filled";
                }
                const bytes taken(in.begin(), in.begin() + s.consumed);
                EXPECT_TRUE(decodes_to(micro_decoder(s.data.size(), taken.size(), true, 1u << 16),
                                       s.data, taken));
                EXPECT_TRUE(decodes_to(micro_decoder(s.data.size(), taken.size(), false, 1u << 16),
                                       s.data, taken));
                // Asking for fewer bytes gives exactly those.
                const size_t half = taken.size() / 2;
                if (half != 0) {
                    EXPECT_TRUE(decodes_to(micro_decoder(s.data.size(), half, false, 1u << 16),
                                           s.data, bytes(taken.begin(), taken.begin() + half)));
                }
            }
        }
    }
    vuro_end(&reused);
}

TEST(MicroLzma, EmptyInputAndTheSmallestSlot) {
    const vuro_options_lzma opt = small_preset(6);
    EXPECT_EQ(micro_encode({}, 5, opt).ret, VURO_PROG_ERROR);
    EXPECT_EQ(micro_encode(sample_text(100), 5, opt).ret, VURO_PROG_ERROR);
    const slot empty = micro_encode({}, 6, opt);
    ASSERT_EQ(empty.ret, VURO_STREAM_END);
    EXPECT_EQ(empty.consumed, 0u);
    EXPECT_EQ(empty.data.size(), 5u) << "the flush alone";
    EXPECT_TRUE(decodes_to(micro_decoder(empty.data.size(), 0, true, 4096), empty.data, {}));
}

TEST(MicroLzma, IncompressibleInputLargerThanTheSlot) {
    const bytes in = vuro_test::random_bytes(50000, 5);
    const slot s = micro_encode(in, 1000, small_preset(6));
    ASSERT_EQ(s.ret, VURO_STREAM_END);
    EXPECT_GT(s.consumed, 900u);
    EXPECT_LT(s.consumed, 1000u);
    const bytes taken(in.begin(), in.begin() + s.consumed);
    EXPECT_TRUE(
        decodes_to(micro_decoder(s.data.size(), s.consumed, true, 1u << 16), s.data, taken));
}

TEST(MicroLzma, EncoderMisuse) {
    const vuro_options_lzma opt = small_preset(6);
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_microlzma_encoder(&strm, &opt), VURO_OK);
    uint8_t out[64];
    strm.next_out = out;
    strm.avail_out = sizeof out;
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_PROG_ERROR) << "one call with VURO_FINISH only";
    vuro_end(&strm);
    EXPECT_EQ(vuro_microlzma_encoder(&strm, nullptr), VURO_PROG_ERROR);
    vuro_options_lzma bad = opt;
    bad.lc = 4;
    bad.lp = 1;
    EXPECT_EQ(vuro_microlzma_encoder(&strm, &bad), VURO_OPTIONS_ERROR);
    EXPECT_EQ(strm.internal, nullptr);
}

TEST(MicroLzma, DecoderRefusals) {
    const bytes in = sample_text(5000);
    const slot s = micro_encode(in, 700, small_preset(6));
    ASSERT_EQ(s.ret, VURO_STREAM_END);
    const bytes taken(in.begin(), in.begin() + s.consumed);

    // A compressed size larger than the data leaves a byte unread.
    run_result r = run_decoder(micro_decoder(s.data.size() + 1, s.consumed, true, 1u << 16),
                               concat(s.data, {0}));
    EXPECT_EQ(r.ret, VURO_DATA_ERROR);
    // One byte short of the data never ends.
    r = run_decoder(micro_decoder(s.data.size() - 1, s.consumed, true, 1u << 16), s.data);
    EXPECT_NE(r.ret, VURO_STREAM_END);
    // The compressed size bounds what is read: bytes after it are never taken.
    r = run_decoder(micro_decoder(s.data.size(), s.consumed, true, 1u << 16),
                    concat(s.data, {1, 2, 3}));
    EXPECT_EQ(r.ret, VURO_STREAM_END);
    EXPECT_EQ(r.in_used, s.data.size());
    EXPECT_EQ(r.out, taken);

    // A first byte whose negation is no properties byte.
    for (uint8_t first : {0x10, 0x00, 0x26}) {
        bytes bad = s.data;
        bad[0] = first;
        EXPECT_EQ(run_decoder(micro_decoder(bad.size(), s.consumed, true, 1u << 16), bad).ret,
                  VURO_OPTIONS_ERROR)
            << int(first);
    }

    // An end marker is no part of MicroLZMA: data that has one ends in an error when its size
    // is not given exactly.
    vuro_options_lzma opt = small_preset(6);
    bytes with_marker = lzma1_data(taken, opt, true);
    with_marker[0] = 0xA2;
    r = run_decoder(micro_decoder(with_marker.size(), taken.size() + 10, false, 1u << 16),
                    with_marker);
    EXPECT_EQ(r.ret, VURO_DATA_ERROR);

    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_microlzma_decoder(&strm, 100, VURO_VLI_MAX + 1, true, 4096), VURO_OPTIONS_ERROR);
    EXPECT_EQ(vuro_microlzma_decoder(&strm, 100, VURO_VLI_MAX, false, 4096), VURO_OK);
    vuro_end(&strm);
}

} // namespace
