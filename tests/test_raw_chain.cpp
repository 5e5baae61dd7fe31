// Coder chains and raw filter chains: node life cycle, chain validation, copying and freeing
// chains, memory estimates and the caller's allocator.
#include "core/common.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// ---- Node life cycle ----------------------------------------------------------------------

int kind_a_inits = 0;
// The callbacks below are plain functions with nowhere to keep test state, so they count in
// globals; the test that reads the counters zeroes them first, or a repeated run in the same
// process would start from old values.
int kind_a_ends = 0;
int kind_b_inits = 0;

// Reached through node->end rather than called by the test. The allocator has to be the one
// kind_a_init allocated with, since coder_free hands the record back to it.
void kind_a_end(void *coder, const vuro_allocator *allocator) {
    ++kind_a_ends;
    coder_free(coder, allocator);
}

// Allocates when the node has no state yet, so a second initialisation through the same node keeps
// the 16-byte record. The end callback is set after the allocation has succeeded; on failure the
// node has neither state nor callback.
vuro_ret kind_a_init(coder_node *node, const vuro_allocator *allocator, const chain_entry *) {
    ++kind_a_inits;
    if (node->coder == nullptr) {
        node->coder = coder_alloc(16, allocator);
        if (node->coder == nullptr) return VURO_MEM_ERROR;
        node->end = kind_a_end;
    }
    return VURO_OK;
}

// Unlike kind A this sets no end callback, so the test also takes a node that has state but no
// callback through the switch to the terminator.
vuro_ret kind_b_init(coder_node *node, const vuro_allocator *allocator, const chain_entry *) {
    ++kind_b_inits;
    if (node->coder == nullptr) node->coder = coder_alloc(8, allocator);
    return node->coder ? VURO_OK : VURO_MEM_ERROR;
}

// One node goes through kind A twice, then kind B, then the terminator. The steps can't be
// reordered, because each expectation depends on the state left by the step before.
TEST(CoderChain, ReusesSameKindAndEndsOtherKind) {
    kind_a_inits = kind_a_ends = kind_b_inits = 0;
    coder_node node = CODER_NODE_INIT;
    const chain_entry a[] = {{VURO_FILTER_DELTA, kind_a_init, nullptr},
                             {VURO_VLI_UNKNOWN, nullptr, nullptr}};
    const chain_entry b[] = {{VURO_FILTER_X86, kind_b_init, nullptr},
                             {VURO_VLI_UNKNOWN, nullptr, nullptr}};

    ASSERT_EQ(chain_init_next(&node, nullptr, a), VURO_OK);
    // Kept to compare addresses: a second initialisation that freed and reallocated the record
    // would be a failure even though it returned VURO_OK.
    void *state = node.coder;
    ASSERT_EQ(chain_init_next(&node, nullptr, a), VURO_OK);
    EXPECT_EQ(node.coder, state) << "same kind reuses its state record";
    EXPECT_EQ(kind_a_ends, 0);

    // The old coder has to be ended before kind_b_init runs. Otherwise kind_b_init would find a
    // non-null coder, skip its own allocation and go on with kind A's record.
    ASSERT_EQ(chain_init_next(&node, nullptr, b), VURO_OK);
    EXPECT_EQ(kind_a_ends, 1) << "another kind ends the old coder exactly once";
    EXPECT_EQ(node.id, VURO_FILTER_X86);
    EXPECT_EQ(kind_b_inits, 1);

    // The terminator leaves an empty node.
    ASSERT_EQ(chain_init_next(&node, nullptr, a + 1), VURO_OK);
    EXPECT_EQ(node.init, nullptr);
    EXPECT_EQ(node.coder, nullptr);
    EXPECT_EQ(node.id, VURO_VLI_UNKNOWN);
    // Ending a node that is already empty must do nothing, however often it is repeated.
    node_end(&node, nullptr);
    node_end(&node, nullptr);
}

