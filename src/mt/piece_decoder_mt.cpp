// Coordinator of the parallel decoding of seekable lzip and .xz files; see piece_decoder_mt.h.
//
// Steps: read the layout (lzip: every member's trailer and header, from the end backwards; .xz:
// the combined Index through the file-information decoder), then for each piece in file order
// reserve its place in the output queue of the threaded coders' Block worker pool, as far ahead
// as the queue and the memory limit allow. The reserved pieces get the pool's workers (in file
// order, but the largest first once the whole rest of the file is reserved: see waiting_pick)
// and are fed their bytes, while the queue gives the finished output to the caller in file
// order. A piece too large for memlimit_threading is decoded on this thread once everything
// before it has been delivered. Any failure hands over to the ordinary decoder (the fall-back),
// which then decides the results.
#include "mt/piece_decoder_mt.h"

#include "formats/format_common.h"
#include "lz/lz_decoder.h"
#include "mt/block_pool.h"
#include "mt/decoder_mt_setup.h"
#include "xz/block_coders.h"
#include "xz/block_piece_header.h"
#include "xz/stream_coders.h"

namespace {

enum piece_step : uint32_t {
    STEP_DETECT = 0,
    STEP_DISCOVER = 1,
    STEP_NEXT = 2,
    STEP_PROBE = 3,
    STEP_ADMIT = 4,
    STEP_FILL = 5,
    STEP_DIRECT = 6,
    STEP_DRAIN = 7,
    STEP_FALLBACK_SEEK = 8,
    STEP_FALLBACK = 9,
    STEP_AWAIT_FINISH = 10,
    STEP_END = 11,
};

enum lzip_scan_step : uint32_t {
    SCAN_LAST_TRAILER = 0,
    SCAN_BOUNDARY = 1,
};

constexpr size_t LZIP_HEADER_SIZE = 6;
constexpr size_t LZIP_TRAILER_SIZE = 20;
// Header, the shortest LZMA data (range coder start and end marker) and trailer.
constexpr uint64_t LZIP_MEMBER_MIN = LZIP_HEADER_SIZE + 5 + LZIP_TRAILER_SIZE;
constexpr uint8_t XZ_FIRST_BYTE = 0xFD;
constexpr uint8_t LZIP_FIRST_BYTE = 'L';

// Sizes above this are never given to a worker: their buffers could not be allocated, and
// the memory sums stay far from overflowing.
constexpr uint64_t THREADED_SIZE_MAX = uint64_t(1) << 48;
// Fixed charge for the two buffers of a piece in the accounting.
constexpr uint64_t PIECE_BUFFERS_CHARGE = 128;

struct lzip_member {
    uint64_t start;
    uint64_t size;
    uint64_t out_size;
    uint32_t dict_size;
};

// One piece as the layout describes it.
struct file_piece {
    uint64_t offset;
    uint64_t in_size;
    uint64_t out_size;
    // Start of the unit (lzip member, .xz Stream) the ordinary decoder restarts from when this
    // piece fails; whether the piece is the unit's first.
    uint64_t unit_offset;
    bool unit_start;
    uint64_t decoder_memory;
    vuro_check check;
    vuro_vli unpadded_size;
    // Its buffers could not be allocated: decoded on the caller's thread instead.
    bool direct;
    // No piece follows.
    bool last;
};

// A job whose input is still being copied in: its worker and the file offset of the input's
// first byte (the worker's input_filled tells how far it is).
struct pending_fill {
    block_worker *worker;
    uint64_t offset;
};

// Input copied into one job before the coordinator looks again at whether another job can
// start or another one is waiting for input. At the start of a file every worker then gets
// the head of its piece within a few milliseconds, instead of waiting for all the input of
// the pieces before its own; a megabyte keeps a worker busy for tens of milliseconds, while
// the others are being topped up.
constexpr size_t FEED_CHUNK = size_t(1) << 20;

// A piece whose place in the output order is held by a placeholder in the queue while it waits
// for a worker: jobs start in another order than their output leaves in.
struct waiting_piece {
    output_buffer *placeholder;
    // File offset of the job's first input byte, and the job's sizes.
    uint64_t input_offset;
    size_t input_size;
    size_t input_capacity;
    size_t output_size;
    uint64_t job_usage;
    // The worker's vuro_block; for .xz the Block Header's, whose chain is in filters.
    vuro_block block;
    vuro_filter filters[VURO_FILTERS_MAX + 1];
};

// All of what a job holds by the pool's accounting once it starts: its input buffer, its
// decoder beside the window and its output buffer with the header's charge.
uint64_t job_need(size_t input_capacity, uint64_t job_usage, size_t output_size) {
    return input_capacity + job_usage + output_size + BUFFER_HEADER_CHARGE;
}

// What the coordinator remembers of a job in the pool's queue.
struct job_note {
    uint64_t unit_offset;
    bool unit_start;
};

// Reads size bytes at a file offset into a buffer, across calls.
struct file_reader {
    uint64_t offset;
    size_t size;
    size_t fill;
    bool positioned;
};

// What one coding call knows about the caller's input: in[i] is file offset base + i.
struct call_input {
    const uint8_t *in;
    size_t *in_pos;
    size_t in_size;
    size_t in_start;
    uint64_t base;
    bool known;
    uint64_t *seek_pos;

    // Moves to file offset target: inside this call's bytes only the input position moves,
    // otherwise the caller is asked to seek. True when the caller must seek.
    bool seek_to(uint64_t target) {
        if (known && target >= base + in_start && target <= base + in_size) {
            *in_pos = static_cast<size_t>(target - base);
            return false;
        }
        *seek_pos = target;
        *in_pos = in_size;
        // From now on in[in_size] stands for the target; nothing more is read in this call.
        base = target - in_size;
        known = true;
        return true;
    }
};

struct piece_decoder {
    piece_step sequence;
    piece_format format;
    bool detect;
    uint64_t file_size;
    uint64_t *seek_pos;
    vuro_mt options;
    mt_decoder_settings settings;

    // File offset of the caller's next input byte after the last call.
    uint64_t current_pos;
    bool position_known;

    file_reader reader;
    uint8_t scratch[LZIP_HEADER_SIZE + LZIP_TRAILER_SIZE];

    // lzip layout, last member first.
    lzip_member *members;
    size_t member_count;
    size_t member_capacity;
    size_t next_member;
    lzip_scan_step scan;
    lzip_member found;

    // .xz layout.
    coder_node info_decoder;
    vuro_index *index;
    vuro_index_iter iter;
    vuro_vli last_stream;
    vuro_check stream_check;

    // The piece being set up; for .xz its decoded Block Header, whose chain goes to the job.
    file_piece piece;
    vuro_block block;
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    size_t header_size;
    // What a worker's decoder of the Block needs beside its output buffer.
    uint64_t job_usage;
    bool piece_positioned;

