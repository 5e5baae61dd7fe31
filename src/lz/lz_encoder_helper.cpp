// The match-finder thread beside the encoder (see lz_encoder_helper.h for who holds the finder
// state when). The helper writes one record per position into a ring of 32-bit words: either a
// position's pairs, or the first part of a find split in two (the table updates and the chain
// or tree walk, which wait on memory), whose second part (the short matches) the encoder does
// only at the positions it searches. Both give the same pairs, so the helper picks per batch:
// whole finds while the encoder lags behind (the helper has time to spare), split ones while
// the encoder keeps up with it and the helper is what both wait for. It publishes its progress
// under the mutex once per batch of positions, and the encoder takes a whole published stretch
// at a time, so the lock is taken once per batch, not once per position.
#include "lz/lz_encoder_helper.h"

#include "core/thread_primitives.h"

namespace {

constexpr uint32_t RING_WORDS = uint32_t(1) << 18; // 1 MiB
constexpr uint32_t RING_MASK = RING_WORDS - 1;
// A record: the pair count, the rest of the deferred find, then the pairs. A whole find's
// count carries WHOLE, and its deferred find is left unwritten.
constexpr uint32_t RECORD_HEAD = 1 + sizeof(deferred_find) / 4;
constexpr uint32_t WHOLE = uint32_t(1) << 31;
// Ring words the encoder may have left to read for the helper to split its finds: behind that,
// the encoder is the slower side.
constexpr uint32_t SPLIT_BELOW = RING_WORDS / 4;
// The head and at most one pair per length up to the longest match.
constexpr uint32_t RECORD_MAX = RECORD_HEAD + 2 * 274;
// In place of a count: the rest of the ring is unused, the next record is at its start.
constexpr uint32_t WRAP = UINT32_MAX;
// Positions the helper finds between two publications.
constexpr uint32_t BATCH = 1024;
// The incompressible-block test looks at no block shorter than this.
constexpr uint32_t FLAT_MIN = 4096;

// 0: no helper; PERMIT_TREES: for the tree finders; PERMIT_ANY: for every finder.
constexpr uint32_t PERMIT_TREES = 1;
constexpr uint32_t PERMIT_ANY = 2;
thread_local uint32_t permit_on_thread = 0;
thread_local helper_gate *gate_on_thread = nullptr;

// Helpers between give and helper_halt (see helpers_holding_state). Changed only when the
// state changes hands, never per position.
std::atomic<uint32_t> holding_state{0};

std::atomic<helper_split> split_mode{helper_split::by_lag};

} // namespace

struct finder_helper {
    void *block; // the allocation that holds this record at a cache-line boundary
    pthread_t thread;
    pthread_mutex_t mutex;
    thread_cond work;  // the helper waits here
    thread_cond ready; // the encoder waits here
    uint32_t *ring;

    // The finder state while the helper holds it. Each side's fields have cache lines of their
    // own, so that neither slows the other down by writing next to what it reads.
    alignas(64) match_window pm;

    // The byte histogram of the block at the position of the finder state's holder:
    // [flat_start, flat_end) is that position and up to STORED_BLOCK_SIZE bytes of input.
    alignas(64) uint32_t flat_start;
    uint32_t flat_end;
    uint64_t squares;
    uint32_t counts[256];

    // Guarded by the mutex.
    alignas(64) bool quit;
    bool running;   // the helper holds the finder state
    bool paused;    // the window is being moved
    bool waiting;   // the helper is waiting and touches nothing
    bool parked;    // stopped before a position whose block has a flat histogram
    uint32_t limit; // the helper finds the positions before this one
    uint32_t fill;  // the window's fill position as the helper may see it
    vuro_action flush_action;
    // Whose thread the helper runs on, if it must ask (written by the encoder, under the mutex).
    helper_gate *gate;
    uint32_t pub_pos; // position after the last published record
    uint64_t pub_w;   // words published
    uint64_t pub_r;   // words the encoder has read, as it last said

    // The encoder's side.
    alignas(64) bool c_running; // running, as the encoder last set it
    uint64_t r;                 // words read
    uint64_t end;               // words it may read without asking
    uint32_t c_limit;
    const uint32_t *c_ring;
};

