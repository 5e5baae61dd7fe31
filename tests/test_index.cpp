// The in-memory Index: size arithmetic, limits, Stream flags and padding, concatenation and
// duplication, and the iterator in all modes, checked against a plain model of the Streams.
#include <gtest/gtest.h>

#include "test_support.h"
#include "vuro.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using vuro_test::failing_allocator;

// Rounds up to the next multiple of four by adding 3 and clearing the two low bits: 21 gives 24,
// and 24 stays 24. A value within 3 of the 64-bit maximum would wrap, so it must stay below that.
vuro_vli ceil4(vuro_vli x) {
    return (x + 3) & ~vuro_vli(3);
}

// Size of an encoded Index field: one indicator byte, the Block count as a variable-length
// integer, the list of records and a 4-byte CRC32, rounded up to a multiple of four. With no
// Blocks that is 1 + 1 + 0 + 4 = 6, rounded to 8.
vuro_vli field_size(vuro_vli count, vuro_vli list) {
    return ceil4(1 + vuro_vli_size(count) + list + 4);
}

// ---- A plain model of what an Index describes ----------------------------------------------

struct model_block {
    // Size before the Block is padded to a multiple of four. The records store this value, while
    // offsets and totals use ceil4 of it.
    vuro_vli unpadded;
    vuro_vli uncompressed;
};

// One Stream with its Blocks in file order. The sizes are recomputed from the Blocks on each call,
// so a test can push another Block and compare again without updating any cached sum.
struct model_stream {
    std::vector<model_block> blocks;
    vuro_vli padding = 0;
    int check = -1; // -1: flags never set

    // Adds up the encoded lengths of the two integers in each record, not the sizes they stand
    // for. A Block of {21, 5} adds 1 + 1 = 2 bytes.
    vuro_vli list_size() const {
        vuro_vli n = 0;
        for (const model_block &b : blocks)
            n += vuro_vli_size(b.unpadded) + vuro_vli_size(b.uncompressed);
        return n;
    }
    vuro_vli blocks_size() const {
        vuro_vli n = 0;
        for (const model_block &b : blocks)
            n += ceil4(b.unpadded);
        return n;
    }
    vuro_vli uncompressed() const {
        vuro_vli n = 0;
        for (const model_block &b : blocks)
            n += b.uncompressed;
        return n;
    }
    // The 24 is the 12-byte Stream Header plus the 12-byte Stream Footer. One Block of {21, 5}
    // gives 24 + 8 + 24 = 56. Stream padding is left out, so callers that need file offsets add it
    // themselves.
    vuro_vli compressed_size() const {
        return 24 + field_size(blocks.size(), list_size()) + blocks_size();
    }
};

using model = std::vector<model_stream>;

// Builds a single-Stream Index through the public calls and hands ownership to the caller. The
// flags call is skipped for a negative check, which leaves the Stream without flags and lets
// expect_at test for a null flags pointer.
vuro_index *build_stream(const model_stream &s) {
    vuro_index *i = vuro_index_init(nullptr);
    EXPECT_NE(i, nullptr);
    if (s.check >= 0) {
        // Value initialisation leaves version at 0, which the library requires here:
        // StreamFlagsAndPadding shows that version 1 is refused.
        vuro_stream_flags f{};
        f.check = static_cast<vuro_check>(s.check);
        f.backward_size = VURO_VLI_UNKNOWN;
        EXPECT_EQ(vuro_index_stream_flags(i, &f), VURO_OK);
    }
    for (const model_block &b : s.blocks)
        EXPECT_EQ(vuro_index_append(i, nullptr, b.unpadded, b.uncompressed), VURO_OK);
    EXPECT_EQ(vuro_index_stream_padding(i, s.padding), VURO_OK);
    return i;
}

// Joins the Streams first to last (as an encoder of several Streams would).
vuro_index *build_forward(const model &m) {
    // The model must hold at least one Stream. A successful vuro_index_cat takes over its second
    // argument, which is why the temporary Indexes are not ended here.
    vuro_index *i = build_stream(m[0]);
    for (size_t k = 1; k < m.size(); ++k)
        EXPECT_EQ(vuro_index_cat(i, build_stream(m[k]), nullptr), VURO_OK);
    return i;
}

