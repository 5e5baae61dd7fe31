// Preset levels: the options each level stands for, refused presets, and the memory estimates
// of the preset encoder and decoder.
#include "vuro.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// One table row: a preset and the five option fields compared per row. Values that every listed
// preset shares, such as lc 3, lp 0 and pb 2, are checked as constants in the test loop instead,
// so a level that departs from them would need a new column here.
struct preset_case {
    uint32_t preset;
    uint32_t dict_size;
    vuro_mode mode;
    vuro_match_finder mf;
    uint32_t nice_len;
    uint32_t depth;
};

const preset_case preset_cases[] = {
    {0, 1u << 18, VURO_MODE_FAST, VURO_MF_HC3, 128, 4},
    {1, 1u << 20, VURO_MODE_FAST, VURO_MF_HC4, 128, 8},
    {2, 1u << 21, VURO_MODE_FAST, VURO_MF_HC4, 273, 24},
    {3, 1u << 22, VURO_MODE_FAST, VURO_MF_HC4, 273, 48},
    {4, 1u << 22, VURO_MODE_NORMAL, VURO_MF_BT4, 16, 0},
    {5, 1u << 23, VURO_MODE_NORMAL, VURO_MF_BT4, 32, 0},
    {6, 1u << 23, VURO_MODE_NORMAL, VURO_MF_BT4, 64, 0},
    {7, 1u << 24, VURO_MODE_NORMAL, VURO_MF_BT4, 64, 0},
    {8, 1u << 25, VURO_MODE_NORMAL, VURO_MF_BT4, 64, 0},
    {9, 1u << 26, VURO_MODE_NORMAL, VURO_MF_BT4, 64, 0},
    // The extreme flag keeps the dictionary and switches every level to the normal parser.
    {0 | VURO_PRESET_EXTREME, 1u << 18, VURO_MODE_NORMAL, VURO_MF_BT4, 273, 512},
    {1 | VURO_PRESET_EXTREME, 1u << 20, VURO_MODE_NORMAL, VURO_MF_BT4, 273, 512},
    {3 | VURO_PRESET_EXTREME, 1u << 22, VURO_MODE_NORMAL, VURO_MF_BT4, 192, 0},
    {5 | VURO_PRESET_EXTREME, 1u << 23, VURO_MODE_NORMAL, VURO_MF_BT4, 192, 0},
    {6 | VURO_PRESET_EXTREME, 1u << 23, VURO_MODE_NORMAL, VURO_MF_BT4, 273, 512},
    {9 | VURO_PRESET_EXTREME, 1u << 26, VURO_MODE_NORMAL, VURO_MF_BT4, 273, 512},
};

TEST(Presets, EachLevelGivesItsOptions) {
    for (const preset_case &c : preset_cases) {
        SCOPED_TRACE(c.preset);
        vuro_options_lzma opt;
        // The fill makes a field the preset forgets to set show up as a mismatch. The ext_flags
        // check at the end of the loop repeats this byte four times, so both must change together.
        std::memset(&opt, 0xAB, sizeof(opt));
        // The function returns false on success. A failure has to stop the test here, because the
        // checks below would only read the fill pattern.
        ASSERT_FALSE(vuro_lzma_preset(&opt, c.preset));
        EXPECT_EQ(opt.dict_size, c.dict_size);
        EXPECT_EQ(opt.mode, c.mode);
        EXPECT_EQ(opt.mf, c.mf);
        EXPECT_EQ(opt.nice_len, c.nice_len);
        EXPECT_EQ(opt.depth, c.depth);
        EXPECT_EQ(opt.lc, 3u);
        EXPECT_EQ(opt.lp, 0u);
        EXPECT_EQ(opt.pb, 2u);
        EXPECT_EQ(opt.preset_dict, nullptr);
        EXPECT_EQ(opt.preset_dict_size, 0u);
        // Fields a preset does not define are left alone.
        EXPECT_EQ(opt.ext_flags, 0xABABABABu);
    }
}

