// Raw LZMA2 decoding: the LZMA2 data inside .xz files from an independent encoder, hand-made
// chunk sequences covering every control-byte rule, and damaged chunks.
#include "lzma_test_support.h"

#include <gtest/gtest.h>

namespace {

// ---- LZMA2 payloads of .xz files ------------------------------------------------------------

uint64_t read_vli(const bytes &b, size_t &pos) {
    uint64_t v = 0;
    for (int i = 0;; ++i) {
        const uint8_t byte = b.at(pos++);
        v |= uint64_t(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) return v;
    }
}

struct xz_block {
    size_t data_start; // first byte of the LZMA2 data
    vuro_options_lzma opt;
};

// Stream Header (12 bytes); each Block Header starts with its size byte b, (b + 1) * 4 bytes,
// and lists its filters; an LZMA2-only Block's data follows. The LZMA2 data ends with a 0x00
// control byte, then Block Padding to a multiple of four and the check.
xz_block parse_block_header(const bytes &file, size_t start) {
    const size_t header_size = (size_t(file.at(start)) + 1) * 4;
    size_t pos = start + 1;
    const uint8_t flags = file.at(pos++);
    EXPECT_EQ(flags & 3, 0) << "only single-filter Blocks are used here";
    if (flags & 0x40) read_vli(file, pos);
    if (flags & 0x80) read_vli(file, pos);
    EXPECT_EQ(read_vli(file, pos), uint64_t(VURO_FILTER_LZMA2));
    EXPECT_EQ(read_vli(file, pos), 1u);
    const uint8_t prop = file.at(pos);
    const uint32_t dict = prop == 40 ? UINT32_MAX : (2u | (prop & 1)) << (prop / 2 + 11);
    return {start + header_size, lzma_opts(dict)};
}

size_t check_size_of(const bytes &file) {
    switch (file.at(7) & 0x0F) {
    case 0:
        return 0;
    case 1:
        return 4;
    case 4:
        return 8;
    default:
        return 32;
    }
}

// Decodes every Block of a single-Stream .xz file through the raw LZMA2 decoder.
void decode_xz_blocks(const bytes &file, bytes &out, size_t max_in, size_t max_out, uint32_t seed) {
    size_t pos = 12;
    while (file.at(pos) != 0) { // a 0x00 size byte starts the Index
        const xz_block blk = parse_block_header(file, pos);
        const bytes data(file.begin() + long(blk.data_start), file.end());
        const decode_result r =
            raw_decode(VURO_FILTER_LZMA2, blk.opt, data, max_in, max_out, seed, 4 << 20);
        ASSERT_EQ(r.ret, VURO_STREAM_END);
        out.insert(out.end(), r.out.begin(), r.out.end());
        pos = blk.data_start + r.in_used;
        pos = (pos + 3) & ~size_t(3);
        pos += check_size_of(file);
    }
}

TEST(Lzma2Decoder, XzFixturesDecodeExactly) {
    struct row {
        const char *file, *plain;
    };
    const row rows[] = {{"text-crc32.xz", "text64k"},
                        {"text-nocheck.xz", "text64k"},
                        {"text-fast.xz", "text64k"},
                        {"text1m-multiblock.xz", "text1m"}};
    for (const row &r : rows) {
        bytes out;
        decode_xz_blocks(read_fixture(r.file), out, 0, 0, 0);
        EXPECT_TRUE(out == read_fixture(r.plain)) << r.file;
    }
}

TEST(Lzma2Decoder, XzFixtureOverAnySplit) {
    const bytes file = read_fixture("text-crc32.xz");
    const bytes plain = read_fixture("text64k");
    struct split {
        size_t max_in, max_out;
        uint32_t seed;
    };
    for (const split &s : {split{1, 0, 0}, split{0, 1, 0}, split{1, 1, 0}, split{100, 77, 5},
                           split{30, 0, 6}, split{0, 3000, 7}}) {
        bytes out;
        decode_xz_blocks(file, out, s.max_in, s.max_out, s.seed);
        EXPECT_TRUE(out == plain) << s.max_in << "/" << s.max_out;
    }
}

// ---- Hand-made chunk sequences ------------------------------------------------------------------

void put_lzma_chunk(bytes &out, uint8_t control, const bytes &plain, const bytes &packed,
                    int props = -1) {
    const size_t u = plain.size() - 1, c = packed.size() - 1;
    out.push_back(uint8_t(control | (u >> 16)));
    out.push_back(uint8_t(u >> 8));
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(c >> 8));
    out.push_back(uint8_t(c));
    if (props >= 0) out.push_back(uint8_t(props));
    out.insert(out.end(), packed.begin(), packed.end());
}

