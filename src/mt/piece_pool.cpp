/*
 * Runs submitted pieces through worker threads, keeping them in a ring where the oldest sit at
 * head: first the taken ones, then those still waiting, then free slots. The owner fills the slot
 * past the last piece, submits it, collects the piece at head once it is done, and pops it. One
 * mutex guards the ring and its counters, while decoding runs outside it. After pool_init the
 * owner repeats these steps as long as there is room, and pool_cancel empties the ring before
 * pool_end joins the threads.
 */
#include "mt/piece_pool.h"

struct pool_worker {
    piece_pool *pool;
    pthread_t thread;
    // Kept from piece to piece, so that a decoder of the same kind reuses its state.
    coder_node node;
};

namespace {

// Input a worker gives its decoder per call, so that a cancel is noticed in good time.
constexpr size_t PIECE_IN_STEP = size_t(1) << 20;

// Runs without the mutex. VURO_STREAM_END is the one success result; a cancelled piece gives
// VURO_PROG_ERROR, and a decoder's own error passes through unchanged.
vuro_ret run_piece(pool_worker *w, const pool_piece *p) {
    piece_pool *pool = w->pool;
    vuro_ret ret = p->init(&w->node, pool->allocator, p);
    if (ret != VURO_OK) return ret;
    size_t in_pos = 0;
    size_t out_pos = 0;
    while (true) {
        if (pool->cancel.load(std::memory_order_relaxed)) return VURO_PROG_ERROR;
        const size_t in_before = in_pos;
        const size_t out_before = out_pos;
        // An input of 2.5 MiB is offered up to 1 MiB, then 2 MiB, then 2.5 MiB. Comparing what is
        // left keeps the addition from running past input_size.
        const size_t in_stop =
            p->input_size - in_pos > PIECE_IN_STEP ? in_pos + PIECE_IN_STEP : p->input_size;
        ret = w->node.code(w->node.coder, pool->allocator, p->input, &in_pos, in_stop, p->output,
                           &out_pos, p->output_size, VURO_RUN);
        if (ret == VURO_STREAM_END)
            // The piece must end exactly where its sizes say.
            return in_pos == p->input_size && out_pos == p->output_size ? VURO_STREAM_END
                                                                        : VURO_DATA_ERROR;
        if (ret != VURO_OK) return ret;
        // Out of input or output before the end: the sizes were wrong for this data.
        if (in_pos == in_before && out_pos == out_before) return VURO_DATA_ERROR;
    }
}

void *worker_main(void *arg) {
    auto *w = static_cast<pool_worker *>(arg);
    piece_pool *pool = w->pool;
    pthread_mutex_lock(&pool->mutex);
    while (!pool->exiting) {
        // Once cancel is set no further piece is taken, so the count pool_cancel waits on stays
        // fixed.
        if (!pool->cancel.load(std::memory_order_relaxed) && pool->taken < pool->count) {
            pool_piece *p = &pool->ring[(pool->head + pool->taken) % pool->capacity];
            // Counted before the mutex is released, so the next worker takes the following piece.
            // The slot stays put meanwhile, as the owner pops a piece only after it is done.
            ++pool->taken;
            p->started = true;
            pthread_mutex_unlock(&pool->mutex);
            const vuro_ret ret = run_piece(w, p);
            pthread_mutex_lock(&pool->mutex);
            p->result = ret;
            p->done = true;
            thread_cond_signal(&pool->done_cond);
            continue;
        }
        ++pool->idle_threads;
        thread_cond_wait(&pool->work_cond, &pool->mutex);
        --pool->idle_threads;
    }
    pthread_mutex_unlock(&pool->mutex);
    node_end(&w->node, pool->allocator);
    return nullptr;
}

} // namespace

vuro_ret pool_init(piece_pool *pool, const vuro_allocator *allocator, uint32_t threads) {
    std::memset(static_cast<void *>(pool), 0, sizeof(*pool));
    pool->cancel.store(false);
    // Workers use this allocator too, so it must stand calls from several threads at once.
    pool->allocator = allocator;
    pool->thread_limit = threads;
    pool->capacity = threads * 2;
    pool->ring = static_cast<pool_piece *>(
        coder_alloc_zero(sizeof(pool_piece) * size_t(pool->capacity), allocator));
    pool->workers =
        static_cast<pool_worker *>(coder_alloc(sizeof(pool_worker) * size_t(threads), allocator));
    if (pool->ring == nullptr || pool->workers == nullptr) {
        coder_free(pool->ring, allocator);
        coder_free(pool->workers, allocator);
        // A null ring makes a later pool_end return at once.
        pool->ring = nullptr;
        pool->workers = nullptr;
        return VURO_MEM_ERROR;
    }
    if (thread_sync_init(&pool->mutex, &pool->done_cond) != VURO_OK) {
        coder_free(pool->ring, allocator);
        coder_free(pool->workers, allocator);
        pool->ring = nullptr;
        pool->workers = nullptr;
        return VURO_MEM_ERROR;
    }
    if (thread_cond_init(&pool->work_cond) != VURO_OK) {
        thread_cond_destroy(&pool->done_cond);
        thread_mutex_destroy(&pool->mutex);
        coder_free(pool->ring, allocator);
        coder_free(pool->workers, allocator);
        pool->ring = nullptr;
        pool->workers = nullptr;
        return VURO_MEM_ERROR;
    }
    return VURO_OK;
}

