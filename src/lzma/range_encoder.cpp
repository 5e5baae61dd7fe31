// The parts of the range encoder off the per-symbol path: the resumable emitter with the final
// flush, and the output-limit simulation.
#include "lzma/range_encoder.h"

bool rce_emit_slow(range_encoder *rc, uint8_t *out, size_t *out_pos, size_t out_size) {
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
            break;
        }
    }
    rc->range = range;
    rc->low = low;
    rc->next_sym = i;
    if (i == end) {
        rc->queued = 0;
        rc->next_sym = 0;
        return false;
    }

    // The flush steps are always the tail of the queue. Each pushes one byte of low out; after
    // five every byte of the code the decoder needs (it starts by reading five) is written. The
    // range no longer matters, and setting it to the maximum keeps a resumed call from
    // normalizing again.
    rc->range = UINT32_MAX;
    while (rc->next_sym < rc->queued) {
        if (rce_shift_low(rc, out, out_pos, out_size)) return true;
        ++rc->next_sym;
    }
    rce_reset(rc);
    return false;
}

namespace {

// A shift_low that only counts. Returns true once the count would pass the limit.
struct rc_sim {
    uint64_t low;
    uint64_t cache_size;
    uint64_t count;
    uint32_t range;

    bool shift(uint64_t limit) {
        if (uint32_t(low) < 0xFF000000u || (low >> 32) != 0) {
            if (count + cache_size > limit) return true;
            count += cache_size;
            cache_size = 1;
        } else {
            ++cache_size;
        }
        low = (low & 0x00FFFFFF) << 8;
        return false;
    }

    bool normalize(uint64_t limit) {
        if (range < RC_TOP_VALUE) {
            if (shift(limit)) return true;
            range <<= RC_SHIFT_BITS;
        }
        return false;
    }
};

} // namespace

bool rce_would_exceed(const range_encoder *rc, uint64_t limit) {
    rc_sim sim{rc->low, rc->cache_size, rc->bytes_out, rc->range};
    for (uint32_t i = rc->next_sym; i < rc->queued; ++i) {
        const uint32_t kind = rc->sym_kinds[i];
        if (kind == SYM_FLUSH) break; // the final flush is simulated below in any case
        if (sim.normalize(limit)) return true;
        switch (kind) {
        case SYM_BIT0:
            sim.range = (sim.range >> RC_BIT_MODEL_TOTAL_BITS) * *rc->sym_probs[i];
            break;
        case SYM_BIT1: {
            const uint32_t bound = (sim.range >> RC_BIT_MODEL_TOTAL_BITS) * *rc->sym_probs[i];
            sim.low += bound;
            sim.range -= bound;
            break;
        }
        case SYM_DIRECT0:
            sim.range >>= 1;
            break;
        default: // SYM_DIRECT1
            sim.range >>= 1;
            sim.low += sim.range;
            break;
        }
    }
    if (sim.normalize(limit)) return true;
    for (int i = 0; i < 5; ++i)
        if (sim.shift(limit)) return true;
    return false;
}