// Joins the Streams last to first (as a reader walking a file backwards would).
vuro_index *build_backward(const model &m) {
    vuro_index *i = build_stream(m.back());
    // The test reads k before decrementing it, so the unsigned counter stops at 0 without
    // wrapping. With three Streams the body runs for k = 1 and then k = 0.
    for (size_t k = m.size() - 1; k-- > 0;) {
        vuro_index *front = build_stream(m[k]);
        EXPECT_EQ(vuro_index_cat(front, i, nullptr), VURO_OK);
        // The old i now belongs to front, so front becomes the Index to carry on with; using the
        // old pointer again would touch an Index that was given away.
        i = front;
    }
    return i;
}

// Joins the halves separately and then the two results, so that both sides hold several Streams.
vuro_index *build_halves(const model &m) {
    if (m.size() < 2) return build_forward(m);
    // With seven Streams mid is 3, so three are joined forwards and four backwards before the
    // final join.
    const size_t mid = m.size() / 2;
    vuro_index *a = build_forward(model(m.begin(), m.begin() + mid));
    vuro_index *b = build_backward(model(m.begin() + mid, m.end()));
    EXPECT_EQ(vuro_index_cat(a, b, nullptr), VURO_OK);
    return a;
}

// Where an iterator should stand, as zero-based indexes into the model. The library counts from
// one, so expect_at adds 1 when it compares.
struct position {
    size_t stream;
    long block; // -1: a Stream reported without a Block
};

// Lists the stops of a full walk in one mode. For an empty Stream followed by one whose Blocks
// hold 50 and 0 bytes, ANY gives (0,-1), (1,0), (1,1); BLOCK drops the first; NONEMPTY_BLOCK keeps
// (1,0) alone; STREAM gives (0,-1), (1,0).
std::vector<position> expected_positions(const model &m, vuro_index_iter_mode mode) {
    std::vector<position> out;
    for (size_t s = 0; s < m.size(); ++s) {
        const auto &blocks = m[s].blocks;
        if (mode == VURO_INDEX_ITER_STREAM) {
            out.push_back({s, blocks.empty() ? -1 : 0});
            continue;
        }
        if (blocks.empty() && mode == VURO_INDEX_ITER_ANY) out.push_back({s, -1});
        for (size_t b = 0; b < blocks.size(); ++b)
            if (mode != VURO_INDEX_ITER_NONEMPTY_BLOCK || blocks[b].uncompressed != 0)
                out.push_back({s, long(b)});
    }
    return out;
}

// Checks every public field of the iterator against the model position.
void expect_at(const vuro_index_iter &it, const model &m, position p) {
    vuro_vli c_off = 0, u_off = 0, blocks_before = 0;
    for (size_t s = 0; s < p.stream; ++s) {
        // Padding belongs to the Stream before it, so it moves the start of later Streams but is
        // not part of compressed_size.
        c_off += m[s].compressed_size() + m[s].padding;
        u_off += m[s].uncompressed();
        blocks_before += m[s].blocks.size();
    }
    const model_stream &ms = m[p.stream];
    EXPECT_EQ(it.stream.number, p.stream + 1);
    EXPECT_EQ(it.stream.block_count, ms.blocks.size());
    EXPECT_EQ(it.stream.compressed_offset, c_off);
    EXPECT_EQ(it.stream.uncompressed_offset, u_off);
    EXPECT_EQ(it.stream.compressed_size, ms.compressed_size());
    EXPECT_EQ(it.stream.uncompressed_size, ms.uncompressed());
    EXPECT_EQ(it.stream.padding, ms.padding);
    if (ms.check < 0) {
        EXPECT_EQ(it.stream.flags, nullptr);
    } else {
        ASSERT_NE(it.stream.flags, nullptr);
        EXPECT_EQ(int(it.stream.flags->check), ms.check);
    }
    // The block fields are left unchecked when the iterator reports a Stream without Blocks, as
    // the model has no values for them.
    if (p.block < 0) return;

    // Compressed offsets within a Stream start at 12 because the Stream Header comes before the
    // first Block; uncompressed offsets start at 0.
    vuro_vli c = 12, u = 0;
    for (long b = 0; b < p.block; ++b) {
        c += ceil4(ms.blocks[b].unpadded);
        u += ms.blocks[b].uncompressed;
    }
    const model_block &mb = ms.blocks[p.block];
    EXPECT_EQ(it.block.number_in_stream, vuro_vli(p.block) + 1);
    EXPECT_EQ(it.block.number_in_file, blocks_before + p.block + 1);
    EXPECT_EQ(it.block.compressed_stream_offset, c);
    EXPECT_EQ(it.block.uncompressed_stream_offset, u);
    EXPECT_EQ(it.block.compressed_file_offset, c_off + c);
    EXPECT_EQ(it.block.uncompressed_file_offset, u_off + u);
    EXPECT_EQ(it.block.unpadded_size, mb.unpadded);
    EXPECT_EQ(it.block.total_size, ceil4(mb.unpadded));
    EXPECT_EQ(it.block.uncompressed_size, mb.uncompressed);
}

