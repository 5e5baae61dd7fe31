// The decoder's dictionary window: memory is taken as data arrives, not as headers declare it,
// a window that grows keeps every distance it must accept and refuses the rest, and a Block
// decoded straight into the caller's buffer gives exactly what the usual window gives.
#include "formats_test_support.h"
#include "lz/lz_decoder.h"
#include "lzma_test_support.h"
#include "test_support.h"
#include "xz/block_coders.h"

#include <gtest/gtest.h>

#include <cstring>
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

// ---- Blocks decoded into the caller's buffer ----------------------------------------------------

// A Block of `plain` through the given filter chain (LZMA2 last), header included, with both
// sizes in its header.
bytes encode_block(const bytes &plain, vuro_filter *filters) {
    vuro_block block;
    std::memset(&block, 0, sizeof(block));
    block.check = VURO_CHECK_CRC32;
    block.filters = filters;
    bytes out(vuro_block_buffer_bound(plain.size()));
    size_t out_pos = 0;
    EXPECT_EQ(vuro_block_buffer_encode(&block, nullptr, plain.data(), plain.size(), out.data(),
                                       &out_pos, out.size()),
              VURO_OK);
    out.resize(out_pos);
    return out;
}

struct block_run {
    vuro_ret ret = VURO_OK;
    bytes out;
};

// Decodes the Block in `data` (header included) with the usual window, or with a linear window
// the test owns: front room, the Block's data, and canary bytes on both sides that must stay
// as they were. out_step limits the output per call (0: all).
block_run decode_block(const bytes &data, bool linear, size_t out_step = 0,
                       vuro_check check = VURO_CHECK_CRC32) {
    vuro_block block;
    std::memset(&block, 0, sizeof(block));
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    block.version = 1;
    block.check = check;
    block.filters = filters;
    block.header_size = vuro_block_header_size_decode(data[0]);
    block_run r;
    r.ret = vuro_block_header_decode(&block, nullptr, data.data());
    if (r.ret != VURO_OK) return r;
    const size_t size = size_t(block.uncompressed_size);

    constexpr size_t canary = 64;
    constexpr uint8_t canary_byte = 0xA5;
    bytes window(canary + LZ_LINEAR_FRONT + size + canary, canary_byte);
    uint8_t *const front = window.data() + canary;
    bytes own_out(size);
    uint8_t *const out = linear ? front + LZ_LINEAR_FRONT : own_out.data();

    coder_node node = CODER_NODE_INIT;
    r.ret = linear
                ? block_decoder_init_linear(&node, nullptr, &block, front, LZ_LINEAR_FRONT + size)
                : block_decoder_init(&node, nullptr, &block);
    size_t in_pos = block.header_size, out_pos = 0;
    for (int idle = 0; r.ret == VURO_OK && idle < 4;) {
        const size_t out_end = out_step == 0 ? size : std::min(size, out_pos + out_step);
        const size_t in_before = in_pos, out_before = out_pos;
        r.ret = node.code(node.coder, nullptr, data.data(), &in_pos, data.size(), out, &out_pos,
                          out_end, VURO_FINISH);
        idle = in_pos == in_before && out_pos == out_before ? idle + 1 : 0;
    }
    node_end(&node, nullptr);
    vuro_filters_free(filters, nullptr);
    r.out.assign(out, out + out_pos);
    if (linear) {
        // Only the guard bytes at the end of the front room and the data may change.
        const size_t guard_start = canary + LZ_LINEAR_FRONT - WINDOW_GUARD;
        for (size_t i = 0; i < guard_start; ++i)
            EXPECT_EQ(window[i], canary_byte) << "front byte " << i;
        for (size_t i = canary + LZ_LINEAR_FRONT + size; i < window.size(); ++i)
            EXPECT_EQ(window[i], canary_byte) << "byte past the end " << i;
    }
    return r;
}

// Data with text, repeats at short and long distances and x86-like call bytes, so that every
// converter finds something to convert.
bytes mixed_data(size_t size) {
    bytes data = sample_text(size);
    const bytes noise = vuro_test::random_bytes(size, 11);
    for (size_t i = 0; i < data.size(); ++i) {
        if (i % 97 < 5) data[i] = i % 97 == 0 ? 0xE8 : noise[i];
        if (i % 4096 < 40 && i >= 8192) data[i] = data[i - 8192 + 7];
    }
    while (data.size() < size)
        data.push_back(noise[data.size()]);
    return data;
}

