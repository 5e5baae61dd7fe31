// Threaded .xz Stream decoder. The caller's thread (the coordinator) reads the Stream Header and
// every Block Header itself. A Block whose header states both sizes, and whose buffers and filter
// chain fit under memlimit_threading, is copied into the private input buffer of a worker thread,
// which decodes it into an output buffer of exactly its Uncompressed Size; the coordinator hands
// those buffers to the caller in Block order through the output queue. Any other Block is decoded
// on the coordinator once all threaded output has been delivered, as the single-threaded decoder
// does it.
//
// Locks: the coder mutex guards the queue (and the published fields of its buffers), the idle
// stack, worker_error, mem_active, mem_idle and the progress totals; a worker's own mutex guards
// its state, input_filled, partial_requested and its progress copies. The coordinator may take a
// worker's mutex while holding the coder mutex; a worker never holds its own mutex while taking
// the coder mutex.
#include "mt/output_queue.h"
#include "core/thread_primitives.h"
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

enum decoder_worker_state : uint32_t {
    DECODER_WORKER_IDLE = 0,
    DECODER_WORKER_RUN = 1,
    DECODER_WORKER_EXIT = 2,
};

constexpr uint32_t DECODER_FLAGS_ALL = VURO_TELL_NO_CHECK | VURO_TELL_UNSUPPORTED_CHECK |
                                       VURO_TELL_ANY_CHECK | VURO_CONCATENATED | VURO_IGNORE_CHECK |
                                       VURO_FAIL_FAST;

// Input bytes a worker gives its Block decoder per call, so that it notices stop requests and
// publishes partial output in good time.
constexpr size_t WORKER_IN_STEP = 16384;

// Sizes above this cannot be threaded: buffers for them could never be allocated, and the sums
// of the memory accounting stay far from overflowing.
constexpr vuro_vli THREADED_SIZE_MAX = 0x5555555555555555;

struct mt_decoder;

struct decoder_worker {
    decoder_worker_state state;

    // The Block's bytes after its header: Compressed Data, Block Padding and Check.
    uint8_t *input;
    size_t input_size;
    // How much of input the coordinator has filled (under the worker's mutex).
    size_t input_filled;

    // Positions of the Block decoder; the worker's own.
    size_t in_pos;
    size_t out_pos;

    mt_decoder *coder;
    const vuro_allocator *allocator;
    // Written by the coordinator before the worker runs, cleared by the worker under the coder
    // mutex when the Block has ended.
    output_buffer *outbuf;

    // Copies of the positions for progress queries (under the worker's mutex).
    uint64_t progress_in;
    uint64_t progress_out;

    // Set by the coordinator when this Block became the oldest one in the queue: the worker then
    // publishes its output as it goes instead of only at the end.
    bool partial_requested;
    bool partial_begun;

    coder_node block_decoder;
    vuro_block block;
    // Estimated memory of the Block decoder that block_decoder holds, 0 when it holds none.
    uint64_t filters_usage;

    decoder_worker *next;
    pthread_mutex_t mutex;
    thread_cond cond;
    pthread_t thread;
};

struct mt_decoder {
    mt_decoder_step sequence;

    // Decoder of Blocks run on the coordinator.
    coder_node block_decoder;
    vuro_block block;
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    vuro_stream_flags stream_flags;
    vuro_index_hash *index_hash;

    uint32_t timeout;
    // The first error a worker reported (under the mutex).
    vuro_ret worker_error;
    // An error the coordinator found; returned once the output before it has been delivered.
    vuro_ret deferred_error;

    uint32_t thread_slots;
    uint32_t threads_started;
    decoder_worker *workers;
    decoder_worker *idle_workers;
    decoder_worker *current_worker;

    output_queue queue;
    pthread_mutex_t mutex;
    thread_cond cond;

    uint64_t memlimit_threading;
    uint64_t memlimit_stop;

    uint64_t mem_direct_usage;
    // Input buffers and Block decoders of running workers (under the mutex).
    uint64_t mem_active;
    // Block decoders kept by idle workers (under the mutex).
    uint64_t mem_idle;
    uint64_t next_filters_usage;
    uint64_t next_input_size;
    uint64_t next_block_usage;