// Compares the totals first, then walks the Index in each mode, then looks up single bytes. It
// only reads the Index, so it can be called again after the Index has been changed.
void expect_matches_model(const vuro_index *i, const model &m) {
    vuro_vli blocks = 0, total = 0, uncompressed = 0, list = 0, file = 0;
    for (const model_stream &s : m) {
        blocks += s.blocks.size();
        total += s.blocks_size();
        uncompressed += s.uncompressed();
        list += s.list_size();
        file += s.compressed_size() + s.padding;
    }
    EXPECT_EQ(vuro_index_stream_count(i), m.size());
    EXPECT_EQ(vuro_index_block_count(i), blocks);
    EXPECT_EQ(vuro_index_total_size(i), total);
    EXPECT_EQ(vuro_index_uncompressed_size(i), uncompressed);
    // The size is that of one Index field covering the Blocks of all Streams together, not the sum
    // of the separate fields. Two empty Streams give a Stream size of 24 + 0 + 8 = 32 but a file
    // size of 64.
    EXPECT_EQ(vuro_index_size(i), field_size(blocks, list));
    EXPECT_EQ(vuro_index_stream_size(i), 24 + total + field_size(blocks, list));
    EXPECT_EQ(vuro_index_file_size(i), file);
    // Memory use must depend on the two counts alone, so the order in which the Streams were
    // joined must not show here.
    EXPECT_EQ(vuro_index_memused(i), vuro_index_memusage(m.size(), blocks));

    // One bit for each check ID in use; a Stream whose flags were not set adds no bit.
    uint32_t checks = 0;
    for (const model_stream &s : m)
        if (s.check >= 0) checks |= 1u << s.check;
    EXPECT_EQ(vuro_index_checks(i), checks);

    for (int mode = 0; mode <= 3; ++mode) {
        SCOPED_TRACE(mode);
        const auto want = expected_positions(m, static_cast<vuro_index_iter_mode>(mode));
        vuro_index_iter it;
        // Each mode starts from a new iterator, so a stop left over from the previous mode cannot
        // hide a missing one.
        vuro_index_iter_init(&it, i);
        for (const position &p : want) {
            // The iterator returns false when it has moved to a new position and true when there
            // is nothing more, so false is the success case.
            ASSERT_FALSE(vuro_index_iter_next(&it, static_cast<vuro_index_iter_mode>(mode)));
            expect_at(it, m, p);
        }
        EXPECT_TRUE(vuro_index_iter_next(&it, static_cast<vuro_index_iter_mode>(mode)));
        // The end leaves the iterator where it was.
        if (!want.empty()) expect_at(it, m, want.back());
    }

    // Every byte of uncompressed data is found in the Block that holds it; empty Blocks never.
    vuro_index_iter it;
    // One iterator serves all lookups, so each search also has to work from wherever the last one
    // left it.
    vuro_index_iter_init(&it, i);
    for (size_t s = 0, u = 0; s < m.size(); ++s) {
        for (size_t b = 0; b < m[s].blocks.size(); ++b) {
            const vuro_vli n = m[s].blocks[b].uncompressed;
            // Tries the first, middle and last byte of the Block. For an empty Block u + n - 1
            // would name a byte before it, hence the break before any lookup.
            for (vuro_vli target : {vuro_vli(u), vuro_vli(u + n / 2), vuro_vli(u + n - 1)}) {
                if (n == 0) break;
                ASSERT_FALSE(vuro_index_iter_locate(&it, target)) << target;
                expect_at(it, m, {s, long(b)});
            }
            u += n;
        }
    }
    // The total is one past the last valid offset, so it must not be found. That also covers an
    // Index without data, where even offset 0 fails.
    EXPECT_TRUE(vuro_index_iter_locate(&it, uncompressed));
}