void put_stored_chunk(bytes &out, uint8_t control, const bytes &plain) {
    const size_t s = plain.size() - 1;
    out.push_back(control);
    out.push_back(uint8_t(s >> 8));
    out.push_back(uint8_t(s));
    out.insert(out.end(), plain.begin(), plain.end());
}

bytes text(const char *s) {
    return bytes(s, s + std::strlen(s));
}

TEST(Lzma2Decoder, MinimalStreams) {
    struct row {
        const char *what;
        bytes data;
        bool preset;
        vuro_ret ret;
        bytes out;
    };
    const row rows[] = {
        {"end only", {0x00}, false, VURO_STREAM_END, {}},
        {"stored with reset", {0x01, 0x00, 0x00, 0x41, 0x00}, false, VURO_STREAM_END, {0x41}},
        {"stored without reset", {0x02, 0x00, 0x00, 0x41, 0x00}, false, VURO_DATA_ERROR, {}},
        {"stored without reset, preset",
         {0x02, 0x00, 0x00, 0x41, 0x00},
         true,
         VURO_STREAM_END,
         {0x41}},
        {"invalid control 0x03", {0x03, 0x00, 0x00, 0x41, 0x00}, true, VURO_DATA_ERROR, {}},
        {"invalid control 0x7F", {0x7F, 0x00}, true, VURO_DATA_ERROR, {}},
        {"LZMA chunk without reset first",
         {0x80, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0},
         false,
         VURO_DATA_ERROR,
         {}},
        {"state reset without properties first",
         {0xA0, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0},
         true,
         VURO_DATA_ERROR,
         {}},
        {"properties byte 225",
         {0xE0, 0x00, 0x00, 0x00, 0x04, 225, 0, 0, 0, 0, 0},
         false,
         VURO_DATA_ERROR,
         {}},
        {"properties lc + lp > 4",
         {0xE0, 0x00, 0x00, 0x00, 0x04, 37, 0, 0, 0, 0, 0},
         false,
         VURO_DATA_ERROR,
         {}},
        {"stored 0x01 then state reset without properties",
         {0x01, 0x00, 0x00, 0x41, 0xA0, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0},
         false,
         VURO_DATA_ERROR,
         {0x41}},
        {"stored 0x01 then continue without properties",
         {0x01, 0x00, 0x00, 0x41, 0x80, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0},
         false,
         VURO_DATA_ERROR,
         {0x41}},
    };
    const bytes preset = text("preset");
    for (const row &r : rows) {
        vuro_options_lzma opt = lzma_opts(4096);
        if (r.preset) {
            opt.preset_dict = preset.data();
            opt.preset_dict_size = uint32_t(preset.size());
        }
        for (size_t max : {size_t(0), size_t(1)}) {
            const decode_result d = raw_decode(VURO_FILTER_LZMA2, opt, r.data, max, max);
            EXPECT_EQ(d.ret, r.ret) << r.what << " max " << max;
            EXPECT_EQ(d.out, r.out) << r.what;
            if (r.ret == VURO_STREAM_END) {
                EXPECT_EQ(d.in_used, r.data.size()) << r.what;
            }
        }
    }
}