    // Bytes consumed and produced outside the running workers (under the mutex).
    uint64_t progress_in;
    uint64_t progress_out;

    bool tell_no_check;
    bool tell_unsupported_check;
    bool tell_any_check;
    bool concatenated;
    bool ignore_check;
    bool fail_fast;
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

// ---- Worker thread -------------------------------------------------------------------------

// Publishes the worker's output so far under the coder mutex and wakes the coordinator.
void worker_publish_partial(decoder_worker *w) {
    mt_decoder *coder = w->coder;
    pthread_mutex_lock(&coder->mutex);
    w->outbuf->pos = w->out_pos;
    w->outbuf->in_pos = w->in_pos;
    thread_cond_signal(&coder->cond);
    pthread_mutex_unlock(&coder->mutex);
}

// Hands the ended Block to the queue, returns the worker's memory to the idle account and the
// worker itself to the idle stack (or records its error), and wakes the coordinator.
void worker_finish_block(decoder_worker *w, vuro_ret ret) {
    mt_decoder *coder = w->coder;
    pthread_mutex_lock(&coder->mutex);
    coder->progress_in += w->in_pos;
    coder->progress_out += w->out_pos;
    pthread_mutex_lock(&w->mutex);
    w->progress_in = 0;
    w->progress_out = 0;
    pthread_mutex_unlock(&w->mutex);

    w->outbuf->pos = w->out_pos;
    w->outbuf->in_pos = w->in_pos;
    w->outbuf->finished = true;
    w->outbuf->finish_result = ret;
    w->outbuf = nullptr;

    if (ret == VURO_STREAM_END) {
        coder->mem_active -= w->input_size + w->filters_usage;
        coder->mem_idle += w->filters_usage;
        w->next = coder->idle_workers;
        coder->idle_workers = w;
    } else if (coder->worker_error == VURO_OK) {
        coder->worker_error = ret;
    }
    thread_cond_signal(&coder->cond);
    pthread_mutex_unlock(&coder->mutex);
}

void *worker_main(void *arg) {
    auto *w = static_cast<decoder_worker *>(arg);
    pthread_mutex_lock(&w->mutex);
    while (true) {
        if (w->state == DECODER_WORKER_EXIT) break;
        if (w->state == DECODER_WORKER_IDLE) {
            thread_cond_wait(&w->cond, &w->mutex);
            continue;
        }

        w->progress_in = w->in_pos;
        w->progress_out = w->out_pos;
        const size_t filled = w->input_filled;
        if (filled <= w->in_pos && !(w->partial_requested && !w->partial_begun)) {
            // Nothing new to decode, and no output waiting to be published.
            thread_cond_wait(&w->cond, &w->mutex);
            continue;
        }
        const bool partial = w->partial_requested;
        pthread_mutex_unlock(&w->mutex);

        const size_t in_stop =
            filled - w->in_pos > WORKER_IN_STEP ? w->in_pos + WORKER_IN_STEP : filled;
        vuro_ret ret = w->block_decoder.code(w->block_decoder.coder, w->allocator, w->input,
                                             &w->in_pos, in_stop, w->outbuf->data(), &w->out_pos,
                                             w->outbuf->capacity, VURO_RUN);
        if (ret == VURO_OK) {
            if (partial) {
                w->partial_begun = true;
                worker_publish_partial(w);
            }
            pthread_mutex_lock(&w->mutex);
            continue;
        }

        pthread_mutex_lock(&w->mutex);
        // With both sizes known the decoder ends exactly at the end of the Block's bytes.
        if (ret == VURO_STREAM_END && w->input_filled != w->input_size) ret = VURO_PROG_ERROR;
        if (w->state != DECODER_WORKER_EXIT) w->state = DECODER_WORKER_IDLE;
        pthread_mutex_unlock(&w->mutex);
        if (ret == VURO_STREAM_END) {
            coder_free(w->input, w->allocator);
            w->input = nullptr;
        }
        worker_finish_block(w, ret);
        pthread_mutex_lock(&w->mutex);
    }
    pthread_mutex_unlock(&w->mutex);

    coder_free(w->input, w->allocator);
    w->input = nullptr;
    node_end(&w->block_decoder, w->allocator);
    return nullptr;
}

// ---- Coordinator: workers ------------------------------------------------------------------

// Makes every started worker idle without waking it: a running one notices at its next step.
// Used before returning an error after which the handle cannot continue.
void workers_stop(mt_decoder *coder) {
    for (uint32_t i = 0; i < coder->threads_started; ++i) {
        decoder_worker *w = &coder->workers[i];
        pthread_mutex_lock(&w->mutex);
        w->state = DECODER_WORKER_IDLE;
        pthread_mutex_unlock(&w->mutex);
    }
}

// Tells every worker to exit, joins them and frees what they held.
void workers_end(mt_decoder *coder, const vuro_allocator *allocator) {
    for (uint32_t i = 0; i < coder->threads_started; ++i) {
        decoder_worker *w = &coder->workers[i];
        pthread_mutex_lock(&w->mutex);
        w->state = DECODER_WORKER_EXIT;
        thread_cond_signal(&w->cond);
        pthread_mutex_unlock(&w->mutex);
    }
    for (uint32_t i = 0; i < coder->threads_started; ++i) {
        decoder_worker *w = &coder->workers[i];
        pthread_join(w->thread, nullptr);
        thread_mutex_destroy(&w->mutex);
        thread_cond_destroy(&w->cond);
    }
    coder_free(coder->workers, allocator);
    coder->workers = nullptr;
    coder->threads_started = 0;
    coder->idle_workers = nullptr;
    coder->current_worker = nullptr;
    coder->mem_active = 0;
    coder->mem_idle = 0;
}

void worker_request_partial(void *worker_ptr) {
    auto *w = static_cast<decoder_worker *>(worker_ptr);
    pthread_mutex_lock(&w->mutex);
    w->partial_requested = true;
    thread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->mutex);
}