// A Stream of n Blocks with varied sizes (some Blocks empty, many widths of integers).
model_stream varied_stream(size_t n, unsigned seed, int check) {
    // The sizes come from a linear congruential sequence, so a seed gives the same Blocks on each
    // run. Unpadded sizes start at 5, the smallest that vuro_index_append accepts. Seed 1 first
    // becomes 1103527590, which gives a Block of {40659, 170474}.
    model_stream s;
    s.check = check;
    for (size_t k = 0; k < n; ++k) {
        seed = seed * 1103515245u + 12345u;
        const vuro_vli unpadded = 5 + (seed >> 8) % 70000;
        const vuro_vli uncompressed = (seed % 7 == 0) ? 0 : (seed >> 4) % 200000;
        s.blocks.push_back({unpadded, uncompressed});
    }
    return s;
}

// ---- Tests -----------------------------------------------------------------------------------

TEST(Index, NewIndex) {
    // A new Index already describes one Stream without Blocks: 8 bytes of Index field plus 24 of
    // header and footer make 32. The failed Block searches must leave the iterator at the start,
    // or the ANY step after them would not report that Stream.
    vuro_index *i = vuro_index_init(nullptr);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(vuro_index_stream_count(i), 1u);
    EXPECT_EQ(vuro_index_block_count(i), 0u);
    EXPECT_EQ(vuro_index_size(i), 8u);
    EXPECT_EQ(vuro_index_stream_size(i), 32u);
    EXPECT_EQ(vuro_index_file_size(i), 32u);
    EXPECT_EQ(vuro_index_checks(i), 0u);
    EXPECT_EQ(vuro_index_memused(i), 432u);

    vuro_index_iter it;
    vuro_index_iter_init(&it, i);
    EXPECT_TRUE(vuro_index_iter_next(&it, VURO_INDEX_ITER_BLOCK));
    EXPECT_TRUE(vuro_index_iter_next(&it, VURO_INDEX_ITER_NONEMPTY_BLOCK));
    ASSERT_FALSE(vuro_index_iter_next(&it, VURO_INDEX_ITER_ANY));
    EXPECT_EQ(it.stream.number, 1u);
    EXPECT_EQ(it.stream.compressed_size, 32u);
    EXPECT_EQ(it.stream.flags, nullptr);
    EXPECT_TRUE(vuro_index_iter_next(&it, VURO_INDEX_ITER_ANY));
    EXPECT_TRUE(vuro_index_iter_locate(&it, 0));
    vuro_index_end(i, nullptr);
    vuro_index_end(nullptr, nullptr);
}

// The expected values follow 136 + 296 per Stream + 8288 per started group of 512 Blocks. 513
// Blocks need two groups, so one Stream takes 432 + 16576 = 17008 bytes. UINT64_MAX reports counts
// that are refused.
TEST(Index, Memusage) {
    struct row {
        vuro_vli streams, blocks;
        uint64_t usage;
    };
    // The largest accepted Block count is an exact multiple of 512. One Block more starts another
    // group, and the sum would no longer fit in 64 bits.
    const row rows[] = {
        {1, 0, 432},
        {1, 1, 8720},
        {1, 512, 8720},
        {1, 513, 432 + 2 * 8288},
        {3, 1024, 136 + 3 * 296 + 2 * 8288},
        {0, 5, UINT64_MAX},
        {vuro_vli(1) << 32, 0, UINT64_MAX},
        {UINT32_MAX, 0, 136 + uint64_t(UINT32_MAX) * 296},
        {1, VURO_VLI_MAX + 1, UINT64_MAX},
        {1, VURO_VLI_C(0x0FD08E5500FD0800),
         136 + 296 + VURO_VLI_C(0x0FD08E5500FD0800) / 512 * 8288},
        {1, VURO_VLI_C(0x0FD08E5500FD0801), UINT64_MAX},
    };
    for (const row &r : rows)
        EXPECT_EQ(vuro_index_memusage(r.streams, r.blocks), r.usage)
            << r.streams << " " << r.blocks;
}

