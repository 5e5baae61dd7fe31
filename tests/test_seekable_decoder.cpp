// Random access into .xz files: every range decoded through seeks must equal the same slice of
// a full decompression, across Block and Stream boundaries, with damage in the range reported
// and damage outside it ignored.
#include "xz_file_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace xz_test;
using vuro_test::random_bytes;

bytes text(size_t n, uint32_t seed) {
    bytes r = random_bytes(n, seed);
    for (uint8_t &b : r)
        b = static_cast<uint8_t>('a' + b % 11);
    return r;
}

// Full decompression of every Stream of the file, for the slices to compare with.
bytes decode_all(const bytes &file) {
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_stream_decoder(&strm, UINT64_MAX, VURO_CONCATENATED), VURO_OK);
    bytes out;
    seeking_reader reader(file, 0);
    reader.out = &out;
    EXPECT_EQ(reader.run(strm, VURO_FINISH), VURO_STREAM_END);
    vuro_end(&strm);
    return out;
}

// A Stream built Block by Block with the one-call Block encoder and the Index functions, so that
// any Block sizes are possible, empty Blocks included.
bytes build_stream(const std::vector<bytes> &pieces, vuro_check check) {
    vuro_stream_flags flags{};
    flags.check = check;
    bytes out(VURO_STREAM_HEADER_SIZE);
    EXPECT_EQ(vuro_stream_header_encode(&flags, out.data()), VURO_OK);
    vuro_index *index = vuro_index_init(nullptr);
    vuro_options_lzma lzma{};
    EXPECT_FALSE(vuro_lzma_preset(&lzma, 1));
    vuro_filter filters[2] = {{VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    for (const bytes &p : pieces) {
        vuro_block block{};
        block.check = check;
        block.filters = filters;
        const size_t start = out.size();
        out.resize(start + vuro_block_buffer_bound(p.size()));
        size_t pos = start;
        EXPECT_EQ(vuro_block_buffer_encode(&block, nullptr, p.data(), p.size(), out.data(), &pos,
                                           out.size()),
                  VURO_OK);
        out.resize(pos);
        EXPECT_EQ(vuro_index_append(index, nullptr, vuro_block_unpadded_size(&block),
                                    block.uncompressed_size),
                  VURO_OK);
    }
    const size_t field = out.size();
    out.resize(field + vuro_index_size(index));
    size_t pos = field;
    EXPECT_EQ(vuro_index_buffer_encode(index, out.data(), &pos, out.size()), VURO_OK);
    flags.backward_size = vuro_index_size(index);
    out.resize(out.size() + 12);
    EXPECT_EQ(vuro_stream_footer_encode(&flags, out.data() + out.size() - 12), VURO_OK);
    vuro_index_end(index, nullptr);
    return out;
}

struct range_result {
    vuro_ret ret;
    bytes out;
    size_t seeks;
};

range_result read_range(const bytes &file, const vuro_index *index, uint64_t offset,
                        uint64_t length, size_t chunk, uint32_t flags = 0) {
    range_result r{VURO_OK, {}, 0};
    vuro_stream strm = VURO_STREAM_INIT;
    r.ret = vuro_seekable_decoder(&strm, index, offset, length, UINT64_MAX, flags);
    EXPECT_EQ(r.ret, VURO_OK);
    if (r.ret != VURO_OK) return r;
    seeking_reader reader(file, chunk);
    reader.out = &r.out;
    r.ret = reader.run(strm);
    r.seeks = reader.seeks;
    vuro_end(&strm);
    return r;
}

bytes slice(const bytes &data, uint64_t offset, uint64_t length) {
    if (offset >= data.size()) return {};
    const uint64_t n = std::min<uint64_t>(length, data.size() - offset);
    return bytes(data.begin() + static_cast<long>(offset),
                 data.begin() + static_cast<long>(offset + n));
}

struct test_file {
    std::string name;
    bytes file;
    bytes data;
    vuro_index *index;
};

test_file make_file(const std::string &name, bytes file) {
    vuro_ret ret;
    vuro_index *index = read_file_info(file, 0, &ret);
    EXPECT_EQ(ret, VURO_STREAM_END) << name;
    bytes data = decode_all(file);
    return {name, std::move(file), std::move(data), index};
}

std::vector<test_file> files() {
    const bytes a = text(90000, 1);
    const bytes b = random_bytes(12000, 2);
    std::vector<bytes> pieces = {text(5000, 3), {}, text(1, 4), text(20000, 5), {}, {},
                                 text(7777, 6)};
    std::vector<test_file> out;
    out.push_back(make_file("Blocks of 7000 bytes", encode_blocks(a, 7000)));
    out.push_back(make_file("one Block", encode_blocks(a, 0, VURO_CHECK_CRC64, 6)));
    out.push_back(make_file("Block encoder, empty Blocks among them",
                            build_stream(pieces, VURO_CHECK_SHA256)));
    // Streams with padding between and after them, and a Stream without Blocks in between.
    out.push_back(make_file("three Streams with padding",
                            join({encode_blocks(a, 30000), zeros(8), encode_blocks({}, 0), zeros(4),
                                  encode_blocks(b, 5000, VURO_CHECK_NONE), zeros(12)})));
    return out;
}

// Offsets at and around every Block boundary, with lengths that stop inside the Block, run to
// the next boundary or past it, and run to the end; pieces of input of two sizes.
TEST(SeekableDecoder, RangesAroundEveryBlockBoundary) {
    for (test_file &f : files()) {
        SCOPED_TRACE(f.name);
        std::vector<uint64_t> boundaries;
        vuro_index_iter it;
        vuro_index_iter_init(&it, f.index);
        while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_BLOCK))
            boundaries.push_back(it.block.uncompressed_file_offset);
        boundaries.push_back(f.data.size());
        for (size_t i = 0; i < boundaries.size(); ++i) {
            const uint64_t b = boundaries[i];
            const uint64_t next = i + 1 < boundaries.size() ? boundaries[i + 1] - b : 0;
            for (uint64_t offset : {b - 1, b, b + 1}) {
                if (b == 0 && offset != 0 && offset != 1) continue;
                if (offset > f.data.size()) continue;
                for (uint64_t length : {uint64_t(1), uint64_t(2), next, next + 1, uint64_t(9000),
                                        uint64_t(UINT64_MAX)}) {
                    for (size_t chunk : {size_t(0), size_t(777)}) {
                        for (uint32_t flags : {uint32_t(0), VURO_VERIFY_BLOCKS}) {
                            SCOPED_TRACE("offset " + std::to_string(offset) + " length " +
                                         std::to_string(length) + " chunk " +
                                         std::to_string(chunk) + " flags " + std::to_string(flags));
                            const range_result r =
                                read_range(f.file, f.index, offset, length, chunk, flags);
                            ASSERT_EQ(r.ret, VURO_STREAM_END);
                            ASSERT_EQ(r.out, slice(f.data, offset, length));
                        }
                    }
                }
            }
        }
        vuro_index_end(f.index, nullptr);
    }
}