TEST(Presets, UnsupportedPresetsAreRefusedEverywhere) {
    // The values sit just past level 9 or carry stray bits. For example, 0x100 has a zero low byte
    // and 0x40000006 ends in a valid 6, so a lookup that masked the extra bits away would wrongly
    // accept them.
    for (uint32_t preset : {10u, 0x1Fu, 0x20u, 0x40000006u, 0x80000000u | 10u, 0x100u}) {
        SCOPED_TRACE(preset);
        vuro_options_lzma opt;
        std::memset(&opt, 0x5A, sizeof(opt));
        // Snapshot taken after the fill, so the memcmp can show that a refused preset writes
        // nothing into the caller's options.
        vuro_options_lzma before = opt;
        EXPECT_TRUE(vuro_lzma_preset(&opt, preset));
        EXPECT_EQ(std::memcmp(&opt, &before, sizeof(opt)), 0);

        // The estimates report a refused preset as UINT32_MAX, so callers must test for that value
        // before using the result as a size.
        EXPECT_EQ(vuro_easy_encoder_memusage(preset), UINT32_MAX);
        EXPECT_EQ(vuro_easy_decoder_memusage(preset), UINT32_MAX);

        vuro_stream strm = VURO_STREAM_INIT;
        EXPECT_EQ(vuro_easy_encoder(&strm, preset, VURO_CHECK_CRC64), VURO_OPTIONS_ERROR);
        EXPECT_EQ(strm.internal, nullptr);
        // A failed initialisation ends the handle, also one that held another coder, so the
        // old coder cannot be driven by mistake.
        if (vuro_filter_encoder_is_supported(VURO_FILTER_LZMA2)) {
            // A working coder is set up first so that the refused call has something to tear down.
            // This needs the LZMA2 encoder, hence the guard.
            ASSERT_EQ(vuro_easy_encoder(&strm, 0, VURO_CHECK_CRC64), VURO_OK);
            EXPECT_EQ(vuro_easy_encoder(&strm, preset, VURO_CHECK_CRC64), VURO_OPTIONS_ERROR);
            EXPECT_EQ(strm.internal, nullptr);
            EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_PROG_ERROR);
        }
        vuro_end(&strm);

        uint8_t out[256];
        size_t out_pos = 0;
        // Null input with size 0 is simply empty input, which leaves the preset as the reason for
        // the error.
        EXPECT_EQ(vuro_easy_buffer_encode(preset, VURO_CHECK_CRC32, nullptr, nullptr, 0, out,
                                          &out_pos, sizeof(out)),
                  VURO_OPTIONS_ERROR);
        EXPECT_EQ(out_pos, 0u);
    }
    // The flag alone equals level 0 with the flag set, so it is accepted.
    vuro_options_lzma opt;
    EXPECT_FALSE(vuro_lzma_preset(&opt, VURO_PRESET_EXTREME));
}

TEST(Presets, MemoryEstimates) {
    if (!vuro_filter_encoder_is_supported(VURO_FILTER_LZMA2))
        GTEST_SKIP() << "LZMA2 encoder not built";
    // These are exact byte counts, so changing what an estimate includes means updating them. The
    // decoder figure for preset 6 is its 8 MiB dictionary (8388608) plus 66168 bytes.
    EXPECT_EQ(vuro_easy_encoder_memusage(6), 97620491u);
    EXPECT_EQ(vuro_easy_encoder_memusage(9), 705794571u);
    if (vuro_filter_decoder_is_supported(VURO_FILTER_LZMA2)) {
        EXPECT_EQ(vuro_easy_decoder_memusage(6), 8454776u);
    }
    // The estimates are those of the one-filter chain the preset stands for.
    for (uint32_t preset : {0u, 3u, 6u, 9u | VURO_PRESET_EXTREME}) {
        vuro_options_lzma opt;
        ASSERT_FALSE(vuro_lzma_preset(&opt, preset));
        // The VURO_VLI_UNKNOWN entry ends the chain. The first entry only points at opt, which
        // must therefore outlive the calls that use the chain.
        const vuro_filter chain[] = {{VURO_FILTER_LZMA2, &opt}, {VURO_VLI_UNKNOWN, nullptr}};
        EXPECT_EQ(vuro_easy_encoder_memusage(preset), vuro_raw_encoder_memusage(chain));
        if (vuro_filter_decoder_is_supported(VURO_FILTER_LZMA2)) {
            EXPECT_EQ(vuro_easy_decoder_memusage(preset), vuro_raw_decoder_memusage(chain));
        }
    }
}