// The rows run against one Index and build on each other, so their order matters. Once the Block
// of VURO_VLI_MAX bytes is in, only Blocks without uncompressed data still fit.
TEST(Index, AppendLimits) {
    vuro_index *i = vuro_index_init(nullptr);
    ASSERT_NE(i, nullptr);
    struct row {
        vuro_vli unpadded, uncompressed;
        vuro_ret ret;
    };
    // Arguments that are invalid by themselves give VURO_PROG_ERROR; valid ones that would push a
    // total past the limit give VURO_DATA_ERROR. The second Block of 2^62 would bring the
    // compressed sum to at least 2^63.
    const row rows[] = {
        {4, 0, VURO_PROG_ERROR},
        {0x7FFFFFFFFFFFFFFD, 0, VURO_PROG_ERROR},
        {5, VURO_VLI_MAX + 1, VURO_PROG_ERROR},
        // Passes the argument check, but the file would exceed VURO_VLI_MAX.
        {VURO_UNPADDED_SIZE_MAX, 0, VURO_DATA_ERROR},
        {5, VURO_VLI_MAX, VURO_OK},
        {5, 1, VURO_DATA_ERROR}, // uncompressed sum overflows
        {5, 0, VURO_OK},
        {VURO_VLI_C(1) << 62, 0, VURO_OK},
        {VURO_VLI_C(1) << 62, 0, VURO_DATA_ERROR}, // compressed sum too large
    };
    vuro_vli blocks = 0;
    for (const row &r : rows) {
        const vuro_vli before = vuro_index_file_size(i);
        EXPECT_EQ(vuro_index_append(i, nullptr, r.unpadded, r.uncompressed), r.ret)
            << r.unpadded << " " << r.uncompressed;
        if (r.ret == VURO_OK)
            ++blocks;
        else
            EXPECT_EQ(vuro_index_file_size(i), before) << "failed appends change nothing";
        EXPECT_EQ(vuro_index_block_count(i), blocks);
    }
    EXPECT_EQ(vuro_index_append(nullptr, nullptr, 5, 0), VURO_PROG_ERROR);
    vuro_index_end(i, nullptr);
}

// Each bad flags structure differs from the valid one in a single field, so each error code can be
// tied to that field.
TEST(Index, StreamFlagsAndPadding) {
    vuro_index *i = vuro_index_init(nullptr);
    ASSERT_NE(i, nullptr);
    vuro_stream_flags f{};
    f.check = VURO_CHECK_SHA256;
    f.backward_size = VURO_VLI_UNKNOWN;
    vuro_stream_flags bad = f;
    bad.version = 1;
    EXPECT_EQ(vuro_index_stream_flags(i, &bad), VURO_OPTIONS_ERROR);
    bad = f;
    bad.check = static_cast<vuro_check>(16);
    EXPECT_EQ(vuro_index_stream_flags(i, &bad), VURO_PROG_ERROR);
    bad = f;
    // A stored backward size is a multiple of four, so 5 cannot occur in a valid footer.
    bad.backward_size = 5;
    EXPECT_EQ(vuro_index_stream_flags(i, &bad), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_index_stream_flags(i, nullptr), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_index_checks(i), 0u) << "failed calls store nothing";
    ASSERT_EQ(vuro_index_stream_flags(i, &f), VURO_OK);
    EXPECT_EQ(vuro_index_checks(i), 1u << 10);

    EXPECT_EQ(vuro_index_stream_padding(i, 2), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_index_stream_padding(i, VURO_VLI_MAX + 1), VURO_PROG_ERROR);
    // A Stream without Blocks takes 32 bytes, and 32 + 400 gives the 432 expected below.
    ASSERT_EQ(vuro_index_stream_padding(i, 400), VURO_OK);
    EXPECT_EQ(vuro_index_file_size(i), 432u);
    EXPECT_EQ(vuro_index_stream_padding(i, (VURO_VLI_MAX - 31) & ~vuro_vli(3)), VURO_DATA_ERROR);
    EXPECT_EQ(vuro_index_file_size(i), 432u) << "the old padding stays";
    // With a limit of 2^63 - 1 this padding is 2^63 - 36, and the 32 bytes of the Stream bring the
    // file to 2^63 - 4. The refused value was 2^63 - 32, which reaches 2^63. The 400 set earlier
    // is replaced, not added to.
    ASSERT_EQ(vuro_index_stream_padding(i, (VURO_VLI_MAX - 32) & ~vuro_vli(3)), VURO_OK);
    // With the largest padding even the smallest Block no longer fits.
    EXPECT_EQ(vuro_index_append(i, nullptr, 5, 0), VURO_DATA_ERROR);
    ASSERT_EQ(vuro_index_stream_padding(i, 0), VURO_OK);
    EXPECT_EQ(vuro_index_append(i, nullptr, 5, 0), VURO_OK);
    vuro_index_end(i, nullptr);
}

