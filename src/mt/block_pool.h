// A pool of worker threads that code whole .xz Blocks, one Block per worker, for the threaded
// coders. The coordinator (the caller's thread inside vuro_code) starts a job per Block, copies
// the Block's input into the job as it arrives, and reads the output back in Block order
// through the pool's output queue; how the Block is coded is the job's business.
//
// A job is:
//   - the Block's input: input_size bytes, copied in by the coordinator (block_pool_feed) into
//     an input buffer that the pool gives the worker;
//   - its output: an output_buffer of output_size bytes taken from the output queue when the
//     job starts, at the end of the queue or in the place of a placeholder reserved before (so
//     that jobs may start in another order than their output leaves in);
//   - a kind (block_job_kind): start() sets up the worker's Block coder on the worker thread,
//     step() runs it over the input that has arrived; the decoder and the encoder each have one;
//   - a vuro_block and a filter chain, which move into the worker (the chain's options become
//     the worker's, to free when it next gets a chain), and the coder's memory estimate.
//
// Ownership. The pool owns the worker threads, the worker records with their Block coders and
// input buffers, the output queue and its buffers. Workers keep their Block coder and input
// buffer between jobs, so a run of similar Blocks allocates nothing; threads live until
// block_pool_reset is given another thread count, or block_pool_end. Only the coordinator
// allocates or frees an input buffer or a Block coder that a worker keeps, and only while that
// worker is idle. A worker writes only its own output buffer (beyond its published pos) and
// its own record; the caller's buffers are never touched by a worker.
//
// Ending a job. A job ends with VURO_STREAM_END (complete) or an error: either way its output
// buffer is published as finished with that result, so an error surfaces in Block order when
// the queue reaches it; the first error is also kept in worker_error for coders that want to
// fail fast. A stopped job (block_pool_stop, block_pool_reset) ends without publishing.
//
// Memory accounting (estimates, under the mutex): mem_active is what running jobs hold (input
// buffer capacity plus the coder's estimate), mem_idle what idle workers keep; the queue counts
// its own buffers.
//
// Locks. The pool mutex guards the queue and every published field of its buffers, the idle
// stack, worker_error, mem_active, mem_idle and the progress totals. Each worker's mutex guards
// its state, input_filled, input_complete, partial_requested and its progress copies. Lock
// order: pool mutex before a worker's mutex. A worker never takes the pool mutex while holding
// its own; the coordinator takes a worker's mutex under the pool mutex (progress, partial
// requests) or alone (feeding, stopping).
#pragma once

#include "mt/output_queue.h"
#include "core/thread_primitives.h"
#include "lz/lz_encoder_helper.h"

struct block_pool;
struct block_worker;

// The gate through which a job's match-finder helper asks the pool for a thread.
struct block_worker_gate : helper_gate {
    block_worker *worker;
};

enum block_worker_state : uint32_t {
    BLOCK_WORKER_IDLE = 0, // waiting for a job (on the idle stack, or about to be)
    BLOCK_WORKER_RUN = 1,  // coding a job
    BLOCK_WORKER_STOP = 2, // asked to drop its job; becomes idle
    BLOCK_WORKER_EXIT = 3, // leave the thread
};

// Input a worker gives its Block coder per step, so that it notices stop requests and
// publishes partial output in good time.
constexpr size_t BLOCK_WORKER_STEP = 16384;

// How a worker codes a Block. Both run on the worker thread.
struct block_job_kind {
    // Sets up w->node for w->block (whose filters are w->filters). An error ends the job.
    vuro_ret (*start)(block_worker *w);
    // Codes w->input[w->in_pos, in_limit) into block_worker_out(w), advancing w->in_pos and
    // w->out_pos. last: in_limit is the end of the Block's input. VURO_OK to go on;
    // VURO_STREAM_END when the Block is complete (w->out_pos bytes of output); anything else
    // ends the job with that error.
    vuro_ret (*step)(block_worker *w, size_t in_limit, bool last);
};

