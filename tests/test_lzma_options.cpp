// The lc/lp/pb byte, the LZMA1 and LZMA2 property coders, the LZMA2 block size and the decoder
// memory figures.
#include "lzma/lzma_options.h"
#include "lzma_test_support.h"

#include <gtest/gtest.h>

TEST(LclppbByte, EncodesKnownValuesAndRefusesOutOfRange) {
    struct row {
        uint32_t lc, lp, pb;
        bool invalid;
        uint8_t byte;
    };
    // The byte is (pb * 5 + lp) * 9 + lc, so {3, 0, 2} gives 10 * 9 + 3 = 93 = 0x5D. Refused rows
    // break pb <= 4 or lc + lp <= 4; {2, 3, 0} fails only through its sum of 5.
    const row rows[] = {
        {3, 0, 2, false, 0x5D}, {0, 2, 0, false, 0x12}, {0, 4, 4, false, 216},
        {4, 0, 4, false, 184},  {5, 0, 0, true, 0},     {1, 4, 0, true, 0},
        {0, 0, 5, true, 0},     {0, 5, 0, true, 0},     {2, 3, 0, true, 0},
    };
    for (const row &r : rows) {
        vuro_options_lzma o = lzma_opts(1 << 20, r.lc, r.lp, r.pb);
        // Preset to a value that no valid row expects, so a coder that reports success without
        // writing the byte is caught.
        uint8_t byte = 0xAA;
        // The coders return true for failure, which is why the result is compared with invalid
        // directly.
        EXPECT_EQ(lclppb_encode(&o, &byte), r.invalid) << r.lc << r.lp << r.pb;
        if (!r.invalid) {
            EXPECT_EQ(byte, r.byte);
        }
    }
}

TEST(LclppbByte, DecodeAcceptsExactlyTheEncodableBytes) {
    for (int b = 0; b < 256; ++b) {
        vuro_options_lzma o = lzma_opts(0);
        const bool invalid = lclppb_decode(&o, uint8_t(b));
        uint8_t again = 0;
        bool reencodable = false;
        if (!invalid) reencodable = !lclppb_encode(&o, &again) && again == b;
        // For a refused byte both sides are false, so this tests accepted bytes only; the check
        // below pins down the refusals.
        EXPECT_EQ(!invalid, reencodable) << b;
        // 216 is the largest valid byte; 5 (lc 5) and 37 (lc 1, lp 4) fail the sum test.
        if (b > 216 || b == 5 || b == 37) {
            EXPECT_TRUE(invalid) << b;
        }
    }
}

TEST(Lzma1Props, DecodeAndEncode) {
    const vuro_allocator *alloc = nullptr;
    void *p = nullptr;
    // After the lc/lp/pb byte comes the dictionary size, lowest byte first: 00 00 80 00 is
    // 0x00800000, or 8 MiB.
    const uint8_t props[5] = {0x5D, 0x00, 0x00, 0x80, 0x00};
    ASSERT_EQ(lzma1_props_decode(&p, alloc, props, 5), VURO_OK);
    // A successful decode hands over a newly allocated options struct, which the caller must
    // release; the null allocator pairs with free() here.
    auto *o = static_cast<vuro_options_lzma *>(p);
    EXPECT_EQ(o->lc, 3u);
    EXPECT_EQ(o->lp, 0u);
    EXPECT_EQ(o->pb, 2u);
    EXPECT_EQ(o->dict_size, 8u << 20);
    EXPECT_EQ(o->preset_dict, nullptr);
    uint8_t out[5];
    ASSERT_EQ(lzma1_props_encode(o, out), VURO_OK);
    EXPECT_EQ(0, std::memcmp(out, props, 5));
    free(p);

    // A dictionary field of 0 is passed on unchanged (the window raises it later).
    const uint8_t zero_dict[5] = {0x5D, 0, 0, 0, 0};
    ASSERT_EQ(lzma1_props_decode(&p, alloc, zero_dict, 5), VURO_OK);
    EXPECT_EQ(static_cast<vuro_options_lzma *>(p)->dict_size, 0u);
    free(p);

    // Clears the pointer just freed, so that the null check at the end shows that none of the
    // failing decodes stored anything.
    p = nullptr;
    EXPECT_EQ(lzma1_props_decode(&p, alloc, props, 4), VURO_OPTIONS_ERROR);
    EXPECT_EQ(lzma1_props_decode(&p, alloc, props, 6), VURO_OPTIONS_ERROR);
    // The largest byte the formula can give is (4 * 5 + 4) * 9 + 8 = 224, so 225 is out of range,
    // while 37 splits into lc 1 and lp 4 and fails on their sum.
    const uint8_t bad[5] = {225, 0, 0, 1, 0};
    EXPECT_EQ(lzma1_props_decode(&p, alloc, bad, 5), VURO_OPTIONS_ERROR);
    const uint8_t bad_sum[5] = {37, 0, 0, 1, 0};
    EXPECT_EQ(lzma1_props_decode(&p, alloc, bad_sum, 5), VURO_OPTIONS_ERROR);
    EXPECT_EQ(p, nullptr);

    EXPECT_EQ(lzma1_props_encode(nullptr, out), VURO_PROG_ERROR);
    // lc 4 plus lp 1 exceeds 4. Bad options passed to the encoder count as a caller error, unlike
    // bad bytes passed to the decoder.
    vuro_options_lzma invalid = lzma_opts(4096, 4, 1, 0);
    EXPECT_EQ(lzma1_props_encode(&invalid, out), VURO_PROG_ERROR);
}