    block_pool pool;
    // The pool's threads and queue are set up for this file.
    bool pool_ready;
    // Jobs whose input is still being copied in, in start order; fill_current is the one being
    // fed, fill_left what it gets before the coordinator looks around again, and fill_return
    // the step that then goes on (STEP_NEXT, STEP_ADMIT or STEP_DRAIN).
    pending_fill *fills;
    uint32_t fill_count;
    uint32_t fill_current;
    size_t fill_left;
    piece_step fill_return;
    // Pieces with a place in the queue and no worker yet, in file order (as many as the queue's
    // limit), and the sum of their promised memory.
    waiting_piece *waiting;
    uint32_t waiting_count;
    uint64_t waiting_promised;
    // The file's last piece has been reserved: every piece left is in the queue.
    bool last_reserved;
    // Notes on the jobs in the queue, oldest first (a ring as long as the queue's limit).
    job_note *notes;
    uint32_t notes_capacity;
    uint32_t notes_head;
    uint32_t notes_count;
    // The oldest job's note has been applied to the unit accounting.
    bool front_noted;
    // The unit being delivered and its bytes delivered so far.
    uint64_t unit_offset;
    uint64_t unit_delivered;

    // A piece decoded on this thread.
    coder_node direct;
    uint64_t direct_in;
    uint64_t direct_out;
    uint64_t direct_memory;

    // A failure found before the pool had delivered everything before it.
    bool failure_pending;
    coder_node fallback;
    uint64_t fallback_offset;
    uint64_t discard;
    bool swallow_notice;
    bool await_finish;

    bool deadline_set;
    timespec deadline;

    uint64_t progress_in;
    uint64_t progress_out;

