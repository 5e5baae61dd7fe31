// The handle-level coding loop: argument checks, the action sequence, bookkeeping of positions
// and totals, and the translation of a coder's result into the caller's result.
#include "common.h"

// Runs a coder behind a caller's stream handle, one vuro_code call at a time. stream_init
// allocates the internal state on first use and otherwise keeps the existing coder node, resetting
// only flags, sequence and totals; since it clears the supported actions, stream_enable_actions
// has to follow it. vuro_code checks the action against the stored sequence, runs the head coder
// over the caller's buffers, books the progress and maps the result to the next sequence. The
// remaining entry points query or adjust the head coder through its optional callbacks, and
// vuro_end releases coder and state.
vuro_ret stream_init(vuro_stream *strm) {
    if (strm == nullptr) return VURO_PROG_ERROR;
    if (strm->internal == nullptr) {
        auto *state =
            static_cast<vuro_internal_s *>(coder_alloc(sizeof(vuro_internal_s), strm->allocator));
        if (state == nullptr) return VURO_MEM_ERROR;
        state->next = CODER_NODE_INIT;
        strm->internal = state;
    }
    stream_state *state = stream_state_of(strm);
    for (bool &supported : state->supported_actions)
        supported = false;
    state->sequence = STEP_RUN;
    state->avail_in = 0;
    state->allow_buf_error = false;
    strm->total_in = 0;
    strm->total_out = 0;
    return VURO_OK;
}

void stream_enable_actions(vuro_stream *strm, bool run, bool sync_flush, bool full_flush,
                           bool finish, bool full_barrier) {
    stream_state *state = stream_state_of(strm);
    state->supported_actions[VURO_RUN] = run;
    state->supported_actions[VURO_SYNC_FLUSH] = sync_flush;
    state->supported_actions[VURO_FULL_FLUSH] = full_flush;
    state->supported_actions[VURO_FINISH] = finish;
    state->supported_actions[VURO_FULL_BARRIER] = full_barrier;
}

// One non-zero reserved field makes vuro_code refuse the call, so callers must zero the handle
// before first use.
static bool reserved_fields_set(const vuro_stream *strm) {
    return strm->reserved_ptr1 != nullptr || strm->reserved_ptr2 != nullptr ||
           strm->reserved_ptr3 != nullptr || strm->reserved_ptr4 != nullptr ||
           strm->reserved_u64 != 0 || strm->reserved_size1 != 0 || strm->reserved_size2 != 0 ||
           strm->reserved_enum1 != 0 || strm->reserved_enum2 != 0;
}

// Applies the action-sequence rules; returns VURO_OK when the coder may run.
static vuro_ret enter_sequence(stream_state *state, const vuro_stream *strm, vuro_action action) {
    switch (state->sequence) {
    case STEP_RUN:
        // The cast relies on each flush, barrier or finish step having the same number as its
        // action, as does the comparison below.
        if (action != VURO_RUN) state->sequence = static_cast<stream_sequence>(action);
        return VURO_OK;
    case STEP_SYNC_FLUSH:
    case STEP_FULL_FLUSH:
    case STEP_FINISH:
    case STEP_FULL_BARRIER:
        // Until the flush or finish completes the caller may neither change the action nor
        // add or remove input.
        if (static_cast<uint32_t>(action) != static_cast<uint32_t>(state->sequence) ||
            strm->avail_in != state->avail_in)
            return VURO_PROG_ERROR;
        return VURO_OK;
    // Calls after the end repeat VURO_STREAM_END without running the coder.
    case STEP_END:
        return VURO_STREAM_END;
    case STEP_ERROR:
    default:
        return VURO_PROG_ERROR;
    }
}

