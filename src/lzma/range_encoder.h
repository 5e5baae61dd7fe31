// The LZMA range encoder. Binary decisions are first queued (one whole LZMA symbol at a time)
// and then emitted into the caller's buffer; emission stops when the buffer is full and resumes
// exactly where it stopped. The queue also lets the encoder test an output limit before it
// commits a symbol.
#pragma once

#include "lzma/lzma_common.h"

// The longest LZMA symbol (a match with the longest length code, the largest distance slot and
// 26 direct bits: 2 + 10 + 6 + 26 + 4 binary decisions) plus the five steps of the final flush.
constexpr uint32_t RC_QUEUE_MAX = 53;

enum rc_symbol_kind : uint8_t {
    SYM_BIT0 = 0,    // modelled bit 0
    SYM_BIT1 = 1,    // modelled bit 1
    SYM_DIRECT0 = 2, // bit 0 with a fixed probability of one half
    SYM_DIRECT1 = 3, // bit 1 with a fixed probability of one half
    SYM_FLUSH = 4,   // one step of the final flush
};

struct range_encoder {
    uint64_t low;        // low 33 bits significant; bit 32 is the carry
    uint64_t cache_size; // held-back bytes: cache plus the 0xFF bytes a carry may still change
    uint32_t range;
    uint8_t cache;
    uint64_t bytes_out; // bytes written since the last reset

    uint32_t queued;
    uint32_t next_sym;
    uint8_t sym_kinds[RC_QUEUE_MAX];
    probability *sym_probs[RC_QUEUE_MAX];
};

// ---- Queueing --------------------------------------------------------------------------------

inline void rce_reset(range_encoder *rc) {
    rc->low = 0;
    rc->cache_size = 1;
    rc->range = UINT32_MAX;
    rc->cache = 0;
    rc->bytes_out = 0;
    rc->queued = 0;
    rc->next_sym = 0;
}

// A writer into the queue that keeps the fill count in a local while a symbol is queued: every
// store into the byte-sized kind array may alias any object, so a count (or any field of the
// caller's record) kept in memory would be reloaded after each bit. Open it, queue the symbol's
// bits, then close it to publish the count.
struct rce_queue {
    uint8_t *kinds;
    probability **probs;
    uint32_t n;
};

VURO_ALWAYS_INLINE rce_queue rce_open(range_encoder *rc) {
    return {rc->sym_kinds, rc->sym_probs, rc->queued};
}

VURO_ALWAYS_INLINE void rce_close(range_encoder *rc, const rce_queue &q) {
    rc->queued = q.n;
}

VURO_ALWAYS_INLINE void rce_bit(rce_queue &q, probability *cell, uint32_t bit) {
    q.kinds[q.n] = uint8_t(bit);
    q.probs[q.n] = cell;
    ++q.n;
}

// The n bits of symbol from the most significant down; the cell index starts at 1 and becomes
// index * 2 + bit after each bit. A constant n unrolls the walk.
VURO_ALWAYS_INLINE void rce_tree(rce_queue &q, probability *cells, uint32_t n, uint32_t symbol) {
    uint32_t index = 1;
    while (n-- > 0) {
        const uint32_t bit = (symbol >> n) & 1;
        rce_bit(q, &cells[index], bit);
        index = (index << 1) + bit;
    }
}

// The same walk with the bits taken from the least significant up.
VURO_ALWAYS_INLINE void rce_tree_reverse(rce_queue &q, probability *cells, uint32_t n,
                                         uint32_t symbol) {
    uint32_t index = 1;
    do {
        const uint32_t bit = symbol & 1;
        symbol >>= 1;
        rce_bit(q, &cells[index], bit);
        index = (index << 1) + bit;
    } while (--n != 0);
}

// The n low bits of value as direct bits, most significant first.
VURO_ALWAYS_INLINE void rce_direct(rce_queue &q, uint32_t value, uint32_t n) {
    while (n-- > 0)
        q.kinds[q.n++] = uint8_t(SYM_DIRECT0 + ((value >> n) & 1));
}

// The same operations on the encoder itself, for callers that queue a bit or two at a time.
VURO_ALWAYS_INLINE void rce_bit(range_encoder *rc, probability *cell, uint32_t bit) {
    rce_queue q = rce_open(rc);
    rce_bit(q, cell, bit);
    rce_close(rc, q);
}

VURO_ALWAYS_INLINE void rce_tree(range_encoder *rc, probability *cells, uint32_t n,
                                 uint32_t symbol) {
    rce_queue q = rce_open(rc);
    rce_tree(q, cells, n, symbol);
    rce_close(rc, q);
}

VURO_ALWAYS_INLINE void rce_tree_reverse(range_encoder *rc, probability *cells, uint32_t n,
                                         uint32_t symbol) {
    rce_queue q = rce_open(rc);
    rce_tree_reverse(q, cells, n, symbol);
    rce_close(rc, q);
}

VURO_ALWAYS_INLINE void rce_direct(range_encoder *rc, uint32_t value, uint32_t n) {
    rce_queue q = rce_open(rc);
    rce_direct(q, value, n);
    rce_close(rc, q);
}

// Queues the final flush: five steps push every byte of low out.
inline void rce_flush(range_encoder *rc) {
    for (int i = 0; i < 5; ++i) {
        rc->sym_kinds[rc->queued] = SYM_FLUSH;
        ++rc->queued;
    }
}

// ---- Emitting --------------------------------------------------------------------------------