TEST(Presets, EasyEncoderMatchesTheStreamEncoderWithThePresetChain) {
    if (!vuro_filter_encoder_is_supported(VURO_FILTER_LZMA2))
        GTEST_SKIP() << "LZMA2 encoder not built";
    std::vector<uint8_t> input(20000);
    // The 25-byte phrase repeats, and its bytes rise by one every 1000 positions: offset 0 holds
    // 'p' and offset 1000 holds 'q'. The data compresses well without being uniform, and no byte
    // is ever zero.
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<uint8_t>("preset text, preset data "[i % 25] + (i / 1000));

    // Level 0 uses the fast mode and level 6 the normal one, so both are covered.
    for (uint32_t preset : {0u, 6u}) {
        SCOPED_TRACE(preset);
        std::vector<uint8_t> easy(vuro_stream_buffer_bound(input.size()));
        size_t easy_size = 0;
        ASSERT_EQ(vuro_easy_buffer_encode(preset, VURO_CHECK_CRC64, nullptr, input.data(),
                                          input.size(), easy.data(), &easy_size, easy.size()),
                  VURO_OK);

        vuro_options_lzma opt;
        ASSERT_FALSE(vuro_lzma_preset(&opt, preset));
        const vuro_filter chain[] = {{VURO_FILTER_LZMA2, &opt}, {VURO_VLI_UNKNOWN, nullptr}};
        std::vector<uint8_t> direct(easy.size());
        size_t direct_size = 0;
        ASSERT_EQ(vuro_stream_buffer_encode(chain, VURO_CHECK_CRC64, nullptr, input.data(),
                                            input.size(), direct.data(), &direct_size,
                                            direct.size()),
                  VURO_OK);
        // Only the written parts are compared, since the buffers are larger than the output.
        EXPECT_EQ(std::vector<uint8_t>(easy.begin(), easy.begin() + easy_size),
                  std::vector<uint8_t>(direct.begin(), direct.begin() + direct_size));

        // The streaming preset encoder writes a single-Block Stream as well.
        vuro_stream strm = VURO_STREAM_INIT;
        ASSERT_EQ(vuro_easy_encoder(&strm, preset, VURO_CHECK_CRC64), VURO_OK);
        // The streamed result is decoded rather than compared with the one-call output, and the
        // extra 64 bytes leave room for a size difference.
        std::vector<uint8_t> streamed(easy.size() + 64);
        strm.next_in = input.data();
        strm.avail_in = input.size();
        strm.next_out = streamed.data();
        strm.avail_out = streamed.size();
        // All input and ample output space are supplied up front, so a single call must finish. A
        // smaller output buffer would need a loop.
        ASSERT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
        // Trimming to total_out matters because streamed.size() is later the decoder's input
        // limit.
        streamed.resize(strm.total_out);
        vuro_end(&strm);

        if (!vuro_filter_decoder_is_supported(VURO_FILTER_LZMA2)) continue;
        // Sized exactly to the input: longer output would not fit, and shorter output would leave
        // zeros that cannot match.
        std::vector<uint8_t> decoded(input.size());
        uint64_t memlimit = UINT64_MAX;
        size_t in_pos = 0;
        size_t out_pos = 0;
        ASSERT_EQ(vuro_stream_buffer_decode(&memlimit, 0, nullptr, streamed.data(), &in_pos,
                                            streamed.size(), decoded.data(), &out_pos,
                                            decoded.size()),
                  VURO_OK);
        EXPECT_EQ(decoded, input);
    }
}

} // namespace
