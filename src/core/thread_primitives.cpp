// POSIX thread wrappers for the threaded coders.
#include "core/thread_primitives.h"

#include <signal.h>

vuro_ret thread_mutex_init(pthread_mutex_t *mutex) {
    return pthread_mutex_init(mutex, nullptr) == 0 ? VURO_OK : VURO_MEM_ERROR;
}

void thread_mutex_destroy(pthread_mutex_t *mutex) {
    pthread_mutex_destroy(mutex);
}

// Tries a condition variable on the monotonic clock; false when any step fails, leaving
// nothing to clean up.
static bool cond_init_monotonic(thread_cond *cond) {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(&cond->cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    if (ok) cond->clock_id = CLOCK_MONOTONIC;
    return ok;
}

vuro_ret thread_cond_init_clock(thread_cond *cond, bool try_monotonic) {
    if (try_monotonic && cond_init_monotonic(cond)) return VURO_OK;
    if (pthread_cond_init(&cond->cond, nullptr) != 0) return VURO_MEM_ERROR;
    cond->clock_id = CLOCK_REALTIME;
    return VURO_OK;
}

vuro_ret thread_cond_init(thread_cond *cond) {
    return thread_cond_init_clock(cond, true);
}

void thread_cond_destroy(thread_cond *cond) {
    pthread_cond_destroy(&cond->cond);
}

vuro_ret thread_sync_init(pthread_mutex_t *mutex, thread_cond *cond) {
    if (thread_mutex_init(mutex) != VURO_OK) return VURO_MEM_ERROR;
    if (thread_cond_init(cond) != VURO_OK) {
        thread_mutex_destroy(mutex);
        return VURO_MEM_ERROR;
    }
    return VURO_OK;
}

timespec thread_cond_deadline(const thread_cond *cond, uint32_t timeout_ms) {
    timespec t;
    clock_gettime(cond->clock_id, &t);
    t.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    t.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

vuro_ret thread_create(pthread_t *thread, void *(*start)(void *), void *arg) {
    // The new thread inherits the mask in force at creation, so block everything around the
    // create call and put the caller's mask back afterwards.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int err = pthread_create(thread, nullptr, start, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err == 0 ? VURO_OK : VURO_MEM_ERROR;
}
