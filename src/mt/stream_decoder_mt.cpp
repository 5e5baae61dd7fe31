// Threaded .xz Stream decoder. The caller's thread (the coordinator) reads the Stream Header and
// every Block Header itself. A Block whose header states both sizes, and whose buffers and filter
// chain fit under memlimit_threading, becomes a job of the Block pool: the coordinator copies its
// bytes into the job as they arrive, a worker decodes it into an output buffer of exactly its
// Uncompressed Size, and the pool's queue hands the output to the caller in Block order. Any
// other Block, and one whose buffers cannot be had, is decoded on the coordinator once all
// threaded output has been delivered, as the single-threaded decoder does it.
//
// Locks: the pool mutex guards the pool's queue, idle stack, accounting and progress totals
// (see block_pool.h for the order); the coordinator's own fields are its alone.
#include "lz/lz_decoder.h"
#include "mt/block_pool.h"
#include "mt/decoder_mt_setup.h"
#include "xz/block_coders.h"
#include "xz/stream_coders.h"

namespace {

enum mt_decoder_step : uint32_t {
    STEP_STREAM_HEADER = 0,
    STEP_BLOCK_HEADER = 1,
    STEP_BLOCK_INIT = 2,
    STEP_THREADED_INIT = 3,
    STEP_THREADED_RUN = 4,
    STEP_DIRECT_INIT = 5,
    STEP_DIRECT_RUN = 6,
    STEP_INDEX_WAIT = 7,
    STEP_INDEX_DECODE = 8,
    STEP_STREAM_FOOTER = 9,
    STEP_STREAM_PADDING = 10,
    STEP_ERROR = 11,
};

constexpr uint32_t DECODER_FLAGS_ALL = VURO_TELL_NO_CHECK | VURO_TELL_UNSUPPORTED_CHECK |
                                       VURO_TELL_ANY_CHECK | VURO_CONCATENATED | VURO_IGNORE_CHECK |
                                       VURO_FAIL_FAST;

// Sizes above this cannot be threaded: buffers for them could never be allocated, and the sums
// of the memory accounting stay far from overflowing.
constexpr vuro_vli THREADED_SIZE_MAX = 0x5555555555555555;

struct mt_decoder {
    mt_decoder_step sequence;

    // Decoder of Blocks run on the coordinator.
    coder_node block_decoder;
    vuro_block block;
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    vuro_stream_flags stream_flags;
    vuro_index_hash *index_hash;

    mt_decoder_settings settings;
    // An error the coordinator found; returned once the output before it has been delivered.
    vuro_ret deferred_error;

    // Workers, queue, accounting and progress totals (bytes consumed and produced outside the
    // running jobs are added there too).
    block_pool pool;
    block_worker *current_worker;
    // The current Block is already in the Index verifier (it was meant for a worker).
    bool block_counted;

    uint64_t mem_direct_usage;
    uint64_t next_filters_usage;
    // The same chain's need on a worker, whose window is the Block's output buffer.
    uint64_t next_job_usage;
    // Bytes of the Block after its header, and the input buffer the pool gives for them.
    uint64_t next_input_size;
    uint64_t next_input_capacity;
    uint64_t next_block_usage;

    bool first_stream;
    bool output_filled_last_call;

    // The deadline of the current coding call, computed at its first wait.
    bool deadline_set;
    timespec deadline;