    uint8_t header[VURO_BLOCK_HEADER_SIZE_MAX];
};

vuro_ret file_read(piece_decoder *coder, call_input &input, uint8_t *buf) {
    file_reader &r = coder->reader;
    if (!r.positioned) {
        r.positioned = true;
        if (input.seek_to(r.offset)) return VURO_SEEK_NEEDED;
    }
    buf_copy(input.in, input.in_pos, input.in_size, buf, &r.fill, r.size);
    return r.fill < r.size ? VURO_OK : VURO_STREAM_END;
}

void read_start(piece_decoder *coder, uint64_t offset, size_t size) {
    coder->reader = {offset, size, 0, false};
}

// ---- Jobs ---------------------------------------------------------------------------------

// Both kinds of job must end exactly where the piece's sizes say.
vuro_ret piece_job_step(block_worker *w, size_t in_limit, bool last) {
    const size_t in_before = w->in_pos;
    const size_t out_before = w->out_pos;
    const size_t out_size = block_worker_out_size(w);
    const vuro_ret ret = w->node.code(w->node.coder, w->allocator, w->input, &w->in_pos, in_limit,
                                      block_worker_out(w), &w->out_pos, out_size, VURO_RUN);
    if (ret == VURO_STREAM_END)
        return w->in_pos == w->input_size && w->out_pos == out_size ? VURO_STREAM_END
                                                                    : VURO_DATA_ERROR;
    // All input given and nothing more comes out: the piece cannot end.
    if (ret == VURO_OK && last && w->in_pos == in_before && w->out_pos == out_before)
        return VURO_DATA_ERROR;
    return ret;
}

// An lzip member, header to trailer, decoded straight into its output buffer, which is the
// decoder's window; the worker's vuro_block carries only ignore_check.
vuro_ret lzip_job_start(block_worker *w) {
    return lzip_decoder_init_linear(&w->node, w->allocator,
                                    w->block.ignore_check ? VURO_IGNORE_CHECK : 0,
                                    mt_decoder_window(w), w->outbuf->capacity);
}

// An .xz Block after its header, with the Index's sizes, decoded straight into its output
// buffer, which is the decoder's window.
vuro_ret xz_job_start(block_worker *w) {
    const vuro_ret ret = block_decoder_init_linear(&w->node, w->allocator, &w->block,
                                                   mt_decoder_window(w), w->outbuf->capacity);
    // A chain that cannot have such a window gets its own.
    if (ret == VURO_OPTIONS_ERROR) return block_decoder_init(&w->node, w->allocator, &w->block);
    return ret;
}

constexpr block_job_kind LZIP_JOB = {lzip_job_start, piece_job_step};
constexpr block_job_kind XZ_JOB = {xz_job_start, piece_job_step};

// Bytes of the piece that its decoder reads: an .xz Block's header was read by the coordinator.
uint64_t piece_input_size(const piece_decoder *coder) {
    return coder->format == PIECE_FORMAT_XZ ? coder->piece.in_size - coder->header_size
                                            : coder->piece.in_size;
}

// Sets up the decoder of the current piece on node (the caller's thread decodes it then).
vuro_ret piece_decoder_node_init(piece_decoder *coder, coder_node *node,
                                 const vuro_allocator *allocator) {
    if (coder->format == PIECE_FORMAT_LZIP)
        return lzip_decoder_init(node, allocator, UINT64_MAX,
                                 coder->settings.ignore_check ? VURO_IGNORE_CHECK : 0);
    coder->block.filters = coder->filters;
    const vuro_ret ret = block_decoder_init(node, allocator, &coder->block);
    coder->block.filters = nullptr;
    vuro_filters_free(coder->filters, allocator);
    return ret;
}

void piece_release(piece_decoder *coder, const vuro_allocator *allocator) {
    vuro_filters_free(coder->filters, allocator);
    coder->block.filters = nullptr;
}

void layout_free(piece_decoder *coder, const vuro_allocator *allocator) {
    coder_free(coder->members, allocator);
    coder->members = nullptr;
    coder->member_count = 0;
    coder->member_capacity = 0;
    node_end(&coder->info_decoder, allocator);
    vuro_index_end(coder->index, allocator);
    coder->index = nullptr;
}

// Forgets the waiting pieces; their placeholders go with the queue.
void waiting_drop(piece_decoder *coder, const vuro_allocator *allocator) {
    for (uint32_t i = 0; i < coder->waiting_count; ++i)
        vuro_filters_free(coder->waiting[i].filters, allocator);
    coder->waiting_count = 0;
    coder->waiting_promised = 0;
}

void fill_remove(piece_decoder *coder, uint32_t i) {
    --coder->fill_count;
    for (uint32_t j = i; j < coder->fill_count; ++j)
        coder->fills[j] = coder->fills[j + 1];
    if (coder->fill_current > i) --coder->fill_current;
    // The one being fed was removed, as the last: the turn goes round to the first.
    if (coder->fill_current >= coder->fill_count) coder->fill_current = 0;
}

void fill_add(piece_decoder *coder, block_worker *w, uint64_t offset) {
    // The worker may have left a failed job whose input was still coming.
    for (uint32_t i = 0; i < coder->fill_count; ++i)
        if (coder->fills[i].worker == w) {
            fill_remove(coder, i);
            break;
        }
    coder->fills[coder->fill_count++] = {w, offset};
    // Whichever job is fed next, its input position is looked up again.
    coder->piece_positioned = false;
}

// Which waiting piece gets the next worker. Pieces start in file order, so that the queue keeps
// moving and new pieces keep coming in behind, until the last piece of the file is in the
// queue. From then on, the one with the most input goes first (but for the one whose output is
// the next to leave, which is never kept waiting): a job takes time by the size of its input,
// and a long one started last would run on alone at the end of the file while the other
// threads have nothing left to do.
uint32_t waiting_pick(const piece_decoder *coder) {
    // Only this thread moves the queue, so its head can be read without the lock.
    if (!coder->last_reserved || coder->waiting[0].placeholder == coder->pool.queue.first) return 0;
    uint32_t best = 0;
    for (uint32_t i = 1; i < coder->waiting_count; ++i)
        if (coder->waiting[i].input_size > coder->waiting[best].input_size) best = i;
    return best;
}

// Gives waiting pieces to workers while both are left. True when a job started. A job that
// cannot start (memory, a thread) ends its placeholder with the error, which hands over to the
// ordinary decoder in its turn.
bool waiting_start(piece_decoder *coder, const vuro_allocator *allocator) {
    block_pool *pool = &coder->pool;
    bool started = false;
    while (coder->waiting_count != 0) {
        bool trim;
        {
            mutex_lock lock(&pool->mutex);
            if (!block_pool_worker_available(pool)) break;
            // What idle workers keep must make room for what was promised to the waiting.
            trim = pool->idle_workers != nullptr &&
                   block_pool_memusage(pool) + coder->waiting_promised >
                       coder->settings.memlimit_threading;
        }
        const uint32_t i = waiting_pick(coder);
        waiting_piece &e = coder->waiting[i];
        if (trim) block_pool_trim_idle(pool, allocator, true, e.job_usage);
        block_job job;
        job.kind = coder->format == PIECE_FORMAT_LZIP ? &LZIP_JOB : &XZ_JOB;
        job.block = e.block;
        job.filters = e.filters;
        job.input_size = e.input_size;
        job.input_capacity = e.input_capacity;
        job.output_size = e.output_size;
        job.output_front = LZ_LINEAR_FRONT;
        job.coder_usage = e.job_usage;
        job.output = e.placeholder;
        block_worker *w = nullptr;
        const vuro_ret ret = block_pool_start(pool, allocator, &job, &w);
        coder->waiting_promised -= job_need(e.input_capacity, e.job_usage, e.output_size);
        if (ret == VURO_OK) {
            fill_add(coder, w, e.input_offset);
            started = true;
        } else {
            vuro_filters_free(e.filters, allocator);
            block_pool_fail_reserved(pool, e.placeholder, ret);
        }
        --coder->waiting_count;
        for (uint32_t j = i; j < coder->waiting_count; ++j)
            coder->waiting[j] = coder->waiting[j + 1];
    }
    if (started) {
        mutex_lock lock(&pool->mutex);
        block_pool_enable_partial(pool);
    }
    return started;
}

// Stops every job and empties the queue.
void jobs_drop(piece_decoder *coder, const vuro_allocator *allocator) {
    if (coder->pool_ready)
        (void)mt_decoder_pool_reset(&coder->pool, allocator, coder->options.threads);
    waiting_drop(coder, allocator);
    coder->fill_count = 0;
    coder->notes_head = 0;
    coder->notes_count = 0;
    coder->front_noted = false;
}

// ---- Fall-back ----------------------------------------------------------------------------

// Hands the rest of the file from offset on to the ordinary decoder, dropping the first discard
// bytes of its output (already delivered).
void fallback_start(piece_decoder *coder, const vuro_allocator *allocator, uint64_t offset,
                    uint64_t discard) {
    jobs_drop(coder, allocator);
    piece_release(coder, allocator);
    node_end(&coder->direct, allocator);
    coder->fallback_offset = offset;
    coder->discard = discard;
    coder->failure_pending = false;
    coder->sequence = STEP_FALLBACK_SEEK;
}

vuro_ret fallback_init(piece_decoder *coder, const vuro_allocator *allocator) {
    const uint32_t flags = coder->options.flags;
    const bool whole = coder->fallback_offset == 0;
    // Past offset 0 the notices of the unit restarted from have been given already.
    coder->swallow_notice = !whole;
    coder->await_finish = false;
    if (coder->format == PIECE_FORMAT_LZIP) {
        if (whole && coder->detect)
            return format_auto_decoder_init(&coder->fallback, allocator,
                                            coder->settings.memlimit_stop, flags);
        coder->await_finish = coder->detect && coder->settings.concatenated;
        if (whole)
            return lzip_decoder_init(&coder->fallback, allocator, coder->settings.memlimit_stop,
                                     flags);
        return lzip_decoder_init_after_member(&coder->fallback, allocator,
                                              coder->settings.memlimit_stop, flags);
    }
    if (coder->format == PIECE_FORMAT_XZ) {
        coder->await_finish = coder->detect && coder->settings.concatenated;
        vuro_mt mt = coder->options;
        mt.memlimit_stop = coder->settings.memlimit_stop;
        mt.memlimit_threading = coder->settings.memlimit_threading;
        return stream_decoder_mt_init(&coder->fallback, allocator, &mt);
    }
    return format_auto_decoder_init(&coder->fallback, allocator, coder->settings.memlimit_stop,
                                    flags);
}

// ---- Delivery -----------------------------------------------------------------------------

// Copies the queue's output to the caller in order. With wait, blocks until something can be
// delivered or the queue is empty (the deadline of a timeout ends the wait with VURO_TIMED_OUT).
// A failed job starts the fall-back: the result is VURO_OK and the sequence has changed.
vuro_ret deliver(piece_decoder *coder, const vuro_allocator *allocator, uint8_t *out,
                 size_t *out_pos, size_t out_size, bool wait) {
    block_pool *pool = &coder->pool;
    if (!coder->pool_ready) return VURO_OK;
    // A new job needs its input before anything is worth waiting for.
    if (waiting_start(coder, allocator)) wait = false;
    pthread_mutex_lock(&pool->mutex);
    vuro_ret ret = VURO_OK;
    bool failed = false;
    job_note failed_note{};
    while (true) {
        while (pool->queue.first != nullptr) {
            const job_note &note = coder->notes[coder->notes_head];
            if (!coder->front_noted) {
                coder->front_noted = true;
                if (note.unit_start) {
                    coder->unit_offset = note.unit_offset;
                    coder->unit_delivered = 0;
                }
            }
            const size_t before = *out_pos;
            ret = queue_read(&pool->queue, allocator, out, out_pos, out_size, nullptr, nullptr);
            coder->unit_delivered += *out_pos - before;
            coder->progress_out += *out_pos - before;
            if (ret == VURO_OK) break;
            const job_note done = note;
            coder->notes_head = (coder->notes_head + 1) % coder->notes_capacity;
            --coder->notes_count;
            coder->front_noted = false;
            if (ret != VURO_STREAM_END) {
                failed = true;
                failed_note = done;
                break;
            }
            block_pool_enable_partial(pool);
            wait = false;
        }
        if (failed || !wait || *out_pos == out_size || queue_empty(&pool->queue) ||
            queue_readable(&pool->queue) ||
            (coder->waiting_count != 0 && block_pool_worker_available(pool)))
            break;
        if (coder->settings.timeout != 0) {
            if (!coder->deadline_set) {
                coder->deadline = thread_cond_deadline(&pool->cond, coder->settings.timeout);
                coder->deadline_set = true;
            }
            if (thread_cond_timedwait(&pool->cond, &pool->mutex, &coder->deadline)) {
                pthread_mutex_unlock(&pool->mutex);
                return VURO_TIMED_OUT;
            }
        } else {
            thread_cond_wait(&pool->cond, &pool->mutex);
        }
        wait = false;
    }
    pthread_mutex_unlock(&pool->mutex);
    // The caller has had the output up to the failure, that piece's decodable start included.
    if (failed) fallback_start(coder, allocator, failed_note.unit_offset, coder->unit_delivered);
    return VURO_OK;
}

// ---- Layout -------------------------------------------------------------------------------

// The member ending at scan_end as its trailer tells; false when the trailer cannot be one.
bool lzip_trailer_read(piece_decoder *coder, const uint8_t *trailer, uint64_t end) {
    const uint64_t size = read64le(trailer + 12);
    if (size < LZIP_MEMBER_MIN || size > end) return false;
    coder->found.start = end - size;
    coder->found.size = size;
    coder->found.out_size = read64le(trailer + 4);
    return true;
}

void lzip_boundary_read_start(piece_decoder *coder) {
    const uint64_t start = coder->found.start;
    if (start >= LZIP_TRAILER_SIZE)
        read_start(coder, start - LZIP_TRAILER_SIZE, LZIP_TRAILER_SIZE + LZIP_HEADER_SIZE);
    else
        read_start(coder, start, LZIP_HEADER_SIZE);
}

// Reads the members from the end backwards. VURO_STREAM_END when all are known, VURO_OK and
// VURO_SEEK_NEEDED as usual, VURO_MEM_ERROR, VURO_FORMAT_ERROR when the layout cannot be read
// this way.
vuro_ret lzip_discover(piece_decoder *coder, const vuro_allocator *allocator, call_input &input) {
    while (true) {
        switch (coder->scan) {
        case SCAN_LAST_TRAILER: {
            const vuro_ret ret = file_read(coder, input, coder->scratch);
            if (ret != VURO_STREAM_END) return ret;
            if (!lzip_trailer_read(coder, coder->scratch, coder->file_size))
                return VURO_FORMAT_ERROR;
            lzip_boundary_read_start(coder);
            coder->scan = SCAN_BOUNDARY;
            break;
        }
        case SCAN_BOUNDARY: {
            const vuro_ret ret = file_read(coder, input, coder->scratch);
            if (ret != VURO_STREAM_END) return ret;
            const uint64_t start = coder->found.start;
            const uint8_t *header =
                coder->scratch + (start >= LZIP_TRAILER_SIZE ? LZIP_TRAILER_SIZE : 0);
            // Only version 1 states the member size that leads to the member before.
            if (std::memcmp(header, "LZIP", 4) != 0 || header[4] != 1) return VURO_FORMAT_ERROR;
            coder->found.dict_size = lzip_dict_size_decode(header[5]);
            if (coder->found.dict_size == 0) return VURO_FORMAT_ERROR;
            if (coder->member_count == coder->member_capacity) {
                const size_t capacity =
                    coder->member_capacity == 0 ? 64 : coder->member_capacity * 2;
                auto *grown = static_cast<lzip_member *>(
                    coder_alloc(capacity * sizeof(lzip_member), allocator));
                if (grown == nullptr) return VURO_MEM_ERROR;
                if (coder->member_count != 0)
                    std::memcpy(grown, coder->members, coder->member_count * sizeof(lzip_member));
                coder_free(coder->members, allocator);
                coder->members = grown;
                coder->member_capacity = capacity;
            }
            coder->members[coder->member_count++] = coder->found;
            if (start == 0) {
                coder->next_member = coder->member_count;
                return VURO_STREAM_END;
            }
            if (!lzip_trailer_read(coder, coder->scratch, start)) return VURO_FORMAT_ERROR;
            lzip_boundary_read_start(coder);
            break;
        }
        }
    }
}

vuro_ret xz_discover(piece_decoder *coder, const vuro_allocator *allocator, call_input &input,
                     vuro_action action) {
    size_t dummy = 0;
    const vuro_ret ret =
        coder->info_decoder.code(coder->info_decoder.coder, allocator, input.in, input.in_pos,
                                 input.in_size, nullptr, &dummy, 0, action);
    if (ret == VURO_SEEK_NEEDED) {
        input.base = *coder->seek_pos - input.in_size;
        input.known = true;
        return ret;
    }
    if (ret != VURO_STREAM_END) return ret;
    node_end(&coder->info_decoder, allocator);
    vuro_index_iter_init(&coder->iter, coder->index);
    coder->last_stream = 0;
    return VURO_STREAM_END;
}

// The next piece in file order into coder->piece; false at the end. *notice gets what the
// caller is told before the piece (VURO_OK: nothing).
bool next_piece(piece_decoder *coder, vuro_ret *notice) {
    *notice = VURO_OK;
    file_piece &p = coder->piece;
    if (coder->format == PIECE_FORMAT_LZIP) {
        if (coder->next_member == 0) return false;
        const lzip_member &m = coder->members[--coder->next_member];
        p.offset = m.start;
        p.in_size = m.size;
        p.out_size = m.out_size;
        p.unit_offset = m.start;
        p.unit_start = true;
        p.decoder_memory = payload_decoder_memusage(m.dict_size);
        p.check = VURO_CHECK_CRC32;
        p.unpadded_size = 0;
        p.direct = false;
        p.last = coder->next_member == 0;
        if (coder->settings.tell_any_check) *notice = VURO_GET_CHECK;
        return true;
    }
    while (true) {
        if (vuro_index_iter_next(&coder->iter, VURO_INDEX_ITER_ANY)) return false;
        const bool new_stream = coder->iter.stream.number != coder->last_stream;
        if (new_stream) {
            coder->last_stream = coder->iter.stream.number;
            coder->stream_check = coder->iter.stream.flags->check;
            *notice = stream_check_notice(coder->stream_check, coder->settings.tell_no_check,
                                          coder->settings.tell_unsupported_check,
                                          coder->settings.tell_any_check);
        }
        if (coder->iter.stream.block_count == 0) {
            if (*notice != VURO_OK) return true; // told; no piece (in_size 0 marks that)
            continue;
        }
        p.offset = coder->iter.block.compressed_file_offset;
        p.in_size = coder->iter.block.total_size;
        p.out_size = coder->iter.block.uncompressed_size;
        p.unit_offset = coder->iter.stream.compressed_offset;
        p.unit_start = coder->iter.block.number_in_stream == 1;
        p.decoder_memory = 0;
        p.check = coder->stream_check;
        p.unpadded_size = coder->iter.block.unpadded_size;
        p.direct = false;
        vuro_index_iter ahead = coder->iter;
        p.last = vuro_index_iter_next(&ahead, VURO_INDEX_ITER_BLOCK);
        return true;
    }
}

// ---- Coding -------------------------------------------------------------------------------

bool jobs_empty(piece_decoder *coder) {
    if (!coder->pool_ready) return true;
    mutex_lock lock(&coder->pool.mutex);
    return queue_empty(&coder->pool.queue);
}

// What a job of the piece holds by the pool's accounting (its input capacity is at most an
// eighth above the size, plus the output buffer's header).
uint64_t piece_memory(const file_piece &p) {
    return p.in_size + p.in_size / 8 + 4096 + p.out_size + p.decoder_memory + PIECE_BUFFERS_CHARGE;
}

bool piece_threadable(const piece_decoder *coder, const file_piece &p) {
    // One worker would only add buffers: on this thread the output streams through.
    return coder->options.threads > 1 && p.in_size <= THREADED_SIZE_MAX &&
           p.out_size <= THREADED_SIZE_MAX && piece_memory(p) <= coder->settings.memlimit_threading;
}

// Feeds the pending jobs in turn, from the one after the last fed, a chunk each, then goes on
// with then (see fill_return).
void fill_resume(piece_decoder *coder, piece_step then) {
    coder->fill_current = coder->fill_current + 1 < coder->fill_count ? coder->fill_current + 1 : 0;
    coder->fill_left = FEED_CHUNK;
    coder->fill_return = then;
    coder->piece_positioned = false;
    coder->sequence = STEP_FILL;
}

vuro_ret piece_code(piece_decoder *coder, const vuro_allocator *allocator, call_input &input,
                    uint8_t *out, size_t *out_pos, size_t out_size, vuro_action action) {
    const uint8_t *in = input.in;
    size_t *in_pos = input.in_pos;
    const size_t in_size = input.in_size;
    while (true) {
        switch (coder->sequence) {
        case STEP_DETECT: {
            if (*in_pos >= in_size) return VURO_OK;
            if (coder->detect) {
                const uint8_t first = in[*in_pos];
                coder->format = first == XZ_FIRST_BYTE     ? PIECE_FORMAT_XZ
                                : first == LZIP_FIRST_BYTE ? PIECE_FORMAT_LZIP
                                                           : PIECE_FORMAT_AUTO;
            }
            // Only whole files of members or Streams are laid out in advance.
            if (coder->format == PIECE_FORMAT_AUTO || !coder->settings.concatenated ||
                coder->file_size == PIECE_FILE_SIZE_UNKNOWN) {
                fallback_start(coder, allocator, 0, 0);
                break;
            }
            coder->sequence = STEP_DISCOVER;
            if (coder->format == PIECE_FORMAT_LZIP) {
                if (coder->file_size < LZIP_MEMBER_MIN) {
                    fallback_start(coder, allocator, 0, 0);
                    break;
                }
                coder->scan = SCAN_LAST_TRAILER;
                read_start(coder, coder->file_size - LZIP_TRAILER_SIZE, LZIP_TRAILER_SIZE);
            } else {
                const vuro_ret ret = file_info_decoder_node_init(
                    &coder->info_decoder, allocator, coder->seek_pos, &coder->index,
                    coder->settings.memlimit_stop, coder->file_size);
                if (ret != VURO_OK) return ret;
            }
            break;
        }

        case STEP_DISCOVER: {
            const vuro_ret ret = coder->format == PIECE_FORMAT_LZIP
                                     ? lzip_discover(coder, allocator, input)
                                     : xz_discover(coder, allocator, input, action);
            if (ret == VURO_OK || ret == VURO_SEEK_NEEDED || ret == VURO_MEM_ERROR) return ret;
            if (ret != VURO_STREAM_END) {
                layout_free(coder, allocator);
                fallback_start(coder, allocator, 0, 0);
                break;
            }
            const uint32_t limit = mt_decoder_blocks_in_flight(coder->options.threads);
            if (coder->notes_capacity != limit) {
                coder_free(coder->notes, allocator);
                coder_free(coder->fills, allocator);
                coder_free(coder->waiting, allocator);
                coder->notes_capacity = 0;
                coder->notes =
                    static_cast<job_note *>(coder_alloc(sizeof(job_note) * limit, allocator));
                coder->fills = static_cast<pending_fill *>(
                    coder_alloc(sizeof(pending_fill) * limit, allocator));
                coder->waiting = static_cast<waiting_piece *>(
                    coder_alloc(sizeof(waiting_piece) * limit, allocator));
                if (coder->notes == nullptr || coder->fills == nullptr || coder->waiting == nullptr)
                    return VURO_MEM_ERROR;
                coder->notes_capacity = limit;
            }
            coder->fill_count = 0;
            coder->waiting_count = 0;
            coder->waiting_promised = 0;
            coder->last_reserved = false;
            const vuro_ret pool_ret =
                mt_decoder_pool_reset(&coder->pool, allocator, coder->options.threads);
            if (pool_ret != VURO_OK) return pool_ret;
            coder->pool_ready = true;
            coder->notes_head = 0;
            coder->notes_count = 0;
            coder->front_noted = false;
            coder->sequence = STEP_NEXT;
            break;
        }

        case STEP_NEXT: {
            vuro_ret notice;
            if (!next_piece(coder, &notice)) {
                coder->sequence = STEP_DRAIN;
                break;
            }
            if (coder->format == PIECE_FORMAT_XZ && coder->iter.stream.block_count == 0)
                return notice; // a Stream without Blocks: only its notice
            coder->sequence = coder->format == PIECE_FORMAT_XZ ? STEP_PROBE : STEP_ADMIT;
            read_start(coder, coder->piece.offset, 1);
            if (notice != VURO_OK) return notice;
            break;
        }

        case STEP_PROBE: {
            // The filters, and so the decoder's memory, are named only in the Block Header.
            vuro_ret ret = file_read(coder, input, coder->header);
            if (ret != VURO_STREAM_END) return ret;
            if (coder->reader.size == 1) {
                const uint32_t size = vuro_block_header_size_decode(coder->header[0]);
                if (coder->header[0] == 0x00 || size >= coder->piece.in_size) {
                    coder->failure_pending = true;
                    coder->sequence = STEP_DRAIN;
                    break;
                }
                read_start(coder, coder->piece.offset, size);
                break;
            }
            std::memset(&coder->block, 0, sizeof(coder->block));
            ret = block_piece_header_read(&coder->block, coder->filters, coder->header,
                                          coder->piece.check, coder->piece.unpadded_size,
                                          coder->piece.out_size, allocator);
            if (ret == VURO_MEM_ERROR) return ret;
            if (ret == VURO_OK) {
                coder->header_size = coder->block.header_size;
                coder->block.ignore_check = coder->settings.ignore_check;
                // A Block never refers back further than its own start, so a larger window
                // would only cost memory (rounded as the threaded decoder rounds it, so that
                // Blocks of nearly one size share a kept window).
                const uint64_t bound = block_pool_input_capacity(static_cast<size_t>(
                    my_max<uint64_t>(coder->piece.out_size, VURO_DICT_SIZE_MIN)));
                for (vuro_filter *f = coder->filters; f->id != VURO_VLI_UNKNOWN; ++f) {
                    if (f->id != VURO_FILTER_LZMA2 && f->id != VURO_FILTER_LZMA1 &&
                        f->id != VURO_FILTER_LZMA1EXT)
                        continue;
                    auto *lzma = static_cast<vuro_options_lzma *>(f->options);
                    if (lzma != nullptr && lzma->dict_size > bound)
                        lzma->dict_size = static_cast<uint32_t>(bound);
                }
                coder->piece.decoder_memory = vuro_raw_decoder_memusage(coder->filters);
                // On a worker the window is the output buffer, counted with the buffers: the
                // chain's own need is that of the smallest window.
                coder->job_usage = coder->piece.decoder_memory;
                vuro_filter *tail = coder->filters;
                while (tail->id != VURO_VLI_UNKNOWN && tail[1].id != VURO_VLI_UNKNOWN)
                    ++tail;
                if ((tail->id == VURO_FILTER_LZMA2 || tail->id == VURO_FILTER_LZMA1 ||
                     tail->id == VURO_FILTER_LZMA1EXT) &&
                    tail->options != nullptr) {
                    auto *lzma = static_cast<vuro_options_lzma *>(tail->options);
                    const uint32_t dict_size = lzma->dict_size;
                    lzma->dict_size = VURO_DICT_SIZE_MIN;
                    coder->job_usage = my_min(vuro_raw_decoder_memusage(coder->filters),
                                              coder->piece.decoder_memory);
                    lzma->dict_size = dict_size;
                }
                if (coder->piece.decoder_memory == UINT64_MAX) {
                    piece_release(coder, allocator);
                    ret = VURO_OPTIONS_ERROR;
                }
            }
            if (ret != VURO_OK) {
                coder->failure_pending = true;
                coder->sequence = STEP_DRAIN;
                break;
            }
            coder->sequence = STEP_ADMIT;
        }
            [[fallthrough]];

        case STEP_ADMIT: {
            const file_piece &p = coder->piece;
            // The last piece with nothing before it in flight gains nothing from a worker: on
            // this thread it needs no buffers and its output flows at once.
            const bool threaded =
                !p.direct && piece_threadable(coder, p) && !(p.last && jobs_empty(coder));
            if (coder->fill_count != 0 &&
                (p.decoder_memory > coder->settings.memlimit_stop || !threaded)) {
                // Waiting for the jobs before the piece needs all of their input in first.
                fill_resume(coder, STEP_ADMIT);
                break;
            }
            if (p.decoder_memory > coder->settings.memlimit_stop || !threaded) {
                // Everything before the piece goes out first.
                const vuro_ret ret = deliver(coder, allocator, out, out_pos, out_size, true);
                if (ret != VURO_OK) return ret;
                if (coder->sequence != STEP_ADMIT) break; // a failure: the fall-back goes on
                if (!jobs_empty(coder)) {
                    if (*out_pos == out_size) return VURO_OK;
                    break;
                }
                if (p.decoder_memory > coder->settings.memlimit_stop) return VURO_MEMLIMIT_ERROR;
                // Running alone: what idle workers and spare buffers keep goes back.
                if (coder->pool_ready) {
                    {
                        mutex_lock lock(&coder->pool.mutex);
                        queue_drop_spares(&coder->pool.queue, allocator);
                    }
                    block_pool_trim_idle(&coder->pool, allocator, false, 0);
                }
                coder->sequence = STEP_DIRECT;
                coder->piece_positioned = false;
                coder->direct_in = 0;
                coder->direct_out = 0;
                if (p.unit_start) {
                    coder->unit_offset = p.unit_offset;
                    coder->unit_delivered = 0;
                }
                const vuro_ret init = piece_decoder_node_init(coder, &coder->direct, allocator);
                if (init == VURO_MEM_ERROR) return init;
                if (init != VURO_OK) {
                    fallback_start(coder, allocator, p.unit_offset, coder->unit_delivered);
                    break;
                }
                coder->direct_memory = p.decoder_memory;
                break;
            }
            const bool lzip = coder->format == PIECE_FORMAT_LZIP;
            const size_t input_size = static_cast<size_t>(piece_input_size(coder));
            const size_t capacity = block_pool_input_capacity(input_size);
            const size_t output_size = LZ_LINEAR_FRONT + static_cast<size_t>(p.out_size);
            // On a worker the window is the output buffer, counted with the buffers: the
            // decoder's own need is that of the smallest window.
            const uint64_t job_usage =
                lzip ? my_min(payload_decoder_memusage(VURO_DICT_SIZE_MIN), p.decoder_memory)
                     : coder->job_usage;
            // What the job holds once it starts, promised when its place is reserved.
            const uint64_t need = job_need(capacity, job_usage, output_size);
            block_pool *pool = &coder->pool;
            bool can_reserve;
            {
                mutex_lock lock(&pool->mutex);
                const uint64_t promised =
                    pool->mem_active + pool->queue.bytes_in_use + coder->waiting_promised;
                can_reserve = queue_has_room(&pool->queue) &&
                              promised + need <= coder->settings.memlimit_threading;
                // What spares keep must make room for the job.
                if (can_reserve && block_pool_memusage(pool) + coder->waiting_promised + need >
                                       coder->settings.memlimit_threading)
                    queue_drop_spares_except(&pool->queue, allocator, output_size);
            }
            if (!can_reserve) {
                // No more room ahead: the pieces reserved so far get the workers (see
                // waiting_pick), and the running jobs their input, before anything is waited
                // for, since waiting for output could wait for them.
                waiting_start(coder, allocator);
                if (coder->fill_count != 0) {
                    fill_resume(coder, STEP_ADMIT);
                    break;
                }
                const vuro_ret ret = deliver(coder, allocator, out, out_pos, out_size, true);
                if (ret != VURO_OK) return ret;
                if (coder->sequence != STEP_ADMIT) break; // a failure: the fall-back goes on
                if (*out_pos == out_size) return VURO_OK;
                break;
            }
            output_buffer *placeholder = nullptr;
            const vuro_ret ret = block_pool_reserve(pool, allocator, &placeholder);
            if (ret != VURO_OK) {
                // Decoding on this thread needs no buffers.
                coder->piece.direct = true;
                break;
            }
            waiting_piece &e = coder->waiting[coder->waiting_count++];
            e.placeholder = placeholder;
            e.input_offset = p.offset + p.in_size - input_size;
            e.input_size = input_size;
            e.input_capacity = capacity;
            e.output_size = output_size;
            e.job_usage = job_usage;
            if (lzip) {
                std::memset(&e.block, 0, sizeof(e.block));
                e.block.ignore_check = coder->settings.ignore_check;
                e.filters[0] = {VURO_VLI_UNKNOWN, nullptr};
            } else {
                e.block = coder->block;
                std::memcpy(e.filters, coder->filters, sizeof(e.filters));
                coder->filters[0] = {VURO_VLI_UNKNOWN, nullptr};
            }
            coder->waiting_promised += need;
            coder->last_reserved = p.last;
            coder->notes[(coder->notes_head + coder->notes_count) % coder->notes_capacity] = {
                p.unit_offset, p.unit_start};
            ++coder->notes_count;
            coder->sequence = STEP_NEXT;
            break;
        }

        case STEP_FILL: {
            const pending_fill &f = coder->fills[coder->fill_current];
            block_worker *w = f.worker;
            if (!coder->piece_positioned) {
                coder->piece_positioned = true;
                if (input.seek_to(f.offset + w->input_filled)) return VURO_SEEK_NEEDED;
            }
            const size_t before = *in_pos;
            const size_t stop = *in_pos + my_min(in_size - *in_pos, coder->fill_left);
            const bool running = block_pool_feed(w, in, in_pos, stop, false);
            coder->progress_in += *in_pos - before;
            coder->fill_left -= *in_pos - before;
            const bool more = running && w->input_filled < w->input_size;
            if (more && coder->fill_left != 0) {
                const vuro_ret ret = deliver(coder, allocator, out, out_pos, out_size, false);
                if (ret != VURO_OK) return ret;
                if (coder->sequence != STEP_FILL) break;
                return VURO_OK;
            }
            // All of it is in, or the job has failed already (its result comes in its turn),
            // or its chunk is: see whether another job can start or needs input.
            if (!more) {
                // The next in turn is the one that moves into its place.
                const uint32_t i = coder->fill_current;
                fill_remove(coder, i);
                coder->fill_current = i != 0 ? i - 1 : coder->fill_count - 1;
            }
            if (coder->fill_return == STEP_DRAIN && coder->fill_count != 0) {
                fill_resume(coder, STEP_DRAIN);
                break;
            }
            coder->sequence = coder->fill_return;
            break;
        }

        case STEP_DIRECT: {
            if (!coder->piece_positioned) {
                coder->piece_positioned = true;
                const uint64_t start =
                    coder->piece.offset + coder->piece.in_size - piece_input_size(coder);
                if (input.seek_to(start)) return VURO_SEEK_NEEDED;
            }
            const uint64_t piece_in = piece_input_size(coder);
            const uint64_t left = piece_in - coder->direct_in;
            const size_t stop =
                *in_pos + static_cast<size_t>(my_min<uint64_t>(in_size - *in_pos, left));
            const size_t in_before = *in_pos;
            const size_t out_before = *out_pos;
            const vuro_ret ret = coder->direct.code(coder->direct.coder, allocator, in, in_pos,
                                                    stop, out, out_pos, out_size, VURO_RUN);
            coder->direct_in += *in_pos - in_before;
            coder->direct_out += *out_pos - out_before;
            coder->unit_delivered += *out_pos - out_before;
            coder->progress_in += *in_pos - in_before;
            coder->progress_out += *out_pos - out_before;
            const bool exact =
                coder->direct_in == piece_in && coder->direct_out == coder->piece.out_size;
            if (ret == VURO_OK) {
                // With all of the piece's input given, a decoder that cannot move any more
                // while output space is left is reading past the piece: it is damaged.
                const bool stuck = coder->direct_in == piece_in && *in_pos == in_before &&
                                   *out_pos == out_before && *out_pos < out_size;
                if (!stuck) return VURO_OK;
            }
            if (ret != VURO_STREAM_END || !exact) {
                fallback_start(coder, allocator, coder->piece.unit_offset, coder->unit_delivered);
                break;
            }
            coder->direct_memory = 0;
            coder->sequence = STEP_NEXT;
            break;
        }

        case STEP_DRAIN: {
            waiting_start(coder, allocator);
            if (coder->fill_count != 0) {
                fill_resume(coder, STEP_DRAIN);
                break;
            }
            const vuro_ret ret = deliver(coder, allocator, out, out_pos, out_size, true);
            if (ret != VURO_OK) return ret;
            if (coder->sequence != STEP_DRAIN) break;
            if (!jobs_empty(coder)) {
                if (*out_pos == out_size) return VURO_OK;
                break;
            }
            if (coder->failure_pending) {
                fallback_start(coder, allocator, coder->piece.unit_offset,
                               coder->piece.unit_start ? 0 : coder->unit_delivered);
                break;
            }
            coder->sequence = STEP_END;
            // The file has been decoded to its end; nothing of the input is left for anyone.
            *in_pos = in_size;
            return VURO_STREAM_END;
        }

        case STEP_FALLBACK_SEEK: {
            layout_free(coder, allocator);
            const vuro_ret ret = fallback_init(coder, allocator);
            if (ret != VURO_OK) return ret;
            coder->sequence = STEP_FALLBACK;
            if (input.seek_to(coder->fallback_offset)) return VURO_SEEK_NEEDED;
        }
            [[fallthrough]];

        case STEP_FALLBACK: {
            while (true) {
                const size_t in_before = *in_pos;
                const size_t out_before = *out_pos;
                const vuro_ret ret =
                    coder->fallback.code(coder->fallback.coder, allocator, in, in_pos, in_size, out,
                                         out_pos, out_size, action);
                const size_t decoded = *out_pos - out_before;
                size_t produced = decoded;
                coder->progress_in += *in_pos - in_before;
                if (coder->discard > 0 && produced > 0) {
                    // Output the caller has had already, from the pieces before the failure.
                    const size_t d =
                        static_cast<size_t>(my_min<uint64_t>(coder->discard, produced));
                    std::memmove(out + out_before, out + out_before + d, produced - d);
                    *out_pos -= d;
                    coder->discard -= d;
                    produced -= d;
                }
                coder->progress_out += produced;
                if (produced > 0) coder->swallow_notice = false;
                if (coder->swallow_notice &&
                    (ret == VURO_NO_CHECK || ret == VURO_UNSUPPORTED_CHECK ||
                     ret == VURO_GET_CHECK)) {
                    coder->swallow_notice = false;
                    continue;
                }
                // All of this call's output was dropped: go on while the decoder moves.
                if (ret == VURO_OK && produced == 0 && decoded > 0) continue;
                if (ret != VURO_STREAM_END || !coder->await_finish) return ret;
                coder->sequence = STEP_AWAIT_FINISH;
                break;
            }
        }
            [[fallthrough]];

        case STEP_AWAIT_FINISH:
            if (*in_pos < in_size) return VURO_DATA_ERROR;
            return action == VURO_FINISH ? VURO_STREAM_END : VURO_OK;

        case STEP_END:
            *in_pos = in_size;
            return VURO_STREAM_END;

        default:
            return VURO_PROG_ERROR;
        }
    }
}

vuro_ret piece_decode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                      size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                      size_t out_size, vuro_action action) {
    auto *coder = static_cast<piece_decoder *>(coder_ptr);
    coder->deadline_set = false;
    call_input input{in,
                     in_pos,
                     in_size,
                     *in_pos,
                     coder->current_pos - *in_pos,
                     coder->position_known,
                     coder->seek_pos};
    const vuro_ret ret = piece_code(coder, allocator, input, out, out_pos, out_size, action);
    coder->current_pos = input.base + *in_pos;
    coder->position_known = input.known;
    return ret;
}