// A sequence using every kind of chunk: new properties with a dictionary reset, continuation,
// state reset, new properties without a dictionary reset, stored data that a later chunk copies
// from, a stored dictionary reset, and data much larger than the window.
TEST(Lzma2Decoder, EveryChunkKindOverAnySplit) {
    struct {
        bytes data, plain;
    } s;
    lzma_writer w(3, 0, 2);
    auto lzma_chunk = [&](uint8_t control, int props) {
        const bytes packed = w.finish();
        const bytes plain = w.take_plain();
        put_lzma_chunk(s.data, control, plain, packed, props);
        s.plain.insert(s.plain.end(), plain.begin(), plain.end());
    };

    write_random_symbols(w, 20000, 1, 8192);
    lzma_chunk(0xE0, 0x5D); // dictionary reset, lc 3 lp 0 pb 2
    write_random_symbols(w, 9000, 2, 8192, 20000);
    lzma_chunk(0x80, -1); // model and state continue
    w.reset_state(3, 0, 2);
    write_random_symbols(w, 30000, 3, 8192, 29000);
    lzma_chunk(0xA0, -1); // state reset, same properties
    w.reset_state(0, 2, 0);
    write_random_symbols(w, 5000, 4, 8192, 59000);
    w.match(8000, 273);                    // far back, into the first chunks
    lzma_chunk(0xC0, (0 * 5 + 2) * 9 + 0); // lc 0 lp 2 pb 0, no dictionary reset

    // Stored data, then an LZMA chunk that continues the model and copies from it.
    const bytes stored = text("stored bytes in the middle, referred to later");
    put_stored_chunk(s.data, 0x02, stored);
    s.plain.insert(s.plain.end(), stored.begin(), stored.end());
    lzma_writer w2(0, 2, 0, s.plain);
    // w2 has a fresh model; an LZMA chunk continuing the old model cannot be made with it, so
    // reset the state (0xA0) and refer back into the stored bytes.
    w2.match(uint32_t(stored.size() - 1), 20);
    w2.literals("tail");
    {
        const bytes packed = w2.finish();
        const bytes plain = w2.take_plain();
        put_lzma_chunk(s.data, 0xA0, plain, packed);
        s.plain.insert(s.plain.end(), plain.begin(), plain.end());
    }

    // A stored chunk with a dictionary reset, then new properties; the window restarts.
    bytes big(70000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 13 + (i >> 9));
    put_stored_chunk(s.data, 0x01, bytes(big.begin(), big.begin() + 65536));
    put_stored_chunk(s.data, 0x02, bytes(big.begin() + 65536, big.end()));
    s.plain.insert(s.plain.end(), big.begin(), big.end());
    lzma_writer w3(1, 1, 1, big);
    write_random_symbols(w3, 40000, 5, 8192, big.size());
    {
        const bytes packed = w3.finish();
        const bytes plain = w3.take_plain();
        put_lzma_chunk(s.data, 0xC0, plain, packed, (1 * 5 + 1) * 9 + 1);
        s.plain.insert(s.plain.end(), plain.begin(), plain.end());
    }
    // A final chunk with a full reset.
    lzma_writer w4(4, 0, 4);
    write_random_symbols(w4, 3000, 6, 8192);
    {
        const bytes packed = w4.finish();
        const bytes plain = w4.take_plain();
        put_lzma_chunk(s.data, 0xE0, plain, packed, (4 * 5 + 0) * 9 + 4);
        s.plain.insert(s.plain.end(), plain.begin(), plain.end());
    }
    s.data.push_back(0x00);
    s.data.push_back(0x77); // container byte after the end

    const vuro_options_lzma opt = lzma_opts(8192);
    struct split {
        size_t max_in, max_out;
        uint32_t seed;
    };
    for (const split &sp : {split{0, 0, 0}, split{1, 0, 0}, split{0, 1, 0}, split{333, 1000, 8},
                            split{20, 20, 9}, split{0, 65536, 10}}) {
        const decode_result d =
            raw_decode(VURO_FILTER_LZMA2, opt, s.data, sp.max_in, sp.max_out, sp.seed);
        EXPECT_EQ(d.ret, VURO_STREAM_END) << sp.max_in << "/" << sp.max_out;
        EXPECT_TRUE(d.out == s.plain) << sp.max_in << "/" << sp.max_out;
        EXPECT_EQ(d.in_used, s.data.size() - 1);
    }
}