namespace {

void flat_reset(finder_helper *h, uint32_t pos) {
    std::memset(h->counts, 0, sizeof h->counts);
    h->squares = 0;
    h->flat_start = pos;
    h->flat_end = pos;
}

// Moves the histogram to the block at pos with the input up to fill.
void flat_to(finder_helper *h, const uint8_t *buf, uint32_t pos, uint32_t fill) {
    if (pos >= h->flat_end || pos < h->flat_start) {
        flat_reset(h, pos);
    } else {
        for (uint32_t i = h->flat_start; i < pos; ++i) {
            const uint32_t c = h->counts[buf[i]]--;
            h->squares -= 2 * uint64_t(c) - 1;
        }
        h->flat_start = pos;
    }
    const uint32_t end = fill - pos > STORED_BLOCK_SIZE ? pos + STORED_BLOCK_SIZE : fill;
    for (uint32_t i = h->flat_end; i < end; ++i) {
        const uint32_t c = h->counts[buf[i]]++;
        h->squares += 2 * uint64_t(c) + 1;
    }
    if (end > h->flat_end) h->flat_end = end;
}

// The flatness condition of window_looks_incompressible for the current block: when it fails,
// the block cannot be stored.
bool flat_now(const finder_helper *h) {
    const uint64_t n = h->flat_end - h->flat_start;
    return n >= FLAT_MIN && h->squares <= flat_squares_bound(n);
}

// flat_to and flat_now for the helper's next position. Nearly always the block has moved on by
// one byte since the last position, with a whole block of input ahead: then one byte leaves
// the histogram and one enters, and the bound is a constant. This runs at every position the
// helper finds, so the general steps stay out of that path.
VURO_ALWAYS_INLINE bool flat_at(finder_helper *h, const uint8_t *buf, uint32_t pos, uint32_t fill) {
    if (likely(pos == h->flat_start + 1 && h->flat_end - h->flat_start == STORED_BLOCK_SIZE &&
               fill - pos >= STORED_BLOCK_SIZE)) {
        const uint32_t leaving = h->counts[buf[h->flat_start]]--;
        uint64_t squares = h->squares - (2 * uint64_t(leaving) - 1);
        const uint32_t entering = h->counts[buf[h->flat_end]]++;
        squares += 2 * uint64_t(entering) + 1;
        h->squares = squares;
        h->flat_start = pos;
        h->flat_end = pos + STORED_BLOCK_SIZE;
        return squares <= flat_squares_bound(STORED_BLOCK_SIZE);
    }
    flat_to(h, buf, pos, fill);
    return flat_now(h);
}

// The gate wants the thread back: the helper stops after its batch. Mutex held by the caller.
bool recalled(const finder_helper *h) {
    return h->gate != nullptr && h->gate->recall.load(std::memory_order_relaxed);
}

void *helper_main(void *arg) {
    finder_helper *h = static_cast<finder_helper *>(arg);
    match_window *pm = &h->pm;
    pthread_mutex_lock(&h->mutex);
    for (;;) {
        if (h->quit) break;
        const bool space = h->pub_w - h->pub_r + 2 * RECORD_MAX <= RING_WORDS;
        if (!h->running || h->paused || h->parked || recalled(h) || pm->scan_pos >= h->limit ||
            !space) {
            h->waiting = true;
            thread_cond_signal(&h->ready);
            thread_cond_wait(&h->work, &h->mutex);
            continue;
        }
        h->waiting = false;
        const uint32_t limit = h->limit;
        pm->fill_pos = h->fill;
        pm->flush_action = h->flush_action;
        const uint64_t read = h->pub_r;
        uint64_t w = h->pub_w;
        pthread_mutex_unlock(&h->mutex);

        bool parked = false;
        const helper_split mode = split_mode.load(std::memory_order_relaxed);
        const bool split =
            mode == helper_split::by_lag ? w - read < SPLIT_BELOW : mode == helper_split::always;
        for (uint32_t n = 0; n < BATCH && pm->scan_pos < limit; ++n) {
            if (w - read + 2 * RECORD_MAX > RING_WORDS) break;
            if (flat_at(h, pm->buf, pm->scan_pos, pm->fill_pos)) {
                parked = true;
                break;
            }
            uint32_t at = uint32_t(w) & RING_MASK;
            if (RING_WORDS - at < RECORD_MAX) {
                h->ring[at] = WRAP;
                w += RING_WORDS - at;
                at = 0;
            }
            uint32_t *rec = h->ring + at;
            match_pair *pairs = reinterpret_cast<match_pair *>(rec + RECORD_HEAD);
            const uint32_t count =
                split ? pm->find_deferred(pm, reinterpret_cast<deferred_find *>(rec + 1), pairs)
                      : pm->find(pm, pairs);
            rec[0] = split ? count : count | WHOLE;
            w += RECORD_HEAD + 2 * uint64_t(count);
        }

        pthread_mutex_lock(&h->mutex);
        h->pub_w = w;
        h->pub_pos = pm->scan_pos;
        if (parked) h->parked = true;
        thread_cond_signal(&h->ready);
    }
    pthread_mutex_unlock(&h->mutex);
    return nullptr;
}

// Stops the helper from running and waits until it touches nothing. Mutex held by the caller.
void wait_stopped(finder_helper *h) {
    thread_cond_signal(&h->work);
    while (!h->waiting)
        thread_cond_wait(&h->ready, &h->mutex);
}

// The encoder takes the finder state back; every published record has been consumed.
void take_back(finder_helper *h, match_window *mw) {
    helper_halt(h);
    mw->ring_pos = h->pm.ring_pos;
    mw->pos_base = h->pm.pos_base;
    mw->unhashed = h->pm.unhashed;
}

// Hands the finder state to the helper.
void give(finder_helper *h, match_window *mw) {
    h->pm = *mw;
    h->pm.helper = nullptr;
    h->r = 0;
    h->end = 0;
    h->c_running = true;
    holding_state.fetch_add(1, std::memory_order_relaxed);
    mutex_lock lock(&h->mutex);
    h->limit = h->c_limit;
    h->fill = mw->fill_pos;
    h->flush_action = mw->flush_action;
    h->pub_pos = mw->scan_pos;
    h->pub_w = 0;
    h->pub_r = 0;
    h->parked = false;
    h->running = true;
    thread_cond_signal(&h->work);
}

// Far from flat: a block whose histogram is well above the bound. Handing the state over only
// there keeps the encoder from handing it back and forth at every position where the
// histogram hovers around the bound (the helper would stop again at once).
bool clearly_not_flat(const finder_helper *h) {
    const uint64_t n = h->flat_end - h->flat_start;
    return n < FLAT_MIN || h->squares > random_byte_squares(n) + random_byte_squares(n) / 16;
}

// After the encoder moved the finder itself: hands the state over where the helper can run.
void direct_advanced(finder_helper *h, match_window *mw) {
    if (mw->unhashed != 0 || mw->scan_pos >= h->c_limit) return;
    flat_to(h, mw->buf, mw->scan_pos, mw->fill_pos);
    if (clearly_not_flat(h) && (h->gate == nullptr || h->gate->acquire(h->gate))) give(h, mw);
}

// Waits for records. False when the helper stopped at the encoder's position (before a block
// with a flat histogram, at its limit, or because its thread was recalled): the encoder must
// take the state back.
bool wait_records(finder_helper *h) {
    mutex_lock lock(&h->mutex);
    h->pub_r = h->r;
    thread_cond_signal(&h->work);
    for (;;) {
        if (h->pub_w != h->r) {
            h->end = h->pub_w;
            return true;
        }
        if (h->waiting && (h->parked || recalled(h) || h->pm.scan_pos >= h->limit)) return false;
        thread_cond_wait(&h->ready, &h->mutex);
    }
}

// The next record, or null when the encoder now holds the state.
VURO_ALWAYS_INLINE const uint32_t *next_record(finder_helper *h, match_window *mw) {
    if (h->r == h->end && !wait_records(h)) {
        take_back(h, mw);
        return nullptr;
    }
    uint32_t at = uint32_t(h->r) & RING_MASK;
    if (h->c_ring[at] == WRAP) {
        h->r += RING_WORDS - at;
        at = 0;
    }
    const uint32_t *rec = h->c_ring + at;
    h->r += RECORD_HEAD + 2 * uint64_t(rec[0] & ~WHOLE);
    ++mw->scan_pos;
    return rec;
}

} // namespace