void piece_decoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<piece_decoder *>(coder_ptr);
    block_pool_end(&coder->pool, allocator);
    waiting_drop(coder, allocator);
    piece_release(coder, allocator);
    coder_free(coder->waiting, allocator);
    coder_free(coder->notes, allocator);
    coder_free(coder->fills, allocator);
    layout_free(coder, allocator);
    node_end(&coder->direct, allocator);
    node_end(&coder->fallback, allocator);
    coder_free(coder, allocator);
}

bool in_fallback(const piece_decoder *coder) {
    return coder->sequence == STEP_FALLBACK || coder->sequence == STEP_AWAIT_FINISH;
}

vuro_check piece_decoder_get_check(const void *coder_ptr) {
    const auto *coder = static_cast<const piece_decoder *>(coder_ptr);
    if (in_fallback(coder))
        return coder->fallback.get_check != nullptr
                   ? coder->fallback.get_check(coder->fallback.coder)
                   : VURO_CHECK_NONE;
    if (coder->format == PIECE_FORMAT_LZIP && coder->sequence != STEP_DETECT)
        return VURO_CHECK_CRC32;
    if (coder->format == PIECE_FORMAT_XZ && coder->last_stream != 0) return coder->stream_check;
    return VURO_CHECK_NONE;
}

void piece_decoder_get_progress(void *coder_ptr, uint64_t *progress_in, uint64_t *progress_out) {
    auto *coder = static_cast<piece_decoder *>(coder_ptr);
    *progress_in = coder->progress_in;
    *progress_out = coder->progress_out;
}

