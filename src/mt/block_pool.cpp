// The Block worker pool of the threaded coders: threads, jobs, input buffers, the output queue
// and the memory accounting.
#include "mt/block_pool.h"

#include <new>

namespace {

// A job's outcome when it was stopped rather than ended: nothing is published.
constexpr vuro_ret JOB_STOPPED = VURO_TIMED_OUT;

// After threads_in_use or start_waiting changed; the caller holds the pool mutex.
void helper_hint_update(block_pool *pool) {
    pool->helper_thread_spare.store(pool->threads_in_use < pool->thread_slots &&
                                        !pool->start_waiting,
                                    std::memory_order_relaxed);
}

// The helper of w's running job asks for a thread.
bool helper_thread_acquire(helper_gate *gate) {
    block_worker *w = static_cast<block_worker_gate *>(gate)->worker;
    block_pool *pool = w->pool;
    if (gate->recall.load(std::memory_order_relaxed) ||
        !pool->helper_thread_spare.load(std::memory_order_relaxed))
        return false;
    mutex_lock lock(&pool->mutex);
    if (pool->threads_in_use >= pool->thread_slots || pool->start_waiting || w->threads_held != 1)
        return false;
    ++pool->threads_in_use;
    ++w->threads_held;
    helper_hint_update(pool);
    return true;
}

// The helper has stopped and the encoder holds its finder again. Also called when a job that
// has already ended (and so dropped its threads) halts a helper.
void helper_thread_release(helper_gate *gate) {
    block_worker *w = static_cast<block_worker_gate *>(gate)->worker;
    block_pool *pool = w->pool;
    mutex_lock lock(&pool->mutex);
    gate->recall.store(false, std::memory_order_relaxed);
    if (w->threads_held != 2) return;
    --pool->threads_in_use;
    --w->threads_held;
    helper_hint_update(pool);
    // The coordinator may be waiting for this thread.
    thread_cond_signal(&pool->cond);
}

// Publishes the output so far under the pool mutex and wakes the coordinator.
void publish_partial(block_worker *w) {
    block_pool *pool = w->pool;
    mutex_lock lock(&pool->mutex);
    w->outbuf->pos = w->out_pos;
    w->outbuf->in_pos = w->in_pos;
    thread_cond_signal(&pool->cond);
}

// Runs the job's steps until it ends. JOB_STOPPED when a stop request came first.
vuro_ret run_job(block_worker *w) {
    vuro_ret ret = w->kind->start(w);
    if (ret != VURO_OK) return ret;
    while (true) {
        size_t filled;
        bool complete;
        bool partial;
        {
            mutex_lock lock(&w->mutex);
            w->progress_in = w->in_pos;
            w->progress_out = w->out_pos;
            // Wait while there is nothing new to code and no output waiting to be published.
            while (w->state == BLOCK_WORKER_RUN && w->in_pos == w->input_filled &&
                   !w->input_complete && !(w->partial_requested && !w->partial_begun))
                thread_cond_wait(&w->cond, &w->mutex);
            if (w->state != BLOCK_WORKER_RUN) return JOB_STOPPED;
            filled = w->input_filled;
            complete = w->input_complete;
            partial = w->partial_requested;
        }
        const size_t in_limit =
            filled - w->in_pos > BLOCK_WORKER_STEP ? w->in_pos + BLOCK_WORKER_STEP : filled;
        ret = w->kind->step(w, in_limit, complete && in_limit == filled);
        if (ret != VURO_OK) return ret;
        if (partial) {
            w->partial_begun = true;
            publish_partial(w);
        }
    }
}

// Publishes the ended job, moves the worker's memory to the idle account and the worker to the
// idle stack, and wakes whoever waits for it.
void end_job(block_worker *w, vuro_ret ret) {
    // A job that ends before its coder finished (stopped, failed, or its output replaced) may
    // leave a helper holding its finder state: it would run on, until its ring filled, on a
    // thread that leaves the count below. It stops first (a no-op when the coder took the
    // state back itself).
    helper_gate_stop(&w->finder_gate);
    block_pool *pool = w->pool;
    mutex_lock lock(&pool->mutex);
    if (ret != JOB_STOPPED) {
        pool->progress_in += w->in_pos;
        pool->progress_out += w->out_pos;
        output_buffer *buf = w->outbuf;
        buf->pos = w->out_pos;
        buf->in_pos = w->in_pos;
        buf->finish_result = ret;
        if (ret == VURO_STREAM_END) {
            buf->unpadded_size = vuro_block_unpadded_size(&w->block);
            buf->uncompressed_size = w->block.uncompressed_size;
        } else if (pool->worker_error == VURO_OK) {
            pool->worker_error = ret;
        }
        buf->finished = true;
    }
    w->outbuf = nullptr;
    pool->threads_in_use -= w->threads_held;
    w->threads_held = 0;
    w->finder_gate.recall.store(false, std::memory_order_relaxed);
    helper_hint_update(pool);
    pool->mem_active -= w->mem;
    pool->mem_idle += w->mem;
    {
        mutex_lock worker_lock(&w->mutex);
        w->progress_in = 0;
        w->progress_out = 0;
        if (w->state != BLOCK_WORKER_EXIT) w->state = BLOCK_WORKER_IDLE;
        w->has_job = false;
        thread_cond_signal(&w->cond);
    }
    w->next = pool->idle_workers;
    pool->idle_workers = w;
    thread_cond_signal(&pool->cond);
}

void *worker_main(void *arg) {
    auto *w = static_cast<block_worker *>(arg);
    while (true) {
        bool stopped;
        {
            mutex_lock lock(&w->mutex);
            while (w->state == BLOCK_WORKER_IDLE ||
                   (w->state == BLOCK_WORKER_STOP && !w->has_job)) {
                if (w->state == BLOCK_WORKER_STOP) {
                    // A stop that finds no job only needs acknowledging.
                    w->state = BLOCK_WORKER_IDLE;
                    thread_cond_signal(&w->cond);
                }
                thread_cond_wait(&w->cond, &w->mutex);
            }
            if (w->state == BLOCK_WORKER_EXIT) break;
            stopped = w->state == BLOCK_WORKER_STOP;
        }
        // A job stopped before it began still ends, so that the worker returns to the stack.
        end_job(w, stopped ? JOB_STOPPED : run_job(w));
    }
    return nullptr;
}

void worker_free(block_worker *w, const vuro_allocator *allocator) {
    node_end(&w->node, allocator);
    vuro_filters_free(w->filters, allocator);
    coder_free(w->input, allocator);
    thread_cond_destroy(&w->cond);
    thread_mutex_destroy(&w->mutex);
}

void workers_end(block_pool *pool, const vuro_allocator *allocator) {
    for (uint32_t i = 0; i < pool->threads_started; ++i) {
        block_worker *w = &pool->workers[i];
        mutex_lock lock(&w->mutex);
        w->state = BLOCK_WORKER_EXIT;
        thread_cond_signal(&w->cond);
    }
    for (uint32_t i = 0; i < pool->threads_started; ++i) {
        pthread_join(pool->workers[i].thread, nullptr);
        worker_free(&pool->workers[i], allocator);
    }
    coder_free(pool->workers, allocator);
    pool->workers = nullptr;
    pool->thread_slots = 0;
    pool->threads_started = 0;
    pool->idle_workers = nullptr;
    pool->mem_active = 0;
    pool->mem_idle = 0;
}

// Starts the next slot's thread, idle. VURO_MEM_ERROR with nothing left behind on failure.
vuro_ret worker_create(block_pool *pool, const vuro_allocator *allocator) {
    if (pool->workers == nullptr) {
        pool->workers = static_cast<block_worker *>(
            coder_alloc(sizeof(block_worker) * pool->thread_slots, allocator));
        if (pool->workers == nullptr) return VURO_MEM_ERROR;
    }
    block_worker *w = &pool->workers[pool->threads_started];
    if (thread_sync_init(&w->mutex, &w->cond) != VURO_OK) return VURO_MEM_ERROR;
    w->state = BLOCK_WORKER_IDLE;
    w->has_job = false;
    w->threads_held = 0;
    w->may_take_helper = false;
    new (&w->finder_gate) block_worker_gate();
    w->finder_gate.acquire = helper_thread_acquire;
    w->finder_gate.release = helper_thread_release;
    w->finder_gate.worker = w;
    w->kind = nullptr;
    w->input = nullptr;
    w->input_capacity = 0;
    w->input_size = 0;
    w->input_filled = 0;
    w->input_complete = false;
    w->in_pos = 0;
    w->out_pos = 0;
    w->outbuf = nullptr;
    w->progress_in = 0;
    w->progress_out = 0;
    w->partial_requested = false;
    w->partial_begun = false;
    w->node = CODER_NODE_INIT;
    std::memset(&w->block, 0, sizeof(w->block));
    w->filters[0] = {VURO_VLI_UNKNOWN, nullptr};
    w->coder_usage = 0;
    w->mem = 0;
    w->pool = pool;
    w->allocator = allocator;
    w->next = nullptr;
    if (thread_create(&w->thread, worker_main, w) != VURO_OK) {
        thread_cond_destroy(&w->cond);
        thread_mutex_destroy(&w->mutex);
        return VURO_MEM_ERROR;
    }
    ++pool->threads_started;
    // A new worker is idle and holds nothing.
    mutex_lock lock(&pool->mutex);
    w->next = pool->idle_workers;
    pool->idle_workers = w;
    return VURO_OK;
}

// Frees an idle worker's coder and input buffer; the caller holds the pool mutex.
void worker_trim(block_pool *pool, block_worker *w, const vuro_allocator *allocator) {
    node_end(&w->node, allocator);
    coder_free(w->input, allocator);
    w->input = nullptr;
    w->input_capacity = 0;
    w->coder_usage = 0;
    pool->mem_idle -= w->mem;
    w->mem = 0;
}

} // namespace