// Every kind of chain, at sizes around the window's thresholds, with the output offered at
// once and in small pieces: the linear window gives the same bytes and result as the usual one.
TEST(LinearWindow, SameBytesAsTheUsualWindowForEveryChain) {
    vuro_options_lzma lzma = vuro_test::preset_options(6);
    vuro_options_delta delta{};
    delta.type = VURO_DELTA_TYPE_BYTE;
    delta.dist = 4;
    const vuro_vli bcj_ids[] = {VURO_FILTER_X86,   VURO_FILTER_POWERPC,  VURO_FILTER_IA64,
                                VURO_FILTER_ARM,   VURO_FILTER_ARMTHUMB, VURO_FILTER_SPARC,
                                VURO_FILTER_ARM64, VURO_FILTER_RISCV};
    std::vector<std::vector<vuro_filter>> chains;
    chains.push_back({{VURO_FILTER_LZMA2, &lzma}});
    chains.push_back({{VURO_FILTER_DELTA, &delta}, {VURO_FILTER_LZMA2, &lzma}});
    for (const vuro_vli id : bcj_ids)
        chains.push_back({{id, nullptr}, {VURO_FILTER_LZMA2, &lzma}});
    chains.push_back(
        {{VURO_FILTER_X86, nullptr}, {VURO_FILTER_DELTA, &delta}, {VURO_FILTER_LZMA2, &lzma}});

    for (auto &chain : chains) {
        chain.push_back({VURO_VLI_UNKNOWN, nullptr});
        for (const size_t size : {size_t(1), size_t(15), size_t(289), size_t(70000)}) {
            const bytes plain = mixed_data(size);
            const bytes block = encode_block(plain, chain.data());
            for (const size_t step : {size_t(0), size_t(1), size_t(4099)}) {
                SCOPED_TRACE(testing::Message()
                             << "chain of " << chain.size() - 1 << ", first " << chain[0].id
                             << ", size " << size << ", step " << step);
                if (step == 1 && size > 1000) continue;
                const block_run linear = decode_block(block, true, step);
                EXPECT_EQ(linear.ret, VURO_STREAM_END);
                EXPECT_TRUE(linear.out == plain);
            }
        }
    }
}

