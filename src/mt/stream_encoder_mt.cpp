// Threaded .xz Stream encoder. The caller's thread (the coordinator) cuts the input into Blocks
// of a fixed size and copies each into the input buffer of a worker thread, which compresses it
// into its own output buffer with the Block encoder. Finished Blocks leave through the output
// queue in Block order, so the file depends only on the input, the filters and the block size,
// never on the thread count or on how the threads were scheduled. Every Block Header carries
// both sizes, which is what lets a threaded decoder split the file again.
//
// Locks: the coder mutex guards the queue and the buffers' published fields, the idle stack,
// worker_error and the coder's progress totals. Each worker's mutex guards its state, in_size
// and its progress counters. A worker takes the coder mutex only after releasing its own; the
// coordinator takes a worker's mutex while holding the coder mutex only in the progress query.
#include "lzma/lzma_presets.h"
#include "mt/output_queue.h"
#include "core/thread_primitives.h"
#include "lz/lz_encoder_helper.h"
#include "xz/block_coders.h"
#include "xz/index.h"

namespace {

// Block sizes from here up are refused: no filter suggests one and no buffer of that size could
// be allocated anyway.
constexpr uint64_t BLOCK_SIZE_LIMIT = uint64_t(1) << 50;

// Input handed to the Block encoder per call, so that a worker notices a stop or exit request
// within this many bytes.
constexpr size_t WORKER_CHUNK = 16384;

// Fixed allowances of the memory estimate: the coder record with its Index and Index encoder,
// and each worker record.
constexpr uint64_t CODER_MEM = 33336;
constexpr uint64_t WORKER_MEM = 544;

enum worker_state : uint32_t {
    WORKER_IDLE = 0,   // waiting for a Block
    WORKER_RUN = 1,    // coding a Block; more input may come
    WORKER_FINISH = 2, // all input of the Block is in its buffer
    WORKER_STOP = 3,   // abandon the Block and go idle
    WORKER_EXIT = 4,   // leave the thread
};

enum mt_encoder_step : uint32_t {
    STEP_STREAM_HEADER = 0,
    STEP_BLOCK = 1,
    STEP_INDEX = 2,
    STEP_STREAM_FOOTER = 3,
};

struct mt_encoder;

struct worker {
    worker_state state;
    // Given a Block by the coordinator and not yet back on the idle stack (guarded by the
    // worker's mutex): a stop then ends that Block, while a stop that finds the worker without
    // a Block is only acknowledged.
    bool has_block;
    // Input of the current Block; only the coordinator writes it, below in_size never.
    uint8_t *in;
    size_t in_size;
    output_buffer *outbuf;
    mt_encoder *coder;
    const vuro_allocator *allocator;
    // Bytes consumed and produced so far in the current Block.
    uint64_t progress_in;
    uint64_t progress_out;
    coder_node block_encoder;
    // Threads the current Block uses: 1, or 2 with a match-finder thread (coder's mutex).
    uint32_t threads_held;
    vuro_block block;
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    // Link in the idle stack.
    worker *next;
    pthread_mutex_t mutex;
    thread_cond cond;
    pthread_t thread_id;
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
    output_queue queue;
    size_t buffer_alloc_size;
    uint32_t timeout;
    vuro_ret worker_error;
    worker *workers;
    uint32_t thread_slots;
    uint32_t threads_started;
    // Whether Blocks may take a match-finder thread, and the threads that the Blocks being
    // encoded use in all (guarded by the mutex).
    bool finder_threads;
    uint32_t threads_in_use;
    worker *idle_workers;
    worker *current_worker;
    // Totals of the finished Blocks.
    uint64_t progress_in;
    uint64_t progress_out;
    pthread_mutex_t mutex;
    thread_cond cond;
};

inline void filters_clear(vuro_filter *filters) {
    filters[0].id = VURO_VLI_UNKNOWN;
    filters[0].options = nullptr;
}

// ---- Worker side ------------------------------------------------------------------------------

void worker_error(worker *w, vuro_ret ret) {
    mutex_lock lock(&w->coder->mutex);
    if (w->coder->worker_error == VURO_OK) w->coder->worker_error = ret;
    thread_cond_signal(&w->coder->cond);
}

// Encodes the Block in w->in into w->outbuf. Returns the state the Block ended in:
// WORKER_FINISH when it is complete (*block_bytes is then its size in the buffer), WORKER_STOP
// after a failure (reported) or a stop request, WORKER_EXIT on an exit request.
worker_state worker_encode(worker *w, size_t *block_bytes) {
    output_buffer *outbuf = w->outbuf;
    uint8_t *out = outbuf->data();
    const size_t out_size = outbuf->capacity;

    // The header is written last, with the real sizes, in room sized for the largest ones.
    w->block.version = 0;
    w->block.check = w->coder->stream_flags.check;
    w->block.compressed_size = out_size;
    w->block.uncompressed_size = w->coder->block_size;
    w->block.filters = w->filters;
    vuro_ret ret = vuro_block_header_size(&w->block);
    // A match-finder thread beside this Block's encoder while a thread is left for it.
    bool finder_thread;
    {
        mutex_lock lock(&w->coder->mutex);
        finder_thread =
            w->coder->finder_threads && w->coder->threads_in_use + 2 <= w->coder->thread_slots;
        w->threads_held = finder_thread ? 2 : 1;
        w->coder->threads_in_use += w->threads_held;
    }
    if (ret == VURO_OK) {
        const helper_permit permit(finder_thread);
        ret = block_encoder_init(&w->block_encoder, w->allocator, &w->block);
    }
    if (ret != VURO_OK) {
        worker_error(w, ret);
        return WORKER_STOP;
    }

    size_t out_pos = w->block.header_size;
    size_t in_pos = 0;
    size_t in_known = 0;
    worker_state state;
    do {
        {
            mutex_lock lock(&w->mutex);
            w->progress_in = in_pos;
            w->progress_out = out_pos;
            // Wait only when every byte known so far has been coded.
            while (in_pos == in_known && in_known == w->in_size && w->state == WORKER_RUN)
                thread_cond_wait(&w->cond, &w->mutex);
            state = w->state;
            in_known = w->in_size;
        }
        if (state >= WORKER_STOP) return state;

        size_t in_limit = in_known;
        vuro_action action = state == WORKER_FINISH ? VURO_FINISH : VURO_RUN;
        if (in_known - in_pos > WORKER_CHUNK) {
            in_limit = in_pos + WORKER_CHUNK;
            action = VURO_RUN;
        }
        ret = w->block_encoder.code(w->block_encoder.coder, w->allocator, w->in, &in_pos, in_limit,
                                    out, &out_pos, out_size, action);
    } while (ret == VURO_OK && out_pos < out_size);

    if (ret == VURO_STREAM_END) {
        if (vuro_block_header_encode(&w->block, out) != VURO_OK) {
            worker_error(w, VURO_PROG_ERROR);
            return WORKER_STOP;
        }
    } else if (ret == VURO_OK) {
        // The data did not shrink enough to fit the buffer, which is sized for stored chunks:
        // once all input is here, store the Block uncompressed instead.
        {
            mutex_lock lock(&w->mutex);
            while (w->state == WORKER_RUN)
                thread_cond_wait(&w->cond, &w->mutex);
            state = w->state;
            in_known = w->in_size;
        }
        if (state >= WORKER_STOP) return state;
        out_pos = 0;
        if (vuro_block_uncomp_encode(&w->block, w->in, in_known, out, &out_pos, out_size) !=
            VURO_OK) {
            worker_error(w, VURO_PROG_ERROR);
            return WORKER_STOP;
        }
    } else {
        worker_error(w, ret);
        return WORKER_STOP;
    }

    *block_bytes = out_pos;
    return WORKER_FINISH;
}

void *worker_main(void *arg) {
    auto *w = static_cast<worker *>(arg);
    mt_encoder *coder = w->coder;
    while (true) {
        worker_state state;
        {
            mutex_lock lock(&w->mutex);
            while (true) {
                if (w->state == WORKER_STOP && !w->has_block) {
                    // A stop that finds us on the idle stack only needs acknowledging.
                    w->state = WORKER_IDLE;
                    thread_cond_signal(&w->cond);
                }
                if (w->state != WORKER_IDLE) break;
                thread_cond_wait(&w->cond, &w->mutex);
            }
            state = w->state;
        }
        if (state == WORKER_EXIT) break;

        // A Block stopped before we started on it still goes through the end of a Block, so
        // that we return to the idle stack.
        size_t block_bytes = 0;
        if (state != WORKER_STOP) state = worker_encode(w, &block_bytes);

        // Publish before going idle, so that once the coordinator sees this worker idle it
        // knows the worker will not touch the queue or the totals of this run again.
        {
            mutex_lock lock(&coder->mutex);
            coder->threads_in_use -= w->threads_held;
            w->threads_held = 0;
            if (state == WORKER_FINISH) {
                w->outbuf->pos = block_bytes;
                w->outbuf->unpadded_size = vuro_block_unpadded_size(&w->block);
                w->outbuf->uncompressed_size = w->block.uncompressed_size;
                w->outbuf->finished = true;
                coder->progress_in += w->block.uncompressed_size;
                coder->progress_out += block_bytes;
            }
            w->progress_in = 0;
            w->progress_out = 0;
            thread_cond_signal(&coder->cond);
        }
        {
            mutex_lock lock(&w->mutex);
            if (w->state == WORKER_EXIT) break;
            w->state = WORKER_IDLE;
            w->has_block = false;
            thread_cond_signal(&w->cond);
        }
        {
            mutex_lock lock(&coder->mutex);
            w->next = coder->idle_workers;
            coder->idle_workers = w;
            thread_cond_signal(&coder->cond);
        }
    }
    return nullptr;
}

// ---- Coordinator side -------------------------------------------------------------------------

void workers_stop(mt_encoder *coder, bool wait) {
    for (uint32_t i = 0; i < coder->threads_started; ++i) {
        worker *w = &coder->workers[i];
        mutex_lock lock(&w->mutex);
        w->state = WORKER_STOP;
        thread_cond_signal(&w->cond);
    }
    if (!wait) return;
    for (uint32_t i = 0; i < coder->threads_started; ++i) {
        worker *w = &coder->workers[i];
        mutex_lock lock(&w->mutex);
        while (w->state != WORKER_IDLE)
            thread_cond_wait(&w->cond, &w->mutex);
    }
}

// Frees what a worker slot holds once its thread is gone (or was never created).
void worker_free(worker *w, const vuro_allocator *allocator) {
    vuro_filters_free(w->filters, allocator);
    node_end(&w->block_encoder, allocator);
    coder_free(w->in, allocator);
    thread_cond_destroy(&w->cond);
    thread_mutex_destroy(&w->mutex);
}

void workers_end(mt_encoder *coder, const vuro_allocator *allocator) {
    for (uint32_t i = 0; i < coder->threads_started; ++i) {
        worker *w = &coder->workers[i];
        mutex_lock lock(&w->mutex);
        w->state = WORKER_EXIT;
        thread_cond_signal(&w->cond);
    }
    for (uint32_t i = 0; i < coder->threads_started; ++i) {
        pthread_join(coder->workers[i].thread_id, nullptr);
        worker_free(&coder->workers[i], allocator);
    }
    coder_free(coder->workers, allocator);
    coder->workers = nullptr;
    coder->thread_slots = 0;
    coder->threads_started = 0;
    coder->idle_workers = nullptr;
}

// Starts the next worker slot's thread, idle. VURO_MEM_ERROR with nothing left behind when any
// step fails.
vuro_ret worker_start(mt_encoder *coder, const vuro_allocator *allocator) {
    worker *w = &coder->workers[coder->threads_started];
    w->in = static_cast<uint8_t *>(coder_alloc(coder->block_size, allocator));
    if (w->in == nullptr) return VURO_MEM_ERROR;
    if (thread_sync_init(&w->mutex, &w->cond) != VURO_OK) {
        coder_free(w->in, allocator);
        return VURO_MEM_ERROR;
    }
    w->state = WORKER_IDLE;
    w->has_block = false;
    w->in_size = 0;
    w->outbuf = nullptr;
    w->coder = coder;
    w->allocator = allocator;
    w->progress_in = 0;
    w->progress_out = 0;
    w->block_encoder = CODER_NODE_INIT;
    w->threads_held = 0;
    std::memset(&w->block, 0, sizeof(w->block));
    filters_clear(w->filters);
    w->next = nullptr;
    if (thread_create(&w->thread_id, worker_main, w) != VURO_OK) {
        thread_cond_destroy(&w->cond);
        thread_mutex_destroy(&w->mutex);
        coder_free(w->in, allocator);
        return VURO_MEM_ERROR;
    }
    ++coder->threads_started;
    return VURO_OK;
}

// Gives a new Block to a worker and makes it the current one. VURO_OK with no current worker
// when none can be had now (no room in the queue, or every thread busy).
vuro_ret worker_get(mt_encoder *coder, const vuro_allocator *allocator) {
    if (!queue_has_room(&coder->queue)) return VURO_OK;
    vuro_ret ret = queue_prepare_buffer(&coder->queue, allocator, coder->buffer_alloc_size);
    if (ret != VURO_OK) return ret;
    // The copy is made once per Block and survives attempts that find no worker.
    if (coder->prepared_filters[0].id == VURO_VLI_UNKNOWN) {
        ret = vuro_filters_copy(coder->filters, coder->prepared_filters, allocator);
        if (ret != VURO_OK) return ret;
    }

    worker *w;
    {
        mutex_lock lock(&coder->mutex);
        w = coder->idle_workers;
        if (w != nullptr) coder->idle_workers = w->next;
    }
    if (w == nullptr) {
        if (coder->threads_started == coder->thread_slots) return VURO_OK;
        ret = worker_start(coder, allocator);
        if (ret != VURO_OK) return ret;
        w = &coder->workers[coder->threads_started - 1];
    }

    output_buffer *outbuf;
    {
        mutex_lock lock(&coder->mutex);
        outbuf = queue_take_buffer(&coder->queue, nullptr);
    }
    {
        mutex_lock lock(&w->mutex);
        w->state = WORKER_RUN;
        w->has_block = true;
        w->in_size = 0;
        w->outbuf = outbuf;
        vuro_filters_free(w->filters, allocator);
        std::memcpy(w->filters, coder->prepared_filters, sizeof(w->filters));
        filters_clear(coder->prepared_filters);
        thread_cond_signal(&w->cond);
    }
    coder->current_worker = w;
    return VURO_OK;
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
        worker *w = coder->current_worker;

        // Only this thread writes the input buffer, and only beyond the published in_size.
        size_t in_used = w->in_size;
        buf_copy(in, in_pos, in_size, w->in, &in_used, coder->block_size);
        const bool finish =
            in_used == coder->block_size || (*in_pos == in_size && action != VURO_RUN);

        bool failed;
        {
            mutex_lock lock(&w->mutex);
            // A worker that went idle in the middle of its Block has failed.
            failed = w->state == WORKER_IDLE;
            if (!failed) {
                w->in_size = in_used;
                if (finish) w->state = WORKER_FINISH;
                thread_cond_signal(&w->cond);
            }
        }
        if (failed) {
            mutex_lock lock(&coder->mutex);
            return coder->worker_error != VURO_OK ? coder->worker_error : VURO_PROG_ERROR;
        }
        if (finish) coder->current_worker = nullptr;
    }
    return VURO_OK;
}

