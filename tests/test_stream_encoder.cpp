// .xz Stream encoder and the one-call Stream functions: the five actions and where they put
// Block boundaries, filter updates, initialisation errors and the buffer bound.
#include "vuro.h"
#include "xz_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using vuro_test::bytes;
using vuro_test::counting_allocator;
using vuro_test::lzma2_chain;

// Fills the buffer with a letter pattern that repeats every 23 bytes, from 'a' to 'w', replacing
// about one byte in eight with a random one, so the data has both matches and literals. The
// generator is seeded the same way on each run, so equal arguments give equal bytes and outputs of
// separate encodes can be compared.
bytes sample(size_t size, uint32_t seed = 5) {
    bytes b(size);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size; ++i)
        b[i] = rng() % 8 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>('a' + i % 23);
    return b;
}

vuro_options_delta byte_delta(uint32_t dist) {
    vuro_options_delta delta;
    // Clears the fields that are not set below, so the options hold no indeterminate values.
    std::memset(&delta, 0, sizeof(delta));
    delta.type = VURO_DELTA_TYPE_BYTE;
    delta.dist = dist;
    return delta;
}

// One step of a streaming encode: the input bytes to give and the action to use for them.
struct step {
    // Counted from where the previous step stopped; the sizes of a list must not add up to more
    // than the input given to encode_steps, which does not check this.
    size_t size;
    vuro_action action;
};

// Runs the steps with at most out_step output bytes per call and returns the whole output.
bytes encode_steps(vuro_stream *strm, const bytes &input, const std::vector<step> &steps,
                   size_t out_step = 1 << 16) {
    bytes out;
    bytes buf(out_step);
    size_t pos = 0;
    for (const step &s : steps) {
        // Input is set once per step, outside the inner loop: vuro_code advances next_in and
        // lowers avail_in itself, so a step that needs many calls goes on where the last one
        // stopped.
        strm->next_in = input.data() + pos;
        strm->avail_in = s.size;
        pos += s.size;
        while (true) {
            // The same small buffer is offered afresh for each call, since the bytes of the last
            // call have already been appended to out.
            strm->next_out = buf.data();
            strm->avail_out = buf.size();
            const vuro_ret ret = vuro_code(strm, s.action);
            out.insert(out.end(), buf.data(), strm->next_out);
            // VURO_RUN has no end signal of its own, so the step is over once the input is used up
            // and the call left output room. A full buffer may mean that more output is waiting,
            // so the loop calls again in that case.
            if (s.action == VURO_RUN && strm->avail_in == 0 && strm->avail_out != 0) break;
            // The flushes, the barrier and the finish all report completion with VURO_STREAM_END;
            // after a flush or a barrier the same handle takes the next step.
            if (ret == VURO_STREAM_END) break;
            EXPECT_EQ(ret, VURO_OK);
            // Stops at the first error with the partial output, because repeating a failing call
            // might never end the loop.
            if (ret != VURO_OK) return out;
        }
    }
    return out;
}

// Without ret_out, a result other than VURO_OK is recorded as a failure of the calling test,
// though the decoded bytes are still returned. With ret_out the caller judges the result itself.
bytes decode(const bytes &xz, vuro_ret *ret_out = nullptr) {
    vuro_ret ret;
    bytes out = vuro_test::xz_buffer_decode(xz, &ret, 1 << 22);
    if (ret_out != nullptr)
        *ret_out = ret;
    else
        EXPECT_EQ(ret, VURO_OK);
    return out;
}

// The uncompressed sizes of the Blocks that the Index of a single-Stream file lists.
std::vector<vuro_vli> block_sizes(const bytes &xz) {
    vuro_index *index = xz_test::index_of_file(xz);
    std::vector<vuro_vli> sizes;
    // An unreadable file gives an empty list, so the caller's comparison with the expected sizes
    // fails instead of a null index being used.
    if (index == nullptr) return sizes;
    vuro_index_iter iter;
    vuro_index_iter_init(&iter, index);
    // The iterator returns false while it has moved to another Block and true once there are none
    // left, hence the negation.
    while (!vuro_index_iter_next(&iter, VURO_INDEX_ITER_BLOCK))
        sizes.push_back(iter.block.uncompressed_size);
    vuro_index_end(index, nullptr);
    return sizes;
}

