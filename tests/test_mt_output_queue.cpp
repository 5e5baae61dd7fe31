// The output queue of the threaded coders (Block order, spare reuse, accounting, errors in
// order) and the thread primitives under it (clocks, deadlines, signal masks of new threads).
#include "mt/output_queue.h"
#include "core/thread_primitives.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <string>

namespace {

using vuro_test::bytes;
using vuro_test::counting_allocator;

// What the queue adds to each buffer's capacity in its byte counts. One buffer of 16 in use
// therefore shows as 80 in bytes_in_use.
constexpr uint64_t CHARGE = 64;

// The allocator table is made from counter, so counter has to be declared before it. Every test
// starts from a zeroed queue and must call queue_init itself before it takes buffers.
struct queue_fixture : testing::Test {
    counting_allocator counter;
    vuro_allocator allocator = counter.table();
    output_queue queue{};

    // Runs after each test, also one that stopped at a failed ASSERT, so tests may leave buffers
    // in use or spare. queue_end must be given the allocator that the buffers came from.
    void TearDown() override {
        queue_end(&queue, &allocator);
        EXPECT_EQ(queue.count_allocated, 0u);
        EXPECT_EQ(queue.bytes_allocated, 0u);
        EXPECT_TRUE(counter.live.empty()) << "buffers leaked";
    }

    // Preparing comes first: it leaves a spare of the wanted capacity in the pool, and
    // queue_take_buffer then moves that spare to the end of the queue. A null worker is enough
    // where partial output is not tested.
    output_buffer *take(size_t capacity, void *worker = nullptr) {
        EXPECT_TRUE(queue_has_room(&queue));
        EXPECT_EQ(queue_prepare_buffer(&queue, &allocator, capacity), VURO_OK);
        return queue_take_buffer(&queue, worker);
    }

    // A worker's side: data bytes, then the published position and, when finished, the sizes.
    static void publish(output_buffer *buf, const std::string &text, bool finished,
                        vuro_ret result = VURO_STREAM_END) {
        // Appends at pos without checking the capacity, so all the text published to one buffer
        // must fit the size given to take(). The test's own thread plays the worker, hence no
        // lock.
        std::memcpy(buf->data() + buf->pos, text.data(), text.size());
        buf->pos += text.size();
        buf->finished = finished;
        buf->finish_result = result;
        // Sizes made up from the position, so that a test can tell which buffer they came from:
        // five bytes published give 105 and 205.
        buf->unpadded_size = 100 + buf->pos;
        buf->uncompressed_size = 200 + buf->pos;
    }