vuro_ret piece_decoder_memconfig(void *coder_ptr, uint64_t *memusage, uint64_t *old_memlimit,
                                 uint64_t new_memlimit) {
    auto *coder = static_cast<piece_decoder *>(coder_ptr);
    if (in_fallback(coder) && coder->fallback.memconfig != nullptr) {
        const vuro_ret ret =
            coder->fallback.memconfig(coder->fallback.coder, memusage, old_memlimit, new_memlimit);
        if (ret == VURO_OK && new_memlimit != 0) coder->settings.memlimit_stop = new_memlimit;
        return ret;
    }
    uint64_t usage = CHAIN_MEM_BASE + coder->direct_memory;
    {
        mutex_lock lock(&coder->pool.mutex);
        usage += block_pool_memusage(&coder->pool);
    }
    if (coder->index != nullptr) usage += vuro_index_memused(coder->index);
    if (coder->sequence == STEP_ADMIT &&
        coder->piece.decoder_memory > coder->settings.memlimit_stop)
        usage = my_max(usage, coder->piece.decoder_memory);
    *memusage = usage;
    *old_memlimit = coder->settings.memlimit_stop;
    if (new_memlimit != 0) {
        if (new_memlimit < usage) return VURO_MEMLIMIT_ERROR;
        coder->settings.memlimit_stop = new_memlimit;
        coder->settings.memlimit_threading =
            my_min(coder->settings.memlimit_threading, new_memlimit);
    }
    return VURO_OK;
}

} // namespace

