// The ordered output of a threaded coder. Every Block in flight has its own output_buffer that
// one worker fills; the caller's thread reads the buffers strictly in the order they were taken,
// so output leaves in Block order however the workers are scheduled. Buffers that have been read
// go to a pool of spares and are reused, so that a long run of Blocks allocates only as many
// buffers as are ever in flight.
//
// Locking: the queue has no lock of its own. The owning coder holds its main mutex around every
// queue operation and around every write of a buffer's published fields (pos, in_pos, finished,
// finish_result and the sizes). A worker may write data bytes at or beyond pos without the lock,
// since nobody reads them before pos moves past them.
//
// Accounting: each buffer counts as BUFFER_HEADER_CHARGE + capacity bytes, whatever the real
// header takes, so that memory estimates are formulas that do not depend on the build.
//
// Placeholders: a coder that starts Blocks in another order than their output leaves in holds
// a Block's place in the order with a placeholder, a header without data space, and puts the
// real buffer in its place when the Block starts, so that a Block's memory is taken only while
// it is being coded or read. A placeholder takes a place in use (count_in_use) but counts no
// bytes; it is never a spare.
#pragma once

#include "core/common.h"

// Fixed charge for the header of each buffer in the accounting.
constexpr uint64_t BUFFER_HEADER_CHARGE = 64;

// One allocation: this header followed by capacity data bytes.
struct output_buffer {
    // Link in the in-use list or in the spare list; only the queue's owner changes it.
    output_buffer *next;
    // The worker writing into this buffer, or null; only the queue's owner changes it.
    void *worker;
    // Bytes of data space.
    size_t capacity;
    // Bytes of finished data; the reader copies data[0 .. pos).
    size_t pos;
    // Decoders: the worker's input position that matches pos.
    size_t in_pos;
    // No more data will be written.
    bool finished;
    // Holds a place in the order only (capacity 0): see queue_take_placeholder.
    bool placeholder;
    // Bytes at the start of the data space that are not output: room a decoder's window needs
    // in front of the Block it decodes there. capacity includes it; pos counts output bytes
    // after it, so the reader copies output()[0 .. pos).
    uint16_t front;
    // What reading the last byte returns: VURO_STREAM_END unless a worker stored an error here
    // (with finished set), which then surfaces in Block order. Never VURO_OK.
    vuro_ret finish_result;
    // Sizes of the Block, valid once finished.
    vuro_vli unpadded_size;
    vuro_vli uncompressed_size;

    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
    uint8_t *output() { return data() + front; }
};

static_assert(sizeof(output_buffer) <= BUFFER_HEADER_CHARGE, "header larger than its charge");

// Start from a value-initialised record (output_queue{}): that is an empty queue with no
// buffers and a limit of 0.
struct output_queue {
    // In-use list, oldest first; both null exactly when none is in use.
    output_buffer *first;
    output_buffer *last;
    // Bytes already read from the first buffer.
    size_t read_pos;
    // Idle buffers, all of one capacity.
    output_buffer *spares;
    // Sum of BUFFER_HEADER_CHARGE + capacity over all allocated buffers, and over those in use.
    uint64_t bytes_allocated;
    uint64_t bytes_in_use;
    uint32_t count_in_use;
    uint32_t count_allocated;
    // Most buffers in use at once: two per thread.
    uint32_t count_limit;
};

// What a queue for the thread count may allocate with buffers of buffer_size bytes; UINT64_MAX
// when threads exceeds THREADS_MAX or buffer_size is 2^48 or more.
uint64_t queue_memusage(uint64_t buffer_size, uint32_t threads);

// Prepares the queue for a (new) run with the thread count: in-use buffers are retired to the
// spares, spares are freed down to two per thread, and the limit becomes two per thread.
// VURO_OPTIONS_ERROR when threads exceeds THREADS_MAX (nothing is changed then).
vuro_ret queue_init(output_queue *queue, const vuro_allocator *allocator, uint32_t threads);

// Lowers the most buffers in use at once to limit (at least 1) for the run that queue_init has
// prepared, and frees the spares beyond it. Call it before any buffer is taken.
void queue_limit_in_use(output_queue *queue, const vuro_allocator *allocator, uint32_t limit);

// Retires all in-use buffers and frees every buffer.
void queue_end(output_queue *queue, const vuro_allocator *allocator);

// Makes sure the first spare has the given capacity: VURO_OK at once when it has; otherwise
// every spare is freed and one new spare allocated. VURO_MEM_ERROR when the size overflows or
// the allocation fails.
vuro_ret queue_prepare_buffer(output_queue *queue, const vuro_allocator *allocator,
                              size_t capacity);

// Moves the prepared spare to the end of the in-use list, reset for the given worker, and
// returns it. The caller has checked queue_has_room and called queue_prepare_buffer.
output_buffer *queue_take_buffer(output_queue *queue, void *worker);

// Appends a placeholder, without a worker, to the in-use list. The caller has checked
// queue_has_room. Null when it cannot be allocated.
output_buffer *queue_take_placeholder(output_queue *queue, const vuro_allocator *allocator);

// Puts the prepared spare in the placeholder's place, reset for the given worker, frees the
// placeholder and returns the buffer. The caller has called queue_prepare_buffer.
output_buffer *queue_fill_placeholder(output_queue *queue, const vuro_allocator *allocator,
                                      output_buffer *placeholder, void *worker);

inline bool queue_has_room(const output_queue *queue) {
    return queue->count_in_use < queue->count_limit;
}

inline bool queue_empty(const output_queue *queue) {
    return queue->count_in_use == 0;
}

// Whether queue_read would copy something or complete a buffer.
inline bool queue_readable(const output_queue *queue) {
    return queue->first != nullptr &&
           (queue->read_pos < queue->first->pos || queue->first->finished);
}

// Copies the oldest buffer's unread finished bytes to out. VURO_OK while that buffer is not
// complete (or nothing is in use). Once its last byte is out, the Block's sizes are stored
// through the pointers that are not null, the buffer is retired and its finish_result (normally
// VURO_STREAM_END) is returned.
vuro_ret queue_read(output_queue *queue, const vuro_allocator *allocator, uint8_t *out,
                    size_t *out_pos, size_t out_size, vuro_vli *unpadded_size,
                    vuro_vli *uncompressed_size);

// When the oldest buffer is unfinished and still has a worker, calls enable(worker) and clears
// the buffer's worker, so that the worker is asked only once to publish its output as it goes.
void queue_enable_partial(output_queue *queue, void (*enable)(void *worker));

// Frees every spare.
void queue_drop_spares(output_queue *queue, const vuro_allocator *allocator);

// Frees all spares but one, and that one too unless its capacity equals the given one.
void queue_drop_spares_except(output_queue *queue, const vuro_allocator *allocator,
                              size_t capacity);
