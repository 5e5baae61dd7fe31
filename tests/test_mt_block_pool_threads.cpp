// The Block pool's thread accounting with helper threads: a job's helper gets a thread whenever
// one of the pool's count is unused, also in the middle of the job and after another job ended;
// a job that must start takes precedence and has a helper recalled for it; and the jobs with
// their helpers never use more threads than the count. The jobs here are probes that ask for and
// give back a helper's thread through the gate as the match-finder thread does, one request per
// step, so the test decides when each happens.
#include "mt/block_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace {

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
        mutex_lock lock(&pool_.mutex);
        while (w->threads_held != 0)
            thread_cond_wait(&pool_.cond, &pool_.mutex);
    }
    uint32_t threads_in_use() {
        mutex_lock lock(&pool_.mutex);
        return pool_.threads_in_use;
    }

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

} // namespace
