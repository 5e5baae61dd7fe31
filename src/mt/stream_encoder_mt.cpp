// Threaded .xz Stream encoder. The caller's thread (the coordinator) cuts the input into Blocks
// of a fixed size and makes each a job of the Block pool, whose worker compresses it into its
// own output buffer with the Block encoder. Finished Blocks leave through the pool's queue in
// Block order, so the file depends only on the input, the filters and the block size, never on
// the thread count or on how the threads were scheduled. Every Block Header carries both sizes,
// which is what lets a threaded decoder split the file again.
//
// Locks: the pool mutex guards the queue, worker_error and the progress totals (see
// block_pool.h); the coordinator's own fields are its alone.
#include "lzma/lzma_presets.h"
#include "lz/lz_encoder_helper.h"
#include "mt/block_pool.h"
#include "xz/block_coders.h"
#include "xz/index.h"

namespace {

// Block sizes from here up are refused: no filter suggests one and no buffer of that size could
// be allocated anyway.
constexpr uint64_t BLOCK_SIZE_LIMIT = uint64_t(1) << 50;

// Fixed allowances of the memory estimate: the coder record with its Index and Index encoder,
// and each worker record.
constexpr uint64_t CODER_MEM = 33336;
constexpr uint64_t WORKER_MEM = 544;

enum mt_encoder_step : uint32_t {
    STEP_STREAM_HEADER = 0,
    STEP_BLOCK = 1,
    STEP_INDEX = 2,
    STEP_STREAM_FOOTER = 3,
};

struct mt_encoder {
    mt_encoder_step sequence;
    size_t block_size;
    // The chain of the next Blocks, and a copy of it made ready for the next worker (empty
    // when its first id is VURO_VLI_UNKNOWN).
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    vuro_filter prepared_filters[VURO_FILTERS_MAX + 1];
    vuro_index *index;
    coder_node index_encoder;
    vuro_stream_flags stream_flags;
    // Stream Header, later the Stream Footer, on its way out.
    uint8_t header[VURO_STREAM_HEADER_SIZE];
    size_t header_pos;
    size_t buffer_alloc_size;
    uint32_t timeout;
    // Whether Blocks may take a match-finder thread: not with VURO_MT_NO_FINDER_THREAD, nor with
    // one thread.
    bool finder_threads;
    // Workers, queue, worker_error and the progress totals of the finished Blocks.
    block_pool pool;
    block_worker *current_worker;
};

// Whether a Block may run its match finder on a thread of its own: with a thread count that
// leaves room for one, and not turned off. (The finder must be a binary tree too; see
// helper_permitted.)
bool finder_threads_allowed(const vuro_mt *options) {
    return (options->flags & VURO_MT_NO_FINDER_THREAD) == 0 && options->threads >= 2 &&
           vuro_cputhreads() >= 2;
}

inline void filters_clear(vuro_filter *filters) {
    filters[0].id = VURO_VLI_UNKNOWN;
    filters[0].options = nullptr;
}

// ---- The encoding job -------------------------------------------------------------------------

// The header is written last, with the real sizes, in room sized for the largest ones.
vuro_ret encode_job_start(block_worker *w) {
    vuro_ret ret = vuro_block_header_size(&w->block);
    if (ret == VURO_OK) {
        // A match-finder thread beside this Block's encoder whenever the pool has a thread to
        // spare, from the Block's start or from when another Block ends; the pool takes it back
        // when a new Block needs the thread.
        const helper_permit permit(w->may_take_helper, &w->finder_gate);
        ret = block_encoder_init(&w->node, w->allocator, &w->block);
    }
    w->out_pos = w->block.header_size;
    return ret;
}

vuro_ret encode_job_step(block_worker *w, size_t in_limit, bool last) {
    uint8_t *out = block_worker_out(w);
    const size_t out_size = block_worker_out_size(w);
    const vuro_ret ret = w->node.code(w->node.coder, w->allocator, w->input, &w->in_pos, in_limit,
                                      out, &w->out_pos, out_size, last ? VURO_FINISH : VURO_RUN);
    if (ret == VURO_STREAM_END)
        return vuro_block_header_encode(&w->block, out) == VURO_OK ? VURO_STREAM_END
                                                                   : VURO_PROG_ERROR;
    if (ret != VURO_OK || w->out_pos < out_size) return ret;

    // The data did not shrink enough to fit the buffer, which is sized for stored chunks: once
    // all input is here, store the Block uncompressed instead. After a stop the pool notices.
    // The encoder's work is thrown away, so its match-finder thread stops now rather than run
    // on while the rest of the input arrives.
    helper_gate_stop(&w->finder_gate);
    size_t filled;
    if (!block_worker_wait_input(w, &filled)) return VURO_OK;
    w->in_pos = filled;
    w->out_pos = 0;
    if (vuro_block_uncomp_encode(&w->block, w->input, filled, out, &w->out_pos, out_size) !=
        VURO_OK)
        return VURO_PROG_ERROR;
    return VURO_STREAM_END;
}

constexpr block_job_kind ENCODE_JOB = {encode_job_start, encode_job_step};

// ---- Coordinator side -------------------------------------------------------------------------

// Gives a new Block to a worker and makes it the current one. VURO_OK with no current worker
// when none can be had now (no room in the queue, or every thread busy).
vuro_ret worker_get(mt_encoder *coder, const vuro_allocator *allocator) {
    {
        mutex_lock lock(&coder->pool.mutex);
        if (!block_pool_can_start_counted(&coder->pool)) return VURO_OK;
    }
    // The copy is made once per Block and survives attempts that find no worker.
    if (coder->prepared_filters[0].id == VURO_VLI_UNKNOWN) {
        const vuro_ret ret = vuro_filters_copy(coder->filters, coder->prepared_filters, allocator);
        if (ret != VURO_OK) return ret;
    }
    block_job job;
    job.kind = &ENCODE_JOB;
    std::memset(&job.block, 0, sizeof(job.block));
    job.block.version = 0;
    job.block.check = coder->stream_flags.check;
    job.block.compressed_size = coder->buffer_alloc_size;
    job.block.uncompressed_size = coder->block_size;
    job.filters = coder->prepared_filters;
    job.input_size = coder->block_size;
    job.input_capacity = coder->block_size;
    job.output_size = coder->buffer_alloc_size;
    job.output_front = 0;
    job.coder_usage = 0;
    job.may_take_helper = coder->finder_threads;
    return block_pool_start(&coder->pool, allocator, &job, &coder->current_worker);
}

// Copies input into the current Block, starting new Blocks as needed, and ends the current
// Block when a flush or finish has given all its input.
vuro_ret feed_input(mt_encoder *coder, const vuro_allocator *allocator, const uint8_t *in,
                    size_t *in_pos, size_t in_size, vuro_action action) {
    while (*in_pos < in_size || (coder->current_worker != nullptr && action != VURO_RUN)) {
        if (coder->current_worker == nullptr) {
            const vuro_ret ret = worker_get(coder, allocator);
            if (ret != VURO_OK || coder->current_worker == nullptr) return ret;
        }
        block_worker *w = coder->current_worker;
        const size_t room = coder->block_size - w->input_filled;
        const size_t left = in_size - *in_pos;
        const bool finish = left >= room || action != VURO_RUN;
        if (!block_pool_feed(w, in, in_pos, in_size, finish)) {
            // A worker that went idle in the middle of its Block has failed.
            mutex_lock lock(&coder->pool.mutex);
            return coder->pool.worker_error != VURO_OK ? coder->pool.worker_error : VURO_PROG_ERROR;
        }
        if (finish) coder->current_worker = nullptr;
    }
    return VURO_OK;
}

// Waits until a worker can take input, output can be read or a worker failed. True when the
// deadline passed first.
bool wait_for_work(mt_encoder *coder, timespec *deadline, bool *have_deadline, bool input_left) {
    block_pool *pool = &coder->pool;
    if (coder->timeout != 0 && !*have_deadline) {
        *deadline = thread_cond_deadline(&pool->cond, coder->timeout);
        *have_deadline = true;
    }
    mutex_lock lock(&pool->mutex);
    bool timed_out = false;
    // A new Block needs a worker and one of the thread count: a helper's thread given back
    // after a recall wakes this wait too.
    const auto startable = [pool] {
        return block_pool_can_start(pool) && pool->threads_in_use < pool->thread_slots;
    };
    while (!(input_left && startable()) && !queue_readable(&pool->queue) &&
           pool->worker_error == VURO_OK && !timed_out) {
        if (coder->timeout != 0)
            timed_out = thread_cond_timedwait(&pool->cond, &pool->mutex, deadline);
        else
            thread_cond_wait(&pool->cond, &pool->mutex);
    }
    return timed_out;
}

vuro_ret mt_encode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                   size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size,
                   vuro_action action) {
    auto *coder = static_cast<mt_encoder *>(coder_ptr);

    switch (coder->sequence) {
    case STEP_STREAM_HEADER:
        buf_copy(coder->header, &coder->header_pos, sizeof(coder->header), out, out_pos, out_size);
        if (coder->header_pos < sizeof(coder->header)) return VURO_OK;
        coder->header_pos = 0;
        coder->sequence = STEP_BLOCK;
        [[fallthrough]];

    case STEP_BLOCK: {
        timespec deadline;
        bool have_deadline = false;
        while (true) {
            vuro_ret ret;
            vuro_vli unpadded_size = 0;
            vuro_vli uncompressed_size = 0;
            {
                mutex_lock lock(&coder->pool.mutex);
                ret = coder->pool.worker_error;
                if (ret == VURO_OK)
                    ret = queue_read(&coder->pool.queue, allocator, out, out_pos, out_size,
                                     &unpadded_size, &uncompressed_size);
            }
            if (ret == VURO_STREAM_END) {
                ret = vuro_index_append(coder->index, allocator, unpadded_size, uncompressed_size);
                if (ret != VURO_OK) {
                    block_pool_stop(&coder->pool);
                    return ret;
                }
                if (*out_pos < out_size) continue;
            } else if (ret != VURO_OK) {
                block_pool_stop(&coder->pool);
                return ret;
            }

            ret = feed_input(coder, allocator, in, in_pos, in_size, action);
            if (ret != VURO_OK) {
                block_pool_stop(&coder->pool);
                return ret;
            }

            if (*in_pos == in_size) {
                // FULL_BARRIER is complete once the Block is handed over; FULL_FLUSH and
                // FINISH also wait until all output has been read.
                if (action == VURO_RUN) return VURO_OK;
                if (action == VURO_FULL_BARRIER) return VURO_STREAM_END;
                bool empty;
                {
                    mutex_lock lock(&coder->pool.mutex);
                    empty = queue_empty(&coder->pool.queue);
                }
                if (empty) {
                    if (action == VURO_FULL_FLUSH) return VURO_STREAM_END;
                    break; // VURO_FINISH: on to the Index
                }
            }

            if (*out_pos == out_size) return VURO_OK;
            if (wait_for_work(coder, &deadline, &have_deadline, *in_pos < in_size))
                return VURO_TIMED_OUT;
        }

        const vuro_ret ret = index_encoder_init(&coder->index_encoder, allocator, coder->index);
        if (ret != VURO_OK) return ret;
        coder->sequence = STEP_INDEX;
        {
            mutex_lock lock(&coder->pool.mutex);
            coder->pool.progress_out += vuro_index_size(coder->index) + VURO_STREAM_HEADER_SIZE;
        }
    }
        [[fallthrough]];

    case STEP_INDEX: {
        const vuro_ret ret =
            coder->index_encoder.code(coder->index_encoder.coder, allocator, in, in_pos, in_size,
                                      out, out_pos, out_size, VURO_RUN);
        if (ret != VURO_STREAM_END) return ret;
        coder->stream_flags.backward_size = vuro_index_size(coder->index);
        if (vuro_stream_footer_encode(&coder->stream_flags, coder->header) != VURO_OK)
            return VURO_PROG_ERROR;
        coder->sequence = STEP_STREAM_FOOTER;
    }
        [[fallthrough]];

    case STEP_STREAM_FOOTER:
        buf_copy(coder->header, &coder->header_pos, sizeof(coder->header), out, out_pos, out_size);
        return coder->header_pos < sizeof(coder->header) ? VURO_OK : VURO_STREAM_END;
    }
    return VURO_PROG_ERROR;
}