helper_permit::helper_permit(bool allow, bool any_finder)
    : saved_(permit_on_thread), saved_gate_(gate_on_thread) {
    permit_on_thread = !allow ? 0 : any_finder ? PERMIT_ANY : PERMIT_TREES;
    gate_on_thread = nullptr;
}

helper_permit::helper_permit(bool allow, helper_gate *gate) : helper_permit(allow) {
    gate_on_thread = gate;
}

helper_permit::~helper_permit() {
    permit_on_thread = saved_;
    gate_on_thread = saved_gate_;
}

bool helper_permitted(uint32_t match_finder) {
    if (permit_on_thread == 0 || vuro_cputhreads() < 2) return false;
    return permit_on_thread == PERMIT_ANY || (match_finder & 0x10) != 0;
}

finder_helper *helper_create(const vuro_allocator *allocator) {
    void *block = coder_alloc(sizeof(finder_helper) + 64, allocator);
    if (block == nullptr) return nullptr;
    void *aligned =
        reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t(63));
    std::memset(aligned, 0, sizeof(finder_helper));
    finder_helper *h = static_cast<finder_helper *>(aligned);
    h->block = block;
    int made = 0; // the steps done, undone in reverse on failure
    h->ring = static_cast<uint32_t *>(coder_alloc(size_t(RING_WORDS) * 4, allocator));
    if (h->ring != nullptr) {
        ++made;
        if (thread_mutex_init(&h->mutex) == VURO_OK) {
            ++made;
            if (thread_cond_init(&h->work) == VURO_OK) {
                ++made;
                if (thread_cond_init(&h->ready) == VURO_OK) {
                    ++made;
                    if (thread_create(&h->thread, helper_main, h) == VURO_OK) {
                        h->c_ring = h->ring;
                        return h;
                    }
                }
            }
        }
    }
    if (made >= 4) thread_cond_destroy(&h->ready);
    if (made >= 3) thread_cond_destroy(&h->work);
    if (made >= 2) thread_mutex_destroy(&h->mutex);
    if (made >= 1) coder_free(h->ring, allocator);
    coder_free(block, allocator);
    return nullptr;
}