    // Reads with out_step bytes of room per call until the oldest buffer completes or nothing
    // more is readable; returns the bytes read and the last result.
    vuro_ret read_some(std::string *got, size_t out_step, vuro_vli *unpadded = nullptr,
                       vuro_vli *uncompressed = nullptr) {
        vuro_ret ret = VURO_OK;
        // One call goes no further than the end of one buffer, because any result but VURO_OK ends
        // the loop. A queue with nothing readable gives VURO_OK and leaves got as it was. out_step
        // must not exceed the 64 bytes of out.
        while (ret == VURO_OK && queue_readable(&queue)) {
            uint8_t out[64];
            size_t out_pos = 0;
            ret = queue_read(&queue, &allocator, out, &out_pos, out_step, unpadded, uncompressed);
            got->append(reinterpret_cast<const char *>(out), out_pos);
            // A call that succeeds without moving a byte would otherwise repeat for as long as the
            // queue stays readable.
            if (out_pos == 0 && ret == VURO_OK) break;
        }
        return ret;
    }
};

// Two buffers per thread, each with its charge: 4 threads and 1 MiB give 8 * (1048576 + 64) =
// 8389120. The last two rows step just past the largest size and thread count accepted, where the
// answer is UINT64_MAX instead of a product.
TEST(output_queue_memusage, two_buffers_per_thread_and_limits) {
    struct row {
        uint64_t size;
        uint32_t threads;
        uint64_t expected;
    };
    const row rows[] = {
        {1 << 20, 4, 8 * ((1 << 20) + CHARGE)},
        {0, 1, 2 * CHARGE},
        {(uint64_t(1) << 48) - 1, VURO_THREADS_MAX,
         2 * uint64_t(VURO_THREADS_MAX) * ((uint64_t(1) << 48) - 1 + CHARGE)},
        {uint64_t(1) << 48, 1, UINT64_MAX},
        {1 << 20, VURO_THREADS_MAX + 1, UINT64_MAX},
    };
    for (const row &r : rows)
        EXPECT_EQ(queue_memusage(r.size, r.threads), r.expected) << r.size << " " << r.threads;
}

TEST_F(queue_fixture, output_leaves_in_the_order_buffers_were_taken) {
    ASSERT_EQ(queue_init(&queue, &allocator, 2), VURO_OK);
    output_buffer *a = take(32);
    output_buffer *b = take(32);
    output_buffer *c = take(32);
    EXPECT_EQ(queue.count_in_use, 3u);

    // Later Blocks finish first; nothing is readable until the oldest has something.
    publish(c, "ccc", true);
    publish(b, "bb", true);
    EXPECT_FALSE(queue_readable(&queue));
    std::string got;
    EXPECT_EQ(read_some(&got, 64), VURO_OK);
    EXPECT_EQ(got, "");

    // Part of the oldest is published: it can be read, but the Block is not complete.
    publish(a, "aaaa", false);
    // Steps of 3 take "aaa" and then "a". The buffer is not finished, so the result stays VURO_OK
    // and the buffer keeps its place at the head.
    EXPECT_EQ(read_some(&got, 3), VURO_OK);
    EXPECT_EQ(got, "aaaa");
    EXPECT_FALSE(queue_readable(&queue));

    publish(a, "A", true);
    vuro_vli unpadded = 0;
    vuro_vli uncompressed = 0;
    // Reading resumes after the four bytes already taken. The one byte left also completes the
    // Block, so its sizes are handed over in the same call: 100 + 5 and 200 + 5.
    EXPECT_EQ(read_some(&got, 1, &unpadded, &uncompressed), VURO_STREAM_END);
    EXPECT_EQ(got, "aaaaA");
    EXPECT_EQ(unpadded, 105u);
    EXPECT_EQ(uncompressed, 205u);

    got.clear();
    EXPECT_EQ(read_some(&got, 64), VURO_STREAM_END);
    EXPECT_EQ(got, "bb");
    got.clear();
    EXPECT_EQ(read_some(&got, 2), VURO_STREAM_END);
    EXPECT_EQ(got, "ccc");
    EXPECT_TRUE(queue_empty(&queue));
    EXPECT_EQ(queue.bytes_in_use, 0u);
    // The read position belongs to the oldest buffer, so it has to return to 0 when that buffer
    // leaves; otherwise the next one would be read from the middle.
    EXPECT_EQ(queue.read_pos, 0u);

    // All three went back to the pool; reading an empty queue is harmless.
    EXPECT_EQ(queue.count_allocated, 3u);
    uint8_t out[4];
    size_t out_pos = 0;
    EXPECT_EQ(queue_read(&queue, &allocator, out, &out_pos, sizeof(out), nullptr, nullptr),
              VURO_OK);
    EXPECT_EQ(out_pos, 0u);
}

TEST_F(queue_fixture, an_error_surfaces_only_after_the_bytes_before_it) {
    ASSERT_EQ(queue_init(&queue, &allocator, 1), VURO_OK);
    output_buffer *a = take(16);
    output_buffer *b = take(16);
    publish(b, "later", true);
    publish(a, "good", true, VURO_DATA_ERROR);

    std::string got;
    uint8_t out[8];
    size_t out_pos = 0;
    // Room for 3 of the 4 bytes: "goo" comes out with VURO_OK although the buffer already holds
    // its error. The next call delivers the "d" and the error together.
    EXPECT_EQ(queue_read(&queue, &allocator, out, &out_pos, 3, nullptr, nullptr), VURO_OK);
    EXPECT_EQ(queue_read(&queue, &allocator, out, &out_pos, 4, nullptr, nullptr), VURO_DATA_ERROR);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), out_pos), "good");
    // The error ends only its own Block.
    EXPECT_EQ(read_some(&got, 8), VURO_STREAM_END);
    EXPECT_EQ(got, "later");
}

