// The handle-level coding loop: argument checks, the action sequence, result translation and
// the memory and progress queries, driven through a small scripted coder installed in a handle.
#include "core/common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

namespace {

// A copy coder whose results can be scripted. Without a script it copies input to output and
// reports the end of a flush or finish once the input is used up.
struct scripted_coder {
    // Results are taken from the front, one for each call of the coder. Once the script is empty,
    // the coder falls back to its own rule for choosing a result.
    std::deque<vuro_ret> script;
    int calls = 0;
    vuro_action last_action = VURO_RUN;
    // With false the coder moves no bytes at all, so a test sees how the handle treats the result
    // code alone, without any progress beside it.
    bool produce = true;
};

// The copy happens before the script is consulted, so a scripted result can arrive together with
// moved bytes. With 10 bytes of input and room for 4, a scripted VURO_OK still copies 4 and leaves
// 6 for the next call.
vuro_ret scripted_code(void *coder, const vuro_allocator *, const uint8_t *in, size_t *in_pos,
                       size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size,
                       vuro_action action) {
    auto *c = static_cast<scripted_coder *>(coder);
    ++c->calls;
    c->last_action = action;
    if (c->produce) buf_copy(in, in_pos, in_size, out, out_pos, out_size);
    if (!c->script.empty()) {
        const vuro_ret ret = c->script.front();
        c->script.pop_front();
        return ret;
    }
    // RUN never yields the end here, even with all input used. The other actions yield it once the
    // input is drained, which includes a call that was given no input.
    if (action != VURO_RUN && *in_pos == in_size) return VURO_STREAM_END;
    return VURO_OK;
}

// Nothing is freed because the node only borrows the coder, which lives in the test body or the
// fixture.
void scripted_end(void *, const vuro_allocator *) {}

vuro_ret scripted_init(coder_node *, const vuro_allocator *, const chain_entry *) {
    return VURO_OK;
}

// Installs the scripted coder behind a fresh handle with the given actions enabled.
void install(vuro_stream *strm, scripted_coder *coder, bool sync = true, bool full = true,
             bool barrier = true) {
    // This ASSERT leaves only the helper, not the calling test, because a fatal assertion returns
    // from the function it stands in.
    ASSERT_EQ(stream_init(strm), VURO_OK);
    coder_node &node = stream_state_of(strm)->next;
    node.coder = coder;
    node.init = scripted_init;
    node.code = scripted_code;
    node.end = scripted_end;
    // The two fixed true values are RUN and FINISH, which the tests need on each handle; the three
    // flush actions follow the parameters.
    stream_enable_actions(strm, true, sync, full, true, barrier);
}

// Each test gets a fresh handle with the coder already installed. TearDown ends the handle while
// the coder member still exists, and a test may also end it itself, since ending twice does no
// harm.
struct handle_fixture : ::testing::Test {
    vuro_stream strm = VURO_STREAM_INIT;
    scripted_coder coder;
    uint8_t in[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t out[64] = {};

    void SetUp() override { install(&strm, &coder); }
    void TearDown() override { vuro_end(&strm); }

    // Both pointers go back to the start of their arrays, so later output overwrites earlier
    // output. The totals in the handle are left alone.
    void give(size_t in_size, size_t out_size) {
        strm.next_in = in;
        strm.avail_in = in_size;
        strm.next_out = out;
        strm.avail_out = out_size;
    }
};

TEST(StreamHandle, FreshHandleRefusesCoding) {
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_code(nullptr, VURO_RUN), VURO_PROG_ERROR);
    // Ending null, fresh or already ended handles is harmless.
    vuro_end(nullptr);
    vuro_end(&strm);
    vuro_end(&strm);
    EXPECT_EQ(strm.internal, nullptr);
}

TEST_F(handle_fixture, CopiesAndKeepsTotals) {
    give(10, 64);
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    EXPECT_EQ(strm.total_in, 10u);
    EXPECT_EQ(strm.total_out, 10u);
    EXPECT_EQ(strm.avail_in, 0u);
    EXPECT_EQ(strm.avail_out, 54u);
    EXPECT_EQ(strm.next_in, in + 10);
    EXPECT_EQ(std::memcmp(out, in, 10), 0);

    uint64_t progress_in = 0, progress_out = 0;
    vuro_get_progress(&strm, &progress_in, &progress_out);
    EXPECT_EQ(progress_in, 10u);
    EXPECT_EQ(progress_out, 10u);

    // The input was used up by the RUN call, so the coder copies nothing, finds its input position
    // at the end and reports the end at once.
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    vuro_end(&strm);
    // Totals survive the end of the handle.
    EXPECT_EQ(strm.total_in, 10u);
    EXPECT_EQ(strm.internal, nullptr);
}

TEST_F(handle_fixture, ArgumentChecks) {
    struct {
        const char *what;
        const uint8_t *next_in;
        size_t avail_in;
        uint8_t *next_out;
        size_t avail_out;
        // Kept as an int so that the table can hold 5, a value beyond the last action, and cast
        // only at the call.
        int action;
        vuro_ret expected;
    } cases[] = {
        {"null input with bytes", nullptr, 1, out, 1, VURO_RUN, VURO_PROG_ERROR},
        {"null output with space", in, 1, nullptr, 1, VURO_RUN, VURO_PROG_ERROR},
        {"action beyond the last", in, 1, out, 1, 5, VURO_PROG_ERROR},
        {"null buffers without bytes", nullptr, 0, nullptr, 0, VURO_RUN, VURO_OK},
    };
    for (const auto &c : cases) {
        strm.next_in = c.next_in;
        strm.avail_in = c.avail_in;
        strm.next_out = c.next_out;
        strm.avail_out = c.avail_out;
        // Counting calls shows that a bad argument is caught by the handle itself, before the
        // coder could touch the buffers. The row with null buffers and zero sizes passes because a
        // first call without progress is allowed.
        const int calls_before = coder.calls;
        EXPECT_EQ(vuro_code(&strm, static_cast<vuro_action>(c.action)), c.expected) << c.what;
        if (c.expected != VURO_OK) {
            EXPECT_EQ(coder.calls, calls_before) << c.what << ": coder must not run";
        }
    }
}

// A reserved field that is set must be refused before the coder runs, hence the zero call count.
// seek_pos is an ordinary field, so a nonzero value there must not be mistaken for a reserved one.
TEST_F(handle_fixture, ReservedFieldsAreOptionsErrorsButSeekPosIsNot) {
    give(1, 1);
    strm.reserved_ptr3 = &coder;
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OPTIONS_ERROR);
    strm.reserved_ptr3 = nullptr;
    strm.reserved_enum2 = 1;
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OPTIONS_ERROR);
    strm.reserved_enum2 = 0;
    EXPECT_EQ(coder.calls, 0);
    strm.seek_pos = 1234;
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    // The refused calls changed nothing, so the handle is still in its run sequence.
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
}

