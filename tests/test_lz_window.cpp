// The decoder's dictionary window: memory is taken as data arrives, not as headers declare it,
// and a window that grows keeps every distance it must accept and refuses the rest.
#include "formats_test_support.h"
#include "lzma_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using formats_test::alone_file;
using formats_test::lzip_member;
using formats_test::sample_text;
using vuro_test::bytes;
using vuro_test::counting_allocator;

struct counted_run {
    vuro_ret ret = VURO_OK;
    bytes out;
    size_t peak = 0;
};

// Runs a decoder set up by `start` on a handle with a counting allocator, in_step input and
// out_step output bytes per call (0: all), until a result other than VURO_OK.
counted_run run_counted(const std::function<vuro_ret(vuro_stream *)> &start, const bytes &in,
                        size_t expected_size, size_t in_step = 0, size_t out_step = 0) {
    counting_allocator counter;
    const vuro_allocator table = counter.table();
    counted_run r;
    {
        vuro_stream strm = VURO_STREAM_INIT;
        strm.allocator = &table;
        r.ret = start(&strm);
        if (r.ret == VURO_OK) {
            r.out.resize(expected_size + 1);
            size_t in_pos = 0, out_pos = 0;
            for (int idle = 0; r.ret == VURO_OK && idle < 4;) {
                const size_t n_in =
                    in_step == 0 ? in.size() - in_pos : std::min(in_step, in.size() - in_pos);
                const size_t n_out = out_step == 0 ? r.out.size() - out_pos
                                                   : std::min(out_step, r.out.size() - out_pos);
                strm.next_in = in.data() + in_pos;
                strm.avail_in = n_in;
                strm.next_out = r.out.data() + out_pos;
                strm.avail_out = n_out;
                r.ret = vuro_code(&strm, in_pos + n_in == in.size() ? VURO_FINISH : VURO_RUN);
                const size_t used = (n_in - strm.avail_in) + (n_out - strm.avail_out);
                in_pos += n_in - strm.avail_in;
                out_pos += n_out - strm.avail_out;
                idle = used == 0 ? idle + 1 : 0;
            }
            r.out.resize(out_pos);
        }
        vuro_end(&strm);
    }
    EXPECT_TRUE(counter.live.empty()) << "blocks left allocated";
    r.peak = counter.peak_bytes;
    return r;
}

// .xz of `in` with one LZMA2 Block whose header then declares dictionary property byte
// `dict_byte` (40: 4 GiB - 1). With `sizes`, the Block Header also states both sizes.
bytes xz_with_dict_byte(const bytes &in, uint8_t dict_byte, bool sizes) {
    vuro_options_lzma opt = vuro_test::preset_options(1);
    opt.dict_size = 1 << 16;
    vuro_filter filters[2] = {{VURO_FILTER_LZMA2, &opt}, {VURO_VLI_UNKNOWN, nullptr}};
    bytes xz(in.size() + 1024);
    size_t xz_pos = 0;
    if (sizes) {
        EXPECT_EQ(vuro_stream_buffer_encode(filters, VURO_CHECK_CRC32, nullptr, in.data(),
                                            in.size(), xz.data(), &xz_pos, xz.size()),
                  VURO_OK);
    } else {
        vuro_stream strm = VURO_STREAM_INIT;
        EXPECT_EQ(vuro_stream_encoder(&strm, filters, VURO_CHECK_CRC32), VURO_OK);
        strm.next_in = in.data();
        strm.avail_in = in.size();
        strm.next_out = xz.data();
        strm.avail_out = xz.size();
        EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
        xz_pos = xz.size() - strm.avail_out;
        vuro_end(&strm);
    }
    xz.resize(xz_pos);

    // Block Header at 12: size, flags, the sizes the flags announce, then 21 01 <dict byte>.
    uint8_t *h = xz.data() + 12;
    const size_t header_size = (size_t(h[0]) + 1) * 4;
    EXPECT_EQ(h[1] & 0x3F, 0) << "one filter";
    EXPECT_EQ((h[1] & 0xC0) != 0, sizes);
    size_t p = 2;
    for (int field = 0; field < 2; ++field) {
        if ((h[1] & (0x40 << field)) == 0) continue;
        while (h[p] & 0x80)
            ++p;
        ++p;
    }
    EXPECT_EQ(h[p], 0x21);
    EXPECT_EQ(h[p + 1], 1);
    h[p + 2] = dict_byte;
    const uint32_t crc = vuro_crc32(h, header_size - 4, 0);
    for (int i = 0; i < 4; ++i)
        h[header_size - 4 + i] = uint8_t(crc >> (8 * i));
    return xz;
}