TEST(Lzma2Props, DictionaryByte) {
    struct row {
        uint32_t dict;
        uint8_t byte;
    };
    // Byte b stands for (2 + b % 2) << (b / 2 + 11), and the encoder picks the first that is large
    // enough: 4097 needs 3 << 11 = 6144, byte 1. Sizes under 4096 also map to 0.
    const row rows[] = {
        {0, 0},           {4096, 0},
        {4097, 1},        {6144, 1},
        {8192, 2},        {2u << 20, 18},
        {3u << 20, 19},   {2u << 30, 38},
        {3u << 30, 39},   {(3u << 30) + 1, 40},
        {UINT32_MAX, 40}, {(8u << 20) + 1, 23},
    };
    for (const row &r : rows) {
        vuro_options_lzma o = lzma_opts(r.dict);
        uint8_t b = 0xFF;
        ASSERT_EQ(lzma2_props_encode(&o, &b), VURO_OK);
        EXPECT_EQ(b, r.byte) << r.dict;
    }
    EXPECT_EQ(lzma2_props_encode(nullptr, nullptr), VURO_PROG_ERROR);

    // Decoding gives the rounded size, which encodes back to the same byte.
    for (int b = 0; b <= 40; ++b) {
        void *p = nullptr;
        const uint8_t prop = uint8_t(b);
        ASSERT_EQ(lzma2_props_decode(&p, nullptr, &prop, 1), VURO_OK);
        auto *o = static_cast<vuro_options_lzma *>(p);
        // The formula would give 2 << 31 here, which does not fit in 32 bits, so byte 40 means
        // UINT32_MAX.
        if (b == 40) {
            EXPECT_EQ(o->dict_size, UINT32_MAX);
        } else
            EXPECT_EQ(o->dict_size, uint32_t(2 + b % 2) << (b / 2 + 11));
        uint8_t again = 0xFF;
        lzma2_props_encode(o, &again);
        EXPECT_EQ(again, b);
        free(p);
    }
    void *p = nullptr;
    // Both bytes are valid values, so these calls can fail only on the length, which must be
    // exactly 1.
    const uint8_t two[2] = {0, 0};
    const uint8_t b41 = 41;
    EXPECT_EQ(lzma2_props_decode(&p, nullptr, &b41, 1), VURO_OPTIONS_ERROR);
    EXPECT_EQ(lzma2_props_decode(&p, nullptr, two, 2), VURO_OPTIONS_ERROR);
    EXPECT_EQ(lzma2_props_decode(&p, nullptr, two, 0), VURO_OPTIONS_ERROR);
    EXPECT_EQ(p, nullptr);
}

TEST(Lzma2BlockSize, ThreeDictionariesAtLeastOneMiB) {
    struct row {
        uint32_t dict;
        uint64_t size;
    };
    // 300000 * 3 is below 1 MiB and is raised to it, while 349526 * 3 = 1048578 just passes it.
    // Dictionaries below 4096 or above 0x60000000 give UINT64_MAX; the cast keeps the largest
    // product from wrapping at 32 bits.
    const row rows[] = {{4095, UINT64_MAX},      {4096, 1u << 20},
                        {300000, 1u << 20},      {349526, 1048578},
                        {8u << 20, 24u << 20},   {0x60000000, uint64_t(0x60000000) * 3},
                        {0x60000001, UINT64_MAX}};
    for (const row &r : rows) {
        vuro_options_lzma o = lzma_opts(r.dict);
        EXPECT_EQ(lzma2_block_size(&o), r.size) << r.dict;
    }
}

TEST(DecoderMemusage, FormulaAndInvalidOptions) {
    vuro_options_lzma o = lzma_opts(1 << 20);
    EXPECT_EQ(lzma1_decoder_memusage(&o), (1u << 20) + 33216u);
    EXPECT_EQ(lzma2_decoder_memusage(&o), (1u << 20) + 33400u);
    // Makes lc + lp equal 5, for which the LZMA1 figure becomes the error value UINT64_MAX.
    o.lc = 4;
    o.lp = 1;
    EXPECT_EQ(lzma1_decoder_memusage(&o), UINT64_MAX);
    // LZMA2 properties carry no lc/lp/pb, so they are not looked at.
    EXPECT_EQ(lzma2_decoder_memusage(&o), (1u << 20) + 33400u);

    // The VURO_VLI_UNKNOWN entry ends the chain. The figure for a whole chain adds 32768 to that
    // of its filter.
    vuro_filter chain[2] = {{VURO_FILTER_LZMA2, &o}, {VURO_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(vuro_raw_decoder_memusage(chain), (1u << 20) + 33400u + 32768u);
}