// Waits until a worker can take input, output can be read or a worker failed. True when the
// deadline passed first.
bool wait_for_work(mt_encoder *coder, timespec *deadline, bool *have_deadline, bool input_left) {
    if (coder->timeout != 0 && !*have_deadline) {
        *deadline = thread_cond_deadline(&coder->cond, coder->timeout);
        *have_deadline = true;
    }
    mutex_lock lock(&coder->mutex);
    bool timed_out = false;
    while (!(input_left && coder->idle_workers != nullptr && queue_has_room(&coder->queue)) &&
           !queue_readable(&coder->queue) && coder->worker_error == VURO_OK && !timed_out) {
        if (coder->timeout != 0)
            timed_out = thread_cond_timedwait(&coder->cond, &coder->mutex, deadline);
        else
            thread_cond_wait(&coder->cond, &coder->mutex);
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
                mutex_lock lock(&coder->mutex);
                ret = coder->worker_error;
                if (ret == VURO_OK)
                    ret = queue_read(&coder->queue, allocator, out, out_pos, out_size,
                                     &unpadded_size, &uncompressed_size);
            }
            if (ret == VURO_STREAM_END) {
                ret = vuro_index_append(coder->index, allocator, unpadded_size, uncompressed_size);
                if (ret != VURO_OK) {
                    workers_stop(coder, false);
                    return ret;
                }
                if (*out_pos < out_size) continue;
            } else if (ret != VURO_OK) {
                workers_stop(coder, false);
                return ret;
            }

            ret = feed_input(coder, allocator, in, in_pos, in_size, action);
            if (ret != VURO_OK) {
                workers_stop(coder, false);
                return ret;
            }

            if (*in_pos == in_size) {
                // FULL_BARRIER is complete once the Block is handed over; FULL_FLUSH and
                // FINISH also wait until all output has been read.
                if (action == VURO_RUN) return VURO_OK;
                if (action == VURO_FULL_BARRIER) return VURO_STREAM_END;
                bool empty;
                {
                    mutex_lock lock(&coder->mutex);
                    empty = queue_empty(&coder->queue);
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
            mutex_lock lock(&coder->mutex);
            coder->progress_out += vuro_index_size(coder->index) + VURO_STREAM_HEADER_SIZE;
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
    workers_end(coder, allocator);
    queue_end(&coder->queue, allocator);
    vuro_filters_free(coder->filters, allocator);
    vuro_filters_free(coder->prepared_filters, allocator);
    node_end(&coder->index_encoder, allocator);
    vuro_index_end(coder->index, allocator);
    thread_cond_destroy(&coder->cond);
    thread_mutex_destroy(&coder->mutex);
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
    auto *coder = static_cast<mt_encoder *>(coder_ptr);
    mutex_lock lock(&coder->mutex);
    *progress_in = coder->progress_in;
    *progress_out = coder->progress_out;
    for (uint32_t i = 0; i < coder->threads_started; ++i) {
        worker *w = &coder->workers[i];
        mutex_lock worker_lock(&w->mutex);
        *progress_in += w->progress_in;
        *progress_out += w->progress_out;
    }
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
    return VURO_OK;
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
        if (thread_sync_init(&coder->mutex, &coder->cond) != VURO_OK) {
            coder_free(coder, allocator);
            return VURO_MEM_ERROR;
        }
        filters_clear(coder->filters);
        filters_clear(coder->prepared_filters);
        coder->index = nullptr;
        coder->index_encoder = CODER_NODE_INIT;
        coder->queue = output_queue{};
        coder->workers = nullptr;
        coder->thread_slots = 0;
        coder->threads_started = 0;
        coder->idle_workers = nullptr;
        coder->block_size = 0;
        node->coder = coder;
        node->code = mt_encode;
        node->end = mt_encoder_end;
        node->get_progress = mt_encoder_progress;
        node->update = mt_encoder_update;
    }

    coder->sequence = STEP_STREAM_HEADER;
    coder->current_worker = nullptr;

    // Workers of the same count and block size are reused once they have dropped whatever
    // Block they had; otherwise they are ended and a new set is made as Blocks need them.
    if (options->threads == coder->thread_slots && settings.block_size == coder->block_size) {
        workers_stop(coder, true);
    } else {
        workers_end(coder, allocator);
        coder->workers =
            static_cast<worker *>(coder_alloc(sizeof(worker) * options->threads, allocator));
        if (coder->workers == nullptr) return VURO_MEM_ERROR;
        coder->thread_slots = options->threads;
    }
    // Every worker is idle now, so nothing else touches these.
    coder->worker_error = VURO_OK;
    coder->finder_threads = (options->flags & VURO_MT_NO_FINDER_THREAD) == 0;
    coder->threads_in_use = 0;
    coder->block_size = static_cast<size_t>(settings.block_size);
    coder->buffer_alloc_size = static_cast<size_t>(settings.buffer_alloc_size);

    ret = queue_init(&coder->queue, allocator, options->threads);
    if (ret != VURO_OK) return ret;
    coder->timeout = options->timeout;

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

    coder->progress_in = 0;
    coder->progress_out = VURO_STREAM_HEADER_SIZE;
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
        !add(filter_mem, threads) || !add(queue_mem, 1))
        return UINT64_MAX;
    return total;
}