TEST(StreamHandle, DisabledActionsAreRefused) {
    vuro_stream strm = VURO_STREAM_INIT;
    scripted_coder coder;
    install(&strm, &coder, /*sync=*/false, /*full=*/false, /*barrier=*/false);
    for (vuro_action action : {VURO_SYNC_FLUSH, VURO_FULL_FLUSH, VURO_FULL_BARRIER})
        EXPECT_EQ(vuro_code(&strm, action), VURO_PROG_ERROR) << action;
    EXPECT_EQ(coder.calls, 0);
    vuro_end(&strm);
}

TEST_F(handle_fixture, FinishLocksActionAndInput) {
    give(10, 4);
    // The first FINISH copies 4 of the 10 bytes, as the output has room for no more, and returns
    // VURO_OK, leaving the handle in the middle of finishing.
    coder.script = {VURO_OK};
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_OK);
    EXPECT_EQ(strm.avail_in, 6u);
    // While finishing, neither the action nor the amount of input may change.
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_code(&strm, VURO_SYNC_FLUSH), VURO_PROG_ERROR);
    // The handle expects the 6 bytes it left behind. Offering 5 is refused, and putting 6 back
    // lets the same FINISH carry on, so the refusals did no lasting damage.
    strm.avail_in = 5;
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_PROG_ERROR);
    strm.avail_in = 6;
    strm.avail_out = 64;
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    EXPECT_EQ(std::memcmp(out, in, 10), 0);

    // After the end every enabled action reports the end without running the coder.
    const int calls = coder.calls;
    give(3, 3);
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_STREAM_END);
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    EXPECT_EQ(strm.avail_in, 3u);
    EXPECT_EQ(coder.calls, calls);
}

TEST_F(handle_fixture, FlushReturnsToRunSequence) {
    for (vuro_action flush : {VURO_SYNC_FLUSH, VURO_FULL_FLUSH, VURO_FULL_BARRIER}) {
        give(4, 64);
        EXPECT_EQ(vuro_code(&strm, flush), VURO_STREAM_END) << flush;
        // If the handle stayed in the flush sequence, this RUN with a new amount of input would be
        // refused, as it is while finishing.
        give(2, 64);
        EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK) << flush;
    }
}

// The first call that moves nothing returns VURO_OK, and those after it return VURO_BUF_ERROR.
// Moving 3 bytes resets this, so the last empty call is again a free one.
TEST_F(handle_fixture, NoProgressGivesOneFreeCallThenBufError) {
    give(0, 64);
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_BUF_ERROR);
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_BUF_ERROR);
    // Progress clears the condition and the handle stays usable.
    give(3, 64);
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    give(0, 64);
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
}