void helper_destroy(finder_helper *h, const vuro_allocator *allocator) {
    if (h == nullptr) return;
    if (h->c_running) holding_state.fetch_sub(1, std::memory_order_relaxed);
    if (h->gate != nullptr && h->gate->helper == h) h->gate->helper = nullptr;
    {
        mutex_lock lock(&h->mutex);
        h->quit = true;
        thread_cond_signal(&h->work);
    }
    pthread_join(h->thread, nullptr);
    thread_cond_destroy(&h->ready);
    thread_cond_destroy(&h->work);
    thread_mutex_destroy(&h->mutex);
    coder_free(h->ring, allocator);
    coder_free(h->block, allocator);
}

void helper_halt(finder_helper *h) {
    const bool held = h->c_running;
    {
        mutex_lock lock(&h->mutex);
        h->running = false;
        h->parked = false;
        wait_stopped(h);
        h->pub_w = 0;
        h->pub_r = 0;
    }
    h->c_running = false;
    h->r = 0;
    h->end = 0;
    if (!held) return;
    holding_state.fetch_sub(1, std::memory_order_relaxed);
    if (h->gate != nullptr) h->gate->release(h->gate);
}

void helper_reset(finder_helper *h, match_window *mw) {
    helper_halt(h);
    helper_gate *gate = gate_on_thread;
    if (h->gate != nullptr && h->gate != gate && h->gate->helper == h) h->gate->helper = nullptr;
    if (gate != nullptr) gate->helper = h;
    {
        mutex_lock lock(&h->mutex);
        h->gate = gate;
    }
    h->c_limit = 0;
    flat_reset(h, mw->scan_pos);
}

void helper_pause(finder_helper *h) {
    if (!h->c_running) return;
    mutex_lock lock(&h->mutex);
    h->paused = true;
    wait_stopped(h);
}

void helper_moved(finder_helper *h, uint32_t offset) {
    h->flat_start -= offset;
    h->flat_end -= offset;
    h->c_limit -= offset;
    if (!h->c_running) return;
    h->pm.scan_pos -= offset;
    h->pm.fill_pos -= offset;
    h->pm.pos_base += offset;
    mutex_lock lock(&h->mutex);
    h->limit -= offset;
    h->fill -= offset;
    h->pub_pos -= offset;
    h->paused = false;
    thread_cond_signal(&h->work);
}

void helper_limits(finder_helper *h, match_window *mw) {
    if (mw->flush_action != VURO_RUN)
        h->c_limit = mw->fill_pos;
    else if (mw->fill_pos > STORED_BLOCK_SIZE + mw->keep_ahead)
        h->c_limit = mw->fill_pos - STORED_BLOCK_SIZE;
    if (h->c_running) {
        mutex_lock lock(&h->mutex);
        h->limit = h->c_limit;
        h->fill = mw->fill_pos;
        h->flush_action = mw->flush_action;
        thread_cond_signal(&h->work);
    } else {
        direct_advanced(h, mw);
    }
}