extern "C" VURO_API vuro_ret vuro_code(vuro_stream *strm, vuro_action action) {
    if (strm == nullptr) return VURO_PROG_ERROR;
    if ((strm->next_in == nullptr && strm->avail_in != 0) ||
        (strm->next_out == nullptr && strm->avail_out != 0))
        return VURO_PROG_ERROR;
    if (strm->internal == nullptr) return VURO_PROG_ERROR;
    // The cast turns a negative value into a huge one, so this single test also bounds the index
    // into supported_actions.
    if (static_cast<uint32_t>(action) > VURO_FULL_BARRIER) return VURO_PROG_ERROR;
    stream_state *state = stream_state_of(strm);
    if (state->next.code == nullptr || !state->supported_actions[action]) return VURO_PROG_ERROR;
    if (reserved_fields_set(strm)) return VURO_OPTIONS_ERROR;

    // A refusal here leaves the sequence as it was, so a caller that changed the action mid-flush
    // can still resume with the right one.
    const vuro_ret entry = enter_sequence(state, strm, action);
    if (entry != VURO_OK) return entry;

    size_t in_pos = 0;
    size_t out_pos = 0;
    vuro_ret ret =
        state->next.code(state->next.coder, strm->allocator, strm->next_in, &in_pos, strm->avail_in,
                         strm->next_out, &out_pos, strm->avail_out, action);
    // Progress is booked before the result is looked at, so bytes handled in a call that ends in
    // an error still count.
    if (in_pos != 0) {
        strm->next_in += in_pos;
        strm->avail_in -= in_pos;
        strm->total_in += in_pos;
    }
    if (out_pos != 0) {
        strm->next_out += out_pos;
        strm->avail_out -= out_pos;
        strm->total_out += out_pos;
    }
    // Kept for enter_sequence: if VURO_FINISH starts with 100 bytes and the coder takes 60, the
    // next call must again pass VURO_FINISH with exactly 40.
    state->avail_in = strm->avail_in;

    switch (ret) {
    case VURO_OK:
        // One call without progress is tolerated; a second in a row gives VURO_BUF_ERROR. The
        // sequence stays untouched, so the caller can supply input or space and carry on.
        if (in_pos == 0 && out_pos == 0) {
            if (state->allow_buf_error) return VURO_BUF_ERROR;
            state->allow_buf_error = true;
        } else {
            state->allow_buf_error = false;
        }
        return VURO_OK;
    // The caller sees a time-out as plain success, and it doesn't count as a call without
    // progress.
    case VURO_TIMED_OUT:
        state->allow_buf_error = false;
        return VURO_OK;
    case VURO_STREAM_END:
        state->allow_buf_error = false;
        // A completed flush or barrier reopens the stream for more input; an end reached while
        // running or finishing is final.
        if (state->sequence == STEP_SYNC_FLUSH || state->sequence == STEP_FULL_FLUSH ||
            state->sequence == STEP_FULL_BARRIER)
            state->sequence = STEP_RUN;
        else
            state->sequence = STEP_END;
        return VURO_STREAM_END;
    // These results leave the sequence alone, so the next call is admitted as usual, for instance
    // after vuro_memlimit_set has raised the limit.
    case VURO_NO_CHECK:
    case VURO_UNSUPPORTED_CHECK:
    case VURO_GET_CHECK:
    case VURO_MEMLIMIT_ERROR:
        state->allow_buf_error = false;
        return ret;
    case VURO_SEEK_NEEDED:
        state->allow_buf_error = false;
        // Input from the new position may differ in length, which the finish step would reject as
        // changed avail_in.
        if (state->sequence == STEP_FINISH) state->sequence = STEP_RUN;
        return ret;
    default:
        // Any other result is fatal: later calls get VURO_PROG_ERROR until stream_init resets the
        // sequence.
        state->sequence = STEP_ERROR;
        return ret;
    }
}

extern "C" VURO_API void vuro_end(vuro_stream *strm) {
    if (strm == nullptr || strm->internal == nullptr) return;
    stream_state *state = stream_state_of(strm);
    // The coder goes first, because its node lives in the state freed next. Clearing the pointer
    // makes a second vuro_end do nothing.
    node_end(&state->next, strm->allocator);
    coder_free(strm->internal, strm->allocator);
    strm->internal = nullptr;
}

extern "C" VURO_API void vuro_get_progress(vuro_stream *strm, uint64_t *progress_in,
                                           uint64_t *progress_out) {
    if (strm == nullptr || progress_in == nullptr || progress_out == nullptr) return;
    const stream_state *state = strm->internal ? stream_state_of(strm) : nullptr;
    // Without a callback the answer is the totals, which move only when a vuro_code call returns
    // from the coder.
    if (state != nullptr && state->next.get_progress != nullptr) {
        state->next.get_progress(state->next.coder, progress_in, progress_out);
    } else {
        *progress_in = strm->total_in;
        *progress_out = strm->total_out;
    }
}

extern "C" VURO_API vuro_check vuro_get_check(const vuro_stream *strm) {
    if (strm == nullptr || strm->internal == nullptr) return VURO_CHECK_NONE;
    const stream_state *state = stream_state_of(strm);
    if (state->next.get_check == nullptr) return VURO_CHECK_NONE;
    return state->next.get_check(state->next.coder);
}

// Asks the head coder for its usage and limit without changing anything.
static bool query_memconfig(const vuro_stream *strm, uint64_t *usage, uint64_t *limit) {
    if (strm == nullptr || strm->internal == nullptr) return false;
    const stream_state *state = stream_state_of(strm);
    if (state->next.memconfig == nullptr) return false;
    return state->next.memconfig(state->next.coder, usage, limit, 0) == VURO_OK;
}

// A result of 0 also stands for no answer: no state, no memconfig callback, or a failed query.
extern "C" VURO_API uint64_t vuro_memusage(const vuro_stream *strm) {
    uint64_t usage = 0;
    uint64_t limit = 0;
    return query_memconfig(strm, &usage, &limit) ? usage : 0;
}

extern "C" VURO_API uint64_t vuro_memlimit_get(const vuro_stream *strm) {
    uint64_t usage = 0;
    uint64_t limit = 0;
    return query_memconfig(strm, &usage, &limit) ? limit : 0;
}

extern "C" VURO_API vuro_ret vuro_memlimit_set(vuro_stream *strm, uint64_t new_memlimit) {
    if (strm == nullptr || strm->internal == nullptr) return VURO_PROG_ERROR;
    stream_state *state = stream_state_of(strm);
    if (state->next.memconfig == nullptr) return VURO_PROG_ERROR;
    // A limit of 0 would mean "only report", so the smallest limit a caller can set is 1.
    if (new_memlimit == 0) new_memlimit = 1;
    uint64_t usage = 0;
    uint64_t old_limit = 0;
    // The callback reports usage and old limit as well; both are dropped here.
    return state->next.memconfig(state->next.coder, &usage, &old_limit, new_memlimit);
}