bytes lzip_with_dict_byte(const bytes &in, uint8_t dict_byte) {
    bytes member = lzip_member(in);
    member[5] = dict_byte;
    return member;
}

// A header that declares a dictionary far larger than its data costs no more memory than the
// data needs, whatever the allocator: memory comes as the data arrives, or is bounded by a
// size the header states.
TEST(LzWindow, HugeDeclaredDictionaryCostsOnlyWhatTheDataNeeds) {
    const bytes plain = sample_text(20000);
    const vuro_options_lzma opt = formats_test::preset(1);
    constexpr uint32_t four_gib = UINT32_MAX;
    const auto alone = [](vuro_stream *s) { return vuro_alone_decoder(s, UINT64_MAX); };
    const auto xz = [](vuro_stream *s) { return vuro_stream_decoder(s, UINT64_MAX, 0); };
    const auto lzip = [](vuro_stream *s) { return vuro_lzip_decoder(s, UINT64_MAX, 0); };
    struct {
        const char *name;
        bytes file;
        std::function<vuro_ret(vuro_stream *)> start;
    } cases[] = {
        {".lzma, size unknown", alone_file(plain, opt, false, true, four_gib), alone},
        {".lzma, size stored", alone_file(plain, opt, true, false, four_gib), alone},
        {".xz, Block Header without sizes", xz_with_dict_byte(plain, 40, false), xz},
        {".xz, Block Header with sizes", xz_with_dict_byte(plain, 40, true), xz},
        {"lzip, 512 MiB", lzip_with_dict_byte(plain, formats_test::lzip_dict_byte(29)), lzip},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const counted_run r = run_counted(c.start, c.file, plain.size());
        EXPECT_EQ(r.ret, VURO_STREAM_END);
        EXPECT_EQ(r.out, plain);
        EXPECT_LT(r.peak, size_t(64) << 20);
    }
}

// Data that outgrows the window's first allocation several times, with distances up to the
// whole history and matches that straddle every growth point, decodes the same however the
// calls split it; the window stays well below the dictionary it declares.
TEST(LzWindow, GrowingWindowKeepsAllHistory) {
    lzma_writer w;
    write_random_symbols(w, (5 << 20) / 2, 7, UINT32_MAX);
    const bytes plain = w.plain();
    w.end_marker();
    const bytes data = w.finish();
    vuro_options_lzma opt = lzma_opts(64 << 20);
    const vuro_filter filters[2] = {{VURO_FILTER_LZMA1, &opt}, {VURO_VLI_UNKNOWN, nullptr}};
    const auto raw = [&](vuro_stream *s) { return vuro_raw_decoder(s, filters); };
    static const size_t steps[][2] = {{0, 0}, {0, 65537}, {4096, 333}};
    for (const auto &step : steps) {
        SCOPED_TRACE(testing::Message() << "steps " << step[0] << ", " << step[1]);
        const counted_run r = run_counted(raw, data, plain.size(), step[0], step[1]);
        EXPECT_EQ(r.ret, VURO_STREAM_END);
        EXPECT_TRUE(r.out == plain);
        EXPECT_LT(r.peak, size_t(16) << 20);
    }
}

// After the window has grown, the oldest byte is still reachable and one byte further is not.
TEST(LzWindow, GrownWindowRefusesDistancesBeyondTheData) {
    for (const uint32_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        lzma_writer w;
        for (int i = 0; i < (3 << 20) / 273; ++i) {
            w.literal(uint8_t(i));
            w.literal(uint8_t(i >> 8));
            w.match(1, 271);
        }
        const uint32_t written = uint32_t(w.plain().size());
        w.match(written - 1 + extra, 10, extra == 0);
        const bytes expected = w.plain();
        w.end_marker();
        const bytes data = w.finish();
        vuro_options_lzma opt = lzma_opts(64 << 20);
        const vuro_filter filters[2] = {{VURO_FILTER_LZMA1, &opt}, {VURO_VLI_UNKNOWN, nullptr}};
        const counted_run r = run_counted(
            [&](vuro_stream *s) { return vuro_raw_decoder(s, filters); }, data, expected.size());
        if (extra == 0) {
            EXPECT_EQ(r.ret, VURO_STREAM_END);
            EXPECT_TRUE(r.out == expected);
        } else {
            EXPECT_EQ(r.ret, VURO_DATA_ERROR);
            EXPECT_LE(r.out.size(), expected.size());
            EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), expected.begin()));
        }
    }
}

} // namespace