TEST(Lzma2Decoder, ChunkSizesMustMatchTheData) {
    lzma_writer w;
    w.literals("abcdefgh abcdefgh abcdefgh");
    w.match(8, 30);
    const bytes packed = w.finish();
    const bytes plain = w.take_plain();

    struct row {
        const char *what;
        int comp_delta, uncomp_delta;
        vuro_ret ret;
    };
    const row rows[] = {
        {"exact", 0, 0, VURO_STREAM_END},
        {"compressed size one too large", +1, 0, VURO_DATA_ERROR},
        {"compressed size one too small", -1, 0, VURO_DATA_ERROR},
        {"uncompressed size one too small", 0, -1, VURO_DATA_ERROR},
        {"uncompressed size one too large", 0, +1, VURO_DATA_ERROR},
    };
    for (const row &r : rows) {
        bytes data;
        bytes fake_plain(plain.size() + r.uncomp_delta);
        bytes fake_packed(packed.size() + r.comp_delta);
        put_lzma_chunk(data, 0xE0, fake_plain, fake_packed, 0x5D);
        // Real packed data, sized by the header; extra bytes are zeros.
        data.resize(data.size() - fake_packed.size());
        data.insert(data.end(), packed.begin(), packed.end());
        data.insert(data.end(), {0x00, 0x00, 0x00});
        for (size_t max : {size_t(0), size_t(1)}) {
            const decode_result d = raw_decode(VURO_FILTER_LZMA2, lzma_opts(4096), data, max, max);
            EXPECT_EQ(d.ret, r.ret) << r.what << " max " << max;
            if (r.ret == VURO_STREAM_END) {
                EXPECT_EQ(d.out, plain);
            }
        }
    }
}

TEST(Lzma2Decoder, DictionaryResetForgetsOldData) {
    for (bool reach_old : {false, true}) {
        bytes data;
        put_stored_chunk(data, 0x01, text("0123456789"));
        lzma_writer w(3, 0, 2, {});
        w.literals("abc");
        w.match(reach_old ? 3 : 2, 4, !reach_old);
        const bytes packed = w.finish();
        bytes plain = w.take_plain();
        if (reach_old) plain.resize(plain.size() + 4);
        put_lzma_chunk(data, 0xE0, plain, packed, 0x5D);
        data.push_back(0x00);
        const decode_result d = raw_decode(VURO_FILTER_LZMA2, lzma_opts(4096), data);
        EXPECT_EQ(d.ret, reach_old ? VURO_DATA_ERROR : VURO_STREAM_END);
    }
}

TEST(Lzma2Decoder, EndMarkerInsideAChunkIsRefused) {
    lzma_writer w;
    w.literals("abcd");
    w.end_marker();
    const bytes packed = w.finish();
    bytes data;
    put_lzma_chunk(data, 0xE0, text("abcd"), packed, 0x5D);
    data.push_back(0x00);
    EXPECT_EQ(raw_decode(VURO_FILTER_LZMA2, lzma_opts(4096), data).ret, VURO_DATA_ERROR);
}

TEST(Lzma2Decoder, TruncatedData) {
    const bytes file = read_fixture("text-crc32.xz");
    const xz_block blk = parse_block_header(file, 12);
    vuro_filter chain[2] = {{VURO_FILTER_LZMA2, const_cast<vuro_options_lzma *>(&blk.opt)},
                            {VURO_VLI_UNKNOWN, nullptr}};
    bytes out(1 << 17);
    // Cut inside a chunk header, inside the data, and just before the end byte.
    for (size_t cut : {size_t(3), size_t(2000), size_t(9400)}) {
        size_t in_pos = 0, out_pos = 0;
        EXPECT_EQ(vuro_raw_buffer_decode(chain, nullptr, file.data() + blk.data_start, &in_pos, cut,
                                         out.data(), &out_pos, out.size()),
                  VURO_DATA_ERROR)
            << cut;
    }
}

} // namespace