    // Fill level of buffer, or the length of the Stream Padding modulo 4.
    size_t pos;
    uint8_t buffer[VURO_BLOCK_HEADER_SIZE_MAX];
};

inline uint64_t ceil4(uint64_t n) {
    return (n + 3) & ~uint64_t(3);
}

// ---- The decoding job ------------------------------------------------------------------------

// The Block is decoded straight into its output buffer, which is the decoder's window: no
// window of its own, and no copy out of one.
vuro_ret decode_job_start(block_worker *w) {
    const vuro_ret ret = block_decoder_init_linear(&w->node, w->allocator, &w->block,
                                                   mt_decoder_window(w), w->outbuf->capacity);
    // A chain that cannot have such a window gets its own, and its own errors.
    if (ret == VURO_OPTIONS_ERROR) return block_decoder_init(&w->node, w->allocator, &w->block);
    return ret;
}

vuro_ret decode_job_step(block_worker *w, size_t in_limit, bool last) {
    const size_t in_before = w->in_pos;
    const size_t out_before = w->out_pos;
    vuro_ret ret =
        w->node.code(w->node.coder, w->allocator, w->input, &w->in_pos, in_limit,
                     block_worker_out(w), &w->out_pos, block_worker_out_size(w), VURO_RUN);
    // With both sizes known the decoder ends exactly at the end of the Block's bytes.
    if (ret == VURO_STREAM_END && w->in_pos != w->input_size) ret = VURO_PROG_ERROR;
    // All input given and nothing more comes out: the Block cannot end.
    if (ret == VURO_OK && last && w->in_pos == in_before && w->out_pos == out_before)
        ret = VURO_DATA_ERROR;
    return ret;
}

constexpr block_job_kind DECODE_JOB = {decode_job_start, decode_job_step};

inline void workers_stop(mt_decoder *coder) {
    block_pool_stop(&coder->pool);
}

// ---- Coordinator: reading output and waiting -----------------------------------------------

// The caller's output of the current coding call.
struct call_context {
    const vuro_allocator *allocator;
    uint8_t *out;
    size_t *out_pos;
    size_t out_size;
};

// Copies finished output to the caller and, when allowed and nothing else can be done, waits for
// the workers. With start_check it ends as soon as the next threaded Block can start and tells
// so in *can_start. The only place where the coordinator blocks.
vuro_ret read_and_wait(mt_decoder *coder, const call_context &call, bool waiting_allowed,
                       bool start_check, bool *can_start) {
    if (can_start != nullptr) *can_start = false;
    vuro_ret ret = VURO_OK;
    block_pool *pool = &coder->pool;
    pthread_mutex_lock(&pool->mutex);
    while (true) {
        // Finished Blocks in order; an empty one finishes without needing output space.
        do {
            ret = queue_read(&pool->queue, call.allocator, call.out, call.out_pos, call.out_size,
                             nullptr, nullptr);
            if (ret == VURO_STREAM_END) block_pool_enable_partial(pool);
        } while (ret == VURO_STREAM_END);
        if (ret != VURO_OK) break;

        if (*call.out_pos == call.out_size) coder->output_filled_last_call = true;

        if (pool->worker_error != VURO_OK) {
            if (coder->settings.fail_fast) {
                ret = pool->worker_error;
                break;
            }
            // The error itself arrives through the queue, after the output before it.
            coder->deferred_error = VURO_PROG_ERROR;
        }

        if (start_check &&
            pool->mem_active + pool->queue.bytes_in_use + coder->next_block_usage <=
                coder->settings.memlimit_threading &&
            block_pool_can_start(pool)) {
            *can_start = true;
            break;
        }

        if (!waiting_allowed || queue_empty(&pool->queue) || queue_readable(&pool->queue)) break;
        // The Block being filled is the oldest and has decoded all it was given: only more
        // input lets it go on.
        const block_worker *w = coder->current_worker;
        if (w != nullptr && w->partial_requested && w->outbuf != nullptr &&
            w->outbuf->in_pos == w->input_filled)
            break;

        if (coder->settings.timeout != 0) {
            if (!coder->deadline_set) {
                coder->deadline = thread_cond_deadline(&pool->cond, coder->settings.timeout);
                coder->deadline_set = true;
            }
            if (thread_cond_timedwait(&pool->cond, &pool->mutex, &coder->deadline)) {
                ret = VURO_TIMED_OUT;
                break;
            }
        } else {
            thread_cond_wait(&pool->cond, &pool->mutex);
        }
    }
    if (ret != VURO_OK && ret != VURO_TIMED_OUT) workers_stop(coder);
    pthread_mutex_unlock(&pool->mutex);
    return ret;
}

// Delivers finished output and waits as read_and_wait does; *empty tells whether all threaded
// output has gone out, which direct decoding, the Index and errors wait for.
vuro_ret drain_output(mt_decoder *coder, const call_context &call, bool waiting_allowed,
                      bool *empty) {
    const vuro_ret ret = read_and_wait(coder, call, waiting_allowed, false, nullptr);
    if (ret != VURO_OK) return ret;
    mutex_lock lock(&coder->pool.mutex);
    *empty = queue_empty(&coder->pool.queue);
    return VURO_OK;
}

// ---- Coordinator: memory -------------------------------------------------------------------

// Frees spare buffers and what idle workers keep when the next Block would not fit beside them
// under memlimit_threading. The top idle worker keeps its decoder when that is no larger than
// what the next Block needs, since it is the one the Block will get.
void reclaim_memory(mt_decoder *coder, const vuro_allocator *allocator) {
    block_pool *pool = &coder->pool;
    const uint64_t room = coder->settings.memlimit_threading - coder->next_block_usage;
    bool trim;
    {
        mutex_lock lock(&pool->mutex);
        if (block_pool_memusage(pool) > room)
            queue_drop_spares_except(&pool->queue, allocator,
                                     LZ_LINEAR_FRONT +
                                         static_cast<size_t>(coder->block.uncompressed_size));
        trim = pool->idle_workers != nullptr &&
               pool->mem_active + pool->mem_idle + pool->queue.bytes_in_use > room;
    }
    if (trim) block_pool_trim_idle(pool, allocator, true, coder->next_job_usage);
}

// ---- Coordinator: the coding call ----------------------------------------------------------

// Collects input into the header buffer until it holds size bytes.
inline bool fill_buffer(mt_decoder *coder, const uint8_t *in, size_t *in_pos, size_t in_size,
                        size_t size) {
    const size_t copied = buf_copy(in, in_pos, in_size, coder->buffer, &coder->pos, size);
    if (copied != 0) {
        mutex_lock lock(&coder->pool.mutex);
        coder->pool.progress_in += copied;
    }
    return coder->pos == size;
}

inline void add_progress(mt_decoder *coder, uint64_t in, uint64_t out) {
    if (in == 0 && out == 0) return;
    mutex_lock lock(&coder->pool.mutex);
    coder->pool.progress_in += in;
    coder->pool.progress_out += out;
}

// Decodes the buffered Block Header into coder->block and coder->filters and works out what the
// Block needs. Returns VURO_OK or an error for deferred_error.
vuro_ret block_header_decode(mt_decoder *coder, const vuro_allocator *allocator) {
    coder->block.version = 1;
    coder->block.check = coder->stream_flags.check;
    coder->block.header_size = vuro_block_header_size_decode(coder->buffer[0]);
    coder->block.filters = coder->filters;
    const vuro_ret ret = vuro_block_header_decode(&coder->block, allocator, coder->buffer);
    if (ret != VURO_OK) return ret;
    coder->block.ignore_check = coder->settings.ignore_check;
    // A Block never refers back further than its own start, so a window larger than the Block
    // would only cost memory.
    if (coder->block.uncompressed_size != VURO_VLI_UNKNOWN) {
        for (vuro_filter *f = coder->filters; f->id != VURO_VLI_UNKNOWN; ++f) {
            if (f->id != VURO_FILTER_LZMA2 && f->id != VURO_FILTER_LZMA1 &&
                f->id != VURO_FILTER_LZMA1EXT)
                continue;
            // Rounded up as input buffers are, so that Blocks of nearly the same size can
            // share a window when a worker keeps its decoder.
            auto *lzma = static_cast<vuro_options_lzma *>(f->options);
            const uint64_t bound = block_pool_input_capacity(static_cast<size_t>(
                my_max<uint64_t>(coder->block.uncompressed_size, VURO_DICT_SIZE_MIN)));
            if (lzma != nullptr && lzma->dict_size > bound)
                lzma->dict_size = static_cast<uint32_t>(bound);
        }
    }
    coder->next_filters_usage = vuro_raw_decoder_memusage(coder->filters);
    if (coder->next_filters_usage == UINT64_MAX) return VURO_OPTIONS_ERROR;
    // On a worker the window is the output buffer, counted with the buffers: the chain's own
    // need is that of the smallest window.
    coder->next_job_usage = coder->next_filters_usage;
    vuro_filter *last = coder->filters;
    while (last[1].id != VURO_VLI_UNKNOWN)
        ++last;
    if ((last->id == VURO_FILTER_LZMA2 || last->id == VURO_FILTER_LZMA1 ||
         last->id == VURO_FILTER_LZMA1EXT) &&
        last->options != nullptr) {
        auto *lzma = static_cast<vuro_options_lzma *>(last->options);
        const uint32_t dict_size = lzma->dict_size;
        lzma->dict_size = VURO_DICT_SIZE_MIN;
        coder->next_job_usage =
            my_min(vuro_raw_decoder_memusage(coder->filters), coder->next_filters_usage);
        lzma->dict_size = dict_size;
    }
    return VURO_OK;
}

// Whether the current Block can go to a worker; sets next_input_size and next_block_usage.
bool block_can_be_threaded(mt_decoder *coder) {
    const vuro_block &b = coder->block;
    if (b.compressed_size == VURO_VLI_UNKNOWN || b.uncompressed_size == VURO_VLI_UNKNOWN ||
        b.compressed_size > THREADED_SIZE_MAX || b.uncompressed_size > THREADED_SIZE_MAX)
        return false;
    coder->next_input_size = ceil4(b.compressed_size) + vuro_check_size(b.check);
    coder->next_input_capacity =
        block_pool_input_capacity(static_cast<size_t>(coder->next_input_size));
    const uint64_t buffers =
        coder->next_input_capacity + LZ_LINEAR_FRONT + b.uncompressed_size + 64;
    if (UINT64_MAX - buffers < coder->next_job_usage) return false;
    coder->next_block_usage = buffers + coder->next_job_usage;
    return coder->next_block_usage <= coder->settings.memlimit_threading;
}

vuro_ret mt_decode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                   size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size,
                   vuro_action action) {
    auto *coder = static_cast<mt_decoder *>(coder_ptr);
    const size_t in_start = *in_pos;
    const size_t out_start = *out_pos;

    // Waiting pays off when finishing, or when the caller came back without new input although
    // the output did not fill up last time: the workers are then all it can wait for.
    const bool waiting_allowed =
        action == VURO_FINISH || (in_start == in_size && !coder->output_filled_last_call);
    coder->output_filled_last_call = false;
    coder->deadline_set = false;
    const call_context call{allocator, out, out_pos, out_size};
    // A call that could give back nothing at all waits too, so that input the coordinator
    // cannot take yet (all threads busy, or a Block that must wait for the queue to drain) is
    // not reported as a lack of progress.
    auto may_wait = [&]() {
        return waiting_allowed || (*in_pos == in_start && *out_pos == out_start);
    };

    while (true) {
        switch (coder->sequence) {
        case STEP_STREAM_HEADER: {
            if (!fill_buffer(coder, in, in_pos, in_size, VURO_STREAM_HEADER_SIZE)) return VURO_OK;
            coder->pos = 0;
            const vuro_ret ret =
                stream_header_read(&coder->stream_flags, coder->buffer, coder->first_stream);
            if (ret != VURO_OK) return ret;
            coder->first_stream = false;
            coder->block.check = coder->stream_flags.check;
            coder->sequence = STEP_BLOCK_HEADER;

            const vuro_ret notice = stream_check_notice(
                coder->stream_flags.check, coder->settings.tell_no_check,
                coder->settings.tell_unsupported_check, coder->settings.tell_any_check);
            if (notice != VURO_OK) return notice;
            break;
        }

        case STEP_BLOCK_HEADER: {
            bool complete = false;
            if (*in_pos < in_size) {
                if (coder->pos == 0) {
                    // The Index Indicator takes the place of a Block Header's size byte.
                    if (in[*in_pos] == 0x00) {
                        coder->sequence = STEP_INDEX_WAIT;
                        break;
                    }
                    coder->block.header_size = vuro_block_header_size_decode(in[*in_pos]);
                }
                complete = fill_buffer(coder, in, in_pos, in_size, coder->block.header_size);
            }
            if (!complete) {
                if (action == VURO_FINISH && coder->settings.fail_fast) {
                    workers_stop(coder);
                    return VURO_DATA_ERROR;
                }
                const vuro_ret ret = read_and_wait(coder, call, may_wait(), false, nullptr);
                if (ret != VURO_OK) return ret;
                if (coder->deferred_error != VURO_OK) {
                    coder->sequence = STEP_ERROR;
                    break;
                }
                return VURO_OK;
            }
            coder->pos = 0;
            const vuro_ret ret = block_header_decode(coder, allocator);
            if (ret != VURO_OK) {
                coder->deferred_error = ret;
                coder->sequence = STEP_ERROR;
                break;
            }
            coder->sequence = STEP_BLOCK_INIT;
        }
            [[fallthrough]];

        case STEP_BLOCK_INIT: {
            if (coder->next_filters_usage > coder->settings.memlimit_stop) {
                // Stays in this step: raising the limit lets the next call go on.
                bool empty = false;
                const vuro_ret ret = drain_output(coder, call, may_wait(), &empty);
                if (ret != VURO_OK) return ret;
                return empty ? VURO_MEMLIMIT_ERROR : VURO_OK;
            }
            if (!block_can_be_threaded(coder)) {
                coder->sequence = STEP_DIRECT_INIT;
                break;
            }
            node_end(&coder->block_decoder, allocator);
            coder->mem_direct_usage = 0;
            // The worker's Block decoder checks the sizes against the header, so the Index can
            // be told about the Block already.
            const vuro_ret ret =
                vuro_index_hash_append(coder->index_hash, vuro_block_unpadded_size(&coder->block),
                                       coder->block.uncompressed_size);
            if (ret != VURO_OK) {
                coder->deferred_error = ret;
                coder->sequence = STEP_ERROR;
                break;
            }
            coder->block_counted = true;
            coder->sequence = STEP_THREADED_INIT;
        }
            [[fallthrough]];

        case STEP_THREADED_INIT: {
            bool can_start = false;
            vuro_ret ret = read_and_wait(coder, call, may_wait(), true, &can_start);
            if (ret != VURO_OK) return ret;
            if (coder->deferred_error != VURO_OK) {
                coder->sequence = STEP_ERROR;
                break;
            }
            if (!can_start) return VURO_OK;

            reclaim_memory(coder, allocator);
            block_job job;
            job.kind = &DECODE_JOB;
            job.block = coder->block;
            job.filters = coder->filters;
            job.input_size = static_cast<size_t>(coder->next_input_size);
            job.input_capacity = static_cast<size_t>(coder->next_input_capacity);
            job.output_size = LZ_LINEAR_FRONT + static_cast<size_t>(coder->block.uncompressed_size);
            job.output_front = LZ_LINEAR_FRONT;
            job.coder_usage = coder->next_job_usage;
            block_worker *w = nullptr;
            ret = block_pool_start(&coder->pool, allocator, &job, &w);
            if (ret == VURO_MEM_ERROR) {
                // The buffers or the thread for this Block cannot be had: decode it here, as
                // one over the limit would be, with nothing but its filter chain.
                coder->sequence = STEP_DIRECT_INIT;
                break;
            }
            if (ret != VURO_OK) {
                workers_stop(coder);
                return ret;
            }
            coder->block.filters = nullptr;
            coder->current_worker = w;
            {
                mutex_lock lock(&coder->pool.mutex);
                block_pool_enable_partial(&coder->pool);
            }
            coder->sequence = STEP_THREADED_RUN;
        }
            [[fallthrough]];

        case STEP_THREADED_RUN: {
            block_worker *w = coder->current_worker;
            if (action == VURO_FINISH && coder->settings.fail_fast &&
                in_size - *in_pos < w->input_size - w->input_filled) {
                // The input ends inside this Block.
                workers_stop(coder);
                return VURO_DATA_ERROR;
            }
            block_pool_feed(w, in, in_pos, in_size, false);
            const vuro_ret ret =
                read_and_wait(coder, call, may_wait() && *in_pos == in_size, false, nullptr);
            if (ret != VURO_OK) return ret;
            if (coder->deferred_error != VURO_OK) {
                coder->sequence = STEP_ERROR;
                break;
            }
            if (w->input_filled < w->input_size) return VURO_OK;
            coder->current_worker = nullptr;
            coder->block_counted = false;
            coder->sequence = STEP_BLOCK_HEADER;
            break;
        }

        case STEP_DIRECT_INIT: {
            bool empty = false;
            const vuro_ret ret = drain_output(coder, call, may_wait(), &empty);
            if (ret != VURO_OK) return ret;
            if (!empty) return VURO_OK;

            // Direct mode runs alone: what idle workers and spare buffers hold goes back. The
            // threads stay for the Blocks after this one.
            {
                mutex_lock lock(&coder->pool.mutex);
                queue_drop_spares(&coder->pool.queue, allocator);
            }
            block_pool_trim_idle(&coder->pool, allocator, false, 0);
            const vuro_ret init =
                block_decoder_init(&coder->block_decoder, allocator, &coder->block);
            vuro_filters_free(coder->filters, allocator);
            coder->block.filters = nullptr;
            if (init != VURO_OK) return init;
            coder->mem_direct_usage = coder->next_filters_usage;
            coder->sequence = STEP_DIRECT_RUN;
        }
            [[fallthrough]];

        case STEP_DIRECT_RUN: {
            const size_t in_before = *in_pos;
            const size_t out_before = *out_pos;
            vuro_ret ret =
                coder->block_decoder.code(coder->block_decoder.coder, allocator, in, in_pos,
                                          in_size, out, out_pos, out_size, action);
            add_progress(coder, *in_pos - in_before, *out_pos - out_before);
            // Out of input with room left while finishing: the input ends inside this Block.
            if (ret == VURO_OK && coder->settings.fail_fast && action == VURO_FINISH &&
                *in_pos == in_size && *out_pos < out_size)
                return VURO_DATA_ERROR;
            if (ret != VURO_STREAM_END) return ret;
            if (!coder->block_counted) {
                ret = vuro_index_hash_append(coder->index_hash,
                                             vuro_block_unpadded_size(&coder->block),
                                             coder->block.uncompressed_size);
                if (ret != VURO_OK) return ret;
            }
            coder->block_counted = false;
            coder->sequence = STEP_BLOCK_HEADER;
            break;
        }

        case STEP_INDEX_WAIT: {
            bool empty = false;
            const vuro_ret ret = drain_output(coder, call, may_wait(), &empty);
            if (ret != VURO_OK) return ret;
            if (!empty) return VURO_OK;
            coder->sequence = STEP_INDEX_DECODE;
        }
            [[fallthrough]];

        case STEP_INDEX_DECODE: {
            if (*in_pos >= in_size) return VURO_OK;
            const size_t in_before = *in_pos;
            const vuro_ret ret = vuro_index_hash_decode(coder->index_hash, in, in_pos, in_size);
            add_progress(coder, *in_pos - in_before, 0);
            if (ret != VURO_STREAM_END) return ret;
            coder->sequence = STEP_STREAM_FOOTER;
        }
            [[fallthrough]];

        case STEP_STREAM_FOOTER: {
            if (!fill_buffer(coder, in, in_pos, in_size, VURO_STREAM_HEADER_SIZE)) return VURO_OK;
            coder->pos = 0;
            const vuro_ret ret =
                stream_footer_verify(coder->buffer, &coder->stream_flags, coder->index_hash);
            if (ret != VURO_OK) return ret;
            if (!coder->settings.concatenated) return VURO_STREAM_END;
            coder->sequence = STEP_STREAM_PADDING;
        }
            [[fallthrough]];

        case STEP_STREAM_PADDING: {
            const size_t in_before = *in_pos;
            const bool more = stream_padding_skip(in, in_pos, in_size, &coder->pos);
            add_progress(coder, *in_pos - in_before, 0);
            if (!more) {
                // More Streams or padding may still come unless the caller is finishing.
                if (action != VURO_FINISH) return VURO_OK;
                return coder->pos == 0 ? VURO_STREAM_END : VURO_DATA_ERROR;
            }
            if (coder->pos != 0) {
                ++*in_pos;
                add_progress(coder, 1, 0);
                return VURO_DATA_ERROR;
            }
            coder->index_hash = vuro_index_hash_init(coder->index_hash, allocator);
            if (coder->index_hash == nullptr) return VURO_MEM_ERROR;
            coder->pos = 0;
            coder->sequence = STEP_STREAM_HEADER;
            break;
        }

        case STEP_ERROR:
            if (!coder->settings.fail_fast) {
                // Everything decoded before the error goes out first.
                bool empty = false;
                const vuro_ret ret = drain_output(coder, call, may_wait(), &empty);
                if (ret != VURO_OK) return ret;
                if (!empty) return VURO_OK;
            }
            return coder->deferred_error;

        default:
            return VURO_PROG_ERROR;
        }
    }
}

