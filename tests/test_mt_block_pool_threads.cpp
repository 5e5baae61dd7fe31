// The Block pool's thread accounting with helper threads: a job's helper gets a thread whenever
// one of the pool's count is unused, also in the middle of the job and after another job ended;
// a job that must start takes precedence and has a helper recalled for it; and the jobs with
// their helpers never use more threads than the count. The jobs here are probes that ask for and
// give back a helper's thread through the gate as the match-finder thread does, one request per
// step, so the test decides when each happens. Jobs that run a real Block encoder with its
// match-finder thread show that a job stopped, failed or ended without its coder leaves no
// helper running on a thread the pool no longer counts.
#include "mt/block_pool.h"
#include "test_support.h"
#include "xz/block_coders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Waits until the job has ended and given its threads back to the pool.
void wait_job_ended(block_pool *pool, const block_worker *w) {
    mutex_lock lock(&pool->mutex);
    while (w->threads_held != 0)
        thread_cond_wait(&pool->cond, &pool->mutex);
}

uint32_t pool_threads_in_use(block_pool *pool) {
    mutex_lock lock(&pool->mutex);
    return pool->threads_in_use;
}

// What the probe jobs did, shared with the test.
struct probe_log {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<const block_worker *, bool> helper_held;
    std::map<const block_worker *, size_t> steps;
    uint32_t most_threads = 0;
};
probe_log *probes = nullptr;

vuro_ret probe_start(block_worker *) {
    return VURO_OK;
}

// One step: a held helper's thread is given back when it is recalled or the job ends, and asked
// for otherwise. The threads in use are noted after every step.
vuro_ret probe_step(block_worker *w, size_t in_limit, bool last) {
    helper_gate *gate = &w->finder_gate;
    bool held;
    {
        std::lock_guard<std::mutex> lock(probes->mutex);
        held = probes->helper_held[w];
    }
    if (held && (last || gate->recall.load())) {
        gate->release(gate);
        held = false;
    } else if (!held && !last) {
        held = gate->acquire(gate);
    }
    w->in_pos = in_limit;
    uint32_t in_use;
    {
        mutex_lock lock(&w->pool->mutex);
        in_use = w->pool->threads_in_use;
    }
    {
        std::lock_guard<std::mutex> lock(probes->mutex);
        probes->helper_held[w] = held;
        ++probes->steps[w];
        if (in_use > probes->most_threads) probes->most_threads = in_use;
    }
    probes->changed.notify_all();
    return last ? VURO_STREAM_END : VURO_OK;
}

constexpr block_job_kind PROBE_JOB = {probe_start, probe_step};

class PoolThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        probes = &log_;
        ASSERT_EQ(block_pool_create(&pool_), VURO_OK);
        make(3);
    }
    void TearDown() override {
        block_pool_end(&pool_, nullptr);
        probes = nullptr;
    }

    void make(uint32_t threads) { ASSERT_EQ(block_pool_reset(&pool_, nullptr, threads), VURO_OK); }
    // Waits until the job's progress, which recalls go by, shows this much input coded.
    void wait_progress(block_worker *w, uint64_t in) {
        while (true) {
            {
                mutex_lock lock(&w->mutex);
                if (w->progress_in >= in) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    bool can_start() {
        mutex_lock lock(&pool_.mutex);
        return block_pool_can_start_counted(&pool_);
    }
    block_worker *start(bool may_take_helper = true) {
        vuro_filter filters[VURO_FILTERS_MAX + 1];
        filters[0] = {VURO_VLI_UNKNOWN, nullptr};
        block_job job;
        job.kind = &PROBE_JOB;
        std::memset(&job.block, 0, sizeof(job.block));
        job.filters = filters;
        job.input_size = 100;
        job.input_capacity = 4096;
        job.output_size = 64;
        job.output_front = 0;
        job.coder_usage = 0;
        job.may_take_helper = may_take_helper;
        block_worker *w = nullptr;
        EXPECT_EQ(block_pool_start(&pool_, nullptr, &job, &w), VURO_OK);
        return w;
    }
    // Gives the job one byte (or its last) and waits for the step it causes. Whether its
    // helper holds a thread afterwards.
    bool step(block_worker *w, bool last = false) {
        size_t before;
        {
            std::lock_guard<std::mutex> lock(log_.mutex);
            before = log_.steps[w];
        }
        const uint8_t byte = 0;
        size_t pos = 0;
        EXPECT_TRUE(block_pool_feed(w, &byte, &pos, 1, last));
        std::unique_lock<std::mutex> lock(log_.mutex);
        log_.changed.wait(lock, [&] { return log_.steps[w] > before; });
        return log_.helper_held[w];
    }
    // Ends the job and waits until its thread is back.
    void finish(block_worker *w) {
        step(w, true);
        wait_job_ended(&pool_, w);
    }
    uint32_t threads_in_use() { return pool_threads_in_use(&pool_); }

    probe_log log_;
    block_pool pool_;
};

TEST_F(PoolThreads, HelpersTakeSpareThreadsAndGiveThemBackToNewJobs) {
    block_worker *a = start();
    EXPECT_TRUE(step(a)) << "a spare thread goes to the first job's helper";
    block_worker *b = start();
    EXPECT_FALSE(step(b)) << "the third thread is b's own";
    EXPECT_EQ(threads_in_use(), 3u);

    // A third job must wait: a's helper is recalled, and keeps its thread only until its next
    // step; meanwhile no other helper may take one.
    EXPECT_FALSE(can_start());
    EXPECT_TRUE(a->finder_gate.recall.load());
    EXPECT_FALSE(step(a));
    EXPECT_EQ(threads_in_use(), 2u);
    EXPECT_FALSE(step(b)) << "a thread kept for a waiting job went to a helper";
    ASSERT_TRUE(can_start());
    block_worker *c = start();
    EXPECT_FALSE(step(c));
    EXPECT_FALSE(step(a)) << "a helper took a thread beyond the count";

    // When a job ends, a running job's helper takes its thread in mid-job.
    finish(b);
    EXPECT_TRUE(step(c));
    EXPECT_FALSE(step(a));
    EXPECT_EQ(threads_in_use(), 3u);
    finish(c);
    EXPECT_TRUE(step(a));
    finish(a);
    EXPECT_EQ(threads_in_use(), 0u);
    EXPECT_LE(log_.most_threads, 3u);
}

TEST_F(PoolThreads, TheHelperOfTheJobFurthestAlongIsRecalledOnce) {
    make(4);
    block_worker *a = start();
    EXPECT_TRUE(step(a));
    block_worker *b = start();
    EXPECT_TRUE(step(b));
    EXPECT_EQ(threads_in_use(), 4u);
    for (int i = 0; i < 3; ++i)
        step(a);
    wait_progress(a, 4);
    wait_progress(b, 1);

    // a has coded more, so b, which has longer to go, keeps its helper.
    EXPECT_FALSE(can_start());
    EXPECT_TRUE(a->finder_gate.recall.load());
    EXPECT_FALSE(b->finder_gate.recall.load());
    // Asking again while that recall is pending recalls no other.
    EXPECT_FALSE(can_start());
    EXPECT_FALSE(b->finder_gate.recall.load());
    EXPECT_FALSE(step(a));
    ASSERT_TRUE(can_start());
    block_worker *c = start();
    EXPECT_FALSE(step(c));
    EXPECT_TRUE(step(b));
    finish(a);
    finish(b);
    finish(c);
    EXPECT_EQ(threads_in_use(), 0u);
    EXPECT_LE(log_.most_threads, 4u);
}

// ---- Jobs whose coder has a match-finder thread ----------------------------------------------

using vuro_test::bytes;

// How a coding job's next step goes; the test sets it before it feeds the job.
enum class coding_step { code, fail, drop };

struct coding_log {
    std::atomic<coding_step> next{coding_step::code};
    std::mutex mutex;
    vuro_test::bytes output; // the last Block a job completed with its coder
};
coding_log *coding = nullptr;

// Sets up the Block encoder with a helper allowed, as the threaded encoder's jobs do.
vuro_ret coding_start(block_worker *w) {
    vuro_ret ret = vuro_block_header_size(&w->block);
    if (ret != VURO_OK) return ret;
    {
        const helper_permit permit(true, &w->finder_gate);
        ret = block_encoder_init(&w->node, w->allocator, &w->block);
    }
    w->out_pos = w->block.header_size;
    return ret;
}

vuro_ret coding_code(block_worker *w, size_t in_limit, bool last) {
    switch (coding->next.load()) {
    case coding_step::fail:
        return VURO_DATA_ERROR;
    case coding_step::drop:
        // The Block ends with its coder in mid-stream, as one whose output did not shrink is
        // stored whole.
        w->in_pos = in_limit;
        return VURO_STREAM_END;
    case coding_step::code:
        break;
    }
    uint8_t *out = block_worker_out(w);
    const vuro_ret ret =
        w->node.code(w->node.coder, w->allocator, w->input, &w->in_pos, in_limit, out, &w->out_pos,
                     block_worker_out_size(w), last ? VURO_FINISH : VURO_RUN);
    if (ret != VURO_STREAM_END) return ret;
    if (vuro_block_header_encode(&w->block, out) != VURO_OK) return VURO_PROG_ERROR;
    std::lock_guard<std::mutex> lock(coding->mutex);
    coding->output.assign(out, out + w->out_pos);
    return VURO_STREAM_END;
}

constexpr block_job_kind CODING_JOB = {coding_start, coding_code};

class PoolFinderThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        if (vuro_cputhreads() < 2) GTEST_SKIP() << "no processor to spare for a helper";
        coding = &log_;
        ASSERT_EQ(block_pool_create(&pool_), VURO_OK);
        created_ = true;
        // A tree finder (the kind that gets a helper) over text that is nowhere near flat, so
        // the helper takes the spare thread once the first stored chunk's worth is in.
        const vuro_options_lzma opt =
            vuro_test::lzma_options(1 << 20, VURO_MODE_FAST, VURO_MF_BT4, 32, 0);
        options_ = opt;
        const bytes text = vuro_test::read_fixture("text1m");
        input_.assign(text.begin(), text.begin() + INPUT);
    }
    void TearDown() override {
        if (created_) block_pool_end(&pool_, nullptr);
        coding = nullptr;
    }

    block_worker *start() {
        const vuro_filter chain[2] = {{VURO_FILTER_LZMA2, &options_}, {VURO_VLI_UNKNOWN, nullptr}};
        vuro_filter filters[VURO_FILTERS_MAX + 1];
        EXPECT_EQ(vuro_filters_copy(chain, filters, nullptr), VURO_OK);
        block_job job;
        job.kind = &CODING_JOB;
        std::memset(&job.block, 0, sizeof(job.block));
        job.block.check = VURO_CHECK_CRC32;
        job.block.compressed_size = vuro_block_buffer_bound(INPUT);
        job.block.uncompressed_size = INPUT;
        job.filters = filters;
        job.input_size = INPUT;
        job.input_capacity = INPUT;
        job.output_size = vuro_block_buffer_bound(INPUT);
        job.output_front = 0;
        job.coder_usage = 0;
        job.may_take_helper = true;
        log_.next = coding_step::code;
        block_worker *w = nullptr;
        {
            mutex_lock lock(&pool_.mutex);
            EXPECT_TRUE(block_pool_can_start_counted(&pool_));
        }
        EXPECT_EQ(block_pool_start(&pool_, nullptr, &job, &w), VURO_OK);
        return w;
    }
    // Gives the job input up to end and waits until it has coded all of it.
    void feed(block_worker *w, size_t end) {
        size_t pos = w->input_filled;
        EXPECT_TRUE(block_pool_feed(w, input_.data(), &pos, end, false));
        while (true) {
            {
                mutex_lock lock(&w->mutex);
                if (w->progress_in >= end) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Gives the job the rest of its input without waiting.
    void feed_rest(block_worker *w) {
        size_t pos = w->input_filled;
        block_pool_feed(w, input_.data(), &pos, input_.size(), true);
    }
    void wait_ended(block_worker *w) { wait_job_ended(&pool_, w); }
    uint32_t threads_in_use() { return pool_threads_in_use(&pool_); }
    // Runs a whole Block with its coder and returns the Block.
    bytes whole_block() {
        block_worker *w = start();
        feed(w, HALF);
        EXPECT_EQ(helpers_holding_state(), 1u) << "no helper ran";
        feed_rest(w);
        wait_ended(w);
        std::lock_guard<std::mutex> lock(log_.mutex);
        return log_.output;
    }

    static constexpr size_t INPUT = 256 << 10;
    // Enough for the helper to start, and well short of the end.
    static constexpr size_t HALF = 160 << 10;
    coding_log log_;
    block_pool pool_;
    bool created_ = false;
    vuro_options_lzma options_;
    bytes input_;
};

// Wherever a job ends, with or without its coder's help, its helper has stopped by the time
// the job's threads leave the count, and the worker's next Block comes out as from a fresh one.
TEST_F(PoolFinderThreads, NoHelperRunsOnAfterItsJobEnds) {
    ASSERT_EQ(block_pool_reset(&pool_, nullptr, 2), VURO_OK);
    const bytes reference = whole_block();
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(helpers_holding_state(), 0u);

    enum class ending { finished, stopped, failed, dropped };
    const struct {
        const char *name;
        ending how;
    } rows[] = {
        {"finished by its coder", ending::finished},
        {"stopped by the pool", ending::stopped},
        {"failed in mid-Block", ending::failed},
        {"ended without its coder", ending::dropped},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(block_pool_reset(&pool_, nullptr, 2), VURO_OK);
        block_worker *w = start();
        feed(w, HALF);
        ASSERT_EQ(helpers_holding_state(), 1u) << "no helper ran";
        EXPECT_EQ(threads_in_use(), 2u);
        switch (r.how) {
        case ending::finished:
            feed_rest(w);
            break;
        case ending::stopped:
            block_pool_stop(&pool_);
            break;
        case ending::failed:
            log_.next = coding_step::fail;
            feed_rest(w);
            break;
        case ending::dropped:
            log_.next = coding_step::drop;
            feed_rest(w);
            break;
        }
        wait_ended(w);
        EXPECT_EQ(threads_in_use(), 0u);
        EXPECT_EQ(helpers_holding_state(), 0u) << "a helper holds its finder uncounted";
        EXPECT_EQ(whole_block(), reference);
        EXPECT_EQ(helpers_holding_state(), 0u);
    }
}

} // namespace