vuro_ret piece_decoder_init(coder_node *node, const vuro_allocator *allocator, uint64_t *seek_pos,
                            const vuro_mt *options, uint64_t file_size, piece_format format) {
    node_claim(node, allocator, coder_kind(&piece_decoder_init));
    mt_decoder_settings settings;
    const vuro_ret ret = mt_decoder_settings_read(options, FORMAT_DECODER_FLAGS, &settings);
    if (ret != VURO_OK) return ret;
    constexpr mt_decoder_functions functions = {piece_decode, piece_decoder_end,
                                                piece_decoder_get_check, piece_decoder_get_progress,
                                                piece_decoder_memconfig};
    bool created;
    auto *coder = mt_decoder_record<piece_decoder>(node, allocator, functions, &created);
    if (coder == nullptr) return VURO_MEM_ERROR;
    if (created) {
        coder->info_decoder = CODER_NODE_INIT;
        coder->direct = CODER_NODE_INIT;
        coder->fallback = CODER_NODE_INIT;
        for (vuro_filter &f : coder->filters)
            f = {VURO_VLI_UNKNOWN, nullptr};
    } else {
        // A new file: whatever the last one left behind goes; the threads stay.
        jobs_drop(coder, allocator);
        coder->pool_ready = false;
        piece_release(coder, allocator);
        layout_free(coder, allocator);
        node_end(&coder->direct, allocator);
        node_end(&coder->fallback, allocator);
    }
    coder->detect = format == PIECE_FORMAT_AUTO;
    coder->format = format;
    coder->sequence = STEP_DETECT;
    coder->file_size = file_size;
    coder->seek_pos = seek_pos;
    coder->options = *options;
    coder->settings = settings;
    coder->current_pos = 0;
    coder->position_known = true;
    coder->next_member = 0;
    coder->last_stream = 0;
    coder->stream_check = VURO_CHECK_NONE;
    coder->fill_count = 0;
    coder->unit_offset = 0;
    coder->unit_delivered = 0;
    coder->direct_memory = 0;
    coder->failure_pending = false;
    coder->discard = 0;
    coder->swallow_notice = false;
    coder->await_finish = false;
    coder->progress_in = 0;
    coder->progress_out = 0;
    return VURO_OK;
}

namespace {

vuro_ret piece_decoder_start(vuro_stream *strm, const vuro_mt *options, uint64_t file_size,
                             piece_format format) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = piece_decoder_init(&stream_state_of(strm)->next, strm->allocator, &strm->seek_pos,
                             options, file_size, format);
    return stream_finish_init(strm, ret, true, false, false, true, false);
}

} // namespace

extern "C" VURO_API vuro_ret vuro_lzip_decoder_mt(vuro_stream *strm, const vuro_mt *options,
                                                  uint64_t file_size) {
    return piece_decoder_start(strm, options, file_size, PIECE_FORMAT_LZIP);
}

extern "C" VURO_API vuro_ret vuro_file_decoder_mt(vuro_stream *strm, const vuro_mt *options,
                                                  uint64_t file_size) {
    return piece_decoder_start(strm, options, file_size, PIECE_FORMAT_XZ);
}

extern "C" VURO_API vuro_ret vuro_auto_decoder_mt(vuro_stream *strm, const vuro_mt *options,
                                                  uint64_t file_size) {
    return piece_decoder_start(strm, options, file_size, PIECE_FORMAT_AUTO);
}
