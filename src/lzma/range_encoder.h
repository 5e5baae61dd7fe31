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

VURO_ALWAYS_INLINE void rce_bit(range_encoder *rc, probability *cell, uint32_t bit) {
    rc->sym_kinds[rc->queued] = uint8_t(bit);
    rc->sym_probs[rc->queued] = cell;
    ++rc->queued;
}

// The n bits of symbol from the most significant down; the cell index starts at 1 and becomes
// index * 2 + bit after each bit.
VURO_ALWAYS_INLINE void rce_tree(range_encoder *rc, probability *cells, uint32_t n,
                                 uint32_t symbol) {
    uint32_t index = 1;
    do {
        --n;
        const uint32_t bit = (symbol >> n) & 1;
        rce_bit(rc, &cells[index], bit);
        index = (index << 1) + bit;
    } while (n != 0);
}

// The same walk with the bits taken from the least significant up.
VURO_ALWAYS_INLINE void rce_tree_reverse(range_encoder *rc, probability *cells, uint32_t n,
                                         uint32_t symbol) {
    uint32_t index = 1;
    do {
        const uint32_t bit = symbol & 1;
        symbol >>= 1;
        rce_bit(rc, &cells[index], bit);
        index = (index << 1) + bit;
    } while (--n != 0);
}

// The n low bits of value as direct bits, most significant first.
VURO_ALWAYS_INLINE void rce_direct(range_encoder *rc, uint32_t value, uint32_t n) {
    do {
        --n;
        rc->sym_kinds[rc->queued] = uint8_t(SYM_DIRECT0 + ((value >> n) & 1));
        ++rc->queued;
    } while (n != 0);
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

// Emits the queue. Returns true if the output filled before the queue was emptied (call again
// with more room), false once it is empty.
bool rce_emit_slow(range_encoder *rc, uint8_t *out, size_t *out_pos, size_t out_size);

VURO_ALWAYS_INLINE bool rce_emit(range_encoder *rc, uint8_t *out, size_t *out_pos,
                                 size_t out_size) {
    uint32_t i = rc->next_sym;
    const uint32_t end = rc->queued;
    uint32_t range = rc->range;
    uint64_t low = rc->low;
    for (; i < end; ++i) {
        if (range < RC_TOP_VALUE) {
            rc->range = range;
            rc->low = low;
            if (rce_shift_low(rc, out, out_pos, out_size)) {
                rc->next_sym = i;
                return true;
            }
            low = rc->low;
            range <<= RC_SHIFT_BITS;
        }
        const uint32_t kind = rc->sym_kinds[i];
        if (kind <= SYM_BIT1) {
            probability *cell = rc->sym_probs[i];
            const uint32_t p = *cell;
            const uint32_t bound = (range >> RC_BIT_MODEL_TOTAL_BITS) * p;
            if (kind == SYM_BIT0) {
                range = bound;
                *cell = probability(p + ((RC_BIT_MODEL_TOTAL - p) >> RC_MOVE_BITS));
            } else {
                low += bound;
                range -= bound;
                *cell = probability(p - (p >> RC_MOVE_BITS));
            }
        } else if (kind != SYM_FLUSH) {
            range >>= 1;
            if (kind == SYM_DIRECT1) low += range;
        } else {
            rc->range = range;
            rc->low = low;
            rc->next_sym = i;
            return rce_emit_slow(rc, out, out_pos, out_size);
        }
    }
    rc->range = range;
    rc->low = low;
    rc->queued = 0;
    rc->next_sym = 0;
    return false;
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
