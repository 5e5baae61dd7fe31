// The file-information decoder: the combined Index of whole .xz files read backwards through
// seeks, checked against Indexes built from the Streams' own Index fields and against the Blocks
// found at the offsets it reports.
#include "xz_file_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace xz_test;
using vuro_test::random_bytes;

// A file laid out as Streams, each followed by some Stream Padding.
struct layout_part {
    bytes stream;
    size_t padding;
};

bytes file_of(const std::vector<layout_part> &parts) {
    bytes file;
    for (const layout_part &p : parts) {
        file.insert(file.end(), p.stream.begin(), p.stream.end());
        file.resize(file.size() + p.padding, 0);
    }
    return file;
}

// The Index the file should give: each Stream's Index field decoded, with its footer's flags and
// its padding, joined in order.
vuro_index *expected_index(const std::vector<layout_part> &parts) {
    vuro_index *joined = nullptr;
    for (const layout_part &p : parts) {
        vuro_index *i = index_of_file(p.stream);
        vuro_stream_flags footer{};
        EXPECT_EQ(vuro_stream_footer_decode(&footer, p.stream.data() + p.stream.size() - 12),
                  VURO_OK);
        EXPECT_EQ(vuro_index_stream_flags(i, &footer), VURO_OK);
        EXPECT_EQ(vuro_index_stream_padding(i, p.padding), VURO_OK);
        if (joined == nullptr) {
            joined = i;
        } else {
            EXPECT_EQ(vuro_index_cat(joined, i, nullptr), VURO_OK);
        }
    }
    return joined;
}

// Both Indexes describe the same Streams and Blocks, field by field.
void expect_same_index(const vuro_index *got, const vuro_index *want) {
    ASSERT_NE(got, nullptr);
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(vuro_index_stream_count(got), vuro_index_stream_count(want));
    EXPECT_EQ(vuro_index_block_count(got), vuro_index_block_count(want));
    EXPECT_EQ(vuro_index_file_size(got), vuro_index_file_size(want));
    EXPECT_EQ(vuro_index_uncompressed_size(got), vuro_index_uncompressed_size(want));
    EXPECT_EQ(vuro_index_checks(got), vuro_index_checks(want));
    vuro_index_iter a, b;
    vuro_index_iter_init(&a, got);
    vuro_index_iter_init(&b, want);
    size_t step = 0;
    while (true) {
        const bool end_a = vuro_index_iter_next(&a, VURO_INDEX_ITER_ANY);
        const bool end_b = vuro_index_iter_next(&b, VURO_INDEX_ITER_ANY);
        ASSERT_EQ(end_a, end_b) << "step " << step;
        if (end_a) break;
        ASSERT_NE(a.stream.flags, nullptr);
        ASSERT_NE(b.stream.flags, nullptr);
        EXPECT_EQ(a.stream.flags->check, b.stream.flags->check);
        EXPECT_EQ(a.stream.flags->backward_size, b.stream.flags->backward_size);
        EXPECT_EQ(a.stream.number, b.stream.number);
        EXPECT_EQ(a.stream.block_count, b.stream.block_count);
        EXPECT_EQ(a.stream.compressed_offset, b.stream.compressed_offset) << "step " << step;
        EXPECT_EQ(a.stream.uncompressed_offset, b.stream.uncompressed_offset);
        EXPECT_EQ(a.stream.compressed_size, b.stream.compressed_size);
        EXPECT_EQ(a.stream.padding, b.stream.padding) << "step " << step;
        if (a.stream.block_count == 0) continue; // no Block: its fields are not set
        EXPECT_EQ(a.block.number_in_file, b.block.number_in_file);
        EXPECT_EQ(a.block.compressed_file_offset, b.block.compressed_file_offset);
        EXPECT_EQ(a.block.uncompressed_file_offset, b.block.uncompressed_file_offset);
        EXPECT_EQ(a.block.unpadded_size, b.block.unpadded_size);
        EXPECT_EQ(a.block.uncompressed_size, b.block.uncompressed_size);
        ++step;
    }
}