void mt_encoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<mt_encoder *>(coder_ptr);
    block_pool_end(&coder->pool, allocator);
    vuro_filters_free(coder->filters, allocator);
    vuro_filters_free(coder->prepared_filters, allocator);
    node_end(&coder->index_encoder, allocator);
    vuro_index_end(coder->index, allocator);
    coder_free(coder, allocator);
}

vuro_ret mt_encoder_update(void *coder_ptr, const vuro_allocator *allocator,
                           const vuro_filter *filters, const vuro_filter *) {
    auto *coder = static_cast<mt_encoder *>(coder_ptr);
    // A Block's chain is fixed once it has input; the next Block may use a new one.
    if (coder->sequence > STEP_BLOCK || coder->current_worker != nullptr) return VURO_PROG_ERROR;
    if (vuro_raw_encoder_memusage(filters) == UINT64_MAX) return VURO_OPTIONS_ERROR;
    vuro_filter copy[VURO_FILTERS_MAX + 1];
    const vuro_ret ret = vuro_filters_copy(filters, copy, allocator);
    if (ret != VURO_OK) return ret;
    vuro_filters_free(coder->filters, allocator);
    vuro_filters_free(coder->prepared_filters, allocator);
    filters_clear(coder->prepared_filters);
    std::memcpy(coder->filters, copy, sizeof(copy));
    return VURO_OK;
}