TEST(SeekableDecoder, EmptyWholeAndOutsideRanges) {
    for (test_file &f : files()) {
        SCOPED_TRACE(f.name);
        const uint64_t size = f.data.size();
        // Zero length anywhere, and an offset equal to the size: done at once, without a seek.
        for (const auto &[offset, length] : std::vector<std::pair<uint64_t, uint64_t>>{
                 {0, 0}, {size / 2, 0}, {size, 0}, {size, 1}, {size, UINT64_MAX}}) {
            const range_result r = read_range(f.file, f.index, offset, length, 0);
            EXPECT_EQ(r.ret, VURO_STREAM_END);
            EXPECT_TRUE(r.out.empty());
            EXPECT_EQ(r.seeks, 0u);
        }
        // The whole file, from one seek when all the rest of the file is served at once.
        const range_result whole = read_range(f.file, f.index, 0, UINT64_MAX, 0);
        EXPECT_EQ(whole.ret, VURO_STREAM_END);
        EXPECT_EQ(whole.out, f.data);
        EXPECT_EQ(whole.seeks, 1u);
        // A range past the end ends at the end.
        const range_result tail = read_range(f.file, f.index, size / 3, size, 100);
        EXPECT_EQ(tail.ret, VURO_STREAM_END);
        EXPECT_EQ(tail.out, slice(f.data, size / 3, size));
        // An offset beyond the data is refused.
        vuro_stream strm = VURO_STREAM_INIT;
        EXPECT_EQ(vuro_seekable_decoder(&strm, f.index, size + 1, 1, UINT64_MAX, 0),
                  VURO_PROG_ERROR);
        EXPECT_EQ(vuro_seekable_decoder(&strm, f.index, 0, 1, UINT64_MAX, 0x80),
                  VURO_OPTIONS_ERROR);
        vuro_end(&strm);
        vuro_index_end(f.index, nullptr);
    }
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_seekable_decoder(&strm, nullptr, 0, 1, UINT64_MAX, 0), VURO_PROG_ERROR);
    // An Index without Stream Flags cannot say how to read the Blocks.
    vuro_index *bare = vuro_index_init(nullptr);
    ASSERT_EQ(vuro_index_append(bare, nullptr, 100, 1000), VURO_OK);
    EXPECT_EQ(vuro_seekable_decoder(&strm, bare, 0, 1, UINT64_MAX, 0), VURO_PROG_ERROR);
    vuro_index_end(bare, nullptr);
}