// An idle worker, or a new thread in the next free slot.
vuro_ret worker_get(mt_decoder *coder, const vuro_allocator *allocator, decoder_worker **out) {
    pthread_mutex_lock(&coder->mutex);
    decoder_worker *w = coder->idle_workers;
    if (w != nullptr) {
        coder->idle_workers = w->next;
        coder->mem_idle -= w->filters_usage;
    }
    pthread_mutex_unlock(&coder->mutex);

    if (w == nullptr) {
        if (coder->workers == nullptr) {
            coder->workers = static_cast<decoder_worker *>(
                coder_alloc(sizeof(decoder_worker) * coder->thread_slots, allocator));
            if (coder->workers == nullptr) return VURO_MEM_ERROR;
        }
        w = &coder->workers[coder->threads_started];
        if (thread_sync_init(&w->mutex, &w->cond) != VURO_OK) return VURO_MEM_ERROR;
        w->state = DECODER_WORKER_IDLE;
        w->input = nullptr;
        w->input_size = 0;
        w->coder = coder;
        w->allocator = allocator;
        w->outbuf = nullptr;
        w->block_decoder = CODER_NODE_INIT;
        w->filters_usage = 0;
        w->next = nullptr;
        w->input_filled = 0;
        w->in_pos = 0;
        w->out_pos = 0;
        w->progress_in = 0;
        w->progress_out = 0;
        w->partial_requested = false;
        w->partial_begun = false;
        if (thread_create(&w->thread, worker_main, w) != VURO_OK) {
            thread_cond_destroy(&w->cond);
            thread_mutex_destroy(&w->mutex);
            return VURO_MEM_ERROR;
        }
        ++coder->threads_started;
    }

    pthread_mutex_lock(&w->mutex);
    w->input_filled = 0;
    w->in_pos = 0;
    w->out_pos = 0;
    w->progress_in = 0;
    w->progress_out = 0;
    w->partial_requested = false;
    w->partial_begun = false;
    pthread_mutex_unlock(&w->mutex);
    *out = w;
    return VURO_OK;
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
    pthread_mutex_lock(&coder->mutex);
    while (true) {
        // Finished Blocks in order; an empty one finishes without needing output space.
        do {
            ret = queue_read(&coder->queue, call.allocator, call.out, call.out_pos, call.out_size,
                             nullptr, nullptr);
            if (ret == VURO_STREAM_END) queue_enable_partial(&coder->queue, worker_request_partial);
        } while (ret == VURO_STREAM_END);
        if (ret != VURO_OK) break;

        if (*call.out_pos == call.out_size) coder->output_filled_last_call = true;

        if (coder->worker_error != VURO_OK) {
            if (coder->fail_fast) {
                ret = coder->worker_error;
                break;
            }
            // The error itself arrives through the queue, after the output before it.
            coder->deferred_error = VURO_PROG_ERROR;
        }

        if (start_check &&
            coder->mem_active + coder->queue.bytes_in_use + coder->next_block_usage <=
                coder->memlimit_threading &&
            queue_has_room(&coder->queue) &&
            (coder->threads_started < coder->thread_slots || coder->idle_workers != nullptr)) {
            *can_start = true;
            break;
        }

        if (!waiting_allowed || queue_empty(&coder->queue) || queue_readable(&coder->queue)) break;
        // The Block being filled is the oldest and has decoded all it was given: only more
        // input lets it go on.
        const decoder_worker *w = coder->current_worker;
        if (w != nullptr && w->partial_requested && w->outbuf != nullptr &&
            w->outbuf->in_pos == w->input_filled)
            break;

        if (coder->timeout != 0) {
            if (!coder->deadline_set) {
                coder->deadline = thread_cond_deadline(&coder->cond, coder->timeout);
                coder->deadline_set = true;
            }
            if (thread_cond_timedwait(&coder->cond, &coder->mutex, &coder->deadline)) {
                ret = VURO_TIMED_OUT;
                break;
            }
        } else {
            thread_cond_wait(&coder->cond, &coder->mutex);
        }
    }
    if (ret != VURO_OK && ret != VURO_TIMED_OUT) workers_stop(coder);
    pthread_mutex_unlock(&coder->mutex);
    return ret;
}