void mt_encoder_progress(void *coder_ptr, uint64_t *progress_in, uint64_t *progress_out) {
    block_pool_progress(&static_cast<mt_encoder *>(coder_ptr)->pool, progress_in, progress_out);
}

// The checked options: the chain to use (the caller's, or one built from the preset into
// *preset), the block size and the capacity of each output buffer.
struct mt_settings {
    const vuro_filter *filters;
    preset_chain preset;
    uint64_t block_size;
    uint64_t buffer_alloc_size;
};

vuro_ret mt_options_check(const vuro_mt *options, mt_settings *settings) {
    if (options == nullptr) return VURO_PROG_ERROR;
    if ((options->flags & ~VURO_MT_NO_FINDER_THREAD) != 0 || options->threads == 0 ||
        options->threads > THREADS_MAX)
        return VURO_OPTIONS_ERROR;
    if (options->filters != nullptr) {
        settings->filters = options->filters;
    } else {
        if (preset_to_chain(&settings->preset, options->preset)) return VURO_OPTIONS_ERROR;
        settings->filters = settings->preset.filters;
    }
    settings->block_size =
        options->block_size != 0 ? options->block_size : vuro_mt_block_size(settings->filters);
    if (settings->block_size >= BLOCK_SIZE_LIMIT) return VURO_OPTIONS_ERROR;
    settings->buffer_alloc_size = block_buffer_bound_wide(settings->block_size);
    if (settings->buffer_alloc_size == 0 || settings->buffer_alloc_size > SIZE_MAX)
        return VURO_MEM_ERROR;
    // Every Block Header will name the chain, so a chain that a Block Header cannot hold (an
    // LZMA1 chain, say) is refused now rather than by the first worker.
    vuro_block probe;
    std::memset(&probe, 0, sizeof(probe));
    probe.compressed_size = settings->buffer_alloc_size;
    probe.uncompressed_size = settings->block_size;
    probe.filters = const_cast<vuro_filter *>(settings->filters);
    return vuro_block_header_size(&probe) == VURO_OK ? VURO_OK : VURO_OPTIONS_ERROR;
}