TEST(StreamEncoder, EmptyInputIsThirtyTwoBytes) {
    lzma2_chain chain(0);
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_stream_encoder(&strm, chain.filters, VURO_CHECK_CRC64), VURO_OK);
    // Flushes with nothing to flush write no Block.
    const bytes out = encode_steps(
        &strm, {},
        {{0, VURO_FULL_FLUSH}, {0, VURO_SYNC_FLUSH}, {0, VURO_FULL_BARRIER}, {0, VURO_FINISH}});
    vuro_end(&strm);
    // 12 bytes of Stream Header, 8 of Index and 12 of Stream Footer. This must be an ASSERT
    // because the checks below read fixed offsets up to 19.
    ASSERT_EQ(out.size(), 32u);

    bytes one_call(64);
    size_t pos = 0;
    ASSERT_EQ(vuro_stream_buffer_encode(chain.filters, VURO_CHECK_CRC64, nullptr, nullptr, 0,
                                        one_call.data(), &pos, one_call.size()),
              VURO_OK);
    // Cuts the 64-byte buffer to what was written, so that the comparison covers length as well as
    // content.
    one_call.resize(pos);
    EXPECT_EQ(out, one_call);
    // Stream Header, an Index of no records (00 00, padding, CRC32), Stream Footer.
    EXPECT_EQ(out[12], 0x00);
    EXPECT_EQ(out[13], 0x00);
    // The CRC32 covers the four bytes at 12 to 15 and is stored after them with the lowest byte
    // first, so it is put together from 16 to 19 by shifts.
    EXPECT_EQ(vuro_crc32(&out[12], 4, 0),
              out[16] | out[17] << 8 | out[18] << 16 | uint32_t(out[19]) << 24);
    if (vuro_filter_decoder_is_supported(VURO_FILTER_LZMA2)) {
        EXPECT_TRUE(decode(out).empty());
    }
}