// The first call asks for the Block holding the offset; a range crossing into the next Stream
// seeks there only when it is not in the input already.
TEST(SeekableDecoder, SeeksGoToTheBlocks) {
    const bytes a = text(40000, 7), b = text(30000, 8);
    const bytes s1 = encode_blocks(a, 10000);
    // Enough padding that the next Stream is past the pieces of input served.
    const bytes file = join({s1, zeros(4096), encode_blocks(b, 10000)});
    test_file f = make_file("two Streams", file);
    vuro_index_iter it;
    vuro_index_iter_init(&it, f.index);
    ASSERT_FALSE(vuro_index_iter_locate(&it, 25000));
    const uint64_t third_block = it.block.compressed_file_offset;
    ASSERT_FALSE(vuro_index_iter_locate(&it, 40000));
    const uint64_t second_stream_block = it.block.compressed_file_offset;
    EXPECT_EQ(second_stream_block, s1.size() + 4096 + 12);

    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_seekable_decoder(&strm, f.index, 25000, 20000, UINT64_MAX, 0), VURO_OK);
    seeking_reader reader(f.file, 1000);
    bytes out;
    reader.out = &out;
    ASSERT_EQ(reader.run(strm), VURO_STREAM_END);
    ASSERT_EQ(reader.seek_offsets.size(), 2u);
    EXPECT_EQ(reader.seek_offsets[0], third_block);
    EXPECT_EQ(reader.seek_offsets[1], second_stream_block);
    EXPECT_EQ(out, slice(f.data, 25000, 20000));
    vuro_end(&strm);
    vuro_index_end(f.index, nullptr);
}