vuro_ret mt_encoder_init(coder_node *node, const vuro_allocator *allocator,
                         const vuro_mt *options) {
    node_claim(node, allocator, coder_kind(&mt_encoder_init));

    mt_settings settings;
    vuro_ret ret = mt_options_check(options, &settings);
    if (ret != VURO_OK) return ret;
    if (vuro_raw_encoder_memusage(settings.filters) == UINT64_MAX) return VURO_OPTIONS_ERROR;
    if (static_cast<uint32_t>(options->check) > VURO_CHECK_ID_MAX) return VURO_PROG_ERROR;
    if (!vuro_check_is_supported(options->check)) return VURO_UNSUPPORTED_CHECK;

    auto *coder = static_cast<mt_encoder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<mt_encoder *>(coder_alloc(sizeof(mt_encoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        if (block_pool_create(&coder->pool) != VURO_OK) {
            coder_free(coder, allocator);
            return VURO_MEM_ERROR;
        }
        filters_clear(coder->filters);
        filters_clear(coder->prepared_filters);
        coder->index = nullptr;
        coder->index_encoder = CODER_NODE_INIT;
        coder->block_size = 0;
        node->coder = coder;
        node->code = mt_encode;
        node->end = mt_encoder_end;
        node->get_progress = mt_encoder_progress;
        node->update = mt_encoder_update;
    }

    coder->sequence = STEP_STREAM_HEADER;
    coder->current_worker = nullptr;

    // Workers of the same count are kept once they have dropped whatever Block they had;
    // otherwise they are ended and a new set is made as Blocks need them.
    ret = block_pool_reset(&coder->pool, allocator, options->threads);
    if (ret != VURO_OK) return ret;
    coder->block_size = static_cast<size_t>(settings.block_size);
    coder->buffer_alloc_size = static_cast<size_t>(settings.buffer_alloc_size);
    coder->timeout = options->timeout;
    coder->finder_threads = finder_threads_allowed(options);

    vuro_filters_free(coder->filters, allocator);
    vuro_filters_free(coder->prepared_filters, allocator);
    filters_clear(coder->prepared_filters);
    ret = vuro_filters_copy(settings.filters, coder->filters, allocator);
    if (ret != VURO_OK) return ret;

    vuro_index_end(coder->index, allocator);
    coder->index = vuro_index_init(allocator);
    if (coder->index == nullptr) return VURO_MEM_ERROR;

    std::memset(&coder->stream_flags, 0, sizeof(coder->stream_flags));
    coder->stream_flags.version = 0;
    coder->stream_flags.check = options->check;
    ret = vuro_stream_header_encode(&coder->stream_flags, coder->header);
    if (ret != VURO_OK) return ret;
    coder->header_pos = 0;

    // The pool's totals start from 0; the Stream Header is output too.
    coder->pool.progress_out = VURO_STREAM_HEADER_SIZE;
    return VURO_OK;
}

} // namespace

extern "C" VURO_API vuro_ret vuro_stream_encoder_mt(vuro_stream *strm, const vuro_mt *options) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = mt_encoder_init(&stream_state_of(strm)->next, strm->allocator, options);
    return stream_finish_init(strm, ret, true, false, true, true, true);
}

