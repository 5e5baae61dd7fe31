// The LZMA decoder's fast loop: whole symbols without input checks, the hot values in locals.
#include "lzma/lzma_decoder_private.h"

namespace {

// A tree bit that loads both children of its cell while the bit is still being decoded and picks
// one afterwards: the load of the next cell then overlaps the multiply and compare of this bit
// instead of following them. pv holds the value of cell P[sym]. The normalisation keeps its
// branch: it is rarely taken, and two instructions instead of ten per bit matter more than its
// occasional misprediction.
#define fast_tree_bit(P, sym, pv)                                                                  \
    do {                                                                                           \
        rc_normalize_fast();                                                                       \
        size_t s2_ = 2 * size_t(sym);                                                              \
        uint32_t c0_ = (P)[s2_];                                                                   \
        const uint32_t c1_ = (P)[s2_ + 1];                                                         \
        rc_tree_bit_pick((P)[sym], pv, c0_, c1_, s2_);                                             \
        (sym) = s2_;                                                                               \
        (pv) = c0_;                                                                                \
    } while (0)

// The last bit of a tree, whose children would lie outside it.
#define fast_tree_bit_last(P, sym, pv)                                                             \
    do {                                                                                           \
        rc_normalize_fast();                                                                       \
        rc_bit_loaded((P)[sym], pv);                                                               \
        (sym) = 2 * (sym) + uint32_t(rc_m0 + 1);                                                   \
    } while (0)

// A 3-bit tree over P: sym ends as 8 + value.
#define fast_tree3(P, sym)                                                                         \
    do {                                                                                           \
        probability *const t3_ = (P);                                                              \
        uint32_t pv3_ = t3_[1];                                                                    \
        (sym) = 1;                                                                                 \
        fast_tree_bit(t3_, sym, pv3_);                                                             \
        fast_tree_bit(t3_, sym, pv3_);                                                             \
        fast_tree_bit_last(t3_, sym, pv3_);                                                        \
    } while (0)

// A 6-bit tree over P whose first cell the caller has loaded into pv: sym ends as 64 + value.
#define fast_tree6(P, sym, pv)                                                                     \
    do {                                                                                           \
        probability *const t6_ = (P);                                                              \
        (sym) = 1;                                                                                 \
        fast_tree_bit(t6_, sym, pv);                                                               \
        fast_tree_bit(t6_, sym, pv);                                                               \
        fast_tree_bit(t6_, sym, pv);                                                               \
        fast_tree_bit(t6_, sym, pv);                                                               \
        fast_tree_bit(t6_, sym, pv);                                                               \
        fast_tree_bit_last(t6_, sym, pv);                                                          \
    } while (0)

// An 8-bit tree over P: sym ends as 256 + value.
#define fast_tree8(P, sym)                                                                         \
    do {                                                                                           \
        probability *const t8_ = (P);                                                              \
        uint32_t pv8_ = t8_[1];                                                                    \
        (sym) = 1;                                                                                 \
        fast_tree_bit(t8_, sym, pv8_);                                                             \
        fast_tree_bit(t8_, sym, pv8_);                                                             \
        fast_tree_bit(t8_, sym, pv8_);                                                             \
        fast_tree_bit(t8_, sym, pv8_);                                                             \
        fast_tree_bit(t8_, sym, pv8_);                                                             \
        fast_tree_bit(t8_, sym, pv8_);                                                             \
        fast_tree_bit(t8_, sym, pv8_);                                                             \
        fast_tree_bit_last(t8_, sym, pv8_);                                                        \
    } while (0)

// One bit of a matched literal. mb is the match byte shifted so that its bit for this step sits
// at 0x100; offs is 0x100 while the decoded bits agree with the match byte, then 0. Both possible
// next cells are loaded before the bit is known, as in fast_tree_bit.
#define fast_matched_bit(lit, sym, offs, mb, pv)                                                   \
    do {                                                                                           \
        rc_normalize_fast();                                                                       \
        const uint32_t mbit_ = (mb) & (offs);                                                      \
        const uint32_t idx_ = (offs) + mbit_ + (sym);                                              \
        (mb) <<= 1;                                                                                \
        /* After a 0 the offset keeps the bits where the match byte has a 0, after a 1 those */    \
        /* where it has a 1; mbit_ is either 0 or all of offs. */                                  \
        const uint32_t o0_ = (offs) ^ mbit_;                                                       \
        uint32_t c0_ = (lit)[o0_ + ((mb)&o0_) + 2 * (sym)];                                        \
        const uint32_t c1_ = (lit)[mbit_ + ((mb)&mbit_) + 2 * (sym) + 1];                          \
        rc_bit_loaded_pick((lit)[idx_], pv, c0_, c1_);                                             \
        (sym) = 2 * (sym) + uint32_t(rc_m0 + 1);                                                   \
        (offs) = rc_mask_select(rc_m0, o0_, mbit_);                                                \
        (pv) = c0_;                                                                                \
    } while (0)

#define fast_matched_bit_last(lit, sym, offs, mb, pv)                                              \
    do {                                                                                           \
        rc_normalize_fast();                                                                       \
        rc_bit_loaded((lit)[(offs) + ((mb) & (offs)) + (sym)], pv);                                \
        (sym) = 2 * (sym) + uint32_t(rc_m0 + 1);                                                   \
    } while (0)

// The mid and high ranges of a length (10 to 273), once its choice bit has said 1.
#define fast_length_mid_high(ld, ps, out, t_sym)                                                   \
    do {                                                                                           \
        rc_normalize_fast();                                                                       \
        if (rc_is_0((ld).choice2)) {                                                               \
            rc_update_0((ld).choice2);                                                             \
            fast_tree3((ld).mid[ps], t_sym);                                                       \
            (out) = MATCH_LEN_MIN + LEN_LOW_SYMBOLS - LEN_MID_SYMBOLS + t_sym;                     \
        } else {                                                                                   \
            rc_update_1((ld).choice2);                                                             \
            fast_tree8((ld).high, t_sym);                                                          \
            (out) = MATCH_LEN_MIN + LEN_LOW_SYMBOLS + LEN_MID_SYMBOLS - LEN_HIGH_SYMBOLS + t_sym;  \
        }                                                                                          \
    } while (0)

// The length of a normal match into `out`, and the first cell of the distance-slot tree that
// the length selects into slot_pv. For lengths 2 to 9 the last length bit loads the cells of
// both lengths it can give and keeps one, so that the slot tree can start without waiting for
// a load; longer lengths all use the last tree.
#define fast_match_length(ld, ps, out, slot_pv)                                                    \
    do {                                                                                           \
        uint32_t t_sym;                                                                            \
        rc_normalize_fast();                                                                       \
        if (rc_is_0((ld).choice)) {                                                                \
            rc_update_0((ld).choice);                                                              \
            probability *const lo_ = (ld).low[ps];                                                 \
            uint32_t pv_ = lo_[1];                                                                 \
            t_sym = 1;                                                                             \
            fast_tree_bit(lo_, t_sym, pv_);                                                        \
            fast_tree_bit(lo_, t_sym, pv_);                                                        \
            /* t_sym is 4 to 7: the length is 2 * t_sym - 6 plus the last bit. */                  \
            (slot_pv) = c->dist_slot[my_min(2 * t_sym - 8, DIST_STATES - 1)][1];                   \
            const uint32_t slot_pv1_ = c->dist_slot[my_min(2 * t_sym - 7, DIST_STATES - 1)][1];    \
            rc_normalize_fast();                                                                   \
            rc_bit_loaded_pick(lo_[t_sym], pv_, slot_pv, slot_pv1_);                               \
            t_sym = 2 * t_sym + 1 + rc_m0;                                                         \
            (out) = MATCH_LEN_MIN - LEN_LOW_SYMBOLS + t_sym;                                       \
        } else {                                                                                   \
            rc_update_1((ld).choice);                                                              \
            (slot_pv) = c->dist_slot[DIST_STATES - 1][1];                                          \
            fast_length_mid_high(ld, ps, out, t_sym);                                              \
        }                                                                                          \
    } while (0)

// Length 2 to 273 from length decoder `ld` into `out`.
#define fast_length(ld, ps, out)                                                                   \
    do {                                                                                           \
        uint32_t t_sym;                                                                            \
        rc_normalize_fast();                                                                       \
        if (rc_is_0((ld).choice)) {                                                                \
            rc_update_0((ld).choice);                                                              \
            fast_tree3((ld).low[ps], t_sym);                                                       \
            (out) = MATCH_LEN_MIN - LEN_LOW_SYMBOLS + t_sym;                                       \
        } else {                                                                                   \
            rc_update_1((ld).choice);                                                              \
            fast_length_mid_high(ld, ps, out, t_sym);                                              \
        }                                                                                          \
    } while (0)

// Short distances (1 to 8) repeat a pattern of `back` bytes. It is built once in a 64-bit
// register: the `back` bytes before the write position times a multiplier that places copies of
// them every `back` bytes. Storing it every `step` bytes (the largest multiple of `back` up to 8)
// continues the pattern without reading back what was just written.
constexpr uint64_t PATTERN_MULT[9] = {
    0,
    0x0101010101010101,
    0x0001000100010001,
    0x0001000001000001,
    0x0000000100000001,
    0x0000010000000001,
    0x0001000000000001,
    0x0100000000000001,
    1,
};
constexpr uint8_t PATTERN_STEP[9] = {0, 8, 8, 6, 8, 5, 6, 7, 8};

// Copies a whole match of len bytes from physical index src to pos. It may write up to 30 bytes
// past the match: the caller has made sure that they lie at least 288 bytes before the end of the
// buffer, where they hold no valid history (it is at most size - 576 bytes long) and no source
// byte of this match (a source after pos starts at least 288 bytes further on).
VURO_ALWAYS_INLINE void fast_copy(uint8_t *buf, size_t pos, size_t src, size_t back, size_t len) {
    uint8_t *d = buf + pos;
    uint8_t *const end = d + len;
    if (likely(back >= 16)) {
        // Every 16-byte read ends at or before the write position: no overlap to care about.
        // The first 32 bytes are copied without a test: most matches are that short, and a loop
        // that ends after a varying one or two rounds is a branch the processor often misses.
        const uint8_t *s = buf + src;
        std::memcpy(d, s, 16);
        std::memcpy(d + 16, s + 16, 16);
        d += 32;
        s += 32;
        while (d < end) {
            std::memcpy(d, s, 16);
            d += 16;
            s += 16;
        }
    } else if (back <= 8) {
        // The source ends at pos (a distance this short never reaches around the wrap: pos is at
        // least WINDOW_REPEAT_MAX), and the 8 bytes before pos are written history or the guard
        // bytes of a reset: the load reads nothing unwritten.
        const uint64_t pattern = (read64le(buf + pos - 8) >> (64 - 8 * back)) * PATTERN_MULT[back];
        const size_t step = PATTERN_STEP[back];
        do {
            write64le(d, pattern);
            d += step;
        } while (d < end);
    } else {
        const uint8_t *s = buf + src;
        do {
            std::memcpy(d, s, 8);
            d += 8;
            s += 8;
        } while (d < end);
    }
}

} // namespace