TEST(Index, MatchesModel) {
    model_stream empty;
    model_stream empty_padded;
    empty_padded.padding = 8;
    empty_padded.check = 1;
    // Puts empty Blocks at the start, next to each other and at the end, the places where skipping
    // them is easiest to get wrong.
    model_stream empty_blocks;
    empty_blocks.check = 4;
    empty_blocks.blocks = {{17, 0}, {17, 0}, {100, 50}, {17, 0}, {20, 10}, {17, 0}};
    // 127 is the largest value that fits in one byte of a variable-length integer and 128 needs
    // two, so list_size is tested on both sides of that step.
    model_stream huge_sizes;
    huge_sizes.blocks = {{VURO_VLI_C(1) << 40, VURO_VLI_C(1) << 50}, {6, 127}, {7, 128}};
    huge_sizes.padding = 1024;

    const struct {
        const char *what;
        model m;
    } cases[] = {
        {"one empty Stream", {empty}},
        {"one Block", {{{{21, 5}}, 0, 1}}},
        {"several groups", {varied_stream(1500, 1, 10)}},
        {"empty Blocks", {empty_blocks}},
        {"mixed Streams",
         {varied_stream(3, 2, 0), empty_padded, empty_blocks, varied_stream(600, 3, 4), empty,
          huge_sizes, varied_stream(1, 4, -1)}},
        {"many small Streams",
         {varied_stream(2, 5, 1), varied_stream(1, 6, 4), empty, varied_stream(5, 7, 10),
          empty_padded, varied_stream(1, 8, 0), varied_stream(9, 9, 1), empty,
          varied_stream(1, 10, 1), varied_stream(2, 11, 4), varied_stream(3, 12, -1)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Three ways of joining the same Streams must give Indexes that cannot be told apart
        // through the public calls.
        for (auto build : {build_forward, build_backward, build_halves}) {
            vuro_index *i = build(c.m);
            ASSERT_NE(i, nullptr);
            expect_matches_model(i, c.m);
            vuro_index *d = vuro_index_dup(i, nullptr);
            ASSERT_NE(d, nullptr);
            // The source is freed before the duplicate is checked, so a duplicate that still
            // pointed into it would be caught, most clearly under a memory checker.
            vuro_index_end(i, nullptr);
            {
                SCOPED_TRACE("duplicate");
                expect_matches_model(d, c.m);
            }
            // A duplicate accepts more Blocks like the original would.
            model grown = c.m;
            // vuro_index_append adds to the last Stream, so the model grows at its back as well.
            grown.back().blocks.push_back({33, 44});
            ASSERT_EQ(vuro_index_append(d, nullptr, 33, 44), VURO_OK);
            {
                SCOPED_TRACE("grown duplicate");
                expect_matches_model(d, grown);
            }
            vuro_index_end(d, nullptr);
        }
    }
}

// After a failed vuro_index_cat both Indexes still belong to the caller, so each one is ended
// separately here.
TEST(Index, CatErrorsChangeNothing) {
    vuro_index *a = vuro_index_init(nullptr);
    vuro_index *b = vuro_index_init(nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(vuro_index_cat(a, nullptr, nullptr), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_index_cat(nullptr, b, nullptr), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_index_cat(a, a, nullptr), VURO_PROG_ERROR);

    // Each file is just below 2^62 + 2^61; together they exceed VURO_VLI_MAX.
    ASSERT_EQ(vuro_index_append(a, nullptr, (VURO_VLI_C(3) << 61) - 100, 1), VURO_OK);
    ASSERT_EQ(vuro_index_append(b, nullptr, (VURO_VLI_C(3) << 61) - 100, 1), VURO_OK);
    const vuro_vli a_size = vuro_index_file_size(a);
    EXPECT_EQ(vuro_index_cat(a, b, nullptr), VURO_DATA_ERROR);
    EXPECT_EQ(vuro_index_stream_count(a), 1u);
    EXPECT_EQ(vuro_index_file_size(a), a_size);
    vuro_index_end(b, nullptr);

    // Uncompressed sizes that together exceed VURO_VLI_MAX.
    b = vuro_index_init(nullptr);
    vuro_index *c = vuro_index_init(nullptr);
    // VURO_VLI_MAX - 1 plus 2 is one more than the limit, while the compressed sizes stay small,
    // so only the uncompressed sum can cause the error.
    ASSERT_EQ(vuro_index_append(b, nullptr, 8, VURO_VLI_MAX - 1), VURO_OK);
    ASSERT_EQ(vuro_index_append(c, nullptr, 8, 2), VURO_OK);
    EXPECT_EQ(vuro_index_cat(b, c, nullptr), VURO_DATA_ERROR);
    EXPECT_EQ(vuro_index_stream_count(b), 1u);
    vuro_index_end(a, nullptr);
    vuro_index_end(b, nullptr);
    vuro_index_end(c, nullptr);
}

TEST(Index, CatNumbersAndOffsets) {
    model_stream s1 = varied_stream(3, 21, 1);
    s1.padding = 12;
    model_stream s2 = varied_stream(2, 22, 4);
    model_stream s3 = varied_stream(4, 23, 10);
    vuro_index *a = build_stream(s1);
    // The source holds two Streams of its own, so joining has to renumber them from 1 and 2 to 2
    // and 3 and shift their offsets.
    vuro_index *b = build_forward({s2, s3});
    ASSERT_EQ(vuro_index_cat(a, b, nullptr), VURO_OK);

    vuro_index_iter it;
    vuro_index_iter_init(&it, a);
    const vuro_vli first_file = s1.compressed_size() + 12;
    ASSERT_FALSE(vuro_index_iter_next(&it, VURO_INDEX_ITER_STREAM));
    EXPECT_EQ(it.stream.number, 1u);
    ASSERT_FALSE(vuro_index_iter_next(&it, VURO_INDEX_ITER_STREAM));
    EXPECT_EQ(it.stream.number, 2u);
    EXPECT_EQ(it.stream.compressed_offset, first_file);
    // In STREAM mode the iterator also stands on the first Block of the Stream. Three Blocks come
    // before the second Stream, so its first is number 4; two more make the third Stream start at
    // 6.
    EXPECT_EQ(it.block.number_in_file, 4u);
    ASSERT_FALSE(vuro_index_iter_next(&it, VURO_INDEX_ITER_STREAM));
    EXPECT_EQ(it.stream.number, 3u);
    EXPECT_EQ(it.stream.compressed_offset, first_file + s2.compressed_size());
    EXPECT_EQ(it.block.number_in_file, 6u);
    EXPECT_EQ(it.block.number_in_stream, 1u);
    EXPECT_TRUE(vuro_index_iter_next(&it, VURO_INDEX_ITER_STREAM));
    EXPECT_EQ(vuro_index_checks(a), (1u << 1) | (1u << 4) | (1u << 10));
    vuro_index_end(a, nullptr);
}

TEST(Index, LocateOverEmptyBlocks) {
    model_stream s;
    // Bytes 0 to 3 lie in Block 1 and bytes 4 to 9 in Block 5; Blocks 2 to 4 all start at offset 4
    // but hold nothing. Offset 10 is therefore past the end.
    s.blocks = {{10, 4}, {17, 0}, {17, 0}, {17, 0}, {30, 6}};
    vuro_index *i = build_stream(s);
    vuro_index_iter it;
    vuro_index_iter_init(&it, i);
    ASSERT_FALSE(vuro_index_iter_locate(&it, 4));
    EXPECT_EQ(it.block.number_in_stream, 5u) << "the empty Blocks at offset 4 are passed over";
    EXPECT_EQ(it.block.uncompressed_stream_offset, 4u);
    ASSERT_FALSE(vuro_index_iter_locate(&it, 3));
    EXPECT_EQ(it.block.number_in_stream, 1u);

    // Failing calls leave the iterator as it was.
    EXPECT_TRUE(vuro_index_iter_locate(&it, 10));
    EXPECT_EQ(it.block.number_in_stream, 1u);
    // 4 is outside the four modes, 0 to 3, and is answered like the end of the Index.
    EXPECT_TRUE(vuro_index_iter_next(&it, static_cast<vuro_index_iter_mode>(4)));
    EXPECT_EQ(it.block.number_in_stream, 1u);
    // And the iterator continues from the located Block.
    ASSERT_FALSE(vuro_index_iter_next(&it, VURO_INDEX_ITER_NONEMPTY_BLOCK));
    EXPECT_EQ(it.block.number_in_stream, 5u);
    ASSERT_FALSE(vuro_index_iter_locate(&it, 0));
    // BLOCK mode stops at the empty Block 2, whereas NONEMPTY_BLOCK above went from Block 1
    // straight to 5.
    ASSERT_FALSE(vuro_index_iter_next(&it, VURO_INDEX_ITER_BLOCK));
    EXPECT_EQ(it.block.number_in_stream, 2u);
    vuro_index_iter_rewind(&it);
    ASSERT_FALSE(vuro_index_iter_next(&it, VURO_INDEX_ITER_BLOCK));
    EXPECT_EQ(it.block.number_in_stream, 1u);
    vuro_index_end(i, nullptr);
}

// Concatenation replaces the last group of dest by a trimmed copy; an iterator standing on
// any Block of dest, the last one included, must keep working afterwards.
TEST(Index, IteratorSurvivesCatAsDestination) {
    // The counts surround the group size of 512: a nearly empty group, a full one, a second group
    // with a single Block, and 1100, which fills two groups and leaves 76 Blocks in a third.
    for (size_t n : {size_t(1), size_t(2), size_t(512), size_t(513), size_t(1100)}) {
        SCOPED_TRACE(n);
        model m = {varied_stream(n, 31, 1), varied_stream(3, 32, 4)};
        vuro_index *a = build_stream(m[0]);
        vuro_index_iter it;
        vuro_index_iter_init(&it, a);
        for (size_t k = 0; k < n; ++k)
            ASSERT_FALSE(vuro_index_iter_next(&it, VURO_INDEX_ITER_BLOCK));
        expect_at(it, m, {0, long(n - 1)});

        // The iterator is deliberately not initialised again after the join, so the steps below
        // depend on its old position still being valid.
        ASSERT_EQ(vuro_index_cat(a, build_stream(m[1]), nullptr), VURO_OK);
        // The Index grew meanwhile: continue to the Blocks of the second Stream.
        for (long k = 0; k < 3; ++k) {
            ASSERT_FALSE(vuro_index_iter_next(&it, VURO_INDEX_ITER_BLOCK));
            expect_at(it, m, {1, k});
        }
        EXPECT_TRUE(vuro_index_iter_next(&it, VURO_INDEX_ITER_BLOCK));
        vuro_index_end(a, nullptr);
    }
}

TEST(Index, AllocationFailuresLeaveNoLeaksAndNoChanges) {
    // 600 Blocks need two groups, and the Stream without Blocks has none, so the duplicate makes
    // several allocations that can fail.
    const model m = {varied_stream(600, 41, 1), varied_stream(0, 42, 4), varied_stream(5, 43, 4)};
    vuro_index *src = build_forward(m);
    // Each round moves the failure to a later allocation. Whether the duplicate is refused or
    // completed, no memory may stay allocated at the end of the round.
    for (long fail = 1; fail < 12; ++fail) {
        failing_allocator fa(fail);
        vuro_index *d = vuro_index_dup(src, &fa.a);
        if (d != nullptr) {
            expect_matches_model(d, m);
            vuro_index_end(d, &fa.a);
        }
        EXPECT_EQ(fa.live, 0) << fail;
    }

    for (long fail = 1; fail < 8; ++fail) {
        failing_allocator fa(fail);
        vuro_index *i = vuro_index_init(&fa.a);
        if (i == nullptr) {
            EXPECT_EQ(fa.live, 0);
            continue;
        }
        vuro_vli appended = 0;
        // 1030 Blocks cross two group boundaries, so a failure can hit an append in the middle of
        // the run. The count must rise only for appends that succeeded.
        for (int k = 0; k < 1030; ++k) {
            const vuro_ret ret = vuro_index_append(i, &fa.a, 40, 100);
            ASSERT_TRUE(ret == VURO_OK || ret == VURO_MEM_ERROR);
            appended += ret == VURO_OK;
            EXPECT_EQ(vuro_index_block_count(i), appended);
        }
        // The Index given up by vuro_index_cat is freed through the same allocator.
        fa.fail_at = fa.calls + 3; // other's two records, then the trimmed group fails
        vuro_index *other = vuro_index_init(&fa.a);
        ASSERT_NE(other, nullptr);
        const vuro_ret ret = vuro_index_cat(i, other, &fa.a);
        // Ownership depends on the result: after a failure other must be ended separately, after
        // success it is part of i and ending it again would free it twice.
        if (ret != VURO_OK) {
            EXPECT_EQ(ret, VURO_MEM_ERROR);
            EXPECT_EQ(vuro_index_stream_count(i), 1u);
            EXPECT_EQ(vuro_index_block_count(i), appended);
            vuro_index_end(other, &fa.a);
        } else {
            EXPECT_EQ(vuro_index_stream_count(i), 2u);
        }
        vuro_index_end(i, &fa.a);
        EXPECT_EQ(fa.live, 0) << fail;
    }
    vuro_index_end(src, nullptr);
}

} // namespace