void mt_decoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<mt_decoder *>(coder_ptr);
    block_pool_end(&coder->pool, allocator);
    node_end(&coder->block_decoder, allocator);
    vuro_filters_free(coder->filters, allocator);
    vuro_index_hash_end(coder->index_hash, allocator);
    coder_free(coder, allocator);
}

vuro_check mt_decoder_get_check(const void *coder_ptr) {
    return static_cast<const mt_decoder *>(coder_ptr)->stream_flags.check;
}

void mt_decoder_get_progress(void *coder_ptr, uint64_t *progress_in, uint64_t *progress_out) {
    block_pool_progress(&static_cast<mt_decoder *>(coder_ptr)->pool, progress_in, progress_out);
}

vuro_ret mt_decoder_memconfig(void *coder_ptr, uint64_t *memusage, uint64_t *old_memlimit,
                              uint64_t new_memlimit) {
    auto *coder = static_cast<mt_decoder *>(coder_ptr);
    uint64_t usage;
    {
        mutex_lock lock(&coder->pool.mutex);
        usage = coder->mem_direct_usage + block_pool_memusage(&coder->pool);
    }
    // While a Block waits for a higher limit, its need is what the caller has to allow.
    if (coder->sequence == STEP_BLOCK_INIT && coder->next_filters_usage > usage)
        usage = coder->next_filters_usage;
    if (usage < CHAIN_MEM_BASE) usage = CHAIN_MEM_BASE;
    *memusage = usage;
    *old_memlimit = coder->settings.memlimit_stop;
    if (new_memlimit != 0) {
        if (new_memlimit < usage) return VURO_MEMLIMIT_ERROR;
        coder->settings.memlimit_stop = new_memlimit;
    }
    return VURO_OK;
}