size_t block_pool_input_capacity(size_t need) {
    size_t step = 4096;
    while (step <= need / 16)
        step *= 2;
    if (need > SIZE_MAX - (step - 1)) return need;
    return (need + step - 1) & ~(step - 1);
}

bool block_worker_wait_input(block_worker *w, size_t *filled) {
    mutex_lock lock(&w->mutex);
    while (w->state == BLOCK_WORKER_RUN && !w->input_complete)
        thread_cond_wait(&w->cond, &w->mutex);
    *filled = w->input_filled;
    return w->state == BLOCK_WORKER_RUN;
}

vuro_ret block_pool_create(block_pool *pool) {
    std::memset(static_cast<void *>(pool), 0, sizeof(*pool));
    new (&pool->helper_thread_spare) std::atomic<bool>(false);
    pool->queue = output_queue{};
    pool->worker_error = VURO_OK;
    return thread_sync_init(&pool->mutex, &pool->cond);
}

vuro_ret block_pool_reset(block_pool *pool, const vuro_allocator *allocator, uint32_t threads) {
    if (threads == 0 || threads > THREADS_MAX) return VURO_OPTIONS_ERROR;
    if (threads == pool->thread_slots) {
        block_pool_stop(pool);
        for (uint32_t i = 0; i < pool->threads_started; ++i) {
            block_worker *w = &pool->workers[i];
            mutex_lock lock(&w->mutex);
            while (w->state != BLOCK_WORKER_IDLE)
                thread_cond_wait(&w->cond, &w->mutex);
        }
    } else {
        workers_end(pool, allocator);
        pool->thread_slots = threads;
    }
    // Every worker is idle now and on the idle stack, so nothing else touches these.
    pool->worker_error = VURO_OK;
    pool->threads_in_use = 0;
    pool->start_waiting = false;
    helper_hint_update(pool);
    pool->progress_in = 0;
    pool->progress_out = 0;
    return queue_init(&pool->queue, allocator, threads);
}