void helper_flush_done(finder_helper *h, match_window *mw) {
    if (h->c_running) take_back(h, mw);
}

uint32_t helper_find(match_window *mw, match_pair *pairs) {
    finder_helper *h = mw->helper;
    if (h->c_running) {
        const uint32_t *rec = next_record(h, mw);
        if (rec != nullptr) {
            const uint32_t count = rec[0] & ~WHOLE;
            const match_pair *found = reinterpret_cast<const match_pair *>(rec + RECORD_HEAD);
            if (rec[0] & WHOLE) {
                std::memcpy(pairs, found, size_t(count) * sizeof(match_pair));
                return count;
            }
            // The record is of the position just consumed.
            return mw->complete(mw, mw->buf + mw->scan_pos - 1,
                                *reinterpret_cast<const deferred_find *>(rec + 1), found, count,
                                pairs);
        }
    }
    const uint32_t count = mw->find(mw, pairs);
    direct_advanced(h, mw);
    return count;
}

void helper_skip(match_window *mw, uint32_t amount) {
    finder_helper *h = mw->helper;
    while (amount > 0 && h->c_running) {
        if (next_record(h, mw) != nullptr) --amount;
    }
    if (amount == 0) return;
    mw->skip(mw, amount);
    direct_advanced(h, mw);
}

block_test helper_take_incompressible(match_window *mw, uint32_t *taken) {
    finder_helper *h = mw->helper;
    if (h->c_running) {
        // The same early answers as on the encoder's own state.
        if (mw->lookahead != 0) return block_test::not_taken;
        const uint32_t end = mw->flush_action == VURO_RUN ? mw->scan_limit : mw->fill_pos;
        const uint32_t avail =
            end <= mw->scan_pos ? 0 : my_min(end - mw->scan_pos, STORED_BLOCK_SIZE);
        if (avail < STORED_BLOCK_SIZE && mw->flush_action == VURO_RUN) {
            mw->wanted = STORED_BLOCK_SIZE;
            return block_test::wait;
        }
        if (mw->unhashed != 0) return block_test::not_taken;
        if (avail < FLAT_MIN) return block_test::not_taken;
        // The helper checks every position's block before it goes on: if it found this
        // position, the block's histogram is not flat and the test fails.
        bool found;
        {
            mutex_lock lock(&h->mutex);
            for (;;) {
                if (h->pub_pos > mw->scan_pos) {
                    found = true;
                    break;
                }
                if (h->waiting && (h->parked || recalled(h) || h->pm.scan_pos >= h->limit)) {
                    found = false;
                    break;
                }
                thread_cond_wait(&h->ready, &h->mutex);
            }
        }
        if (found) return block_test::not_taken;
        take_back(h, mw);
    }
    const block_test result = window_take_incompressible(mw, taken);
    if (result == block_test::taken) flat_reset(h, mw->scan_pos);
    if (result != block_test::wait) direct_advanced(h, mw);
    return result;
}

void helper_gate_stop(helper_gate *gate) {
    finder_helper *h = gate->helper;
    if (h != nullptr && h->c_running) helper_halt(h);
}

void helper_set_split(helper_split mode) {
    split_mode.store(mode, std::memory_order_relaxed);
}

uint32_t helpers_holding_state() {
    return holding_state.load(std::memory_order_relaxed);
}

uint64_t helper_memusage() {
    return uint64_t(RING_WORDS) * 4 + sizeof(finder_helper) + 64;
}

uint64_t helper_chain_memusage(const vuro_filter *filters, uint32_t threads) {
    if (threads < 2) return 0;
    for (size_t i = 0; filters[i].id != VURO_VLI_UNKNOWN; ++i) {
        const vuro_vli id = filters[i].id;
        if (id != VURO_FILTER_LZMA1 && id != VURO_FILTER_LZMA1EXT && id != VURO_FILTER_LZMA2)
            continue;
        const auto *opt = static_cast<const vuro_options_lzma *>(filters[i].options);
        // The finders that get a helper by default, as helper_permitted decides.
        if (opt != nullptr && (uint32_t(opt->mf) & 0x10) != 0)
            return uint64_t(threads) * helper_memusage();
        return 0;
    }
    return 0;
}