struct block_job {
    const block_job_kind *kind;
    // Copied into the worker; its filters pointer is replaced by the worker's chain.
    vuro_block block;
    // Moved into the worker; the array is left empty (first id VURO_VLI_UNKNOWN).
    vuro_filter *filters;
    size_t input_size;
    // Capacity of its input buffer, at least input_size: a worker's buffer of this capacity is
    // reused, so Blocks of similar sizes share one (see block_pool_input_capacity).
    size_t input_capacity;
    size_t output_size;
    // Bytes of output_size in front of the output that the job's coder may use (the front
    // room of a decoder window over the output buffer); the output starts after them.
    uint16_t output_front;
    // Estimated memory of the Block coder the job sets up.
    uint64_t coder_usage;
    // Whether the job's coder may run a helper thread beside the worker, whenever the pool has
    // a thread to spare (through the worker's finder_gate).
    bool may_take_helper = false;
    // A placeholder reserved earlier (block_pool_reserve), whose place the job's output buffer
    // takes; null: the buffer goes to the end of the queue.
    output_buffer *output = nullptr;
};

struct block_worker {
    block_worker_state state;
    // Given a job and not yet back on the idle stack (under the worker's mutex): a stop then
    // ends the job, while a stop that finds no job is only acknowledged.
    bool has_job;

    const block_job_kind *kind;
    uint8_t *input;
    size_t input_capacity;
    // Bytes of input this job has (input_size of the job).
    size_t input_size;
    // Written by the coordinator under the worker's mutex: bytes copied in, and whether all of
    // the Block's input is there.
    size_t input_filled;
    bool input_complete;

    // Positions of the Block coder; the worker's own while it runs.
    size_t in_pos;
    size_t out_pos;
    output_buffer *outbuf;

    // Copies of the positions for progress queries (under the worker's mutex).
    uint64_t progress_in;
    uint64_t progress_out;

    // Set by the coordinator once this Block is the oldest in the queue: the worker then
    // publishes its output as it goes instead of only at the end.
    bool partial_requested;
    bool partial_begun;

    coder_node node;
    vuro_block block;
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    // What the worker holds by the accounting: input capacity plus its coder's estimate.
    uint64_t coder_usage;
    uint64_t mem;
    // Threads the job uses: 1, or 2 while its helper thread runs (under the pool mutex), and
    // whether it may have a helper. The helper asks for and gives back its thread through
    // finder_gate, at any time during the job; the pool recalls it when a new job needs it.
    uint32_t threads_held;
    bool may_take_helper;
    block_worker_gate finder_gate;

    block_pool *pool;
    const vuro_allocator *allocator;
    block_worker *next;
    pthread_mutex_t mutex;
    thread_cond cond;
    pthread_t thread;
};

// Where the job's output goes, and how much of it there may be.
inline uint8_t *block_worker_out(block_worker *w) {
    return w->outbuf->output();
}
inline size_t block_worker_out_size(const block_worker *w) {
    return w->outbuf->capacity - w->outbuf->front;
}

// Waits until all of the job's input has arrived and tells how much that is. False when the
// job was stopped meanwhile.
bool block_worker_wait_input(block_worker *w, size_t *filled);

// An input capacity for need bytes that Blocks of similar size share: need rounded up to an
// eighth of its leading power of two (at least 4 KiB), so at most an eighth is wasted.
size_t block_pool_input_capacity(size_t need);

struct block_pool {
    pthread_mutex_t mutex;
    thread_cond cond;
    output_queue queue;

    block_worker *workers;
    uint32_t thread_slots;
    uint32_t threads_started;
    block_worker *idle_workers;
    // Threads the running jobs use, their helper threads included.
    uint32_t threads_in_use;
    // The coordinator has input for a new job that must wait (for a worker, or for a helper's
    // thread to come back): helpers get no thread meanwhile.
    bool start_waiting;
    // threads_in_use < thread_slots && !start_waiting, as last written under the mutex: a
    // helper's request is refused on this alone, without the mutex.
    std::atomic<bool> helper_thread_spare;

    vuro_ret worker_error;
    uint64_t mem_active;
    uint64_t mem_idle;
    // Input consumed and output produced by ended jobs (and whatever the owner adds).
    uint64_t progress_in;
    uint64_t progress_out;
};