extern "C" VURO_API uint64_t vuro_stream_encoder_mt_memusage(const vuro_mt *options) {
    mt_settings settings;
    if (mt_options_check(options, &settings) != VURO_OK) return UINT64_MAX;
    const uint64_t filter_mem = vuro_raw_encoder_memusage(settings.filters);
    // Every worker keeps its match-finder thread's ring once it has one.
    const uint64_t finder_mem = finder_threads_allowed(options)
                                    ? helper_chain_memusage(settings.filters, options->threads)
                                    : 0;
    const uint64_t queue_mem = queue_memusage(settings.buffer_alloc_size, options->threads);
    if (filter_mem == UINT64_MAX || queue_mem == UINT64_MAX) return UINT64_MAX;

    const uint64_t threads = options->threads;
    uint64_t total = CODER_MEM;
    // Each term is checked before it is added, so that no step can wrap around.
    const auto add = [&total](uint64_t a, uint64_t b) {
        if (b != 0 && a > UINT64_MAX / b) return false;
        const uint64_t product = a * b;
        if (product > UINT64_MAX - total) return false;
        total += product;
        return true;
    };
    if (!add(WORKER_MEM, threads) || !add(settings.block_size, threads) ||
        !add(filter_mem, threads) || !add(finder_mem, 1) || !add(queue_mem, 1))
        return UINT64_MAX;
    return total;
}