// Every Block the Index lists decodes, from the offset it gives, to the bytes of `data` at the
// uncompressed offset it gives. This ties the Index to the file rather than to another Index.
void expect_blocks_at_offsets(const vuro_index *index, const bytes &file, const bytes &data) {
    vuro_index_iter it;
    vuro_index_iter_init(&it, index);
    while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_BLOCK)) {
        const size_t at = static_cast<size_t>(it.block.compressed_file_offset);
        ASSERT_LT(at, file.size());
        vuro_filter filters[VURO_FILTERS_MAX + 1];
        vuro_block block{};
        block.version = 1;
        block.check = it.stream.flags->check;
        block.header_size = vuro_block_header_size_decode(file[at]);
        block.filters = filters;
        ASSERT_EQ(vuro_block_header_decode(&block, nullptr, file.data() + at), VURO_OK);
        ASSERT_EQ(vuro_block_compressed_size(&block, it.block.unpadded_size), VURO_OK);
        bytes out(static_cast<size_t>(it.block.uncompressed_size));
        size_t in_pos = at + block.header_size;
        size_t out_pos = 0;
        EXPECT_EQ(vuro_block_buffer_decode(&block, nullptr, file.data(), &in_pos,
                                           at + static_cast<size_t>(it.block.total_size),
                                           out.data(), &out_pos, out.size()),
                  VURO_OK)
            << "Block " << it.block.number_in_file;
        vuro_filters_free(filters, nullptr);
        const size_t u = static_cast<size_t>(it.block.uncompressed_file_offset);
        ASSERT_LE(u + out.size(), data.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + u))
            << "Block " << it.block.number_in_file;
    }
}

bytes text(size_t n, uint32_t seed) {
    // Compressible but not trivial: words from a small alphabet.
    bytes r = random_bytes(n, seed);
    for (uint8_t &b : r)
        b = static_cast<uint8_t>('a' + b % 7);
    return r;
}

struct layout_case {
    const char *name;
    std::vector<layout_part> parts;
};

std::vector<layout_case> layouts() {
    const bytes a = text(50000, 1);
    const bytes b = text(30000, 2);
    std::vector<std::pair<vuro_vli, vuro_vli>> many;
    for (int i = 0; i < 4000; ++i)
        many.push_back({100 + i % 50, 20000 + i});
    return {
        {"one Block", {{encode_blocks(a, 0), 0}}},
        {"several Blocks", {{encode_blocks(a, 7000), 0}}},
        {"no Blocks", {{encode_blocks({}, 0), 0}}},
        {"SHA-256 check", {{encode_blocks(a, 20000, VURO_CHECK_SHA256), 0}}},
        {"padding after the Stream", {{encode_blocks(a, 20000), 12}}},
        {"padding between and after",
         {{encode_blocks(a, 9000), 4}, {encode_blocks(b, 8000, VURO_CHECK_CRC64), 8}}},
        {"three Streams, an empty one among them",
         {{encode_blocks(b, 0, VURO_CHECK_NONE), 0},
          {encode_blocks({}, 0), 16},
          {encode_blocks(a, 16000), 0}}},
        // Padding longer than one backward read: the scan must go on past it.
        {"long padding", {{encode_blocks(b, 0), 20000}, {encode_blocks(a, 0), 8196}}},
        // An Index field larger than one backward read is read from the caller's input.
        {"Index larger than one read", {{synthetic_stream(many), 0}, {encode_blocks(b, 0), 4}}},
    };
}