// Kept out of line so that the hot values get the registers to themselves.
__attribute__((hot, noinline)) uint32_t
lzma_decode_fast(lzma1_decoder *c, uint8_t *buf, size_t buf_size, size_t history_max, bool wrapped,
                 size_t limit, const uint8_t *in, size_t in_size, bool size_known, lzma_regs *r) {
    uint32_t rc_range = r->range;
    uint32_t rc_code = r->code;
    uint32_t rc_bound;
    uint32_t rc_m0;
    uint32_t state = r->state;
    uint32_t rep0 = r->rep0;
    uint32_t rep1 = r->rep1;
    uint32_t rep2 = r->rep2;
    uint32_t rep3 = r->rep3;
    uint32_t len = r->len;
    size_t pos = r->pos;
    size_t in_pos = r->in_pos;

    const size_t in_end = in_size - LZMA_IN_REQUIRED;
    const uint32_t pos_mask = c->pos_mask;
    const uint32_t lc = c->literal_context_bits;
    const uint32_t literal_mask = c->literal_mask;
    const size_t full_max = history_max;
    const size_t wrap_add = buf_size - WINDOW_REPEAT_MAX;
    // The byte before pos, kept in a register: after a match it is taken from the match source,
    // which does not wait for the copy's stores.
    // With no history (right after a reset) the previous byte is 0, whatever lies before pos.
    uint32_t prev = !wrapped && pos == WINDOW_INIT_POS ? 0 : buf[pos - 1];
    uint32_t result = FAST_BOUNDARY;

    do {
        const uint32_t ps = uint32_t(pos) & pos_mask;
        rc_normalize_fast();
        if (rc_is_0(c->is_match[state][ps])) {
            rc_update_0(c->is_match[state][ps]);
            probability *const lit =
                c->literal + literal_coder_offset(literal_mask, lc, uint32_t(pos), prev);
            size_t sym = 1;
            if (state_is_literal(state)) {
                uint32_t pv = lit[1];
                fast_tree_bit(lit, sym, pv);
                fast_tree_bit(lit, sym, pv);
                fast_tree_bit(lit, sym, pv);
                fast_tree_bit(lit, sym, pv);
                fast_tree_bit(lit, sym, pv);
                fast_tree_bit(lit, sym, pv);
                fast_tree_bit(lit, sym, pv);
                fast_tree_bit_last(lit, sym, pv);
                state = state < 4 ? 0 : state - 3;
            } else {
                const size_t back = size_t(rep0) + 1;
                const size_t src = pos - back + (back > pos ? wrap_add : 0);
                uint32_t mb = uint32_t(buf[src]) << 1;
                uint32_t offs = 0x100;
                uint32_t pv = lit[offs + (mb & offs) + 1];
                fast_matched_bit(lit, sym, offs, mb, pv);
                fast_matched_bit(lit, sym, offs, mb, pv);
                fast_matched_bit(lit, sym, offs, mb, pv);
                fast_matched_bit(lit, sym, offs, mb, pv);
                fast_matched_bit(lit, sym, offs, mb, pv);
                fast_matched_bit(lit, sym, offs, mb, pv);
                fast_matched_bit(lit, sym, offs, mb, pv);
                fast_matched_bit_last(lit, sym, offs, mb, pv);
                state = state < 10 ? state - 3 : state - 6;
            }
            prev = sym & 0xFF;
            buf[pos++] = uint8_t(prev);
            continue;
        }
        rc_update_1(c->is_match[state][ps]);

        rc_normalize_fast();
        if (rc_is_0(c->is_rep[state])) {
            rc_update_0(c->is_rep[state]);
            state = state < LIT_STATES ? 7 : 10;
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            uint32_t slot_pv;
            fast_match_length(c->match_len, ps, len, slot_pv);

            size_t slot;
            fast_tree6(c->dist_slot[dist_state_of(len)], slot, slot_pv);
            slot -= DIST_SLOTS;
            if (slot < DIST_MODEL_START) {
                rep0 = slot;
            } else {
                const uint32_t n = (slot >> 1) - 1;
                uint32_t dist = 2 | (slot & 1);
                if (slot < DIST_MODEL_END) {
                    dist <<= n;
                    // Tree cell m of this slot is dist_special[dist - slot - 1 + m].
                    probability *const sp = c->dist_special + (dist - slot);
                    uint32_t m = 1;
                    // The branch-free normalisations here and in the direct bits read one byte
                    // ahead. Each normalisation takes one byte and a bit shrinks the range by at
                    // most about 6 bits (1 for a direct bit), so at most 18 bytes are used before
                    // the align bits, well inside the input guaranteed to the fast loop.
                    for (uint32_t k = 0; k < n; ++k) {
                        rc_normalize_select();
                        const uint32_t pv = sp[m - 1];
                        rc_bit_loaded(sp[m - 1], pv);
                        m = 2 * m + 1 + rc_m0;
                        dist += (1 + rc_m0) << k;
                    }
                } else {
                    for (uint32_t k = n - ALIGN_BITS; k != 0; --k) {
                        rc_normalize_select();
                        rc_direct_select(dist);
                    }
                    dist <<= ALIGN_BITS;
                    {
                        // A distance this long mostly misses the cache, and the copy and the
                        // next literal wait on its source. Only the 4 align bits are still
                        // unknown: the source lies within 16 bytes, so its lines can be
                        // fetched while they are being decoded.
                        const size_t hb = size_t(dist) + ALIGN_SIZE;
                        const uintptr_t hs = uintptr_t(buf) + pos - hb + (hb > pos ? wrap_add : 0);
                        __builtin_prefetch(reinterpret_cast<const void *>(hs));
                        __builtin_prefetch(reinterpret_cast<const void *>(hs + ALIGN_MASK));
                    }
                    probability *const al = c->dist_align;
                    size_t m = 1;
                    uint32_t pv = al[1];
                    fast_tree_bit(al, m, pv);
                    dist += 1 + rc_m0;
                    fast_tree_bit(al, m, pv);
                    dist += (1 + rc_m0) << 1;
                    fast_tree_bit(al, m, pv);
                    dist += (1 + rc_m0) << 2;
                    fast_tree_bit_last(al, m, pv);
                    dist += (1 + rc_m0) << 3;
                }
                rep0 = dist;
                if (unlikely(rep0 == UINT32_MAX)) {
                    // End marker. pos is below the limit here, so only an unknown size accepts
                    // it; the final normalisation is resumable and left to the caller.
                    result = size_known ? FAST_ERROR : FAST_EOPM;
                    break;
                }
            }
            if (unlikely(rep0 >= (wrapped ? full_max : my_min(pos - WINDOW_INIT_POS, full_max)))) {
                result = FAST_ERROR;
                break;
            }
        } else {
            rc_update_1(c->is_rep[state]);
            if (unlikely(!wrapped && pos == WINDOW_INIT_POS)) {
                // No history at all.
                result = FAST_ERROR;
                break;
            }
            rc_normalize_fast();
            if (rc_is_0(c->is_rep0[state])) {
                rc_update_0(c->is_rep0[state]);
                rc_normalize_fast();
                if (rc_is_0(c->is_rep0_long[state][ps])) {
                    rc_update_0(c->is_rep0_long[state][ps]);
                    state = state < LIT_STATES ? 9 : 11;
                    const size_t back = size_t(rep0) + 1;
                    prev = buf[pos - back + (back > pos ? wrap_add : 0)];
                    buf[pos++] = uint8_t(prev);
                    continue;
                }
                rc_update_1(c->is_rep0_long[state][ps]);
            } else {
                rc_update_1(c->is_rep0[state]);
                rc_normalize_fast();
                if (rc_is_0(c->is_rep1[state])) {
                    rc_update_0(c->is_rep1[state]);
                    const uint32_t t = rep1;
                    rep1 = rep0;
                    rep0 = t;
                } else {
                    rc_update_1(c->is_rep1[state]);
                    rc_normalize_fast();
                    if (rc_is_0(c->is_rep2[state])) {
                        rc_update_0(c->is_rep2[state]);
                        const uint32_t t = rep2;
                        rep2 = rep1;
                        rep1 = rep0;
                        rep0 = t;
                    } else {
                        rc_update_1(c->is_rep2[state]);
                        const uint32_t t = rep3;
                        rep3 = rep2;
                        rep2 = rep1;
                        rep1 = rep0;
                        rep0 = t;
                    }
                }
            }
            state = state < LIT_STATES ? 8 : 11;
            fast_length(c->rep_len, ps, len);
        }

        // The match copy.
        const size_t back = size_t(rep0) + 1;
        const size_t src = pos - back + (back > pos ? wrap_add : 0);
        if (unlikely(len > limit - pos)) {
            const size_t room = limit - pos;
            copy_exact(buf, pos, src, back, room);
            pos = limit;
            len -= uint32_t(room);
            result = FAST_COPY;
            break;
        }
        if (likely(pos + WINDOW_REPEAT_MAX <= buf_size))
            fast_copy(buf, pos, src, back, len);
        else
            copy_exact(buf, pos, src, back, len);
        // The last byte of the match equals its source's last byte, also when they overlap.
        prev = buf[src + len - 1];
        pos += len;
    } while (in_pos < in_end && pos < limit);

    r->range = rc_range;
    r->code = rc_code;
    r->state = state;
    r->rep0 = rep0;
    r->rep1 = rep1;
    r->rep2 = rep2;
    r->rep3 = rep3;
    r->len = len;
    r->pos = pos;
    r->in_pos = in_pos;
    return result;
}