void block_pool_end(block_pool *pool, const vuro_allocator *allocator) {
    workers_end(pool, allocator);
    queue_end(&pool->queue, allocator);
    thread_cond_destroy(&pool->cond);
    thread_mutex_destroy(&pool->mutex);
}

vuro_ret block_pool_start(block_pool *pool, const vuro_allocator *allocator, block_job *job,
                          block_worker **started) {
    *started = nullptr;
    bool have_idle;
    {
        mutex_lock lock(&pool->mutex);
        have_idle = pool->idle_workers != nullptr;
    }
    if (!have_idle) {
        const vuro_ret ret = worker_create(pool, allocator);
        if (ret != VURO_OK) return ret;
    }

    mutex_lock lock(&pool->mutex);
    const vuro_ret ret = queue_prepare_buffer(&pool->queue, allocator, job->output_size);
    if (ret != VURO_OK) return ret;
    // Only this thread takes workers off the stack, so the top one stays ours.
    block_worker *w = pool->idle_workers;
    if (w->input_capacity != job->input_capacity) {
        coder_free(w->input, allocator);
        pool->mem_idle -= w->input_capacity;
        w->mem -= w->input_capacity;
        w->input_capacity = 0;
        w->input = static_cast<uint8_t *>(coder_alloc(job->input_capacity, allocator));
        if (w->input == nullptr) return VURO_MEM_ERROR;
        w->input_capacity = job->input_capacity;
        w->mem += job->input_capacity;
        pool->mem_idle += job->input_capacity;
    }

    pool->idle_workers = w->next;
    w->next = nullptr;
    pool->mem_idle -= w->mem;
    w->coder_usage = job->coder_usage;
    w->mem = w->input_capacity + w->coder_usage;
    pool->mem_active += w->mem;
    w->threads_held = 1;
    ++pool->threads_in_use;
    pool->start_waiting = false;
    helper_hint_update(pool);
    w->may_take_helper = job->may_take_helper;
    w->outbuf = job->output != nullptr
                    ? queue_fill_placeholder(&pool->queue, allocator, job->output, w)
                    : queue_take_buffer(&pool->queue, w);
    w->outbuf->front = job->output_front;

    // The worker is idle and off the stack, so its record is ours until it runs. Its chain is
    // replaced by the job's.
    vuro_filters_free(w->filters, allocator);
    std::memcpy(w->filters, job->filters, sizeof(w->filters));
    job->filters[0] = {VURO_VLI_UNKNOWN, nullptr};
    w->kind = job->kind;
    w->block = job->block;
    w->block.filters = w->filters;
    w->input_size = job->input_size;
    w->in_pos = 0;
    w->out_pos = 0;
    {
        mutex_lock worker_lock(&w->mutex);
        w->input_filled = 0;
        w->input_complete = job->input_size == 0;
        w->partial_requested = false;
        w->partial_begun = false;
        w->progress_in = 0;
        w->progress_out = 0;
        w->state = BLOCK_WORKER_RUN;
        w->has_job = true;
        thread_cond_signal(&w->cond);
    }
    *started = w;
    return VURO_OK;
}