// Checks that full flushes and full barriers end a Block while sync flushes and plain runs do not.
// In the "mixed" case the first byte is a Block by itself, then 999 + 1000 + 3000 bytes join into
// one of 4999, and the rest makes 35000. A second full flush without new input adds no empty
// Block.
TEST(StreamEncoder, ActionsPlaceBlockBoundaries) {
    const bytes input = sample(40000);
    lzma2_chain chain(1);
    const struct {
        const char *name;
        // The sizes of each case add up to 40000, the whole input, as the decoded result is
        // compared with all of it.
        std::vector<step> steps;
        std::vector<vuro_vli> blocks;
    } cases[] = {
        {"finish only", {{40000, VURO_FINISH}}, {40000}},
        {"run then finish", {{10000, VURO_RUN}, {30000, VURO_FINISH}}, {40000}},
        {"sync flush keeps one Block",
         {{1000, VURO_SYNC_FLUSH},
          {0, VURO_SYNC_FLUSH},
          {20000, VURO_SYNC_FLUSH},
          {19000, VURO_FINISH}},
         {40000}},
        {"full flush twice in a row",
         {{1000, VURO_FULL_FLUSH}, {0, VURO_FULL_FLUSH}, {39000, VURO_FINISH}},
         {1000, 39000}},
        {"full barrier",
         {{25000, VURO_FULL_BARRIER}, {15000, VURO_FULL_FLUSH}, {0, VURO_FINISH}},
         {25000, 15000}},
        {"mixed",
         {{1, VURO_FULL_FLUSH},
          {999, VURO_RUN},
          {1000, VURO_SYNC_FLUSH},
          {3000, VURO_FULL_FLUSH},
          {35000, VURO_RUN},
          {0, VURO_FINISH}},
         {1, 4999, 35000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Room for 1 or 5 bytes makes the encoder stop and resume inside headers, Blocks and the
        // Index; the boundaries must not depend on that.
        for (size_t out_step : {size_t(1), size_t(5), size_t(1 << 16)}) {
            SCOPED_TRACE(out_step);
            vuro_stream strm = VURO_STREAM_INIT;
            ASSERT_EQ(vuro_stream_encoder(&strm, chain.filters, VURO_CHECK_CRC32), VURO_OK);
            const bytes xz = encode_steps(&strm, input, c.steps, out_step);
            vuro_end(&strm);
            EXPECT_EQ(block_sizes(xz), c.blocks);
            EXPECT_EQ(decode(xz), input);
        }
    }
}

TEST(StreamEncoder, InitErrors) {
    lzma2_chain chain(0);
    vuro_options_delta delta = byte_delta(1);
    // The delta filter may not be the last of a chain, so the chain is refused although its
    // options are valid.
    const vuro_filter delta_only[] = {{VURO_FILTER_DELTA, &delta}, {VURO_VLI_UNKNOWN, nullptr}};
    const struct {
        const char *name;
        const vuro_filter *filters;
        // Held as a plain integer so that the table can carry values outside the named checks,
        // such as 16; it is cast at the calls.
        uint32_t check;
        vuro_ret expected;
    } cases[] = {
        {"null chain", nullptr, VURO_CHECK_CRC32, VURO_PROG_ERROR},
        {"check 16", chain.filters, 16, VURO_PROG_ERROR},
        {"reserved check", chain.filters, 5, VURO_UNSUPPORTED_CHECK},
        {"delta alone", delta_only, VURO_CHECK_CRC32, VURO_OPTIONS_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vuro_stream strm = VURO_STREAM_INIT;
        EXPECT_EQ(vuro_stream_encoder(&strm, c.filters, static_cast<vuro_check>(c.check)),
                  c.expected);
        // A failed initialisation leaves no internal state on the handle, so this loop has no
        // vuro_end.
        EXPECT_EQ(strm.internal, nullptr);

        bytes out(256);
        size_t pos = 0;
        // The buffer serves as both input and output, which is tolerable here because a refusal is
        // expected in every case. The exact code is compared for the streaming initialiser alone;
        // here it is enough that the call fails and leaves pos at 0.
        const vuro_ret one_call =
            vuro_stream_buffer_encode(c.filters, static_cast<vuro_check>(c.check), nullptr,
                                      out.data(), 10, out.data(), &pos, out.size());
        EXPECT_NE(one_call, VURO_OK);
        EXPECT_EQ(pos, 0u);
    }
}

TEST(StreamEncoder, FilterUpdates) {
    const bytes input = sample(30000);
    lzma2_chain chain(0);
    vuro_options_delta delta = byte_delta(4);
    lzma2_chain other(3);
    const vuro_filter delta_chain[] = {{VURO_FILTER_DELTA, &delta},
                                       {VURO_FILTER_LZMA2, &other.options},
                                       {VURO_VLI_UNKNOWN, nullptr}};

    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_stream_encoder(&strm, chain.filters, VURO_CHECK_CRC64), VURO_OK);
    // encode_steps starts reading at the front of the vector it is given, so the input is cut into
    // separate vectors of 10000, 5000 and 15000 bytes for the three calls.
    const bytes part1(input.begin(), input.begin() + 10000);
    const bytes part2(input.begin() + 10000, input.begin() + 15000);
    const bytes part3(input.begin() + 15000, input.end());
    bytes xz = encode_steps(&strm, part1, {{part1.size(), VURO_FULL_FLUSH}});
    // Between Blocks any chain may follow.
    ASSERT_EQ(vuro_filters_update(&strm, delta_chain), VURO_OK);
    // The caller's records may change afterwards: the encoder keeps its own copy.
    delta.dist = 200;
    // VURO_RUN opens the second Block and leaves it open, which puts the next update inside a
    // Block.
    const bytes mid = encode_steps(&strm, part2, {{part2.size(), VURO_RUN}});
    // Inside a Block another kind of filter is refused, and the Block goes on unchanged.
    EXPECT_EQ(vuro_filters_update(&strm, chain.filters), VURO_PROG_ERROR);
    const bytes end = encode_steps(&strm, part3, {{part3.size(), VURO_FINISH}});
    vuro_end(&strm);
    xz.insert(xz.end(), mid.begin(), mid.end());
    xz.insert(xz.end(), end.begin(), end.end());

    EXPECT_EQ(decode(xz), input);
    // The full flush closed the first Block at 10000 bytes; the refused update did not split the
    // second, which holds 5000 + 15000.
    EXPECT_EQ(block_sizes(xz), (std::vector<vuro_vli>{10000, 20000}));
}

TEST(StreamEncoder, UpdateWhileWritingTheIndexIsRefused) {
    const bytes input = sample(5000);
    lzma2_chain chain(0);
    lzma2_chain other(2);
    bytes reference;
    {
        vuro_stream strm = VURO_STREAM_INIT;
        ASSERT_EQ(vuro_stream_encoder(&strm, chain.filters, VURO_CHECK_CRC32), VURO_OK);
        // An undisturbed encode supplies both the total length, from which the stopping point is
        // worked out, and the bytes to compare with.
        reference = encode_steps(&strm, input, {{input.size(), VURO_FINISH}});
        vuro_end(&strm);
    }
    // Stop in the middle of the Index field (it starts 12 + 12 bytes before the end here, the
    // Index of one small Block taking 12 bytes), then try to change the chain.
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_stream_encoder(&strm, chain.filters, VURO_CHECK_CRC32), VURO_OK);
    bytes out(reference.size());
    strm.next_in = input.data();
    strm.avail_in = input.size();
    strm.next_out = out.data();
    // Holds back 18 bytes: the 12-byte Stream Footer and the last 6 of the Index. The Index takes
    // 12 because its marker and record count need one byte each, the two sizes two bytes each
    // (5000 lies between 128 and 16383), then come 2 bytes of padding and 4 of CRC32.
    strm.avail_out = reference.size() - 12 - 6;
    ASSERT_EQ(vuro_code(&strm, VURO_FINISH), VURO_OK);
    EXPECT_EQ(vuro_filters_update(&strm, other.filters), VURO_PROG_ERROR);
    // next_out already points behind the bytes written, so only the remaining room has to be
    // given, here the 18 bytes held back.
    strm.avail_out = out.size() - strm.total_out;
    ASSERT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    vuro_end(&strm);
    EXPECT_EQ(out, reference);
}

TEST(StreamEncoder, ReinitialisingTheHandleGivesTheSameOutput) {
    const bytes input = sample(20000);
    lzma2_chain chain(1);
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_stream_encoder(&strm, chain.filters, VURO_CHECK_SHA256), VURO_OK);
    const bytes first = encode_steps(&strm, input, {{7000, VURO_FULL_FLUSH}, {13000, VURO_FINISH}});
    // Initialises the used handle again without vuro_end in between; state left over from the
    // first Stream would show up as a difference in the output.
    ASSERT_EQ(vuro_stream_encoder(&strm, chain.filters, VURO_CHECK_SHA256), VURO_OK);
    const bytes second =
        encode_steps(&strm, input, {{7000, VURO_FULL_FLUSH}, {13000, VURO_FINISH}});
    vuro_end(&strm);
    EXPECT_EQ(first, second);
    EXPECT_EQ(decode(first), input);
}