// An empty pool: no threads, an empty queue. VURO_MEM_ERROR when the mutex or condition
// variable cannot be made.
vuro_ret block_pool_create(block_pool *pool);

// Prepares the pool for a new run with the thread count: every job is stopped and waited for,
// the queue is emptied (its buffers become spares) and worker_error and the progress totals
// are cleared. Threads are kept when the count is the one they were made for, else ended.
// VURO_OPTIONS_ERROR when threads is 0 or above THREADS_MAX.
vuro_ret block_pool_reset(block_pool *pool, const vuro_allocator *allocator, uint32_t threads);

// Ends every thread and frees everything, the mutex and condition variable included.
void block_pool_end(block_pool *pool, const vuro_allocator *allocator);

// Whether a job can be given a worker now: one is idle or can be made. The caller holds the
// pool mutex.
inline bool block_pool_worker_available(const block_pool *pool) {
    return pool->idle_workers != nullptr || pool->threads_started < pool->thread_slots;
}

// Whether a job can start now: the queue has room and a worker is idle or can be made.
// The caller holds the pool mutex.
inline bool block_pool_can_start(const block_pool *pool) {
    return queue_has_room(&pool->queue) && block_pool_worker_available(pool);
}

// Starts a job on an idle or new worker; the caller has seen block_pool_can_start (or, for a job
// with a placeholder, block_pool_worker_available). The job's filters move into the worker on
// success. VURO_MEM_ERROR when a buffer, the worker array or a thread cannot be had; nothing
// is running then, the filters (and a placeholder) are still the caller's, and the pool can go
// on.
vuro_ret block_pool_start(block_pool *pool, const vuro_allocator *allocator, block_job *job,
                          block_worker **started);

// Takes the queue's next place for a job that starts later (block_job::output), with a
// placeholder, so that jobs can start in another order than their output leaves in. The caller
// has seen queue_has_room. VURO_MEM_ERROR when it cannot be had; nothing is taken then.
vuro_ret block_pool_reserve(block_pool *pool, const vuro_allocator *allocator,
                            output_buffer **reserved);

// Ends a placeholder whose job cannot start, with the error it surfaces in its turn.
void block_pool_fail_reserved(block_pool *pool, output_buffer *reserved, vuro_ret error);

// Copies input into w's job up to its input size; complete tells that the Block's input ends
// with what has been copied (it is implied once input_size bytes are in). False when the job
// has already ended (it failed or was stopped): nothing more is needed then.
bool block_pool_feed(block_worker *w, const uint8_t *in, size_t *in_pos, size_t in_size,
                     bool complete);

// Asks the worker of the oldest unfinished Block to publish its output as it goes. The caller
// holds the pool mutex.
void block_pool_enable_partial(block_pool *pool);

// Asks every running job to stop, without waiting. A stopped job publishes nothing.
void block_pool_stop(block_pool *pool);

// Frees what idle workers keep (Block coder and input buffer). With keep_top, the worker on
// top of the idle stack, which gets the next job, keeps both when its coder's estimate is at
// most keep_usage.
void block_pool_trim_idle(block_pool *pool, const vuro_allocator *allocator, bool keep_top,
                          uint64_t keep_usage);

// The progress totals plus every started worker's progress.
void block_pool_progress(block_pool *pool, uint64_t *progress_in, uint64_t *progress_out);

// Whether a job can start now, counting the helper threads of running jobs: block_pool_can_start
// with a thread of the pool's count unused. When only a thread is missing, the helper of the
// job furthest along is recalled to free one; and whenever the job must wait, no helper gets a
// thread until a job starts. The caller holds the pool mutex and has input for the job.
bool block_pool_can_start_counted(block_pool *pool);

// Memory by the accounting: jobs, idle workers and the queue's buffers. The caller holds the
// pool mutex.
inline uint64_t block_pool_memusage(const block_pool *pool) {
    return pool->mem_active + pool->mem_idle + pool->queue.bytes_allocated;
}