// Blocks that start in another order than their output leaves in hold their places with
// placeholders: the buffer that fills a place is read in that place, an error ended at a
// placeholder surfaces in its turn, and a reset frees the placeholders left.
TEST_F(queue_fixture, placeholders_keep_the_order_and_cost_no_data_space) {
    // Two threads give four places, and the placeholders count towards them: three placeholders
    // and one real buffer fill the queue.
    ASSERT_EQ(queue_init(&queue, &allocator, 2), VURO_OK);
    output_buffer *first = queue_take_placeholder(&queue, &allocator);
    output_buffer *middle = take(16);
    output_buffer *failed = queue_take_placeholder(&queue, &allocator);
    output_buffer *last = queue_take_placeholder(&queue, &allocator);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(failed, nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(queue.count_in_use, 4u);
    // 64 + 16 = 80, all of it from the middle buffer. Placeholders add to count_in_use but to
    // neither byte nor allocation counts.
    EXPECT_EQ(queue.bytes_in_use, CHARGE + 16);
    EXPECT_EQ(queue.count_allocated, 1u);
    publish(middle, "m", true);
    // An unfilled place at the head holds back what follows.
    EXPECT_FALSE(queue_readable(&queue));

    // The last place is filled first, then the first: each keeps its place, and the list's
    // ends follow.
    ASSERT_EQ(queue_prepare_buffer(&queue, &allocator, 16), VURO_OK);
    // Filling uses up a prepared spare just as taking does, so each fill needs its own
    // queue_prepare_buffer. From here on the returned buffer stands in the queue, and the old
    // placeholder pointer must not be used.
    output_buffer *l = queue_fill_placeholder(&queue, &allocator, last, nullptr);
    EXPECT_EQ(queue.last, l);
    publish(l, "L", true);
    ASSERT_EQ(queue_prepare_buffer(&queue, &allocator, 16), VURO_OK);
    output_buffer *f = queue_fill_placeholder(&queue, &allocator, first, nullptr);
    EXPECT_EQ(queue.first, f);
    EXPECT_EQ(queue.count_in_use, 4u);
    // Three buffers with data at 80 each make 240; the place that is still a placeholder adds
    // nothing. The count stays at 4 because a fill replaces an entry and does not add one.
    EXPECT_EQ(queue.bytes_in_use, 3 * (CHARGE + 16));
    publish(f, "F", true);
    // Set by hand and not through publish(), which would copy into data space that a placeholder
    // does not have.
    failed->finished = true;
    failed->finish_result = VURO_MEM_ERROR;

    std::string got;
    EXPECT_EQ(read_some(&got, 8), VURO_STREAM_END);
    EXPECT_EQ(read_some(&got, 8), VURO_STREAM_END);
    EXPECT_EQ(got, "Fm");
    // The error arrives with no bytes, and the place is then gone, so the next call reads the last
    // Block.
    EXPECT_EQ(read_some(&got, 8), VURO_MEM_ERROR);
    EXPECT_EQ(read_some(&got, 8), VURO_STREAM_END);
    EXPECT_EQ(got, "FmL");
    EXPECT_TRUE(queue_empty(&queue));
    // Placeholders never become spares.
    EXPECT_EQ(queue.count_allocated, 3u);
    EXPECT_EQ(counter.live.size(), 3u);

    // A reset with places still held frees them (TearDown checks for leaks).
    ASSERT_NE(queue_take_placeholder(&queue, &allocator), nullptr);
    // Reuses one of the three spares, so after the reset the live allocations are again three:
    // this buffer back in the pool, and the placeholder freed.
    take(16);
    ASSERT_EQ(queue_init(&queue, &allocator, 2), VURO_OK);
    EXPECT_TRUE(queue_empty(&queue));
    EXPECT_EQ(counter.live.size(), 3u);

    // fail_at counts allocations from 1 over the counter's whole life, so this makes the very next
    // request fail.
    counter.fail_at = counter.allocations + 1;
    EXPECT_EQ(queue_take_placeholder(&queue, &allocator), nullptr);
    EXPECT_TRUE(queue_empty(&queue));
}

TEST_F(queue_fixture, spares_are_reused_and_kept_at_one_capacity) {
    ASSERT_EQ(queue_init(&queue, &allocator, 2), VURO_OK);
    output_buffer *a = take(100);
    publish(a, "x", true);
    std::string got;
    ASSERT_EQ(read_some(&got, 8), VURO_STREAM_END);
    EXPECT_EQ(queue.bytes_allocated, CHARGE + 100);

    // The same capacity again: the spare is used as it is.
    const size_t allocations = counter.allocations;
    output_buffer *again = take(100);
    EXPECT_EQ(again, a);
    EXPECT_EQ(counter.allocations, allocations);
    // The buffer comes back from its last use finished and with pos 1. Unless taking it cleared
    // both, the queue would treat the new Block as already done.
    EXPECT_FALSE(again->finished);
    EXPECT_EQ(again->pos, 0u);
    EXPECT_EQ(again->finish_result, VURO_STREAM_END);

    // Another capacity: the spare of the old capacity goes first.
    output_buffer *b = take(100);
    publish(again, "1", true);
    ASSERT_EQ(read_some(&got, 8), VURO_STREAM_END); // spares: one of 100
    EXPECT_EQ(queue_prepare_buffer(&queue, &allocator, 200), VURO_OK);
    EXPECT_EQ(queue.count_allocated, 2u); // b in use, one new spare of 200
    // 64 + 100 for b and 64 + 200 for the new spare, 428 in all. Buffers in use keep their old
    // capacity; just the pool is cleared.
    EXPECT_EQ(queue.bytes_allocated, 2 * CHARGE + 300);
    output_buffer *c = queue_take_buffer(&queue, nullptr);
    EXPECT_EQ(queue.bytes_in_use, 2 * CHARGE + 300);

    // Retiring a buffer whose capacity differs from the pool's empties the pool first.
    publish(b, "2", true);
    ASSERT_EQ(read_some(&got, 8), VURO_STREAM_END);
    // The pool is empty here, since c is in use, so b can enter it with its capacity of 100.
    // Retiring c, of 200, then pushes b out.
    EXPECT_EQ(queue.spares, b);
    publish(c, "3", true);
    ASSERT_EQ(read_some(&got, 8), VURO_STREAM_END);
    EXPECT_EQ(queue.spares, c);
    EXPECT_EQ(queue.spares->next, nullptr);
    EXPECT_EQ(queue.count_allocated, 1u);
    EXPECT_EQ(queue.bytes_allocated, CHARGE + 200);
}

TEST_F(queue_fixture, room_is_two_buffers_per_thread) {
    // Three threads allow six buffers; the sixth take still finds room and a seventh would not.
    // Six buffers of 8 are counted as 6 * 72 = 432 bytes.
    ASSERT_EQ(queue_init(&queue, &allocator, 3), VURO_OK);
    for (int i = 0; i < 6; ++i)
        take(8);
    EXPECT_FALSE(queue_has_room(&queue));
    EXPECT_EQ(queue.bytes_in_use, 6 * (CHARGE + 8));
}

TEST_F(queue_fixture, init_with_fewer_threads_retires_in_use_buffers_and_frees_down) {
    ASSERT_EQ(queue_init(&queue, &allocator, 4), VURO_OK);
    output_buffer *bufs[8];
    for (output_buffer *&b : bufs)
        b = take(24);
    // Finished but read only in part below (4 of 11 bytes), so the reset meets a nonzero read
    // position as well as seven buffers that were never published.
    publish(bufs[0], "partly read", true);
    std::string got;
    uint8_t out[4];
    size_t out_pos = 0;
    ASSERT_EQ(queue_read(&queue, &allocator, out, &out_pos, 4, nullptr, nullptr), VURO_OK);
    EXPECT_EQ(queue.read_pos, 4u);

    ASSERT_EQ(queue_init(&queue, &allocator, 1), VURO_OK);
    EXPECT_TRUE(queue_empty(&queue));
    EXPECT_EQ(queue.first, nullptr);
    EXPECT_EQ(queue.last, nullptr);
    EXPECT_EQ(queue.read_pos, 0u);
    EXPECT_EQ(queue.bytes_in_use, 0u);
    // The limit falls from 8 to 2, so six of the eight retired buffers are freed and two stay as
    // spares, 2 * 88 = 176 bytes.
    EXPECT_EQ(queue.count_allocated, 2u);
    EXPECT_EQ(queue.count_limit, 2u);
    EXPECT_EQ(counter.live.size(), 2u) << "the others were freed, none lost";
    EXPECT_EQ(queue.bytes_allocated, 2 * (CHARGE + 24));

    // A refused thread count must leave the earlier limit in force.
    EXPECT_EQ(queue_init(&queue, &allocator, VURO_THREADS_MAX + 1), VURO_OPTIONS_ERROR);
    EXPECT_EQ(queue.count_limit, 2u);
}

TEST_F(queue_fixture, failed_and_oversized_allocations) {
    ASSERT_EQ(queue_init(&queue, &allocator, 1), VURO_OK);
    // Adding even the charge of 64 to this capacity wraps round to 53, so the size has to be
    // checked before it is summed. A wrapped sum would ask for a tiny buffer.
    EXPECT_EQ(queue_prepare_buffer(&queue, &allocator, SIZE_MAX - 10), VURO_MEM_ERROR);
    counter.fail_at = counter.allocations + 1;
    EXPECT_EQ(queue_prepare_buffer(&queue, &allocator, 64), VURO_MEM_ERROR);
    EXPECT_EQ(queue.count_allocated, 0u);
    EXPECT_EQ(queue.spares, nullptr);
    // Turns the forced failure off. The success that follows shows that the failed calls left the
    // queue usable.
    counter.fail_at = 0;
    EXPECT_EQ(queue_prepare_buffer(&queue, &allocator, 64), VURO_OK);
}

TEST_F(queue_fixture, drop_spares_except_keeps_one_of_the_capacity) {
    ASSERT_EQ(queue_init(&queue, &allocator, 2), VURO_OK);
    output_buffer *bufs[3];
    // All three are taken before any is published; taking and reading them one at a time would
    // reuse a single buffer and leave one spare.
    for (output_buffer *&b : bufs)
        b = take(40);
    for (output_buffer *b : bufs)
        publish(b, "z", true);
    std::string got;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(read_some(&got, 8), VURO_STREAM_END);
    EXPECT_EQ(queue.count_allocated, 3u);

    queue_drop_spares_except(&queue, &allocator, 40);
    EXPECT_EQ(queue.count_allocated, 1u);
    EXPECT_EQ(queue.bytes_allocated, CHARGE + 40);
    // No spare has capacity 41, so the last one goes too. The repeated call checks an empty pool.
    queue_drop_spares_except(&queue, &allocator, 41);
    EXPECT_EQ(queue.count_allocated, 0u);
    queue_drop_spares_except(&queue, &allocator, 41);
    EXPECT_EQ(queue.spares, nullptr);
}

// The callback gets nothing but the worker pointer, so what it saw is kept in globals, and the
// test resets the count before use.
int partial_calls = 0;
void *partial_worker = nullptr;
void note_partial(void *worker) {
    ++partial_calls;
    partial_worker = worker;
}

TEST_F(queue_fixture, partial_output_is_asked_of_the_oldest_worker_once) {
    ASSERT_EQ(queue_init(&queue, &allocator, 2), VURO_OK);
    int worker_a = 0;
    int worker_b = 0;
    output_buffer *a = take(16, &worker_a);
    take(16, &worker_b);
    partial_calls = 0;
    // The first call notifies the worker and clears the buffer's worker pointer; the second finds
    // it null and does nothing.
    queue_enable_partial(&queue, note_partial);
    queue_enable_partial(&queue, note_partial);
    EXPECT_EQ(partial_calls, 1);
    EXPECT_EQ(partial_worker, &worker_a);
    EXPECT_EQ(a->worker, nullptr);

    // A finished oldest Block needs no partial output.
    publish(a, "a", true);
    std::string got;
    ASSERT_EQ(read_some(&got, 8), VURO_STREAM_END);
    // The head is now worker_b's buffer, whose worker was never asked. The count staying at 1 is
    // therefore due to the finished flag and not to a cleared pointer.
    queue.first->finished = true;
    queue_enable_partial(&queue, note_partial);
    EXPECT_EQ(partial_calls, 1);
}

// ---- Thread primitives ------------------------------------------------------------------------

TEST(thread_primitives, deadlines_carry_into_seconds) {
    thread_cond cond;
    ASSERT_EQ(thread_cond_init(&cond), VURO_OK);
    // 999 and 1999 carry into the seconds for nearly any current time: at .500 s, 999 ms gives
    // 1.499 s. A day is 8.64e13 ns, too much for 32-bit arithmetic.
    for (uint32_t ms : {0u, 1u, 999u, 1000u, 1999u, 86400000u}) {
        timespec now;
        // Read before the deadline is made and from the variable's own clock, so the difference
        // cannot fall short of ms. The 1e-6 allows for rounding in double, the 5 s for a slow
        // machine.
        clock_gettime(cond.clock_id, &now);
        const timespec t = thread_cond_deadline(&cond, ms);
        EXPECT_GE(t.tv_nsec, 0);
        EXPECT_LT(t.tv_nsec, 1000000000L);
        const double delta = double(t.tv_sec - now.tv_sec) + double(t.tv_nsec - now.tv_nsec) / 1e9;
        EXPECT_GE(delta, ms / 1000.0 - 1e-6) << ms;
        EXPECT_LT(delta, ms / 1000.0 + 5.0) << ms;
    }
    thread_cond_destroy(&cond);
}

// flag is read and written under mutex; cond only announces that it changed.
struct waiter {
    pthread_mutex_t mutex;
    thread_cond cond;
    bool flag = false;
};

void *set_flag(void *arg) {
    auto *w = static_cast<waiter *>(arg);
    // Held until the function returns. The flag is set before the signal, so a waiter that takes
    // the mutex later sees it and need not wait.
    mutex_lock lock(&w->mutex);
    w->flag = true;
    thread_cond_signal(&w->cond);
    return nullptr;
}

// Both the monotonic variable and the real-time fall-back time out and wake up on a signal.
TEST(thread_primitives, both_clocks_time_out_and_wake) {
    for (bool monotonic : {true, false}) {
        waiter w;
        ASSERT_EQ(thread_mutex_init(&w.mutex), VURO_OK);
        ASSERT_EQ(thread_cond_init_clock(&w.cond, monotonic), VURO_OK);
        if (!monotonic) {
            EXPECT_EQ(w.cond.clock_id, CLOCK_REALTIME);
        }

        {
            mutex_lock lock(&w.mutex);
            // An absolute time, worked out once before the loop, so spurious wake-ups do not
            // lengthen the wait.
            const timespec deadline = thread_cond_deadline(&w.cond, 20);
            bool timed_out = false;
            while (!w.flag && !timed_out)
                timed_out = thread_cond_timedwait(&w.cond, &w.mutex, &deadline);
            EXPECT_TRUE(timed_out);
            timespec now;
            clock_gettime(w.cond.clock_id, &now);
            EXPECT_TRUE(now.tv_sec > deadline.tv_sec ||
                        (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
                << "returned before the deadline";
        }

        pthread_t thread;
        ASSERT_EQ(thread_create(&thread, set_flag, &w), VURO_OK);
        {
            mutex_lock lock(&w.mutex);
            // A minute is just the bound for a failure. If the thread ran first, flag is already
            // true and the loop waits not at all.
            const timespec deadline = thread_cond_deadline(&w.cond, 60000);
            bool timed_out = false;
            while (!w.flag && !timed_out)
                timed_out = thread_cond_timedwait(&w.cond, &w.mutex, &deadline);
            EXPECT_FALSE(timed_out);
            EXPECT_TRUE(w.flag);
        }
        // The thread uses the mutex and variable inside w, so it must have ended before they are
        // destroyed and w goes out of scope.
        pthread_join(thread, nullptr);
        thread_cond_destroy(&w.cond);
        thread_mutex_destroy(&w.mutex);
    }
}

void *record_mask(void *arg) {
    // With a null set, SIG_BLOCK changes nothing and merely stores the calling thread's current
    // mask.
    pthread_sigmask(SIG_BLOCK, nullptr, static_cast<sigset_t *>(arg));
    return nullptr;
}

TEST(thread_primitives, new_threads_start_with_signals_blocked_and_the_caller_keeps_its_mask) {
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    // A new thread inherits its creator's mask. Were SIGUSR1 already blocked here, finding it
    // blocked in the thread would prove nothing about thread_create.
    ASSERT_FALSE(sigismember(&before, SIGUSR1));

    sigset_t in_thread;
    // Starts empty, so the checks below can pass only on what the thread recorded. The join comes
    // before they read it.
    sigemptyset(&in_thread);
    pthread_t thread;
    ASSERT_EQ(thread_create(&thread, record_mask, &in_thread), VURO_OK);
    pthread_join(thread, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGCHLD})
        EXPECT_TRUE(sigismember(&in_thread, sig)) << sig;

    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    // Signals blocked around the creation must be restored in the caller, so the mask is compared
    // with the one saved before it.
    for (int sig : {SIGINT, SIGUSR1, SIGALRM})
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
}

} // namespace