vuro_ret mt_decoder_init(coder_node *node, const vuro_allocator *allocator,
                         const vuro_mt *options) {
    node_claim(node, allocator, coder_kind(&mt_decoder_init));
    mt_decoder_settings settings;
    vuro_ret ret = mt_decoder_settings_read(options, DECODER_FLAGS_ALL, &settings);
    if (ret != VURO_OK) return ret;
    constexpr mt_decoder_functions functions = {mt_decode, mt_decoder_end, mt_decoder_get_check,
                                                mt_decoder_get_progress, mt_decoder_memconfig};
    bool created;
    auto *coder = mt_decoder_record<mt_decoder>(node, allocator, functions, &created);
    if (coder == nullptr) return VURO_MEM_ERROR;
    if (created) {
        coder->block_decoder = CODER_NODE_INIT;
        for (vuro_filter &f : coder->filters)
            f = {VURO_VLI_UNKNOWN, nullptr};
    }
    coder->settings = settings;

    vuro_filters_free(coder->filters, allocator);
    // Workers of the same count are kept, with the decoders and buffers they hold, so that a
    // caller who starts over for each Stream does not pay for new threads every time.
    ret = mt_decoder_pool_reset(&coder->pool, allocator, options->threads);
    if (ret != VURO_OK) return ret;
    coder->current_worker = nullptr;
    coder->block_counted = false;
    coder->next_block_usage = 0;
    coder->deferred_error = VURO_OK;
    coder->sequence = STEP_STREAM_HEADER;
    coder->first_stream = true;
    coder->output_filled_last_call = false;
    coder->pos = 0;
    std::memset(&coder->block, 0, sizeof(coder->block));
    std::memset(&coder->stream_flags, 0, sizeof(coder->stream_flags));

    coder->index_hash = vuro_index_hash_init(coder->index_hash, allocator);
    if (coder->index_hash == nullptr) return VURO_MEM_ERROR;
    return VURO_OK;
}

} // namespace

extern "C" VURO_API vuro_ret vuro_stream_decoder_mt(vuro_stream *strm, const vuro_mt *options) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = mt_decoder_init(&stream_state_of(strm)->next, strm->allocator, options);
    return stream_finish_init(strm, ret, true, false, false, true, false);
}

vuro_ret stream_decoder_mt_init(coder_node *node, const vuro_allocator *allocator,
                                const vuro_mt *options) {
    return mt_decoder_init(node, allocator, options);
}