// Delivers finished output and waits as read_and_wait does; *empty tells whether all threaded
// output has gone out, which direct decoding, the Index and errors wait for.
vuro_ret drain_output(mt_decoder *coder, const call_context &call, bool waiting_allowed,
                      bool *empty) {
    const vuro_ret ret = read_and_wait(coder, call, waiting_allowed, false, nullptr);
    if (ret != VURO_OK) return ret;
    pthread_mutex_lock(&coder->mutex);
    *empty = queue_empty(&coder->queue);
    pthread_mutex_unlock(&coder->mutex);
    return VURO_OK;
}

// ---- Coordinator: memory -------------------------------------------------------------------

// Frees spare buffers and idle Block decoders when the next Block would not fit beside them
// under memlimit_threading. The top idle worker keeps its decoder when that is no larger than
// what the next Block needs, since it is the one the Block will get.
void reclaim_memory(mt_decoder *coder, const vuro_allocator *allocator) {
    const uint64_t room = coder->memlimit_threading - coder->next_block_usage;
    pthread_mutex_lock(&coder->mutex);
    if (coder->mem_active + coder->mem_idle + coder->queue.bytes_allocated > room)
        queue_drop_spares_except(&coder->queue, allocator,
                                 static_cast<size_t>(coder->block.uncompressed_size));
    uint64_t freed = 0;
    if (coder->idle_workers != nullptr &&
        coder->mem_active + coder->mem_idle + coder->queue.bytes_in_use > room) {
        decoder_worker *w = coder->idle_workers;
        if (w->filters_usage <= coder->next_filters_usage) w = w->next;
        for (; w != nullptr; w = w->next) {
            node_end(&w->block_decoder, allocator);
            freed += w->filters_usage;
            w->filters_usage = 0;
        }
    }
    coder->mem_idle -= freed;
    coder->mem_active += coder->next_input_size + coder->next_filters_usage;
    pthread_mutex_unlock(&coder->mutex);
}