// Whole file at once, and pieces of several sizes with seeks: always the same Index; never a
// seek when everything was given at once, and only a few per Stream otherwise.
TEST(FileInfoDecoder, LayoutsGiveTheCombinedIndex) {
    for (const layout_case &c : layouts()) {
        SCOPED_TRACE(c.name);
        const bytes file = file_of(c.parts);
        vuro_index *want = expected_index(c.parts);
        ASSERT_EQ(vuro_index_file_size(want), file.size());
        for (size_t chunk : {size_t(0), size_t(1), size_t(13), size_t(4096), size_t(100000)}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            vuro_ret ret;
            size_t seeks = 0;
            vuro_index *got = read_file_info(file, chunk, &ret, &seeks);
            ASSERT_EQ(ret, VURO_STREAM_END);
            expect_same_index(got, want);
            if (chunk == 0 || chunk >= file.size()) {
                EXPECT_EQ(seeks, 0u);
            }
            EXPECT_LE(seeks, 3 * c.parts.size() + 2);
            vuro_index_end(got, nullptr);
        }
        vuro_index_end(want, nullptr);
    }
}

TEST(FileInfoDecoder, OffsetsLeadToTheBlocks) {
    const bytes a = text(60000, 3);
    const bytes b = random_bytes(20000, 4);
    const bytes file = file_of({{encode_blocks(a, 11000), 8}, {encode_blocks(b, 6000), 4}});
    bytes data = a;
    data.insert(data.end(), b.begin(), b.end());
    vuro_ret ret;
    vuro_index *index = read_file_info(file, 0, &ret);
    ASSERT_EQ(ret, VURO_STREAM_END);
    EXPECT_EQ(vuro_index_block_count(index), 6u + 4u);
    expect_blocks_at_offsets(index, file, data);
    vuro_index_end(index, nullptr);
}

// Files made by an independent encoder: the committed two-Block fixture, and when 7zz is
// installed, a fresh multi-threaded one with more Blocks.
TEST(FileInfoDecoder, PeerFiles) {
    {
        const bytes file = read_fixture("text1m-multiblock.xz");
        const bytes data = read_fixture("text1m");
        vuro_ret ret;
        vuro_index *index = read_file_info(file, 1000, &ret);
        ASSERT_EQ(ret, VURO_STREAM_END);
        EXPECT_EQ(vuro_index_block_count(index), 2u);
        EXPECT_EQ(vuro_index_uncompressed_size(index), data.size());
        expect_blocks_at_offsets(index, file, data);
        vuro_index_end(index, nullptr);
    }
    if (!vuro_test::have_7zz()) GTEST_SKIP() << "7zz not installed";
    const bytes data = text(3500000, 5);
    const vuro_test::temp_file plain(".txt"), packed(".xz");
    vuro_test::write_file(plain.path, data);
    const std::string cmd = "7zz a -txz -mx=1 -mmt=4 -bso0 -bsp0 '" + packed.path + "' '" +
                            plain.path + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const bytes file = vuro_test::read_file(packed.path);
    // Also as the second Stream of a file, behind one of ours.
    const bytes ours = encode_blocks(text(5000, 6), 0);
    const bytes both = join({ours, zeros(4), file});
    for (const bytes *f : {&file, &both}) {
        vuro_ret ret;
        size_t seeks = 0;
        vuro_index *index = read_file_info(*f, 65536, &ret, &seeks);
        ASSERT_EQ(ret, VURO_STREAM_END);
        EXPECT_GE(vuro_index_block_count(index), 3u);
        EXPECT_EQ(vuro_index_file_size(index), f->size());
        EXPECT_LE(seeks, 8u);
        if (f == &file) expect_blocks_at_offsets(index, file, data);
        vuro_index_end(index, nullptr);
    }
}

// A file of more than one backward read, given from its start in small pieces: the call that
// completes the Stream Header asks for the last 8192 bytes.
TEST(FileInfoDecoder, FirstSeekIsToTheLastRead) {
    const bytes file = encode_blocks(random_bytes(20000, 7), 0);
    ASSERT_GT(file.size(), 8204u);
    vuro_stream strm = VURO_STREAM_INIT;
    vuro_index *index = nullptr;
    ASSERT_EQ(vuro_file_info_decoder(&strm, &index, UINT64_MAX, file.size()), VURO_OK);
    vuro_ret ret = VURO_OK;
    size_t pos = 0;
    int calls = 0;
    while (ret == VURO_OK) {
        strm.next_in = file.data() + pos;
        strm.avail_in = 5;
        ret = vuro_code(&strm, VURO_RUN);
        pos += 5 - strm.avail_in;
        ++calls;
    }
    EXPECT_EQ(ret, VURO_SEEK_NEEDED);
    EXPECT_EQ(calls, 3); // bytes 10 to 14 complete the header
    EXPECT_EQ(strm.seek_pos, file.size() - 8192);
    vuro_end(&strm);
}