TEST(StreamEncoder, AllMemoryGoesThroughTheCallersAllocator) {
    counting_allocator counter;
    const vuro_allocator allocator = {counting_allocator::alloc, counting_allocator::release,
                                      &counter};
    const bytes input = sample(10000);
    lzma2_chain chain(0);
    vuro_stream strm = VURO_STREAM_INIT;
    // Has to be set before the initialisation, so that the very first allocation is counted too.
    // The handle keeps a pointer, so the allocator and its counter must outlive it.
    strm.allocator = &allocator;
    ASSERT_EQ(vuro_stream_encoder(&strm, chain.filters, VURO_CHECK_CRC64), VURO_OK);
    const bytes xz = encode_steps(&strm, input, {{3000, VURO_FULL_FLUSH}, {7000, VURO_FINISH}});
    vuro_end(&strm);
    // Without this, the check for an empty live set would also pass if the allocator had never
    // been called.
    EXPECT_GT(counter.allocations, 0u);
    EXPECT_TRUE(counter.live.empty());

    ASSERT_EQ(vuro_stream_decoder(&strm, UINT64_MAX, 0), VURO_OK);
    bytes out(input.size());
    strm.next_in = xz.data();
    strm.avail_in = xz.size();
    strm.next_out = out.data();
    // The room is exactly the decoded size, and a single call must still reach the end of the
    // Stream, including its Index and Footer.
    strm.avail_out = out.size();
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    vuro_end(&strm);
    EXPECT_EQ(out, input);
    EXPECT_TRUE(counter.live.empty());
}