void pool_end(piece_pool *pool) {
    if (pool->ring == nullptr) return;
    pthread_mutex_lock(&pool->mutex);
    // Set under the mutex, so a worker cannot test exiting, miss the broadcast and then sleep for
    // good.
    pool->exiting = true;
    pthread_cond_broadcast(&pool->work_cond.cond);
    pthread_mutex_unlock(&pool->mutex);
    for (uint32_t i = 0; i < pool->threads_started; ++i)
        pthread_join(pool->workers[i].thread, nullptr);
    thread_cond_destroy(&pool->work_cond);
    thread_cond_destroy(&pool->done_cond);
    thread_mutex_destroy(&pool->mutex);
    coder_free(pool->ring, pool->allocator);
    coder_free(pool->workers, pool->allocator);
    pool->ring = nullptr;
    pool->workers = nullptr;
}

bool pool_has_room(piece_pool *pool) {
    mutex_lock lock(&pool->mutex);
    return pool->count < pool->capacity;
}

// The slot lies beyond count, so no worker looks at it while the owner fills it unlocked. A second
// call before pool_submit clears and returns the same slot.
pool_piece *pool_next_slot(piece_pool *pool) {
    mutex_lock lock(&pool->mutex);
    pool_piece *p = &pool->ring[(pool->head + pool->count) % pool->capacity];
    std::memset(static_cast<void *>(p), 0, sizeof(*p));
    return p;
}

vuro_ret pool_submit(piece_pool *pool) {
    mutex_lock lock(&pool->mutex);
    pool_piece *p = &pool->ring[(pool->head + pool->count) % pool->capacity];
    // With 3 pieces in the ring and 2 taken, the new one makes 3 + 1 - 2 = 2 waiting; a single
    // idle thread is too few, so another is started.
    const uint32_t waiting = pool->count + 1 - pool->taken;
    if (waiting > pool->idle_threads && pool->threads_started < pool->thread_limit) {
        pool_worker *w = &pool->workers[pool->threads_started];
        w->pool = pool;
        w->node = CODER_NODE_INIT;
        // The new thread blocks on the mutex until this function returns, and then finds the piece
        // counted. If creation fails while other workers exist, the piece is left to them.
        if (thread_create(&w->thread, worker_main, w) == VURO_OK)
            ++pool->threads_started;
        else if (pool->threads_started == 0)
            return VURO_MEM_ERROR;
    }
    ++pool->count;
    pool->memory += p->memory;
    thread_cond_signal(&pool->work_cond);
    return VURO_OK;
}

pool_piece *pool_front_done(piece_pool *pool, bool wait, const timespec *deadline,
                            bool *timed_out) {
    *timed_out = false;
    mutex_lock lock(&pool->mutex);
    // The signal may come from a younger piece, so the head is tested again after every wakeup.
    while (true) {
        if (pool->count == 0) return nullptr;
        pool_piece *p = &pool->ring[pool->head];
        if (p->done) return p;
        if (!wait) return nullptr;
        if (deadline == nullptr) {
            thread_cond_wait(&pool->done_cond, &pool->mutex);
        } else if (thread_cond_timedwait(&pool->done_cond, &pool->mutex, deadline)) {
            *timed_out = true;
            return nullptr;
        }
    }
}

timespec pool_deadline(piece_pool *pool, uint32_t timeout_ms) {
    return thread_cond_deadline(&pool->done_cond, timeout_ms);
}

void pool_pop(piece_pool *pool) {
    mutex_lock lock(&pool->mutex);
    pool->memory -= pool->ring[pool->head].memory;
    pool->head = (pool->head + 1) % pool->capacity;
    --pool->count;
    // A done piece is counted in taken as well as in count, so both drop together; popping an
    // untaken piece would wrap taken below zero.
    --pool->taken;
}

bool pool_empty(piece_pool *pool) {
    mutex_lock lock(&pool->mutex);
    return pool->count == 0;
}

uint64_t pool_memory(piece_pool *pool) {
    mutex_lock lock(&pool->mutex);
    return pool->memory;
}

void pool_cancel(piece_pool *pool, void (*release)(pool_piece *piece, void *ctx), void *ctx) {
    mutex_lock lock(&pool->mutex);
    pool->cancel.store(true, std::memory_order_relaxed);
    for (uint32_t i = 0; i < pool->taken; ++i) {
        pool_piece *p = &pool->ring[(pool->head + i) % pool->capacity];
        while (!p->done)
            thread_cond_wait(&pool->done_cond, &pool->mutex);
    }
    // Runs with the mutex held; by now the taken pieces have finished and the rest never started.
    for (uint32_t i = 0; i < pool->count; ++i)
        release(&pool->ring[(pool->head + i) % pool->capacity], ctx);
    pool->head = 0;
    pool->count = 0;
    pool->taken = 0;
    pool->memory = 0;
    // Cleared after the counters, still under the mutex, so waking workers find an empty ring and
    // the pool can take new pieces.
    pool->cancel.store(false, std::memory_order_relaxed);
}