vuro_ret block_pool_reserve(block_pool *pool, const vuro_allocator *allocator,
                            output_buffer **reserved) {
    mutex_lock lock(&pool->mutex);
    // No worker: queue_enable_partial passes it by until a job takes its place.
    *reserved = queue_take_placeholder(&pool->queue, allocator);
    return *reserved != nullptr ? VURO_OK : VURO_MEM_ERROR;
}

void block_pool_fail_reserved(block_pool *pool, output_buffer *reserved, vuro_ret error) {
    mutex_lock lock(&pool->mutex);
    reserved->finish_result = error;
    reserved->finished = true;
    if (pool->worker_error == VURO_OK) pool->worker_error = error;
    thread_cond_signal(&pool->cond);
}

bool block_pool_feed(block_worker *w, const uint8_t *in, size_t *in_pos, size_t in_size,
                     bool complete) {
    // Only this thread writes input_filled, so reading it needs no lock; the worker reads the
    // bytes only below the value published under its mutex.
    size_t filled = w->input_filled;
    const size_t copied = buf_copy(in, in_pos, in_size, w->input, &filled, w->input_size);
    complete = complete || filled == w->input_size;
    mutex_lock lock(&w->mutex);
    // Stored even when the job has ended, so that the caller sees its input as taken.
    w->input_filled = filled;
    if (w->state != BLOCK_WORKER_RUN) return false;
    if (copied != 0 || (complete && !w->input_complete)) {
        w->input_complete = complete;
        thread_cond_signal(&w->cond);
    }
    return true;
}