// Damage a byte of a field with a CRC32 and put the CRC32 right again, so that the decoder sees
// well-formed but wrong values.
void set_footer(bytes &file, size_t footer_at, uint32_t stored_backward, uint8_t flags1) {
    put_le32(file.data() + footer_at + 4, stored_backward);
    file[footer_at + 9] = flags1;
    put_le32(file.data() + footer_at, vuro_crc32(file.data() + footer_at + 4, 6, 0));
}

TEST(FileInfoDecoder, DamagedFilesGiveTheirErrors) {
    const bytes s1 = encode_blocks(text(20000, 8), 6000);
    const bytes s2 = encode_blocks(text(9000, 9), 0, VURO_CHECK_CRC64);
    const bytes good = join({s1, zeros(4), s2});
    const size_t footer2 = good.size() - 12;
    const size_t header2 = s1.size() + 4;
    const uint32_t backward2 = le32(good.data() + footer2 + 4);

    struct damage {
        const char *name;
        bytes file;
        vuro_ret want;
    };
    std::vector<damage> cases;
    cases.push_back({"11 bytes", bytes(good.begin(), good.begin() + 11), VURO_FORMAT_ERROR});
    cases.push_back({"not .xz", bytes(64, 'x'), VURO_FORMAT_ERROR});
    {
        bytes f = join({good, zeros(2)});
        cases.push_back({"size not a multiple of four", f, VURO_DATA_ERROR});
    }
    cases.push_back(
        {"padding not a multiple of four", join({s1, zeros(2), s2, zeros(2)}), VURO_DATA_ERROR});
    {
        bytes f = good;
        set_footer(f, footer2, 0x7FFFFFFF, f[footer2 + 9]);
        cases.push_back({"Backward Size before the file start", f, VURO_DATA_ERROR});
    }
    {
        bytes f = good;
        set_footer(f, footer2, backward2 + 1, f[footer2 + 9]);
        cases.push_back({"Backward Size larger than the Index", f, VURO_DATA_ERROR});
    }
    {
        bytes f = good;
        set_footer(f, footer2, backward2 - 1, f[footer2 + 9]);
        cases.push_back({"Backward Size smaller than the Index", f, VURO_DATA_ERROR});
    }
    {
        bytes f = good;
        set_footer(f, footer2, backward2, 0x01);
        cases.push_back({"footer check differs from header", f, VURO_DATA_ERROR});
    }
    {
        bytes f = good;
        f[footer2 + 8] = 0x01;
        put_le32(f.data() + footer2, vuro_crc32(f.data() + footer2 + 4, 6, 0));
        cases.push_back({"footer flags of a later version", f, VURO_OPTIONS_ERROR});
    }
    {
        bytes f = good;
        f[footer2 + 11] = 'y';
        cases.push_back({"footer magic", f, VURO_DATA_ERROR});
    }
    {
        bytes f = good;
        f[footer2 - 1] ^= 1;
        cases.push_back({"Index CRC32", f, VURO_DATA_ERROR});
    }
    {
        bytes f = good;
        f[header2] = 'x';
        cases.push_back({"second Stream Header magic", f, VURO_DATA_ERROR});
    }
    {
        bytes f = good;
        f[header2 + 7] ^= 1;
        cases.push_back({"second Stream Header CRC32", f, VURO_DATA_ERROR});
    }
    {
        // The Index lists Blocks that take more room than the Stream has.
        bytes f = join({synthetic_stream({{5000, 100}}), zeros(4), s2});
        f.erase(f.begin() + 100, f.begin() + 200);
        cases.push_back({"Blocks larger than the Stream", f, VURO_DATA_ERROR});
    }
    cases.push_back({"only zeros after a header",
                     join({bytes(s1.begin(), s1.begin() + 12), zeros(40)}), VURO_DATA_ERROR});

    for (const damage &c : cases) {
        for (size_t chunk : {size_t(0), size_t(7)}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            vuro_ret ret;
            vuro_index *index = read_file_info(c.file, chunk, &ret);
            EXPECT_EQ(ret, c.want);
            vuro_index_end(index, nullptr);
        }
    }

    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_file_info_decoder(&strm, nullptr, UINT64_MAX, 100), VURO_PROG_ERROR);
    EXPECT_EQ(strm.internal, nullptr);
}