// Writes the top byte of low when it can no longer change. Returns true if the output filled
// first; the bytes already written stay accounted for, so a later call continues correctly.
VURO_ALWAYS_INLINE bool rce_shift_low(range_encoder *rc, uint8_t *out, size_t *out_pos,
                                      size_t out_size) {
    if (uint32_t(rc->low) < 0xFF000000u || (rc->low >> 32) != 0) {
        const uint8_t carry = uint8_t(rc->low >> 32);
        do {
            if (*out_pos == out_size) return true;
            out[(*out_pos)++] = uint8_t(rc->cache + carry);
            ++rc->bytes_out;
            rc->cache = 0xFF;
        } while (--rc->cache_size != 0);
        rc->cache = uint8_t(rc->low >> 24);
    }
    ++rc->cache_size;
    rc->low = (rc->low & 0x00FFFFFF) << 8;
    return false;
}

// The resumable emitter: checks for room before every byte, so it can stop anywhere and
// continue on the next call, and it performs the final flush. Same contract as rce_emit.
__attribute__((cold)) bool rce_emit_slow(range_encoder *rc, uint8_t *out, size_t *out_pos,
                                         size_t out_size);

// Emits the queue; the body of rce_emit and rce_emit_symbol below. When the output certainly has
// room for the whole queue the bits are emitted by a tight loop that never checks for space;
// otherwise, and for the flush, the work goes to rce_emit_slow. Each bit causes at most one shift
// of low, and all shifts together write at most cache_size bytes more than there are shifts, so
// cache_size plus the number of queued bits bounds the output of the bits. Without may_flush the
// queue must hold no flush steps, which spares the loop a test on every direct bit.
template <bool may_flush>
VURO_ALWAYS_INLINE bool rce_emit_queue(range_encoder *rc, uint8_t *out, size_t *out_pos,
                                       size_t out_size) {
    uint32_t i = rc->next_sym;
    const uint32_t end = rc->queued;
    if (unlikely(out_size - *out_pos < rc->cache_size + (end - i)))
        return rce_emit_slow(rc, out, out_pos, out_size);

    uint8_t *const start = out + *out_pos;
    uint8_t *o = start;
    uint64_t low = rc->low;
    uint64_t cache_size = rc->cache_size;
    uint32_t range = rc->range;
    uint8_t cache = rc->cache;
    const uint8_t *kinds = rc->sym_kinds;
    probability *const *probs = rc->sym_probs;
    for (; i < end; ++i) {
        if (range < RC_TOP_VALUE) {
            if (uint32_t(low) < 0xFF000000u || (low >> 32) != 0) {
                const uint8_t carry = uint8_t(low >> 32);
                *o++ = uint8_t(cache + carry);
                while (--cache_size != 0)
                    *o++ = uint8_t(0xFF + carry);
                cache = uint8_t(low >> 24);
            }
            ++cache_size;
            low = (low & 0x00FFFFFF) << 8;
            range <<= RC_SHIFT_BITS;
        }
        const uint32_t kind = kinds[i];
        if (likely(kind <= SYM_BIT1)) {
            // Modelled bits are close to random: both outcomes are computed and one is selected
            // by mask instead of by a branch that would often be mispredicted.
            probability *cell = probs[i];
            const uint32_t p = *cell;
            const uint32_t bound = (range >> RC_BIT_MODEL_TOTAL_BITS) * p;
            const uint32_t mask = 0u - kind;
            low += bound & mask;
            range = kind != 0 ? range - bound : bound;
            // One formula for both updates: p - (p >> 5) after a 1 and p + ((2048 - p) >> 5)
            // after a 0, the latter as p - ceil((p - 2048) / 32) = p - ((p - 2017) >> 5) with an
            // arithmetic shift.
            const int32_t toward = int32_t(p) - int32_t(~mask & (RC_BIT_MODEL_TOTAL - 31));
            *cell = probability(int32_t(p) - (toward >> RC_MOVE_BITS));
        } else if (!may_flush || likely(kind != SYM_FLUSH)) {
            range >>= 1;
            low += range & (0u - (kind - SYM_DIRECT0));
        } else {
            // The flush steps are the tail of the queue; the resumable path does them.
            rc->low = low;
            rc->cache_size = cache_size;
            rc->range = range;
            rc->cache = cache;
            rc->bytes_out += uint64_t(o - start);
            *out_pos += size_t(o - start);
            rc->next_sym = i;
            return rce_emit_slow(rc, out, out_pos, out_size);
        }
    }
    rc->low = low;
    rc->cache_size = cache_size;
    rc->range = range;
    rc->cache = cache;
    rc->bytes_out += uint64_t(o - start);
    *out_pos += size_t(o - start);
    rc->queued = 0;
    rc->next_sym = 0;
    return false;
}

// Emits the queue. Returns true if the output filled before the queue was emptied (call again
// with more room), false once it is empty.
VURO_ALWAYS_INLINE bool rce_emit(range_encoder *rc, uint8_t *out, size_t *out_pos,
                                 size_t out_size) {
    return rce_emit_queue<true>(rc, out, out_pos, out_size);
}

// rce_emit for a queue that holds LZMA symbols but no flush steps: the per-symbol call of the
// encoder's coding loop.
VURO_ALWAYS_INLINE bool rce_emit_symbol(range_encoder *rc, uint8_t *out, size_t *out_pos,
                                        size_t out_size) {
    return rce_emit_queue<false>(rc, out, out_pos, out_size);
}

// Upper bound on the bytes still owed for the symbols already emitted, counting the flush.
VURO_ALWAYS_INLINE uint64_t rce_pending(const range_encoder *rc) {
    return rc->cache_size + 4;
}

// Drops the queued symbols; valid only while none of them has been emitted.
VURO_ALWAYS_INLINE void rce_discard(range_encoder *rc) {
    rc->queued = 0;
    rc->next_sym = 0;
}

// True if emitting the queue and then a final flush would bring bytes_out above limit.
bool rce_would_exceed(const range_encoder *rc, uint64_t limit);