// No coder is ever initialised here, so the answers come from comparing ids. A fresh node matches
// the terminator, whose id is VURO_VLI_UNKNOWN, and nothing else.
TEST(CoderChain, UpdateRefusesOtherKinds) {
    coder_node node = CODER_NODE_INIT;
    const vuro_filter terminator[] = {{VURO_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(chain_update_next(&node, nullptr, terminator), VURO_OK);
    const vuro_filter other[] = {{VURO_FILTER_ARM, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(chain_update_next(&node, nullptr, other), VURO_PROG_ERROR);
    // Sets the id by hand with no coder behind it. Both calls below must be refused on the
    // mismatch of ids, before any state of the node is needed.
    node.id = VURO_FILTER_X86;
    EXPECT_EQ(chain_update_next(&node, nullptr, terminator), VURO_PROG_ERROR);
    EXPECT_EQ(chain_update_next(&node, nullptr, other), VURO_PROG_ERROR);
}

TEST(Memory, BufCopy) {
    const uint8_t in[4] = {1, 2, 3, 4};
    uint8_t out[3] = {};
    size_t in_pos = 1, out_pos = 0;
    // The count is the smaller of the input left and the room left: 4 - 1 = 3 and 3 - 0 = 3, so
    // bytes 2, 3 and 4 are copied and both positions reach their ends.
    EXPECT_EQ(buf_copy(in, &in_pos, 4, out, &out_pos, 3), 3u);
    EXPECT_EQ(in_pos, 4u);
    EXPECT_EQ(out_pos, 3u);
    EXPECT_EQ(out[2], 4);
    EXPECT_EQ(buf_copy(in, &in_pos, 4, out, &out_pos, 3), 0u);
    // Rewinds the input so that the full output alone stops the copy; the input position must then
    // stay where it is.
    in_pos = 0;
    EXPECT_EQ(buf_copy(in, &in_pos, 4, out, &out_pos, 3), 0u);
    EXPECT_EQ(in_pos, 0u);
}

// ---- Allocators -----------------------------------------------------------------------------

using vuro_test::counting_allocator;

TEST(Memory, ZeroSizeIsRaisedToOne) {
    counting_allocator counter;
    const vuro_allocator allocator = counter.table();
    void *a = coder_alloc(0, &allocator);
    void *b = coder_alloc_zero(0, &allocator);
    // Has to be an ASSERT, since the next two lines index the vector. The sizes are those the
    // allocator's callback received, not those the caller asked for.
    ASSERT_EQ(counter.sizes.size(), 2u);
    EXPECT_EQ(counter.sizes[0], 1u);
    EXPECT_EQ(counter.sizes[1], 1u);
    // Reading this byte is valid because the request for 0 bytes was raised to 1, and it must be
    // zero as for any coder_alloc_zero block.
    EXPECT_EQ(*static_cast<uint8_t *>(b), 0);
    coder_free(a, &allocator);
    coder_free(b, &allocator);
    EXPECT_TRUE(counter.live.empty());
}

TEST(Memory, AllocWithoutFreeFallsBackToCLibrary) {
    counting_allocator counter;
    // The null second member is the free callback. The last member is the opaque pointer through
    // which the callback finds its counter.
    const vuro_allocator allocator = {counting_allocator::alloc, nullptr, &counter};
    void *p = coder_alloc_zero(32, &allocator);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(counter.allocations, 1u);
    coder_free(p, &allocator); // released with the C library's free; ASan checks the pairing
    // The counter isn't told of a release made by the C library, so its record of p would
    // otherwise remain as a pointer to freed memory.
    counter.live.clear();
}

// The initializers that build real chains; rows whose filters are not built are skipped.
struct chain_case {
    const char *name;
    bool encoder;
    // In chain order and without the terminator, because chain_supported queries each entry and
    // VURO_VLI_UNKNOWN is not a supported filter. The test appends the terminator itself.
    std::vector<vuro_vli> ids;
};

// Returned by value. Filter arrays store a pointer to the options, so a caller must keep its copy
// in a variable that outlives the use of the chain.
vuro_options_lzma small_lzma() {
    return vuro_test::lzma_options(1 << 16, VURO_MODE_FAST, VURO_MF_HC4, 32, 0);
}

// One unsupported id rules out the whole chain, and only the direction under test is asked: a
// decoder case still runs in a build that lacks the matching encoders.
bool chain_supported(const chain_case &c) {
    for (vuro_vli id : c.ids)
        if (!(c.encoder ? vuro_filter_encoder_is_supported(id)
                        : vuro_filter_decoder_is_supported(id)))
            return false;
    return true;
}

// For each chain the allocations are made to fail one after another, with a new counter and a new
// stream per round. A round ends either in a clean VURO_MEM_ERROR or in a working coder, which is
// then released and checked for leaks.
TEST(Memory, EveryAllocationIsReleasedAndFailuresLeakNothing) {
    const chain_case cases[] = {
        {"lzma2 encoder", true, {VURO_FILTER_LZMA2}},
        {"lzma2 decoder", false, {VURO_FILTER_LZMA2}},
        {"delta+lzma2 encoder", true, {VURO_FILTER_DELTA, VURO_FILTER_LZMA2}},
        {"x86+delta+lzma1 decoder", false, {VURO_FILTER_X86, VURO_FILTER_DELTA, VURO_FILTER_LZMA1}},
    };
    // Counts the chains actually run, so that a build supporting none of them reports a skip
    // instead of a pass that checked nothing.
    int tested = 0;
    for (const chain_case &c : cases) {
        if (!chain_supported(c)) continue;
        ++tested;
        vuro_options_lzma lzma = small_lzma();
        uint8_t delta_options[64] = {};
        // Delta options: type byte (0) and distance 1, laid out as two 32-bit fields.
        const uint32_t delta_fields[2] = {0, 1};
        std::memcpy(delta_options, delta_fields, sizeof(delta_fields));
        std::vector<vuro_filter> filters;
        for (vuro_vli id : c.ids) {
            // Stays null for the x86 converter, which is built without options here. The other
            // pointers refer to locals of this case, which outlive all its rounds.
            void *options = nullptr;
            if (id == VURO_FILTER_LZMA1 || id == VURO_FILTER_LZMA2)
                options = &lzma;
            else if (id == VURO_FILTER_DELTA)
                options = delta_options;
            filters.push_back({id, options});
        }
        filters.push_back({VURO_VLI_UNKNOWN, nullptr});

        // Fail each allocation in turn until initialisation needs no more of them.
        for (size_t fail_at = 1;; ++fail_at) {
            // A new counter per round makes fail_at count from this round's first allocation. It
            // and the allocator table are declared before the stream because the stream keeps
            // using them until vuro_end.
            counting_allocator counter;
            counter.fail_at = fail_at;
            const vuro_allocator allocator = counter.table();
            vuro_stream strm = VURO_STREAM_INIT;
            strm.allocator = &allocator;
            const vuro_ret ret = c.encoder ? vuro_raw_encoder(&strm, filters.data())
                                           : vuro_raw_decoder(&strm, filters.data());
            if (ret == VURO_MEM_ERROR) {
                // vuro_end is not called on this path: a failed initialiser must already have
                // released its blocks and left the handle empty.
                EXPECT_EQ(strm.internal, nullptr) << c.name;
                EXPECT_TRUE(counter.live.empty())
                    << c.name << ": leak when allocation " << fail_at << " fails";
                continue;
            }
            ASSERT_EQ(ret, VURO_OK) << c.name;
            // Checked before any coding, so the count covers initialisation alone. If that takes 5
            // allocations, rounds 1 to 5 fail and round 6 succeeds with 5 >= 5; after it, 5 < 6
            // ends the loop.
            EXPECT_GE(counter.allocations, fail_at - 1);
            if (c.encoder) {
                const uint8_t text[] = "abcabcabcabcabcabc";
                uint8_t out[256];
                strm.next_in = text;
                // Includes the string's terminating zero, so 19 bytes are coded, not 18.
                strm.avail_in = sizeof(text);
                strm.next_out = out;
                strm.avail_out = sizeof(out);
                vuro_ret r;
                // All input is supplied at once, so VURO_FINISH is used from the first call and
                // repeated while the coder reports VURO_OK.
                do {
                    r = vuro_code(&strm, VURO_FINISH);
                } while (r == VURO_OK);
                // A failed allocation while coding is acceptable; anything else is not.
                EXPECT_TRUE(r == VURO_STREAM_END || r == VURO_MEM_ERROR) << c.name << " " << r;
            }
            // Needed after a failed vuro_code as well: unlike a failed initialiser, it leaves the
            // coder in place for the caller to end.
            vuro_end(&strm);
            EXPECT_TRUE(counter.live.empty()) << c.name << ": vuro_end left blocks behind";
            if (counter.allocations < fail_at)
                break; // nothing failed this time: every allocation point was covered
        }
    }
    if (tested == 0) GTEST_SKIP() << "no LZMA coders in this build yet";
}

// ---- Chain validation ----------------------------------------------------------------------

TEST(RawChain, Validation) {
    const vuro_vli U = VURO_VLI_UNKNOWN;
    struct {
        const char *what;
        std::vector<vuro_vli> ids;
        vuro_ret expected;
        // Compared for valid chains only; the 0 in the failing rows is a placeholder.
        size_t count;
    } cases[] = {
        {"empty", {U}, VURO_PROG_ERROR, 0},
        {"lzma2 alone", {VURO_FILTER_LZMA2, U}, VURO_OK, 1},
        {"delta alone", {VURO_FILTER_DELTA, U}, VURO_OPTIONS_ERROR, 0},
        {"converter alone", {VURO_FILTER_X86, U}, VURO_OPTIONS_ERROR, 0},
        {"delta then lzma2", {VURO_FILTER_DELTA, VURO_FILTER_LZMA2, U}, VURO_OK, 2},
        {"lzma2 then delta", {VURO_FILTER_LZMA2, VURO_FILTER_DELTA, U}, VURO_OPTIONS_ERROR, 0},
        {"two lzma filters", {VURO_FILTER_LZMA1, VURO_FILTER_LZMA2, U}, VURO_OPTIONS_ERROR, 0},
        {"four filters",
         {VURO_FILTER_X86, VURO_FILTER_DELTA, VURO_FILTER_ARM, VURO_FILTER_LZMA2, U},
         VURO_OK,
         4},
        {"five filters",
         {VURO_FILTER_X86, VURO_FILTER_DELTA, VURO_FILTER_ARM, VURO_FILTER_SPARC, VURO_FILTER_LZMA2,
          U},
         VURO_OPTIONS_ERROR,
         0},
        {"unknown id", {0x0C, VURO_FILTER_LZMA2, U}, VURO_OPTIONS_ERROR, 0},
    };
    for (const auto &c : cases) {
        std::vector<vuro_filter> filters;
        for (vuro_vli id : c.ids)
            filters.push_back({id, nullptr});
        // A value no row expects, so a validate_chain that returned VURO_OK without storing the
        // count would be noticed.
        size_t count = 99;
        EXPECT_EQ(validate_chain(filters.data(), &count), c.expected) << c.what;
        if (c.expected == VURO_OK) {
            EXPECT_EQ(count, c.count) << c.what;
        }
    }
    EXPECT_EQ(validate_chain(nullptr, nullptr), VURO_PROG_ERROR);
}

TEST(RawChain, InitializersRefuseBadChainsAndLeaveHandleEmpty) {
    const vuro_filter delta_alone[] = {{VURO_FILTER_DELTA, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_raw_encoder(&strm, delta_alone), VURO_OPTIONS_ERROR);
    // Because the refused call leaves no internal state, the test can reuse the handle and finish
    // without vuro_end.
    EXPECT_EQ(strm.internal, nullptr);
    EXPECT_EQ(vuro_raw_decoder(&strm, nullptr), VURO_PROG_ERROR);
    EXPECT_EQ(strm.internal, nullptr);
    // The chain is bad too, but the result is VURO_PROG_ERROR and not VURO_OPTIONS_ERROR: the null
    // handle takes precedence.
    EXPECT_EQ(vuro_raw_encoder(nullptr, delta_alone), VURO_PROG_ERROR);
}

TEST(RawChain, SupportQueries) {
    // The terminator's id must not count as a filter, or code walking a chain could take its end
    // for one more entry.
    EXPECT_FALSE(vuro_filter_decoder_is_supported(VURO_VLI_UNKNOWN));
    EXPECT_FALSE(vuro_filter_decoder_is_supported(0x0C));
    EXPECT_FALSE(vuro_filter_encoder_is_supported(0x0C));
}

TEST(RawChain, MemusageOfInvalidChains) {
    const vuro_filter delta_alone[] = {{VURO_FILTER_DELTA, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    // The functions return a size and have no separate error code, so UINT64_MAX stands for a
    // chain that cannot be built. Delta alone is one, as no LZMA filter ends it.
    EXPECT_EQ(vuro_raw_encoder_memusage(delta_alone), UINT64_MAX);
    EXPECT_EQ(vuro_raw_decoder_memusage(nullptr), UINT64_MAX);
}

TEST(RawChain, MemusageAddsConverterAllowanceAndChainBase) {
    if (!vuro_filter_encoder_is_supported(VURO_FILTER_X86) ||
        !vuro_filter_encoder_is_supported(VURO_FILTER_LZMA2))
        GTEST_SKIP() << "converters or the LZMA2 encoder are not in this build yet";
    vuro_options_lzma lzma = small_lzma();
    const vuro_filter lzma_alone[] = {{VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    const vuro_filter with_x86[] = {
        {VURO_FILTER_X86, nullptr}, {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    const uint64_t alone = vuro_raw_encoder_memusage(lzma_alone);
    // Without this check an error value could still take part in the sum below, where UINT64_MAX +
    // 1024 wraps round to 1023.
    ASSERT_NE(alone, UINT64_MAX);
    // Both chains share the same LZMA2 options, so the LZMA2 cost and the fixed base cancel out
    // and the difference is what the converter adds.
    EXPECT_EQ(vuro_raw_encoder_memusage(with_x86), alone + 1024);
}

TEST(RawChain, MtBlockSize) {
    const vuro_filter delta_alone[] = {{VURO_FILTER_DELTA, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(vuro_mt_block_size(nullptr), UINT64_MAX);
    const vuro_filter empty[] = {{VURO_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(vuro_mt_block_size(empty), UINT64_MAX);
    if (vuro_filter_encoder_is_supported(VURO_FILTER_DELTA)) {
        // A chain without LZMA2 has no preferred block size.
        EXPECT_EQ(vuro_mt_block_size(delta_alone), UINT64_MAX);
    }
    if (vuro_filter_encoder_is_supported(VURO_FILTER_LZMA2)) {
        vuro_options_lzma lzma = small_lzma();
        lzma.dict_size = 8 << 20;
        const vuro_filter chain[] = {{VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
        // Three times the dictionary size: 8 << 20 is 8388608, which gives 25165824 bytes.
        EXPECT_EQ(vuro_mt_block_size(chain), 3u * (8 << 20));
    }
}

// ---- Copy and free --------------------------------------------------------------------------

TEST(RawChain, CopyDuplicatesOptionsAndFreeReleasesThem) {
    counting_allocator counter;
    const vuro_allocator allocator = counter.table();
    vuro_options_lzma lzma = small_lzma();
    uint32_t bcj_options = 0x1000;
    const vuro_filter src[] = {{VURO_FILTER_X86, &bcj_options},
                               {VURO_FILTER_DELTA, nullptr},
                               {VURO_FILTER_LZMA2, &lzma},
                               {VURO_VLI_UNKNOWN, nullptr}};
    vuro_filter dest[VURO_FILTERS_MAX + 1];
    ASSERT_EQ(vuro_filters_copy(src, dest, &allocator), VURO_OK);
    // Two blocks for three filters: the x86 and LZMA2 options are duplicated, while delta's null
    // options stay null and need no allocation.
    EXPECT_EQ(counter.live.size(), 2u);
    EXPECT_EQ(dest[0].id, VURO_FILTER_X86);
    // A different address with an equal value shows a deep copy, so the source options may change
    // or go away afterwards.
    EXPECT_NE(dest[0].options, &bcj_options);
    EXPECT_EQ(*static_cast<uint32_t *>(dest[0].options), 0x1000u);
    EXPECT_EQ(dest[1].options, nullptr);
    EXPECT_EQ(std::memcmp(dest[2].options, &lzma, sizeof(lzma)), 0);
    EXPECT_EQ(dest[3].id, VURO_VLI_UNKNOWN);

    // Must be given the allocator used for the copy, since the option blocks came from it.
    vuro_filters_free(dest, &allocator);
    EXPECT_TRUE(counter.live.empty());
    // The freed array turns into an empty chain, so walking it or freeing it again does not reach
    // the released options.
    EXPECT_EQ(dest[0].id, VURO_VLI_UNKNOWN);
    EXPECT_EQ(dest[0].options, nullptr);
    vuro_filters_free(nullptr, &allocator);
}

TEST(RawChain, CopyFailuresLeaveDestinationAlone) {
    uint32_t options = 0;
    // With null options there is nothing to duplicate, so an unknown id is copied as it is. It
    // becomes an error once it has options, whose size cannot be known.
    const vuro_filter unknown_null[] = {{0x0C, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    // The x86 entry comes first on purpose: its options are already duplicated when 0x0C is
    // refused, so the copy has something to undo.
    const vuro_filter unknown_options[] = {
        {VURO_FILTER_X86, &options}, {0x0C, &options}, {VURO_VLI_UNKNOWN, nullptr}};
    // One filter more than a chain may hold. Here too the first entry has options, so a copy made
    // before the limit is noticed would show up as a leak.
    const vuro_filter five[] = {{VURO_FILTER_X86, &options}, {VURO_FILTER_X86, nullptr},
                                {VURO_FILTER_X86, nullptr},  {VURO_FILTER_X86, nullptr},
                                {VURO_FILTER_X86, nullptr},  {VURO_VLI_UNKNOWN, nullptr}};

    vuro_filter dest[VURO_FILTERS_MAX + 1];
    EXPECT_EQ(vuro_filters_copy(unknown_null, dest, nullptr), VURO_OK);
    EXPECT_EQ(dest[0].id, 0x0Cu);
    EXPECT_EQ(dest[1].id, VURO_VLI_UNKNOWN);

    for (const vuro_filter *src : {unknown_options, five}) {
        counting_allocator counter;
        const vuro_allocator allocator = counter.table();
        vuro_filter sentinel[VURO_FILTERS_MAX + 1];
        // Fills the destination with an id that neither source contains, so that a write to the
        // first entry before the failure can be seen.
        for (auto &f : sentinel)
            f = {0x1234, &options};
        EXPECT_EQ(vuro_filters_copy(src, sentinel, &allocator), VURO_OPTIONS_ERROR);
        EXPECT_EQ(sentinel[0].id, 0x1234u);
        EXPECT_TRUE(counter.live.empty()) << "partial copies must be released";
    }

    counting_allocator failing;
    failing.fail_at = 1;
    const vuro_allocator allocator = failing.table();
    // The same source gave VURO_OPTIONS_ERROR above. Now the allocation for the x86 options fails
    // first, before the unknown id is reached, so the memory error is reported.
    EXPECT_EQ(vuro_filters_copy(unknown_options, dest, &allocator), VURO_MEM_ERROR);
    EXPECT_EQ(vuro_filters_copy(nullptr, dest, nullptr), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_filters_copy(unknown_null, nullptr, nullptr), VURO_PROG_ERROR);
}

TEST(RawChain, UpdateNeedsAnEncoderWithUpdate) {
    EXPECT_EQ(vuro_filters_update(nullptr, nullptr), VURO_PROG_ERROR);
    vuro_options_lzma lzma = small_lzma();
    const vuro_filter chain[] = {{VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_raw_decoder(&strm, chain), VURO_OK);
    // The chain is the very one the decoder was built with, so the refusal is due to the kind of
    // coder and not to a mismatch of filters.
    EXPECT_EQ(vuro_filters_update(&strm, chain), VURO_PROG_ERROR);
    vuro_end(&strm);
}

TEST(RawChain, UpdateRefusesAnotherConverter) {
    if (!vuro_filter_encoder_is_supported(VURO_FILTER_X86) ||
        !vuro_filter_encoder_is_supported(VURO_FILTER_LZMA2))
        GTEST_SKIP() << "converters or the LZMA2 encoder are not in this build yet";
    vuro_options_lzma lzma = small_lzma();
    const vuro_filter chain[] = {
        {VURO_FILTER_X86, nullptr}, {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    const vuro_filter arm[] = {
        {VURO_FILTER_ARM, nullptr}, {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_raw_encoder(&strm, chain), VURO_OK);
    // The ids differ at the first filter. The refusal must leave the encoder usable, because the
    // same stream takes a valid update below.
    EXPECT_EQ(vuro_filters_update(&strm, arm), VURO_PROG_ERROR);
    // A separate copy, so that the options the encoder was created with keep their values while
    // the new ones are offered.
    vuro_options_lzma changed = lzma;
    changed.lc = 1;
    // With lc at 1 the sum lc + lp is 4, the most LZMA2 allows, so the new options are valid.
    changed.lp = 3;
    const vuro_filter same[] = {
        {VURO_FILTER_X86, nullptr}, {VURO_FILTER_LZMA2, &changed}, {VURO_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(vuro_filters_update(&strm, same), VURO_OK);
    vuro_end(&strm);
}

} // namespace

// ---- One-call raw buffer functions ----------------------------------------------------------

namespace {

// Compresses the same 5000 bytes before each test, which then works with the plain data and its
// exact LZMA2 encoding.
struct raw_buffer_fixture : ::testing::Test {
    vuro_options_lzma lzma = small_lzma();
    // Points at the member above, so lzma has to be declared first, and a copied fixture would
    // still refer to the options of the original.
    vuro_filter chain[2] = {{VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> plain;
    std::vector<uint8_t> packed;

    void SetUp() override {
        // A skip raised in SetUp also keeps the test body from running, so the tests below can
        // rely on packed being filled.
        if (!vuro_filter_encoder_is_supported(VURO_FILTER_LZMA2) ||
            !vuro_filter_decoder_is_supported(VURO_FILTER_LZMA2))
            GTEST_SKIP() << "no LZMA2 coders in this build yet";
        // The shifted term changes every 32 bytes, so the pattern does not simply repeat. For i =
        // 40, 280 ^ 1 is 281, of which the low eight bits, 25, are stored.
        for (int i = 0; i < 5000; ++i)
            plain.push_back(uint8_t((i * 7) ^ (i >> 5)));
        // The extra 1024 bytes leave room for the encoder's overhead should the data hardly
        // shrink.
        packed.resize(plain.size() + 1024);
        size_t out_pos = 0;
        ASSERT_EQ(vuro_raw_buffer_encode(chain, nullptr, plain.data(), plain.size(), packed.data(),
                                         &out_pos, packed.size()),
                  VURO_OK);
        // Trimmed to the bytes written, because the tests treat packed.size() as the exact encoded
        // length and its last byte as the end marker.
        packed.resize(out_pos);
    }
};

TEST_F(raw_buffer_fixture, EncodeIntoTooSmallBufferKeepsPosition) {
    std::vector<uint8_t> out(packed.size() + 10);
    // Starting at 10 shows that output goes to the given position, and that a failure restores
    // that position and not zero.
    size_t out_pos = 10;
    // The last argument is the end of the buffer counted from its start, not the room left. With
    // 10 bytes already used, this limit leaves one byte fewer than the encoding needs.
    EXPECT_EQ(vuro_raw_buffer_encode(chain, nullptr, plain.data(), plain.size(), out.data(),
                                     &out_pos, 10 + packed.size() - 1),
              VURO_BUF_ERROR);
    EXPECT_EQ(out_pos, 10u);
    EXPECT_EQ(vuro_raw_buffer_encode(chain, nullptr, plain.data(), plain.size(), out.data(),
                                     &out_pos, out.size()),
              VURO_OK);
    // The same call with one more byte fits exactly, so a full buffer counts as success when
    // nothing remains to be written.
    EXPECT_EQ(out_pos, out.size());
    EXPECT_TRUE(std::equal(packed.begin(), packed.end(), out.begin() + 10));
    EXPECT_EQ(vuro_raw_buffer_encode(chain, nullptr, nullptr, 1, out.data(), &out_pos, 1),
              VURO_PROG_ERROR);
}

TEST_F(raw_buffer_fixture, DecodeDistinguishesShortOutputFromTruncatedInput) {
    struct {
        const char *what;
        // Both sizes are limits for the call, not expected results; after a success the positions
        // are compared with the real lengths.
        size_t in_size;
        size_t out_size;
        vuro_ret expected;
    } cases[] = {
        {"exact", packed.size(), plain.size(), VURO_OK},
        {"ample output", packed.size(), plain.size() + 100, VURO_OK},
        {"truncated input", packed.size() - 3, plain.size() + 100, VURO_DATA_ERROR},
        {"output much too small", packed.size(), plain.size() / 4, VURO_BUF_ERROR},
        // The end marker of LZMA2 is its last byte: without it the output fills exactly as
        // the input runs out, and only the probe can tell that the data was cut short.
        {"missing end byte", packed.size() - 1, plain.size(), VURO_DATA_ERROR},
        {"output one byte short", packed.size(), plain.size() - 1, VURO_BUF_ERROR},
    };
    for (const auto &c : cases) {
        // Allocated at exactly the limit under test, so a write beyond it would leave the vector's
        // storage, where a memory checker can catch it.
        std::vector<uint8_t> out(c.out_size);
        size_t in_pos = 0, out_pos = 0;
        EXPECT_EQ(vuro_raw_buffer_decode(chain, nullptr, packed.data(), &in_pos, c.in_size,
                                         out.data(), &out_pos, out.size()),
                  c.expected)
            << c.what;
        if (c.expected == VURO_OK) {
            EXPECT_EQ(in_pos, packed.size()) << c.what;
            // In the row with ample output this shows that decoding stops at the real end of the
            // data, 100 bytes before the limit.
            EXPECT_EQ(out_pos, plain.size()) << c.what;
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin())) << c.what;
        } else {
            EXPECT_EQ(in_pos, 0u) << c.what << ": positions are restored on failure";
            EXPECT_EQ(out_pos, 0u) << c.what;
        }
    }
    size_t in_pos = 0, out_pos = 0;
    uint8_t out[4];
    // A null input pointer is refused even though the input size is 0.
    EXPECT_EQ(vuro_raw_buffer_decode(chain, nullptr, nullptr, &in_pos, 0, out, &out_pos, 4),
              VURO_PROG_ERROR);
}

} // namespace