// Cutting a two-Stream file anywhere gives an error, except where the cut leaves a complete file
// (after the first Stream, with or without its padding); that gives the Index of what is left.
// Cutting off the front likewise fails unless a Stream Header is left at the start.
TEST(FileInfoDecoder, EveryTruncationFailsOrGivesThePrefix) {
    const bytes s1 = encode_blocks(text(3000, 10), 1000);
    const bytes s2 = encode_blocks(text(2000, 11), 0, VURO_CHECK_SHA256);
    const bytes file = join({s1, zeros(8), s2, zeros(4)});
    for (size_t len = 0; len < file.size(); ++len) {
        SCOPED_TRACE("length " + std::to_string(len));
        const bytes cut(file.begin(), file.begin() + len);
        for (size_t chunk : {size_t(0), size_t(9)}) {
            vuro_ret ret;
            vuro_index *index = read_file_info(cut, chunk, &ret);
            if (len == s1.size() || len == s1.size() + 4 || len == s1.size() + 8) {
                ASSERT_EQ(ret, VURO_STREAM_END);
                vuro_index *want = expected_index({{s1, len - s1.size()}});
                expect_same_index(index, want);
                vuro_index_end(want, nullptr);
            } else if (len == s1.size() + 8 + s2.size()) {
                ASSERT_EQ(ret, VURO_STREAM_END);
                vuro_index *want = expected_index({{s1, 8}, {s2, 0}});
                expect_same_index(index, want);
                vuro_index_end(want, nullptr);
            } else {
                ASSERT_NE(ret, VURO_STREAM_END);
                EXPECT_TRUE(ret == VURO_FORMAT_ERROR || ret == VURO_DATA_ERROR ||
                            ret == VURO_OPTIONS_ERROR)
                    << ret;
            }
            vuro_index_end(index, nullptr);
        }
    }
    for (size_t skip = 1; skip < file.size(); ++skip) {
        SCOPED_TRACE("front cut " + std::to_string(skip));
        const bytes cut(file.begin() + skip, file.end());
        vuro_ret ret;
        vuro_index *index = read_file_info(cut, 0, &ret);
        if (skip == s1.size() + 8) {
            EXPECT_EQ(ret, VURO_STREAM_END);
            EXPECT_EQ(vuro_index_stream_count(index), 1u);
        } else {
            EXPECT_NE(ret, VURO_STREAM_END);
        }
        vuro_index_end(index, nullptr);
    }
}