// Damage inside the range is reported; damage in Blocks the range does not touch is not seen. A
// damaged check is found when the range runs to the end of its Block, and cannot be when the
// range stops inside it.
TEST(SeekableDecoder, DamagedBlocks) {
    const bytes data = text(60000, 9);
    const bytes good = encode_blocks(data, 10000);
    test_file f = make_file("six Blocks", good);
    vuro_index_iter it;
    vuro_index_iter_init(&it, f.index);
    ASSERT_FALSE(vuro_index_iter_locate(&it, 30000)); // the fourth Block
    const size_t at = static_cast<size_t>(it.block.compressed_file_offset);
    const size_t total = static_cast<size_t>(it.block.total_size);

    struct damage_case {
        const char *name;
        size_t byte;
        uint64_t offset, length;
        uint32_t flags;
        vuro_ret want;
    };
    const damage_case cases[] = {
        {"data, range over the Block", at + total / 2, 30000, 10000, 0, VURO_DATA_ERROR},
        {"data, range across the Block", at + total / 2, 25000, 20000, 0, VURO_DATA_ERROR},
        {"data, range before the Block", at + total / 2, 0, 30000, 0, VURO_STREAM_END},
        {"data, range after the Block", at + total / 2, 40000, UINT64_MAX, 0, VURO_STREAM_END},
        {"check, range to the Block's end", at + total - 1, 35000, 5000, 0, VURO_DATA_ERROR},
        {"check, range stopping inside", at + total - 1, 35000, 4999, 0, VURO_STREAM_END},
        {"check, range stopping inside, verified", at + total - 1, 35000, 4999, VURO_VERIFY_BLOCKS,
         VURO_DATA_ERROR},
        {"check, one byte range at the Block's start, verified", at + total - 1, 30000, 1,
         VURO_VERIFY_BLOCKS, VURO_DATA_ERROR},
        {"check, verified but ignored", at + total - 1, 30000, 10,
         VURO_VERIFY_BLOCKS | VURO_IGNORE_CHECK, VURO_STREAM_END},
        {"check, ignored", at + total - 1, 30000, 10000, VURO_IGNORE_CHECK, VURO_STREAM_END},
        {"Block Header", at + 1, 31000, 10, 0, VURO_DATA_ERROR},
    };
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes bad = good;
        bad[c.byte] ^= 0x40;
        const range_result r = read_range(bad, f.index, c.offset, c.length, 500, c.flags);
        EXPECT_EQ(r.ret, c.want);
        if (c.want == VURO_STREAM_END) {
            EXPECT_EQ(r.out, slice(f.data, c.offset, c.length));
        }
    }
    // A Block Header whose sizes disagree with the Index.
    {
        vuro_index *other = nullptr;
        vuro_ret ret;
        const bytes shorter = encode_blocks(text(59000, 9), 10000);
        other = read_file_info(shorter, 0, &ret);
        ASSERT_EQ(ret, VURO_STREAM_END);
        // Told to expect a shorter last Block: found once the range runs into its end.
        const range_result r = read_range(good, other, 55000, UINT64_MAX, 0);
        EXPECT_EQ(r.ret, VURO_DATA_ERROR);
        vuro_index_end(other, nullptr);
    }
    vuro_index_end(f.index, nullptr);
}

// A flipped byte near the end of a Block's compressed data can leave every byte before the
// Block's last ones intact, or change them without any error before the check: with
// VURO_VERIFY_BLOCKS no range over that Block may succeed with wrong bytes, whether it stops one
// byte short of the Block's end or at it.
TEST(SeekableDecoder, VerifiedRangesNeverPassDamage) {
    const bytes data = text(4 * 16384, 14);
    const bytes good = encode_blocks(data, 16384, VURO_CHECK_CRC32);
    test_file f = make_file("four Blocks", good);
    vuro_index_iter it;
    vuro_index_iter_init(&it, f.index);
    ASSERT_FALSE(vuro_index_iter_locate(&it, 2 * 16384)); // the third Block
    const size_t end = static_cast<size_t>(it.block.compressed_file_offset + it.block.total_size);
    const uint64_t start = it.block.uncompressed_file_offset;
    const uint64_t size = it.block.uncompressed_size;
    size_t wrong_unverified = 0;
    for (size_t back = 1; back <= 40; ++back) {
        bytes bad = good;
        bad[end - back] ^= 0x01;
        for (uint64_t length : {size - 1, size}) {
            SCOPED_TRACE("byte " + std::to_string(back) + " from the end, length " +
                         std::to_string(length));
            const bytes want = slice(f.data, start, length);
            const range_result verified =
                read_range(bad, f.index, start, length, 1000, VURO_VERIFY_BLOCKS);
            EXPECT_TRUE(verified.ret == VURO_DATA_ERROR ||
                        (verified.ret == VURO_STREAM_END && verified.out == want))
                << verified.ret;
            const range_result plain = read_range(bad, f.index, start, length, 1000);
            if (plain.ret == VURO_STREAM_END && plain.out != want) ++wrong_unverified;
        }
    }
    // The damage this test is about: the unverified mode does let some of it through.
    EXPECT_GT(wrong_unverified, 0u);
    vuro_index_end(f.index, nullptr);
}