TEST(StreamHandle, CoderResultTranslation) {
    struct {
        vuro_ret coder_result;
        vuro_ret returned;
        bool usable_afterwards; // a later RUN still reaches the coder
    } cases[] = {
        {VURO_TIMED_OUT, VURO_OK, true},
        {VURO_NO_CHECK, VURO_NO_CHECK, true},
        {VURO_UNSUPPORTED_CHECK, VURO_UNSUPPORTED_CHECK, true},
        {VURO_GET_CHECK, VURO_GET_CHECK, true},
        {VURO_MEMLIMIT_ERROR, VURO_MEMLIMIT_ERROR, true},
        {VURO_SEEK_NEEDED, VURO_SEEK_NEEDED, true},
        {VURO_DATA_ERROR, VURO_DATA_ERROR, false},
        {VURO_FORMAT_ERROR, VURO_FORMAT_ERROR, false},
        {VURO_MEM_ERROR, VURO_MEM_ERROR, false},
        {VURO_BUF_ERROR, VURO_BUF_ERROR, false},
    };
    for (const auto &c : cases) {
        vuro_stream strm = VURO_STREAM_INIT;
        scripted_coder coder;
        // No bytes move in either call, so the second must still count as the first one without
        // progress. If a timeout or a notice used up that free call, the second would give
        // VURO_BUF_ERROR instead of VURO_OK.
        coder.produce = false;
        install(&strm, &coder);
        coder.script = {c.coder_result};
        EXPECT_EQ(vuro_code(&strm, VURO_RUN), c.returned) << c.coder_result;
        // The script is empty by now, so a coder that is reached returns VURO_OK, while a handle
        // closed by a fatal result answers VURO_PROG_ERROR. A VURO_BUF_ERROR from the coder is
        // fatal, unlike the one the handle makes itself when there is no progress.
        const vuro_ret next = vuro_code(&strm, VURO_RUN);
        EXPECT_EQ(next, c.usable_afterwards ? VURO_OK : VURO_PROG_ERROR) << c.coder_result;
        vuro_end(&strm);
    }
}

// A seek request has to release the lock on action and input that FINISH set, because the caller
// comes back with different data. Here both change: 2 new bytes and RUN.
TEST_F(handle_fixture, SeekNeededWhileFinishingReturnsToRun) {
    give(4, 64);
    coder.script = {VURO_SEEK_NEEDED};
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_SEEK_NEEDED);
    // New input may be given with RUN again.
    give(2, 64);
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
}

TEST_F(handle_fixture, MemoryQueriesWithoutMemconfig) {
    EXPECT_EQ(vuro_memusage(&strm), 0u);
    EXPECT_EQ(vuro_memlimit_get(&strm), 0u);
    EXPECT_EQ(vuro_memlimit_set(&strm, 1 << 20), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_memlimit_set(nullptr, 1 << 20), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_memusage(nullptr), 0u);
    EXPECT_EQ(vuro_get_check(&strm), VURO_CHECK_NONE);
}

// A coder with a memory limit, following the memconfig contract.
struct limited_coder {
    uint64_t usage = 1000;
    uint64_t limit = 5000;
};

// Usage and current limit are reported on each call, even on a refusal. A new limit of 0 only asks
// for them, and one below the usage leaves the old limit in place; a limit equal to the usage is
// accepted.
vuro_ret limited_memconfig(void *coder, uint64_t *memusage, uint64_t *old_limit,
                           uint64_t new_limit) {
    auto *c = static_cast<limited_coder *>(coder);
    *memusage = c->usage;
    *old_limit = c->limit;
    if (new_limit != 0) {
        if (new_limit < c->usage) return VURO_MEMLIMIT_ERROR;
        c->limit = new_limit;
    }
    return VURO_OK;
}

TEST(StreamHandle, MemoryQueriesWithMemconfig) {
    vuro_stream strm = VURO_STREAM_INIT;
    scripted_coder coder;
    install(&strm, &coder);
    limited_coder limited;
    coder_node &node = stream_state_of(&strm)->next;
    // Only the memory queries may run while this pointer is swapped: the node's code function
    // still casts it to scripted_coder, so a coding call would misread the object. The original
    // coder is put back before the handle ends.
    node.coder = &limited;
    node.memconfig = limited_memconfig;

    EXPECT_EQ(vuro_memusage(&strm), 1000u);
    EXPECT_EQ(vuro_memlimit_get(&strm), 5000u);
    // 0 is raised to 1, which is below the usage.
    EXPECT_EQ(vuro_memlimit_set(&strm, 0), VURO_MEMLIMIT_ERROR);
    EXPECT_EQ(vuro_memlimit_get(&strm), 5000u);
    EXPECT_EQ(vuro_memlimit_set(&strm, 7000), VURO_OK);
    EXPECT_EQ(vuro_memlimit_get(&strm), 7000u);
    node.coder = &coder;
    vuro_end(&strm);
}

TEST(StreamHandle, ReinitialisationResetsTotalsAndSequence) {
    vuro_stream strm = VURO_STREAM_INIT;
    scripted_coder coder;
    install(&strm, &coder);
    uint8_t byte = 7, out = 0;
    strm.next_in = &byte;
    strm.avail_in = 1;
    strm.next_out = &out;
    strm.avail_out = 1;
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    // The pointer is remembered so that the second install can be shown to reuse the same record.
    // The handle has reached its end here, so the later RUN is accepted only if the sequence was
    // reset too.
    vuro_internal *state = strm.internal;
    install(&strm, &coder);
    // The state record is kept across re-initialisation.
    EXPECT_EQ(strm.internal, state);
    EXPECT_EQ(strm.total_in, 0u);
    EXPECT_EQ(strm.total_out, 0u);
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    vuro_end(&strm);
}

} // namespace