// A limit that is too small stops the decoder with VURO_MEMLIMIT_ERROR; raising it to what
// vuro_memusage reports lets the same decoder go on, Stream after Stream, to the full Index.
TEST(FileInfoDecoder, MemoryLimitAndContinuation) {
    std::vector<std::pair<vuro_vli, vuro_vli>> records;
    for (int i = 0; i < 1500; ++i)
        records.push_back({40, 1000});
    const std::vector<layout_part> parts = {{synthetic_stream(records), 4},
                                            {synthetic_stream(records), 0},
                                            {encode_blocks(text(1000, 12), 0), 0}};
    const bytes file = file_of(parts);
    vuro_index *want = expected_index(parts);

    for (size_t chunk : {size_t(0), size_t(500)}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        vuro_stream strm = VURO_STREAM_INIT;
        vuro_index *index = nullptr;
        ASSERT_EQ(vuro_file_info_decoder(&strm, &index, 1, file.size()), VURO_OK);
        EXPECT_EQ(vuro_memlimit_get(&strm), 1u);
        seeking_reader reader(file, chunk);
        size_t refusals = 0;
        uint64_t last_usage = 0;
        vuro_ret ret;
        while ((ret = reader.run(strm)) == VURO_MEMLIMIT_ERROR) {
            ++refusals;
            const uint64_t usage = vuro_memusage(&strm);
            EXPECT_GT(usage, vuro_memlimit_get(&strm));
            EXPECT_GT(usage, last_usage);
            last_usage = usage;
            EXPECT_EQ(vuro_memlimit_set(&strm, usage - 1), VURO_MEMLIMIT_ERROR);
            ASSERT_EQ(vuro_memlimit_set(&strm, usage), VURO_OK);
            ASSERT_LT(refusals, 10u);
        }
        ASSERT_EQ(ret, VURO_STREAM_END);
        EXPECT_GE(refusals, 3u);
        expect_same_index(index, want);
        // The finished Index is within the last limit.
        EXPECT_LE(vuro_index_memused(index), vuro_memlimit_get(&strm));
        vuro_end(&strm);
        vuro_index_end(index, nullptr);
    }
    vuro_index_end(want, nullptr);
}

// A handle re-initialised in the middle of a file starts over cleanly (nothing of the first
// file's Indexes leaks into the second result), and ending it mid-way frees everything.
TEST(FileInfoDecoder, ReinitialisingAndEndingMidway) {
    const bytes f1 =
        join({encode_blocks(text(9000, 13), 3000), zeros(4), encode_blocks(text(9000, 14), 3000)});
    const bytes f2 = encode_blocks(text(5000, 15), 0);
    vuro_test::counting_allocator counter;
    const vuro_allocator allocator = counter.table();
    vuro_stream strm = VURO_STREAM_INIT;
    strm.allocator = &allocator;
    vuro_index *index = nullptr;
    ASSERT_EQ(vuro_file_info_decoder(&strm, &index, UINT64_MAX, f1.size()), VURO_OK);
    // Stop once the second Stream's Index was read (a few calls in).
    size_t pos = 0;
    for (int calls = 0; calls < 6; ++calls) {
        const size_t n = std::min<size_t>(64, f1.size() - pos);
        strm.next_in = f1.data() + pos;
        strm.avail_in = n;
        const vuro_ret ret = vuro_code(&strm, VURO_RUN);
        ASSERT_TRUE(ret == VURO_OK || ret == VURO_SEEK_NEEDED) << ret;
        pos = ret == VURO_SEEK_NEEDED ? strm.seek_pos : pos + n - strm.avail_in;
    }
    ASSERT_EQ(vuro_file_info_decoder(&strm, &index, UINT64_MAX, f2.size()), VURO_OK);
    seeking_reader second(f2, 0);
    ASSERT_EQ(second.run(strm), VURO_STREAM_END);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(vuro_index_stream_count(index), 1u);
    EXPECT_EQ(vuro_index_file_size(index), f2.size());
    vuro_index_end(index, &allocator);

    index = nullptr;
    ASSERT_EQ(vuro_file_info_decoder(&strm, &index, UINT64_MAX, f1.size()), VURO_OK);
    pos = 0;
    for (int calls = 0; calls < 8; ++calls) {
        const size_t n = std::min<size_t>(100, f1.size() - pos);
        strm.next_in = f1.data() + pos;
        strm.avail_in = n;
        const vuro_ret ret = vuro_code(&strm, VURO_RUN);
        ASSERT_TRUE(ret == VURO_OK || ret == VURO_SEEK_NEEDED) << ret;
        pos = ret == VURO_SEEK_NEEDED ? strm.seek_pos : pos + n - strm.avail_in;
    }
    vuro_end(&strm);
    EXPECT_EQ(index, nullptr);
    EXPECT_TRUE(counter.live.empty()) << counter.live.size() << " blocks left";
}

} // namespace