// Damaged Blocks end with the same result and the same bytes before it in both windows.
TEST(LinearWindow, DamagedBlocksFailAsWithTheUsualWindow) {
    vuro_options_lzma lzma = vuro_test::preset_options(6);
    vuro_filter chain[] = {
        {VURO_FILTER_X86, nullptr}, {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    const bytes good = encode_block(mixed_data(60000), chain);
    const size_t header_size = vuro_block_header_size_decode(good[0]);
    std::mt19937 rng(3);
    int failures = 0;
    for (int i = 0; i < 60; ++i) {
        bytes bad = good;
        const size_t at = header_size + rng() % (bad.size() - header_size);
        bad[at] ^= uint8_t(1u << (rng() % 8));
        SCOPED_TRACE(testing::Message() << "bit flipped at " << at);
        const block_run usual = decode_block(bad, false);
        const block_run linear = decode_block(bad, true);
        EXPECT_EQ(linear.ret, usual.ret);
        EXPECT_TRUE(linear.out == usual.out);
        failures += usual.ret != VURO_STREAM_END;
    }
    EXPECT_GT(failures, 30);
}

// A Block (no check) around hand-made LZMA2 data that decodes to uncompressed_size bytes.
bytes block_of(vuro_filter *filters, const bytes &lzma2, size_t uncompressed_size) {
    vuro_block block;
    std::memset(&block, 0, sizeof(block));
    block.check = VURO_CHECK_NONE;
    block.filters = filters;
    block.compressed_size = lzma2.size();
    block.uncompressed_size = uncompressed_size;
    EXPECT_EQ(vuro_block_header_size(&block), VURO_OK);
    bytes data(block.header_size);
    EXPECT_EQ(vuro_block_header_encode(&block, data.data()), VURO_OK);
    data.insert(data.end(), lzma2.begin(), lzma2.end());
    data.resize((data.size() + 3) & ~size_t(3), 0);
    return data;
}

// An LZMA chunk that resets the dictionary and sets lc/lp/pb from `props`.
bytes lzma_chunk(const bytes &compressed, size_t uncompressed_size, uint8_t props) {
    const size_t u = uncompressed_size - 1, c = compressed.size() - 1;
    const uint8_t header[6] = {uint8_t(0xE0 | (u >> 16)), uint8_t(u >> 8), uint8_t(u),
                               uint8_t(c >> 8),           uint8_t(c),      props};
    bytes chunk(sizeof(header) + compressed.size());
    std::copy(header, header + sizeof(header), chunk.begin());
    std::copy(compressed.begin(), compressed.end(), chunk.begin() + sizeof(header));
    return chunk;
}

// Data cut short stalls both windows. With a converter in the chain the linear one has handed
// out everything beyond the dictionary's reach; the rest waits, as matches could still read it.
TEST(LinearWindow, CutShortBlocksHandOutWhatNoMatchCanRead) {
    vuro_options_lzma lzma = vuro_test::preset_options(6);
    lzma.dict_size = 4096;
    vuro_filter chain[] = {
        {VURO_FILTER_X86, nullptr}, {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    bytes cut = encode_block(mixed_data(60000), chain);
    cut.resize(cut.size() / 2);
    const block_run usual = decode_block(cut, false);
    const block_run linear = decode_block(cut, true);
    EXPECT_EQ(usual.ret, VURO_OK);
    EXPECT_EQ(linear.ret, VURO_OK);
    ASSERT_LE(linear.out.size(), usual.out.size());
    EXPECT_GE(linear.out.size() + 4096 + 16, usual.out.size());
    EXPECT_GT(usual.out.size(), 20000u);
    EXPECT_TRUE(std::equal(linear.out.begin(), linear.out.end(), usual.out.begin()));
}

// Distances beyond the dictionary stay invalid although a linear window holds more data.
TEST(LinearWindow, DistancesBeyondTheDictionaryAreRefused) {
    lzma_writer w;
    write_random_symbols(w, 9000, 5, 4000);
    w.match(5000, 20, false);
    bytes chunk = w.finish();
    const bytes plain = w.plain();
    // One LZMA2 chunk (lc3 lp0 pb2), then the end byte.
    bytes lzma2 = lzma_chunk(chunk, plain.size() + 20, 0x5D);
    lzma2.push_back(0);

    vuro_options_lzma opt = lzma_opts(4096);
    vuro_filter filters[] = {{VURO_FILTER_LZMA2, &opt}, {VURO_VLI_UNKNOWN, nullptr}};
    const bytes data = block_of(filters, lzma2, plain.size() + 20);

    for (const bool linear : {false, true}) {
        SCOPED_TRACE(linear);
        const block_run r = decode_block(data, linear, 0, VURO_CHECK_NONE);
        EXPECT_EQ(r.ret, VURO_DATA_ERROR);
        EXPECT_TRUE(r.out == plain);
    }
}

// Dictionary resets inside a Block, after a number of bytes that is no multiple of 16: history,
// position bits and the previous byte start again there, in place, with and without a coder
// that converts the output in place.
TEST(LinearWindow, DictionaryResetsInsideTheBlock) {
    constexpr uint8_t props = (2 * 5 + 1) * 9 + 3; // lc 3, lp 1, pb 2
    lzma_writer a(3, 1, 2);
    write_random_symbols(a, 1001, 21, 1001);
    const bytes plain_a = a.plain();
    // Its last byte, taken as the previous byte of the next chunk's first literal, would update
    // the literal coder that the later literals of that chunk use (they are 'a' to 'd' too).
    bytes stored = sample_text(36);
    stored.push_back('a');
    lzma_writer b(3, 1, 2);
    write_random_symbols(b, 3000, 22, 3000);
    const bytes plain_b = b.plain();

    bytes lzma2 = lzma_chunk(a.finish(), plain_a.size(), props);
    lzma2.push_back(0x01); // stored, dictionary reset
    lzma2.push_back(0);
    lzma2.push_back(uint8_t(stored.size() - 1));
    lzma2.insert(lzma2.end(), stored.begin(), stored.end());
    const bytes chunk_b = lzma_chunk(b.finish(), plain_b.size(), props);
    lzma2.insert(lzma2.end(), chunk_b.begin(), chunk_b.end());
    lzma2.push_back(0);
    bytes expected = plain_a;
    expected.insert(expected.end(), stored.begin(), stored.end());
    expected.insert(expected.end(), plain_b.begin(), plain_b.end());

    vuro_options_lzma opt = lzma_opts(1 << 20);
    vuro_options_delta delta{};
    delta.type = VURO_DELTA_TYPE_BYTE;
    delta.dist = 3;
    vuro_filter alone[] = {{VURO_FILTER_LZMA2, &opt}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_filter with_delta[] = {
        {VURO_FILTER_DELTA, &delta}, {VURO_FILTER_LZMA2, &opt}, {VURO_VLI_UNKNOWN, nullptr}};
    const bytes block_alone = block_of(alone, lzma2, expected.size());
    const bytes block_delta = block_of(with_delta, lzma2, expected.size());
    for (const size_t step : {size_t(0), size_t(7)}) {
        SCOPED_TRACE(step);
        const block_run r = decode_block(block_alone, true, step, VURO_CHECK_NONE);
        EXPECT_EQ(r.ret, VURO_STREAM_END);
        EXPECT_TRUE(r.out == expected);
        const block_run usual = decode_block(block_delta, false, step, VURO_CHECK_NONE);
        const block_run linear = decode_block(block_delta, true, step, VURO_CHECK_NONE);
        EXPECT_EQ(usual.ret, VURO_STREAM_END);
        EXPECT_EQ(linear.ret, VURO_STREAM_END);
        EXPECT_TRUE(linear.out == usual.out);
    }
}

// What the linear set-up refuses, and output given anywhere else in the caller's buffer.
TEST(LinearWindow, RefusesWhatItCannotServe) {
    vuro_options_lzma lzma = vuro_test::preset_options(1);
    vuro_filter filters[] = {{VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_block block;
    std::memset(&block, 0, sizeof(block));
    block.check = VURO_CHECK_CRC32;
    block.filters = filters;
    block.header_size = 12;
    block.compressed_size = VURO_VLI_UNKNOWN;
    bytes window(LZ_LINEAR_FRONT + 100);
    const struct {
        const char *name;
        vuro_vli uncompressed_size;
        size_t window_size;
        vuro_ret expected;
    } cases[] = {
        {"size unknown", VURO_VLI_UNKNOWN, window.size(), VURO_PROG_ERROR},
        {"window one byte short", 100, window.size() - 1, VURO_PROG_ERROR},
        {"window one byte long", 99, window.size(), VURO_PROG_ERROR},
        {"exact", 100, window.size(), VURO_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        block.uncompressed_size = c.uncompressed_size;
        coder_node node = CODER_NODE_INIT;
        EXPECT_EQ(block_decoder_init_linear(&node, nullptr, &block, window.data(), c.window_size),
                  c.expected);
        node_end(&node, nullptr);
    }

    // Output one byte off the write position would move decoded bytes over their history.
    const bytes data = encode_block(mixed_data(100), filters);
    vuro_filter decoded[VURO_FILTERS_MAX + 1];
    vuro_block d;
    std::memset(&d, 0, sizeof(d));
    d.version = 1;
    d.check = VURO_CHECK_CRC32;
    d.filters = decoded;
    d.header_size = vuro_block_header_size_decode(data[0]);
    ASSERT_EQ(vuro_block_header_decode(&d, nullptr, data.data()), VURO_OK);
    ASSERT_EQ(d.uncompressed_size, 100u);
    coder_node node = CODER_NODE_INIT;
    ASSERT_EQ(block_decoder_init_linear(&node, nullptr, &d, window.data(), window.size()), VURO_OK);
    size_t in_pos = d.header_size, out_pos = 0;
    EXPECT_EQ(node.code(node.coder, nullptr, data.data(), &in_pos, data.size(),
                        window.data() + LZ_LINEAR_FRONT + 1, &out_pos, 99, VURO_FINISH),
              VURO_PROG_ERROR);
    node_end(&node, nullptr);
    vuro_filters_free(decoded, nullptr);
}

} // namespace