// ---- Coordinator: the coding call ----------------------------------------------------------

// Collects input into the header buffer until it holds size bytes.
inline bool fill_buffer(mt_decoder *coder, const uint8_t *in, size_t *in_pos, size_t in_size,
                        size_t size) {
    const size_t copied = buf_copy(in, in_pos, in_size, coder->buffer, &coder->pos, size);
    if (copied != 0) {
        pthread_mutex_lock(&coder->mutex);
        coder->progress_in += copied;
        pthread_mutex_unlock(&coder->mutex);
    }
    return coder->pos == size;
}

inline void add_progress(mt_decoder *coder, uint64_t in, uint64_t out) {
    if (in == 0 && out == 0) return;
    pthread_mutex_lock(&coder->mutex);
    coder->progress_in += in;
    coder->progress_out += out;
    pthread_mutex_unlock(&coder->mutex);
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
    coder->block.ignore_check = coder->ignore_check;
    coder->next_filters_usage = vuro_raw_decoder_memusage(coder->filters);
    if (coder->next_filters_usage == UINT64_MAX) return VURO_OPTIONS_ERROR;
    return VURO_OK;
}

// Whether the current Block can go to a worker; sets next_input_size and next_block_usage.
bool block_can_be_threaded(mt_decoder *coder) {
    const vuro_block &b = coder->block;
    if (b.compressed_size == VURO_VLI_UNKNOWN || b.uncompressed_size == VURO_VLI_UNKNOWN ||
        b.compressed_size > THREADED_SIZE_MAX || b.uncompressed_size > THREADED_SIZE_MAX)
        return false;
    coder->next_input_size = ceil4(b.compressed_size) + vuro_check_size(b.check);
    const uint64_t buffers = coder->next_input_size + b.uncompressed_size + 64;
    if (UINT64_MAX - buffers < coder->next_filters_usage) return false;
    coder->next_block_usage = buffers + coder->next_filters_usage;
    return coder->next_block_usage <= coder->memlimit_threading;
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

            const vuro_ret notice =
                stream_check_notice(coder->stream_flags.check, coder->tell_no_check,
                                    coder->tell_unsupported_check, coder->tell_any_check);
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
                if (action == VURO_FINISH && coder->fail_fast) {
                    pthread_mutex_lock(&coder->mutex);
                    workers_stop(coder);
                    pthread_mutex_unlock(&coder->mutex);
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
            if (coder->next_filters_usage > coder->memlimit_stop) {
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

            const size_t capacity = static_cast<size_t>(coder->block.uncompressed_size);
            decoder_worker *w = nullptr;
            ret = queue_prepare_buffer(&coder->queue, allocator, capacity);
            if (ret == VURO_OK) ret = worker_get(coder, allocator, &w);
            if (ret != VURO_OK) {
                pthread_mutex_lock(&coder->mutex);
                workers_stop(coder);
                pthread_mutex_unlock(&coder->mutex);
                return ret;
            }

            w->filters_usage = coder->next_filters_usage;
            w->block = coder->block;
            ret = block_decoder_init(&w->block_decoder, allocator, &w->block);
            vuro_filters_free(coder->filters, allocator);
            w->block.filters = nullptr;
            if (ret != VURO_OK) {
                coder->deferred_error = ret;
                coder->sequence = STEP_ERROR;
                break;
            }

            w->input_size = static_cast<size_t>(coder->next_input_size);
            w->input = static_cast<uint8_t *>(coder_alloc(w->input_size, allocator));
            if (w->input == nullptr) {
                pthread_mutex_lock(&coder->mutex);
                workers_stop(coder);
                pthread_mutex_unlock(&coder->mutex);
                return VURO_MEM_ERROR;
            }
            pthread_mutex_lock(&coder->mutex);
            w->outbuf = queue_take_buffer(&coder->queue, w);
            pthread_mutex_unlock(&coder->mutex);

            coder->current_worker = w;
            pthread_mutex_lock(&w->mutex);
            w->state = DECODER_WORKER_RUN;
            thread_cond_signal(&w->cond);
            pthread_mutex_unlock(&w->mutex);

            pthread_mutex_lock(&coder->mutex);
            queue_enable_partial(&coder->queue, worker_request_partial);
            pthread_mutex_unlock(&coder->mutex);
            coder->sequence = STEP_THREADED_RUN;
        }
            [[fallthrough]];

        case STEP_THREADED_RUN: {
            decoder_worker *w = coder->current_worker;
            if (action == VURO_FINISH && coder->fail_fast &&
                in_size - *in_pos < w->input_size - w->input_filled) {
                // The input ends inside this Block.
                pthread_mutex_lock(&coder->mutex);
                workers_stop(coder);
                pthread_mutex_unlock(&coder->mutex);
                return VURO_DATA_ERROR;
            }
            size_t filled = w->input_filled;
            if (buf_copy(in, in_pos, in_size, w->input, &filled, w->input_size) != 0) {
                pthread_mutex_lock(&w->mutex);
                w->input_filled = filled;
                thread_cond_signal(&w->cond);
                pthread_mutex_unlock(&w->mutex);
            }
            const vuro_ret ret =
                read_and_wait(coder, call, may_wait() && *in_pos == in_size, false, nullptr);
            if (ret != VURO_OK) return ret;
            if (coder->deferred_error != VURO_OK) {
                coder->sequence = STEP_ERROR;
                break;
            }
            if (filled < w->input_size) return VURO_OK;
            coder->current_worker = nullptr;
            coder->sequence = STEP_BLOCK_HEADER;
            break;
        }

        case STEP_DIRECT_INIT: {
            bool empty = false;
            const vuro_ret ret = drain_output(coder, call, may_wait(), &empty);
            if (ret != VURO_OK) return ret;
            if (!empty) return VURO_OK;

            // Direct mode runs alone: what the workers and the spare buffers hold goes back.
            queue_drop_spares(&coder->queue, allocator);
            workers_end(coder, allocator);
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
            if (ret != VURO_STREAM_END) return ret;
            ret = vuro_index_hash_append(coder->index_hash, vuro_block_unpadded_size(&coder->block),
                                         coder->block.uncompressed_size);
            if (ret != VURO_OK) return ret;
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
            if (!coder->concatenated) return VURO_STREAM_END;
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
            if (!coder->fail_fast) {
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
    workers_end(coder, allocator);
    queue_end(&coder->queue, allocator);
    node_end(&coder->block_decoder, allocator);
    vuro_filters_free(coder->filters, allocator);
    vuro_index_hash_end(coder->index_hash, allocator);
    thread_cond_destroy(&coder->cond);
    thread_mutex_destroy(&coder->mutex);
    coder_free(coder, allocator);
}

vuro_check mt_decoder_get_check(const void *coder_ptr) {
    return static_cast<const mt_decoder *>(coder_ptr)->stream_flags.check;
}

void mt_decoder_get_progress(void *coder_ptr, uint64_t *progress_in, uint64_t *progress_out) {
    auto *coder = static_cast<mt_decoder *>(coder_ptr);
    pthread_mutex_lock(&coder->mutex);
    uint64_t in = coder->progress_in;
    uint64_t out = coder->progress_out;
    for (uint32_t i = 0; i < coder->threads_started; ++i) {
        decoder_worker *w = &coder->workers[i];
        pthread_mutex_lock(&w->mutex);
        in += w->progress_in;
        out += w->progress_out;
        pthread_mutex_unlock(&w->mutex);
    }
    pthread_mutex_unlock(&coder->mutex);
    *progress_in = in;
    *progress_out = out;
}

vuro_ret mt_decoder_memconfig(void *coder_ptr, uint64_t *memusage, uint64_t *old_memlimit,
                              uint64_t new_memlimit) {
    auto *coder = static_cast<mt_decoder *>(coder_ptr);
    pthread_mutex_lock(&coder->mutex);
    uint64_t usage = coder->mem_direct_usage + coder->mem_active + coder->mem_idle +
                     coder->queue.bytes_allocated;
    pthread_mutex_unlock(&coder->mutex);
    // While a Block waits for a higher limit, its need is what the caller has to allow.
    if (coder->sequence == STEP_BLOCK_INIT && coder->next_filters_usage > usage)
        usage = coder->next_filters_usage;
    if (usage < CHAIN_MEM_BASE) usage = CHAIN_MEM_BASE;
    *memusage = usage;
    *old_memlimit = coder->memlimit_stop;
    if (new_memlimit != 0) {
        if (new_memlimit < usage) return VURO_MEMLIMIT_ERROR;
        coder->memlimit_stop = new_memlimit;
    }
    return VURO_OK;
}

vuro_ret mt_decoder_init(coder_node *node, const vuro_allocator *allocator,
                         const vuro_mt *options) {
    node_claim(node, allocator, coder_kind(&mt_decoder_init));
    if (options == nullptr) return VURO_PROG_ERROR;
    if (options->threads == 0 || options->threads > THREADS_MAX ||
        (options->flags & ~DECODER_FLAGS_ALL) != 0)
        return VURO_OPTIONS_ERROR;

    auto *coder = static_cast<mt_decoder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<mt_decoder *>(coder_alloc(sizeof(mt_decoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        if (thread_sync_init(&coder->mutex, &coder->cond) != VURO_OK) {
            coder_free(coder, allocator);
            return VURO_MEM_ERROR;
        }
        node->coder = coder;
        node->code = mt_decode;
        node->end = mt_decoder_end;
        node->get_check = mt_decoder_get_check;
        node->get_progress = mt_decoder_get_progress;
        node->memconfig = mt_decoder_memconfig;
        coder->block_decoder = CODER_NODE_INIT;
        for (vuro_filter &f : coder->filters)
            f = {VURO_VLI_UNKNOWN, nullptr};
        coder->index_hash = nullptr;
        coder->workers = nullptr;
        coder->threads_started = 0;
        coder->idle_workers = nullptr;
        coder->current_worker = nullptr;
        coder->mem_direct_usage = 0;
        std::memset(&coder->queue, 0, sizeof(coder->queue));
    }

    vuro_filters_free(coder->filters, allocator);
    // Workers are created again as Blocks need them, up to the new thread count.
    workers_end(coder, allocator);
    coder->thread_slots = options->threads;
    coder->next_block_usage = 0;
    coder->worker_error = VURO_OK;
    coder->deferred_error = VURO_OK;
    coder->progress_in = 0;
    coder->progress_out = 0;
    coder->sequence = STEP_STREAM_HEADER;
    coder->timeout = options->timeout;
    coder->memlimit_stop = my_max<uint64_t>(options->memlimit_stop, 1);
    coder->memlimit_threading =
        my_min<uint64_t>(my_max<uint64_t>(options->memlimit_threading, 1), coder->memlimit_stop);
    const uint32_t flags = options->flags;
    coder->tell_no_check = (flags & VURO_TELL_NO_CHECK) != 0;
    coder->tell_unsupported_check = (flags & VURO_TELL_UNSUPPORTED_CHECK) != 0;
    coder->tell_any_check = (flags & VURO_TELL_ANY_CHECK) != 0;
    coder->concatenated = (flags & VURO_CONCATENATED) != 0;
    coder->ignore_check = (flags & VURO_IGNORE_CHECK) != 0;
    coder->fail_fast = (flags & VURO_FAIL_FAST) != 0;
    coder->first_stream = true;
    coder->output_filled_last_call = false;
    coder->pos = 0;
    std::memset(&coder->block, 0, sizeof(coder->block));
    std::memset(&coder->stream_flags, 0, sizeof(coder->stream_flags));

    const vuro_ret ret = queue_init(&coder->queue, allocator, options->threads);
    if (ret != VURO_OK) return ret;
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
