// Thin wrappers over POSIX threads shared by the threaded coders: mutexes, condition variables
// whose timed waits run on the monotonic clock, deadlines for those waits, and worker creation
// with every signal blocked.
//
// Nothing here throws or allocates. Initialisers report failure as VURO_MEM_ERROR, which is
// what a caller of a threaded coder sees when the system runs out of resources for a thread,
// a mutex or a condition variable.
#pragma once

#include "core/common.h"

#include <pthread.h>
#include <time.h>

// Largest thread count a threaded coder accepts; the output queue holds at most two buffers
// per thread.
constexpr uint32_t THREADS_MAX = VURO_THREADS_MAX;

// A condition variable and the clock its deadlines are measured on: CLOCK_MONOTONIC when the
// system supports it for condition variables, otherwise CLOCK_REALTIME (whose deadlines jump
// when the wall clock is set, which is tolerable for a fall-back).
struct thread_cond {
    pthread_cond_t cond;
    clockid_t clock_id;
};

// A mutex with default attributes. VURO_MEM_ERROR when the system refuses one.
vuro_ret thread_mutex_init(pthread_mutex_t *mutex);
void thread_mutex_destroy(pthread_mutex_t *mutex);

// A condition variable on the monotonic clock, or on real time when the monotonic set-up fails
// at any step. VURO_MEM_ERROR only when even the default initialisation fails.
vuro_ret thread_cond_init(thread_cond *cond);
// As thread_cond_init; with try_monotonic false it goes straight to the real-time fall-back
// (this is how the fall-back path is exercised).
vuro_ret thread_cond_init_clock(thread_cond *cond, bool try_monotonic);
void thread_cond_destroy(thread_cond *cond);

// The mutex and condition variable every coordinator and worker owns, made together: on
// failure neither is left initialised. VURO_MEM_ERROR when the system refuses either.
vuro_ret thread_sync_init(pthread_mutex_t *mutex, thread_cond *cond);

inline void thread_cond_signal(thread_cond *cond) {
    pthread_cond_signal(&cond->cond);
}

inline void thread_cond_wait(thread_cond *cond, pthread_mutex_t *mutex) {
    pthread_cond_wait(&cond->cond, mutex);
}

// The moment timeout_ms milliseconds from now on the variable's clock.
timespec thread_cond_deadline(const thread_cond *cond, uint32_t timeout_ms);

// Waits for a signal or the deadline. True when the wait ended for any reason other than a
// signal (the deadline passed, or the wait failed): callers treat that as a time-out.
inline bool thread_cond_timedwait(thread_cond *cond, pthread_mutex_t *mutex,
                                  const timespec *deadline) {
    return pthread_cond_timedwait(&cond->cond, mutex, deadline) != 0;
}

// Starts a thread with default attributes and every signal blocked, so that the caller's
// signal handlers only ever run on the caller's own threads. The calling thread's mask is
// restored before returning. VURO_MEM_ERROR when the thread cannot be created.
vuro_ret thread_create(pthread_t *thread, void *(*start)(void *), void *arg);

// Holds a mutex for the lifetime of the value.
class mutex_lock {
  public:
    explicit mutex_lock(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~mutex_lock() { pthread_mutex_unlock(mutex_); }
    mutex_lock(const mutex_lock &) = delete;
    mutex_lock &operator=(const mutex_lock &) = delete;

  private:
    pthread_mutex_t *mutex_;
};
