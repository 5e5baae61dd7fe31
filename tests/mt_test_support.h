// Helpers for the tests of the threaded coders: an allocator that is safe to call from worker
// threads (counting, failing the Nth call, and able to hold worker threads back), a walk over
// the Block Headers of a one-Stream .xz file, and LZMA2 chains that are quick to set up.
#pragma once

#include "test_support.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace mt_test {

using vuro_test::bytes;

// A thread-safe allocator. It counts calls and live bytes (with the peak), fails the fail_at-th
// call (1-based; 0 never) and notes whether any call came from another thread than the one that
// created it (which shows that workers ran). While hold() is in force every allocation from
// another thread waits until release(), and while hold_frees() is, every free from another
// thread waits until release_frees(): that stops workers in their tracks, or at the end of a
// Block, without touching the caller's thread.
class locked_allocator {
  public:
    locked_allocator() : owner_(pthread_self()) {}
    locked_allocator(const locked_allocator &) = delete;
    locked_allocator &operator=(const locked_allocator &) = delete;

    vuro_allocator table() { return {alloc, release_block, this}; }
    // The same table, at an address that lives as long as the allocator.
    const vuro_allocator *handle() const { return &handle_; }

    void fail_at(size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail_at_ = n;
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        released_.notify_all();
    }
    void hold_frees() {
        std::lock_guard<std::mutex> lock(mutex_);
        frees_held_ = true;
    }
    void release_frees() {
        std::lock_guard<std::mutex> lock(mutex_);
        frees_held_ = false;
        released_.notify_all();
    }
    bool foreign_thread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return foreign_thread_;
    }
    uint64_t live_bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    size_t calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    size_t live_blocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_.size();
    }
    uint64_t peak_bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peak_;
    }
    // Whether a worker thread is waiting in a held allocation.
    bool worker_waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_ != 0;
    }

  private:
    static void *alloc(void *opaque, size_t nmemb, size_t size) {
        auto *self = static_cast<locked_allocator *>(opaque);
        std::unique_lock<std::mutex> lock(self->mutex_);
        if (!pthread_equal(pthread_self(), self->owner_)) {
            self->foreign_thread_ = true;
            ++self->waiting_;
            self->released_.wait(lock, [self] { return !self->held_; });
            --self->waiting_;
        }
        ++self->calls_;
        if (self->fail_at_ != 0 && self->calls_ == self->fail_at_) return nullptr;
        void *p = std::malloc(nmemb * size);
        if (p == nullptr) return nullptr;
        self->live_[p] = nmemb * size;
        self->bytes_ += nmemb * size;
        if (self->bytes_ > self->peak_) self->peak_ = self->bytes_;
        return p;
    }
    static void release_block(void *opaque, void *ptr) {
        if (ptr == nullptr) return;
        auto *self = static_cast<locked_allocator *>(opaque);
        std::unique_lock<std::mutex> lock(self->mutex_);
        if (!pthread_equal(pthread_self(), self->owner_)) {
            self->foreign_thread_ = true;
            self->released_.wait(lock, [self] { return !self->frees_held_; });
        }
        auto it = self->live_.find(ptr);
        EXPECT_NE(it, self->live_.end()) << "freed a block it did not allocate";
        if (it == self->live_.end()) return;
        self->bytes_ -= it->second;
        self->live_.erase(it);
        std::free(ptr);
    }

    std::mutex mutex_;
    std::condition_variable released_;
    const pthread_t owner_;
    std::map<void *, size_t> live_;
    size_t calls_ = 0;
    size_t fail_at_ = 0;
    uint64_t bytes_ = 0;
    uint64_t peak_ = 0;
    bool held_ = false;
    bool frees_held_ = false;
    bool foreign_thread_ = false;
    int waiting_ = 0;
    const vuro_allocator handle_{alloc, release_block, this};
};

// The Block Headers of a one-Stream .xz file, in order (sizes and header size filled in; the
// filter options they decode are freed).
inline std::vector<vuro_block> block_headers(const bytes &xz) {
    std::vector<vuro_block> blocks;
    size_t pos = VURO_STREAM_HEADER_SIZE;
    while (pos < xz.size() && xz[pos] != 0x00) {
        vuro_filter filters[VURO_FILTERS_MAX + 1];
        vuro_block block{};
        block.version = 0;
        block.filters = filters;
        block.header_size = vuro_block_header_size_decode(xz[pos]);
        vuro_stream_flags flags{};
        EXPECT_EQ(vuro_stream_header_decode(&flags, xz.data()), VURO_OK);
        block.check = flags.check;
        if (pos + block.header_size > xz.size() ||
            vuro_block_header_decode(&block, nullptr, xz.data() + pos) != VURO_OK) {
            ADD_FAILURE() << "bad Block Header at " << pos;
            break;
        }
        vuro_filters_free(filters, nullptr);
        block.filters = nullptr;
        blocks.push_back(block);
        const vuro_vli total = vuro_block_total_size(&block);
        if (total == VURO_VLI_UNKNOWN) {
            ADD_FAILURE() << "Block Header at " << pos << " has no Compressed Size";
            break;
        }
        pos += total;
    }
    return blocks;
}

// LZMA2 with a small dictionary in fast mode: cheap to set up once per Block, so that tests can
// afford thousands of Blocks.
inline vuro_options_lzma small_lzma2_options(uint32_t dict = 1 << 16) {
    return vuro_test::lzma_options(dict, VURO_MODE_FAST, VURO_MF_HC4, 32, 8);
}

} // namespace mt_test
