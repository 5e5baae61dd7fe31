// What the threaded decoders (the .xz Stream walker and the file-layout decoder) take from
// their vuro_mt options, and the first set-up of their coder record, which both do alike.
#pragma once

#include "core/huge_pages.h"
#include "mt/block_pool.h"

struct mt_decoder_settings {
    uint32_t timeout;
    // At least 1; memlimit_threading is at most memlimit_stop.
    uint64_t memlimit_stop;
    uint64_t memlimit_threading;
    bool tell_no_check;
    bool tell_unsupported_check;
    bool tell_any_check;
    bool concatenated;
    bool ignore_check;
    bool fail_fast;
};

// Checks the options (1 to THREADS_MAX threads, no flag outside allowed_flags) and reads them.
// VURO_PROG_ERROR without options, VURO_OPTIONS_ERROR when they are out of range.
inline vuro_ret mt_decoder_settings_read(const vuro_mt *options, uint32_t allowed_flags,
                                         mt_decoder_settings *settings) {
    if (options == nullptr) return VURO_PROG_ERROR;
    if (options->threads == 0 || options->threads > THREADS_MAX ||
        (options->flags & ~allowed_flags) != 0)
        return VURO_OPTIONS_ERROR;
    const uint32_t flags = options->flags;
    settings->timeout = options->timeout;
    settings->memlimit_stop = my_max<uint64_t>(options->memlimit_stop, 1);
    settings->memlimit_threading =
        my_min<uint64_t>(my_max<uint64_t>(options->memlimit_threading, 1), settings->memlimit_stop);
    settings->tell_no_check = (flags & VURO_TELL_NO_CHECK) != 0;
    settings->tell_unsupported_check = (flags & VURO_TELL_UNSUPPORTED_CHECK) != 0;
    settings->tell_any_check = (flags & VURO_TELL_ANY_CHECK) != 0;
    settings->concatenated = (flags & VURO_CONCATENATED) != 0;
    settings->ignore_check = (flags & VURO_IGNORE_CHECK) != 0;
    settings->fail_fast = (flags & VURO_FAIL_FAST) != 0;
    return VURO_OK;
}

// Blocks a threaded decoder has in flight at most, each holding its whole output buffer: one
// per worker, and half as many again, so that workers that finish while an older Block is still
// being decoded can go on with the next ones. More than that holds memory (a Block's worth per
// buffer) without keeping the workers measurably busier.
inline uint32_t mt_decoder_blocks_in_flight(uint32_t threads) {
    return threads + (threads + 1) / 2;
}

// Prepares the pool for a run of the decoder with the thread count (block_pool_reset), with
// mt_decoder_blocks_in_flight Blocks in flight at most.
inline vuro_ret mt_decoder_pool_reset(block_pool *pool, const vuro_allocator *allocator,
                                      uint32_t threads) {
    const vuro_ret ret = block_pool_reset(pool, allocator, threads);
    if (ret == VURO_OK)
        queue_limit_in_use(&pool->queue, allocator, mt_decoder_blocks_in_flight(threads));
    return ret;
}

// The job's output buffer as its decoder's window. Matches read it at random places behind the
// output, megabytes apart, and its pages are new when the buffer is: huge pages halve the page
// faults of a threaded run and spare the TLB. (Only here, not for every output buffer: an
// encoder's buffers are filled only in part, and huge pages would make all of them resident.)
inline uint8_t *mt_decoder_window(block_worker *w) {
    advise_huge_pages(w->outbuf->data(), w->outbuf->capacity, w->allocator);
    return w->outbuf->data();
}

struct mt_decoder_functions {
    coder_code_fn code;
    coder_end_fn end;
    coder_get_check_fn get_check;
    coder_get_progress_fn get_progress;
    coder_memconfig_fn memconfig;
};

// The node's coder record when it has one (*created false). Otherwise a new zeroed Coder whose
// member pool is an empty Block pool, installed in the node with the functions (*created
// true): the caller then sets up what zero does not. Null when memory runs out (the node is
// left without a record).
template <typename Coder>
Coder *mt_decoder_record(coder_node *node, const vuro_allocator *allocator,
                         const mt_decoder_functions &functions, bool *created) {
    *created = false;
    auto *coder = static_cast<Coder *>(node->coder);
    if (coder != nullptr) return coder;
    coder = static_cast<Coder *>(coder_alloc_zero(sizeof(Coder), allocator));
    if (coder == nullptr) return nullptr;
    if (block_pool_create(&coder->pool) != VURO_OK) {
        coder_free(coder, allocator);
        return nullptr;
    }
    node->coder = coder;
    node->code = functions.code;
    node->end = functions.end;
    node->get_check = functions.get_check;
    node->get_progress = functions.get_progress;
    node->memconfig = functions.memconfig;
    *created = true;
    return coder;
}
