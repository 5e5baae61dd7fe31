// Worker threads that decode independent pieces of a file (lzip members, .xz Blocks whose place
// and sizes are known in advance). Each piece arrives with its whole input in one buffer and an
// output buffer of exactly its decoded size; a worker runs the piece's decoder from one to the
// other. Pieces are taken by the workers in the order they were submitted and handed back to the
// owner in that same order, so the owner writes its output strictly in file order.
//
// The owner (the coordinating decoder on the caller's thread) allocates and frees the buffers;
// the pool only holds the pieces between submission and collection, and never touches a
// buffer after the piece is marked done.
#pragma once

#include "core/common.h"
#include "mt/thread_primitives.h"

#include <atomic>

struct pool_piece;

// Sets up on node the decoder for this piece (called on a worker thread).
using piece_init_fn = vuro_ret (*)(coder_node *node, const vuro_allocator *allocator,
                                   const pool_piece *piece);

struct pool_piece {
    // Set by the owner before pool_submit.
    uint8_t *input;
    size_t input_size;
    uint8_t *output;
    size_t output_size;
    piece_init_fn init;
    // Format-specific settings read by init.
    uint32_t flags;
    vuro_check check;
    vuro_vli unpadded_size;
    // Memory this piece holds while in the pool (buffers and decoder), for the owner's books.
    uint64_t memory;
    // The owner's own notes: where the unit holding the piece starts, and whether the piece is
    // the unit's first.
    uint64_t unit_offset;
    bool unit_start;

    // Written by the worker, read by the owner once done (both under the pool mutex).
    bool started;
    bool done;
    // VURO_STREAM_END when the piece decoded exactly: all input used, all output written.
    vuro_ret result;
};

struct pool_worker;

struct piece_pool {
    pthread_mutex_t mutex;
    // The owner waits here for the oldest piece; workers wait on work_cond for pieces.
    thread_cond done_cond;
    thread_cond work_cond;

    // Ring of pieces in submission order; capacity is twice the thread count.
    pool_piece *ring;
    uint32_t capacity;
    uint32_t head;
    uint32_t count;
    // Pieces at the head that have been taken by workers.
    uint32_t taken;

    uint32_t thread_limit;
    uint32_t threads_started;
    uint32_t idle_threads;
    pool_worker *workers;
    const vuro_allocator *allocator;

    // Sum of memory over the pieces in the ring.
    uint64_t memory;
    bool exiting;
    // Running pieces stop early (and fail) when this is set.
    std::atomic<bool> cancel;
};

// Prepares an empty pool for up to threads workers (threads are started as pieces need them).
// VURO_MEM_ERROR when the ring or the synchronisation objects cannot be had.
vuro_ret pool_init(piece_pool *pool, const vuro_allocator *allocator, uint32_t threads);

// Stops and joins every worker, ends their decoders and frees the ring. The owner has taken
// back all pieces first (pool_cancel does that).
void pool_end(piece_pool *pool);

// Whether another piece may be submitted.
bool pool_has_room(piece_pool *pool);

// The record to fill for the next submission (valid only when pool_has_room).
pool_piece *pool_next_slot(piece_pool *pool);

// Submits the filled record of pool_next_slot. VURO_MEM_ERROR when no thread could be started
// and none runs (the piece is then not submitted).
vuro_ret pool_submit(piece_pool *pool);

// The oldest piece when it is done, else null. With a wait, blocks until it is done or the
// deadline (null: none) passes; *timed_out tells the latter.
pool_piece *pool_front_done(piece_pool *pool, bool wait, const timespec *deadline, bool *timed_out);

// The moment timeout_ms from now on the clock of the pool's waits.
timespec pool_deadline(piece_pool *pool, uint32_t timeout_ms);

// Removes the oldest piece (which is done); the owner frees its buffers first or after.
void pool_pop(piece_pool *pool);

// Whether no piece is in the pool.
bool pool_empty(piece_pool *pool);

// Memory held by the pieces in the pool.
uint64_t pool_memory(piece_pool *pool);

// Stops running pieces, waits until none runs, and calls release on every piece still in the
// pool (oldest first) before removing it.
void pool_cancel(piece_pool *pool, void (*release)(pool_piece *piece, void *ctx), void *ctx);