// A limit below a Block's need stops the decoder before that Block; raising it continues with
// the same Block, and the output is still right.
TEST(SeekableDecoder, MemoryLimitAndContinuation) {
    const bytes data = text(50000, 10);
    test_file f = make_file("Blocks", encode_blocks(data, 20000, VURO_CHECK_CRC32, 6));
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_seekable_decoder(&strm, f.index, 15000, 30000, 1 << 20, 0), VURO_OK);
    seeking_reader reader(f.file, 3000);
    bytes out;
    reader.out = &out;
    ASSERT_EQ(reader.run(strm), VURO_MEMLIMIT_ERROR);
    EXPECT_TRUE(out.empty());
    const uint64_t need = vuro_memusage(&strm);
    EXPECT_GT(need, uint64_t(1) << 20);
    EXPECT_EQ(vuro_memlimit_set(&strm, need - 1), VURO_MEMLIMIT_ERROR);
    ASSERT_EQ(vuro_memlimit_set(&strm, need), VURO_OK);
    ASSERT_EQ(reader.run(strm), VURO_STREAM_END);
    EXPECT_EQ(out, slice(f.data, 15000, 30000));
    vuro_end(&strm);
    vuro_index_end(f.index, nullptr);
}

// With the VURO_TELL_* flags each Stream the range enters reports its check once.
TEST(SeekableDecoder, ChecksAreToldPerStream) {
    const bytes file = join({encode_blocks(text(9000, 11), 3000, VURO_CHECK_NONE), zeros(4),
                             encode_blocks(text(9000, 12), 3000, VURO_CHECK_SHA256)});
    test_file f = make_file("none then SHA-256", file);
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_seekable_decoder(&strm, f.index, 4000, 8000, UINT64_MAX,
                                    VURO_TELL_NO_CHECK | VURO_TELL_ANY_CHECK),
              VURO_OK);
    seeking_reader reader(f.file, 0);
    bytes out;
    reader.out = &out;
    EXPECT_EQ(reader.run(strm), VURO_NO_CHECK);
    EXPECT_EQ(vuro_get_check(&strm), VURO_CHECK_NONE);
    EXPECT_EQ(reader.run(strm), VURO_GET_CHECK);
    EXPECT_EQ(vuro_get_check(&strm), VURO_CHECK_SHA256);
    EXPECT_EQ(reader.run(strm), VURO_STREAM_END);
    EXPECT_EQ(out, slice(f.data, 4000, 8000));
    vuro_end(&strm);
    vuro_index_end(f.index, nullptr);
}

// Files from 7-Zip's multi-threaded encoder (several Blocks whose headers carry their sizes).
TEST(SeekableDecoder, PeerFiles) {
    std::vector<test_file> peer;
    peer.push_back(make_file("fixture", read_fixture("text1m-multiblock.xz")));
    if (vuro_test::have_7zz()) {
        const bytes data = text(3300000, 13);
        const vuro_test::temp_file plain(".txt"), packed(".xz");
        vuro_test::write_file(plain.path, data);
        const std::string cmd = "7zz a -txz -mx=1 -mmt=4 -bso0 -bsp0 '" + packed.path + "' '" +
                                plain.path + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        peer.push_back(make_file("7zz -mmt=4", vuro_test::read_file(packed.path)));
        EXPECT_EQ(peer.back().data, data);
    }
    for (test_file &f : peer) {
        SCOPED_TRACE(f.name);
        vuro_index_iter it;
        vuro_index_iter_init(&it, f.index);
        while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_BLOCK)) {
            const uint64_t b = it.block.uncompressed_file_offset;
            for (uint64_t offset : {b, b + 1000}) {
                if (offset >= f.data.size()) continue; // the fixture ends with an empty Block
                if (b > 0) {
                    const range_result across = read_range(f.file, f.index, b - 10, 20, 0);
                    ASSERT_EQ(across.ret, VURO_STREAM_END);
                    ASSERT_EQ(across.out, slice(f.data, b - 10, 20));
                }
                const range_result r = read_range(f.file, f.index, offset, 65536, 4096);
                ASSERT_EQ(r.ret, VURO_STREAM_END);
                ASSERT_EQ(r.out, slice(f.data, offset, 65536));
            }
        }
        vuro_index_end(f.index, nullptr);
    }
}

} // namespace