TEST(StreamBufferFunctions, Bound) {
    EXPECT_EQ(vuro_stream_buffer_bound(0), vuro_block_buffer_bound(0) + 48);
    EXPECT_EQ(vuro_stream_buffer_bound(0), 144u);
    EXPECT_EQ(vuro_stream_buffer_bound(65536), 65632u + 48);
    // Zero means that the bound for such a size cannot be given, so a caller has to test for it
    // before allocating.
    EXPECT_EQ(vuro_stream_buffer_bound(SIZE_MAX), 0u);
    EXPECT_EQ(vuro_stream_buffer_bound(SIZE_MAX / 2), 0u);
}

// An empty input needs exactly 32 bytes between out_pos and out_size: 8 to 32 leaves 24 and fails,
// 7 to 39 leaves 32 and succeeds. A room of 24 would hold the Header and Footer but not the 8-byte
// Index. A position beyond the size, 33 of 32, is a usage error and not a lack of room.
TEST(StreamBufferFunctions, EncodeRoomAndArguments) {
    lzma2_chain chain(0);
    uint8_t out[64];
    const struct {
        size_t out_pos;
        size_t out_size;
        uint32_t check;
        vuro_ret expected;
    } cases[] = {
        {0, 24, VURO_CHECK_CRC32, VURO_BUF_ERROR}, {8, 32, VURO_CHECK_CRC32, VURO_BUF_ERROR},
        {0, 31, VURO_CHECK_CRC32, VURO_BUF_ERROR}, {0, 32, 16, VURO_PROG_ERROR},
        {0, 32, 6, VURO_UNSUPPORTED_CHECK},        {33, 32, VURO_CHECK_CRC32, VURO_PROG_ERROR},
        {0, 32, VURO_CHECK_CRC32, VURO_OK},        {7, 39, VURO_CHECK_NONE, VURO_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.out_pos << " " << c.out_size << " " << c.check);
        size_t pos = c.out_pos;
        EXPECT_EQ(vuro_stream_buffer_encode(chain.filters, static_cast<vuro_check>(c.check),
                                            nullptr, nullptr, 0, out, &pos, c.out_size),
                  c.expected);
        // The position moves by the 32 bytes written on success and stays where it was on any
        // error.
        EXPECT_EQ(pos, c.expected == VURO_OK ? c.out_pos + 32 : c.out_pos);
    }
}

TEST(StreamBufferFunctions, EncodeFitsTheBoundAndFailsCleanlyBelowIt) {
    lzma2_chain chain(6);
    std::mt19937 rng(9);
    bytes random(100000);
    for (uint8_t &b : random)
        b = static_cast<uint8_t>(rng());
    // Random bytes that hardly compress press hardest on the bound, the patterned sample
    // compresses well, and the single byte is nearly all overhead.
    for (const bytes &input : {random, sample(100000), bytes(1, 0x55)}) {
        SCOPED_TRACE(input.size());
        const size_t bound = vuro_stream_buffer_bound(input.size());
        bytes out(bound);
        size_t pos = 0;
        ASSERT_EQ(vuro_stream_buffer_encode(chain.filters, VURO_CHECK_SHA256, nullptr, input.data(),
                                            input.size(), out.data(), &pos, out.size()),
                  VURO_OK);
        EXPECT_LE(pos, bound);
        out.resize(pos);
        EXPECT_EQ(decode(out), input);
        // The one-call function puts the whole input in one Block, whatever its size here.
        EXPECT_EQ(block_sizes(out), std::vector<vuro_vli>{input.size()});

        // One byte less than needed: refused, position untouched.
        bytes small(pos - 1);
        size_t small_pos = 0;
        EXPECT_EQ(vuro_stream_buffer_encode(chain.filters, VURO_CHECK_SHA256, nullptr, input.data(),
                                            input.size(), small.data(), &small_pos, small.size()),
                  VURO_BUF_ERROR);
        EXPECT_EQ(small_pos, 0u);
    }
}

} // namespace