void block_pool_enable_partial(block_pool *pool) {
    queue_enable_partial(&pool->queue, [](void *worker) {
        auto *w = static_cast<block_worker *>(worker);
        mutex_lock lock(&w->mutex);
        w->partial_requested = true;
        thread_cond_signal(&w->cond);
    });
}

void block_pool_stop(block_pool *pool) {
    for (uint32_t i = 0; i < pool->threads_started; ++i) {
        block_worker *w = &pool->workers[i];
        mutex_lock lock(&w->mutex);
        if (w->state == BLOCK_WORKER_RUN) {
            w->state = BLOCK_WORKER_STOP;
            thread_cond_broadcast(&w->cond);
        }
    }
}

void block_pool_trim_idle(block_pool *pool, const vuro_allocator *allocator, bool keep_top,
                          uint64_t keep_usage) {
    mutex_lock lock(&pool->mutex);
    block_worker *w = pool->idle_workers;
    if (w != nullptr && keep_top && w->coder_usage <= keep_usage) w = w->next;
    for (; w != nullptr; w = w->next)
        worker_trim(pool, w, allocator);
}

void block_pool_progress(block_pool *pool, uint64_t *progress_in, uint64_t *progress_out) {
    mutex_lock lock(&pool->mutex);
    uint64_t in = pool->progress_in;
    uint64_t out = pool->progress_out;
    for (uint32_t i = 0; i < pool->threads_started; ++i) {
        block_worker *w = &pool->workers[i];
        mutex_lock worker_lock(&w->mutex);
        in += w->progress_in;
        out += w->progress_out;
    }
    *progress_in = in;
    *progress_out = out;
}

bool block_pool_can_start_counted(block_pool *pool) {
    if (!queue_has_room(&pool->queue)) return false;
    const bool worker = pool->idle_workers != nullptr || pool->threads_started < pool->thread_slots;
    if (worker && pool->threads_in_use < pool->thread_slots) return true;
    pool->start_waiting = true;
    helper_hint_update(pool);
    if (!worker) return false;
    // Every thread is taken and some by helpers (a job without a helper has a worker of its
    // own, so a missing thread with a worker to spare means a helper runs). The helper of the
    // job with the most input coded is recalled: the jobs that have longest to go keep theirs.
    block_worker *chosen = nullptr;
    uint64_t chosen_in = 0;
    for (uint32_t i = 0; i < pool->threads_started; ++i) {
        block_worker *w = &pool->workers[i];
        if (w->threads_held != 2) continue;
        if (w->finder_gate.recall.load(std::memory_order_relaxed)) return false;
        uint64_t in;
        {
            mutex_lock lock(&w->mutex);
            in = w->progress_in;
        }
        if (chosen == nullptr || in > chosen_in) {
            chosen = w;
            chosen_in = in;
        }
    }
    if (chosen != nullptr) chosen->finder_gate.recall.store(true, std::memory_order_relaxed);
    return false;
}
