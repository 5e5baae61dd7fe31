// The LZMA decoder. A fast loop decodes whole symbols without input checks while enough input
// and window space remain; a resumable path, which can stop before any bit and continue in the
// next call, handles the rest. Both leave the same state behind.
#include "lzma/lzma_decoder.h"

#include "core/filter_coders.h"
#include "lzma/lzma_options.h"
#include "lzma/range_decoder.h"

namespace {

// Resume points: where the next call continues.
enum : uint32_t {
    STEP_NORMALIZE = 0, // normalisation of the end check (known size reached)
    STEP_IS_MATCH = 1,  // a new symbol: end check, then the is_match bit
    STEP_LITERAL = 2,
    STEP_LITERAL_MATCHED = 3,
    STEP_LITERAL_WRITE = 4,
    STEP_IS_REP = 5,
    STEP_MATCH_LEN_CHOICE = 6,
    STEP_MATCH_LEN_CHOICE2 = 7,
    STEP_MATCH_LEN_BITTREE = 8,
    STEP_DIST_SLOT = 9,
    STEP_DIST_MODEL = 10,
    STEP_DIRECT = 11,
    STEP_ALIGN = 12,
    STEP_EOPM = 13,
    STEP_IS_REP0 = 14,
    STEP_SHORTREP = 15,
    STEP_IS_REP0_LONG = 16,
    STEP_IS_REP1 = 17,
    STEP_IS_REP2 = 18,
    STEP_REP_LEN_CHOICE = 19,
    STEP_REP_LEN_CHOICE2 = 20,
    STEP_REP_LEN_BITTREE = 21,
    STEP_COPY = 22,
};

struct length_decoder {
    probability choice;
    probability choice2;
    probability low[POS_STATES_MAX][LEN_LOW_SYMBOLS];
    probability mid[POS_STATES_MAX][LEN_MID_SYMBOLS];
    probability high[LEN_HIGH_SYMBOLS];
};

struct lzma1_decoder : lzma_symbol_probs {
    length_decoder match_len;
    length_decoder rep_len;

    range_decoder rc;
    uint32_t state;
    uint32_t rep0;
    uint32_t rep1;
    uint32_t rep2;
    uint32_t rep3;
    uint32_t pos_mask;
    uint32_t literal_context_bits;
    uint32_t literal_mask;
    uint64_t uncompressed_size;
    bool allow_eopm;

    uint32_t sequence;
    probability *probs; // tree in progress
    uint32_t symbol;    // tree accumulator, or the pending literal
    uint32_t bit_limit; // end value or remaining bit count of the tree in progress
    uint32_t offset;    // matched-literal offset, or bit weight within a reverse tree
    uint32_t len;       // match length (to be copied); the match byte during a matched literal
};

void length_decoder_reset(length_decoder *ld, uint32_t pos_states) {
    ld->choice = RC_PROB_INIT;
    ld->choice2 = RC_PROB_INIT;
    for (uint32_t ps = 0; ps < pos_states; ++ps) {
        probs_reset(ld->low[ps]);
        probs_reset(ld->mid[ps]);
    }
    probs_reset(ld->high);
}

// ---- Resumable building blocks ----------------------------------------------------------------

// One bit of a tree over `probs`, accumulated in `symbol`, resumable at `seq`.
#define safe_bit_tree(seq)                                                                         \
    do {                                                                                           \
        rc_normalize_safe(seq);                                                                    \
        rc_bit_branchless(probs[symbol], symbol);                                                  \
    } while (0)

// Copies exactly n bytes from physical index src to pos, forward, so that a source that overlaps
// the destination repeats its pattern.
VURO_ALWAYS_INLINE void copy_exact(uint8_t *buf, size_t dst, size_t src, size_t back, size_t n) {
    if (back >= n) {
        std::memcpy(buf + dst, buf + src, n);
    } else if (back == 1) {
        std::memset(buf + dst, buf[src], n);
    } else {
        for (size_t i = 0; i < n; ++i)
            buf[dst + i] = buf[src + i];
    }
}

// ---- Fast loop --------------------------------------------------------------------------------

// The hot values of a call, handed to the fast loop and back.
struct lzma_regs {
    uint32_t range;
    uint32_t code;
    uint32_t state;
    uint32_t rep0;
    uint32_t rep1;
    uint32_t rep2;
    uint32_t rep3;
    uint32_t len;
    size_t pos;
    size_t in_pos;
};

// How the fast loop ended.
enum : uint32_t {
    FAST_BOUNDARY, // before a symbol, because the input or the window room ran low
    FAST_COPY,     // a match reached the limit; len bytes of it are still owed
    FAST_EOPM,     // an end marker with an unknown size: its final normalisation follows
    FAST_ERROR,    // damaged data; the symbol is abandoned
};

// A tree bit that loads both children of its cell while the bit is still being decoded and picks
// one afterwards: the load of the next cell then overlaps the multiply and compare of this bit
// instead of following them. pv holds the value of cell P[sym]. The normalisation keeps its
// branch: it is rarely taken, and two instructions instead of ten per bit matter more than its
// occasional misprediction.
#define fast_tree_bit(P, sym, pv)                                                                  \
    do {                                                                                           \
        rc_normalize_fast();                                                                       \
        uint32_t c0_ = (P)[2 * (sym)];                                                             \
        const uint32_t c1_ = (P)[2 * (sym) + 1];                                                   \
        rc_bit_loaded_pick((P)[sym], pv, c0_, c1_);                                                \
        (sym) = 2 * (sym) + 1 + rc_m0;                                                             \
        (pv) = c0_;                                                                                \
    } while (0)

// The last bit of a tree, whose children would lie outside it.
#define fast_tree_bit_last(P, sym, pv)                                                             \
    do {                                                                                           \
        rc_normalize_fast();                                                                       \
        rc_bit_loaded((P)[sym], pv);                                                               \
        (sym) = 2 * (sym) + 1 + rc_m0;                                                             \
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
        (sym) = 2 * (sym) + 1 + rc_m0;                                                             \
        (offs) = rc_mask_select(rc_m0, o0_, mbit_);                                                \
        (pv) = c0_;                                                                                \
    } while (0)

#define fast_matched_bit_last(lit, sym, offs, mb, pv)                                              \
    do {                                                                                           \
        rc_normalize_fast();                                                                       \
        rc_bit_loaded((lit)[(offs) + ((mb) & (offs)) + (sym)], pv);                                \
        (sym) = 2 * (sym) + 1 + rc_m0;                                                             \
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
            rc_normalize_fast();                                                                   \
            if (rc_is_0((ld).choice2)) {                                                           \
                rc_update_0((ld).choice2);                                                         \
                fast_tree3((ld).mid[ps], t_sym);                                                   \
                (out) = MATCH_LEN_MIN + LEN_LOW_SYMBOLS - LEN_MID_SYMBOLS + t_sym;                 \
            } else {                                                                               \
                rc_update_1((ld).choice2);                                                         \
                fast_tree8((ld).high, t_sym);                                                      \
                (out) =                                                                            \
                    MATCH_LEN_MIN + LEN_LOW_SYMBOLS + LEN_MID_SYMBOLS - LEN_HIGH_SYMBOLS + t_sym;  \
            }                                                                                      \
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
            rc_normalize_fast();                                                                   \
            if (rc_is_0((ld).choice2)) {                                                           \
                rc_update_0((ld).choice2);                                                         \
                fast_tree3((ld).mid[ps], t_sym);                                                   \
                (out) = MATCH_LEN_MIN + LEN_LOW_SYMBOLS - LEN_MID_SYMBOLS + t_sym;                 \
            } else {                                                                               \
                rc_update_1((ld).choice2);                                                         \
                fast_tree8((ld).high, t_sym);                                                      \
                (out) =                                                                            \
                    MATCH_LEN_MIN + LEN_LOW_SYMBOLS + LEN_MID_SYMBOLS - LEN_HIGH_SYMBOLS + t_sym;  \
            }                                                                                      \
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

// Copies a whole match of len bytes from physical index src to pos. It may write up to 15 bytes
// past the match: the caller has made sure that they lie at least 288 bytes before the end of the
// buffer, where they hold no valid history (it is at most size - 576 bytes long) and no source
// byte of this match (a source after pos starts at least 288 bytes further on).
VURO_ALWAYS_INLINE void fast_copy(uint8_t *buf, size_t pos, size_t src, size_t back, size_t len) {
    uint8_t *d = buf + pos;
    uint8_t *const end = d + len;
    if (likely(back >= 16)) {
        // Every 16-byte read ends at or before the write position: no overlap to care about.
        const uint8_t *s = buf + src;
        do {
            std::memcpy(d, s, 16);
            d += 16;
            s += 16;
        } while (d < end);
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

// Decodes whole symbols while more than LZMA_IN_REQUIRED input bytes remain and pos is below
// the limit; needs both on entry. No input checks and no resume points: a symbol is either
// decoded completely or (FAST_ERROR) abandoned. Kept out of line so that the hot values get
// the registers to themselves.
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
            uint32_t sym = 1;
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

            uint32_t slot;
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
                    probability *const al = c->dist_align;
                    uint32_t m = 1;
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

} // namespace

vuro_ret lzma1_decode(void *coder_ptr, dict_window *dict, const uint8_t *in, size_t *in_pos_ptr,
                      size_t in_size) {
    auto *c = static_cast<lzma1_decoder *>(coder_ptr);

    // The 5-byte start sequence of the range decoder.
    while (c->rc.init_bytes_left > 0) {
        if (*in_pos_ptr == in_size) return VURO_OK;
        if (c->rc.init_bytes_left == RC_INIT_BYTES && in[*in_pos_ptr] != 0) return VURO_DATA_ERROR;
        c->rc.code = (c->rc.code << 8) | in[*in_pos_ptr];
        ++*in_pos_ptr;
        --c->rc.init_bytes_left;
    }

    uint8_t *const buf = dict->buf;
    const size_t buf_size = dict->size;
    const bool wrapped = dict->has_wrapped;
    const size_t full_max = dict->history_max;
    size_t pos = dict->pos;
    const size_t pos_start = pos;
    size_t limit = dict->limit;

    // With a known size that ends within this call's window space, the call stops at it.
    const bool size_known = c->uncompressed_size != VURO_VLI_UNKNOWN;
    bool end_in_call = false;
    if (size_known && c->uncompressed_size <= limit - pos) {
        limit = pos + size_t(c->uncompressed_size);
        end_in_call = true;
    }

    size_t in_pos = *in_pos_ptr;
    uint32_t rc_range = c->rc.range;
    uint32_t rc_code = c->rc.code;
    uint32_t rc_bound;
    uint32_t rc_bit;
    uint32_t rc_mask;

    uint32_t state = c->state;
    uint32_t rep0 = c->rep0;
    uint32_t rep1 = c->rep1;
    uint32_t rep2 = c->rep2;
    uint32_t rep3 = c->rep3;
    const uint32_t pos_mask = c->pos_mask;
    const uint32_t lc = c->literal_context_bits;
    const uint32_t literal_mask = c->literal_mask;

    uint32_t sequence = c->sequence;
    probability *probs = c->probs;
    uint32_t symbol = c->symbol;
    uint32_t bit_limit = c->bit_limit;
    uint32_t offset = c->offset;
    uint32_t len = c->len;

    vuro_ret ret = VURO_OK;

#define history_full() (wrapped ? full_max : my_min(pos - WINDOW_INIT_POS, full_max))
#define history_index(distance)                                                                    \
    (size_t(distance) + 1 <= pos ? pos - (size_t(distance) + 1)                                    \
                                 : pos - (size_t(distance) + 1) + buf_size - WINDOW_REPEAT_MAX)
// An end marker may end the data: the size is unknown, or the known size has been reached and
// markers are allowed after it.
#define eopm_acceptable() (!size_known || (end_in_call && pos == limit && c->allow_eopm))

    for (;;) {
        const uint32_t pos_state = uint32_t(pos) & pos_mask;
        switch (sequence) {
        case STEP_IS_MATCH:
            if (in_size - in_pos > LZMA_IN_REQUIRED && pos < limit) {
                lzma_regs regs = {rc_range, rc_code, state, rep0, rep1,
                                  rep2,     rep3,    len,   pos,  in_pos};
                const uint32_t exit = lzma_decode_fast(c, buf, buf_size, full_max, wrapped, limit,
                                                       in, in_size, size_known, &regs);
                rc_range = regs.range;
                rc_code = regs.code;
                state = regs.state;
                rep0 = regs.rep0;
                rep1 = regs.rep1;
                rep2 = regs.rep2;
                rep3 = regs.rep3;
                len = regs.len;
                pos = regs.pos;
                in_pos = regs.in_pos;
                if (exit == FAST_COPY) {
                    sequence = STEP_COPY;
                } else if (exit == FAST_EOPM) {
                    sequence = STEP_EOPM;
                } else if (exit == FAST_ERROR) {
                    ret = VURO_DATA_ERROR;
                    goto out;
                }
                continue;
            }
            if (!(end_in_call && pos == limit)) goto is_match_bit;
            [[fallthrough]];

        case STEP_NORMALIZE:
            // End check: the known size has been reached.
            rc_normalize_safe(STEP_NORMALIZE);
            if (rc_code == 0) {
                ret = VURO_STREAM_END;
                goto out;
            }
            if (!c->allow_eopm) {
                ret = VURO_DATA_ERROR;
                goto out;
            }
            // Only an end marker may follow; anything else would be output beyond the size.

        is_match_bit:
            rc_normalize_safe(STEP_IS_MATCH);
            if (rc_is_0(c->is_match[state][pos_state])) {
                rc_update_0(c->is_match[state][pos_state]);
                probs = c->literal + literal_coder_offset(literal_mask, lc, uint32_t(pos),
                                                          history_full() == 0 ? 0 : buf[pos - 1]);
                symbol = 1;
                if (state_is_literal(state)) goto literal;
                len = buf[history_index(rep0)];
                offset = 0x100;
                goto literal_matched;
            }
            rc_update_1(c->is_match[state][pos_state]);
            [[fallthrough]];

        case STEP_IS_REP:
            rc_normalize_safe(STEP_IS_REP);
            if (rc_is_0(c->is_rep[state])) {
                rc_update_0(c->is_rep[state]);
                state = state_after_match(state);
                rep3 = rep2;
                rep2 = rep1;
                rep1 = rep0;
                goto match_len_choice;
            }
            rc_update_1(c->is_rep[state]);
            if (history_full() == 0) {
                ret = VURO_DATA_ERROR;
                sequence = STEP_IS_REP;
                goto out;
            }
            goto is_rep0;

        case STEP_LITERAL:
        literal:
            do {
                safe_bit_tree(STEP_LITERAL);
            } while (symbol < 0x100);
            symbol -= 0x100;
            state = state_after_literal(state);
            goto literal_write;

        case STEP_LITERAL_MATCHED:
        literal_matched:
            do {
                const uint32_t match_byte = len << 1;
                const uint32_t match_bit = match_byte & offset;
                rc_normalize_safe(STEP_LITERAL_MATCHED);
                len = match_byte;
                rc_bit_branchless(probs[offset + match_bit + symbol], symbol);
                offset &= match_bit ^ ~rc_mask;
            } while (symbol < 0x100);
            symbol -= 0x100;
            state = state_after_literal(state);
            [[fallthrough]];

        case STEP_LITERAL_WRITE:
        literal_write:
            if (pos == limit) {
                sequence = STEP_LITERAL_WRITE;
                goto out;
            }
            buf[pos++] = uint8_t(symbol);
            sequence = STEP_IS_MATCH;
            continue;

        case STEP_MATCH_LEN_CHOICE:
        match_len_choice:
            rc_normalize_safe(STEP_MATCH_LEN_CHOICE);
            if (rc_is_0(c->match_len.choice)) {
                rc_update_0(c->match_len.choice);
                probs = c->match_len.low[pos_state];
                bit_limit = LEN_LOW_SYMBOLS;
                len = MATCH_LEN_MIN;
                goto match_len_tree;
            }
            rc_update_1(c->match_len.choice);
            [[fallthrough]];

        case STEP_MATCH_LEN_CHOICE2:
            rc_normalize_safe(STEP_MATCH_LEN_CHOICE2);
            if (rc_is_0(c->match_len.choice2)) {
                rc_update_0(c->match_len.choice2);
                probs = c->match_len.mid[pos_state];
                bit_limit = LEN_MID_SYMBOLS;
                len = MATCH_LEN_MIN + LEN_LOW_SYMBOLS;
            } else {
                rc_update_1(c->match_len.choice2);
                probs = c->match_len.high;
                bit_limit = LEN_HIGH_SYMBOLS;
                len = MATCH_LEN_MIN + LEN_LOW_SYMBOLS + LEN_MID_SYMBOLS;
            }
        match_len_tree:
            symbol = 1;
            [[fallthrough]];

        case STEP_MATCH_LEN_BITTREE:
            do {
                safe_bit_tree(STEP_MATCH_LEN_BITTREE);
            } while (symbol < bit_limit);
            len += symbol - bit_limit;
            probs = c->dist_slot[dist_state_of(len)];
            symbol = 1;
            [[fallthrough]];

        case STEP_DIST_SLOT:
            do {
                safe_bit_tree(STEP_DIST_SLOT);
            } while (symbol < DIST_SLOTS);
            symbol -= DIST_SLOTS;
            if (symbol < DIST_MODEL_START) {
                rep0 = symbol;
                goto dist_done;
            }
            bit_limit = (symbol >> 1) - 1;
            rep0 = 2 | (symbol & 1);
            if (symbol < DIST_MODEL_END) {
                rep0 <<= bit_limit;
                // Tree cell m of this slot is dist_special[rep0 - slot - 1 + m]; probs points
                // at cell 1 so that it never lies before the array.
                probs = c->dist_special + (rep0 - symbol);
                symbol = 1;
                offset = 1;
                goto dist_model;
            }
            bit_limit -= ALIGN_BITS;
            goto direct;

        case STEP_DIST_MODEL:
        dist_model:
            do {
                rc_normalize_safe(STEP_DIST_MODEL);
                rc_bit_branchless(probs[symbol - 1], symbol);
                rep0 += offset & rc_mask;
                offset <<= 1;
            } while (--bit_limit != 0);
            goto dist_done;

        case STEP_DIRECT:
        direct:
            do {
                rc_normalize_safe(STEP_DIRECT);
                rc_direct(rep0);
            } while (--bit_limit != 0);
            rep0 <<= ALIGN_BITS;
            probs = c->dist_align;
            symbol = 1;
            offset = 1;
            bit_limit = ALIGN_BITS;
            [[fallthrough]];

        case STEP_ALIGN:
            do {
                rc_normalize_safe(STEP_ALIGN);
                rc_bit_branchless(probs[symbol], symbol);
                rep0 += offset & rc_mask;
                offset <<= 1;
            } while (--bit_limit != 0);

        dist_done:
            if (rep0 == UINT32_MAX) {
                if (!eopm_acceptable()) {
                    ret = VURO_DATA_ERROR;
                    sequence = STEP_IS_MATCH;
                    goto out;
                }
                goto eopm;
            }
            if (rep0 >= history_full()) {
                ret = VURO_DATA_ERROR;
                sequence = STEP_IS_MATCH;
                goto out;
            }
            goto copy;

        case STEP_IS_REP0:
        is_rep0:
            rc_normalize_safe(STEP_IS_REP0);
            if (rc_is_0(c->is_rep0[state])) {
                rc_update_0(c->is_rep0[state]);
                goto is_rep0_long;
            }
            rc_update_1(c->is_rep0[state]);
            goto is_rep1;

        case STEP_IS_REP0_LONG:
        is_rep0_long:
            rc_normalize_safe(STEP_IS_REP0_LONG);
            if (rc_is_0(c->is_rep0_long[state][pos_state])) {
                rc_update_0(c->is_rep0_long[state][pos_state]);
                state = state_after_short_rep(state);
                goto shortrep;
            }
            rc_update_1(c->is_rep0_long[state][pos_state]);
            state = state_after_long_rep(state);
            goto rep_len_choice;

        case STEP_IS_REP1:
        is_rep1:
            rc_normalize_safe(STEP_IS_REP1);
            if (rc_is_0(c->is_rep1[state])) {
                rc_update_0(c->is_rep1[state]);
                const uint32_t t = rep1;
                rep1 = rep0;
                rep0 = t;
                state = state_after_long_rep(state);
                goto rep_len_choice;
            }
            rc_update_1(c->is_rep1[state]);
            [[fallthrough]];

        case STEP_IS_REP2:
            rc_normalize_safe(STEP_IS_REP2);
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
            state = state_after_long_rep(state);
            [[fallthrough]];

        case STEP_REP_LEN_CHOICE:
        rep_len_choice:
            rc_normalize_safe(STEP_REP_LEN_CHOICE);
            if (rc_is_0(c->rep_len.choice)) {
                rc_update_0(c->rep_len.choice);
                probs = c->rep_len.low[pos_state];
                bit_limit = LEN_LOW_SYMBOLS;
                len = MATCH_LEN_MIN;
                goto rep_len_tree;
            }
            rc_update_1(c->rep_len.choice);
            [[fallthrough]];

        case STEP_REP_LEN_CHOICE2:
            rc_normalize_safe(STEP_REP_LEN_CHOICE2);
            if (rc_is_0(c->rep_len.choice2)) {
                rc_update_0(c->rep_len.choice2);
                probs = c->rep_len.mid[pos_state];
                bit_limit = LEN_MID_SYMBOLS;
                len = MATCH_LEN_MIN + LEN_LOW_SYMBOLS;
            } else {
                rc_update_1(c->rep_len.choice2);
                probs = c->rep_len.high;
                bit_limit = LEN_HIGH_SYMBOLS;
                len = MATCH_LEN_MIN + LEN_LOW_SYMBOLS + LEN_MID_SYMBOLS;
            }
        rep_len_tree:
            symbol = 1;
            [[fallthrough]];

        case STEP_REP_LEN_BITTREE:
            do {
                safe_bit_tree(STEP_REP_LEN_BITTREE);
            } while (symbol < bit_limit);
            len += symbol - bit_limit;
            [[fallthrough]];

        case STEP_COPY:
        copy:
            if (pos == limit) {
                sequence = STEP_COPY;
                goto out;
            }
            {
                const size_t n = my_min(limit - pos, size_t(len));
                copy_exact(buf, pos, history_index(rep0), size_t(rep0) + 1, n);
                pos += n;
                len -= uint32_t(n);
            }
            if (len != 0) {
                sequence = STEP_COPY;
                goto out;
            }
            sequence = STEP_IS_MATCH;
            continue;

        case STEP_SHORTREP:
        shortrep:
            if (pos == limit) {
                sequence = STEP_SHORTREP;
                goto out;
            }
            buf[pos] = buf[history_index(rep0)];
            ++pos;
            sequence = STEP_IS_MATCH;
            continue;

        case STEP_EOPM:
        eopm:
            rc_normalize_safe(STEP_EOPM);
            ret = rc_code == 0 ? VURO_STREAM_END : VURO_DATA_ERROR;
            sequence = STEP_EOPM;
            goto out;

        default:
            ret = VURO_PROG_ERROR;
            goto out;
        }
    }

out:
#undef history_full
#undef history_index
#undef eopm_acceptable
    // Output owed beyond the known size: the data wants more than its size allows.
    if (ret == VURO_OK && end_in_call && pos == limit &&
        (sequence == STEP_LITERAL_WRITE || sequence == STEP_SHORTREP || sequence == STEP_COPY))
        ret = VURO_DATA_ERROR;

    dict->pos = pos;
    if (!wrapped) dict->full = my_min(pos - WINDOW_INIT_POS, full_max);
    *in_pos_ptr = in_pos;

    c->rc.range = rc_range;
    c->rc.code = rc_code;
    c->state = state;
    c->rep0 = rep0;
    c->rep1 = rep1;
    c->rep2 = rep2;
    c->rep3 = rep3;
    c->sequence = sequence;
    c->probs = probs;
    c->symbol = symbol;
    c->bit_limit = bit_limit;
    c->offset = offset;
    c->len = len;
    if (size_known) c->uncompressed_size -= pos - pos_start;

    if (ret == VURO_STREAM_END) {
        // Re-armed for the next LZMA2 chunk, which may keep the model.
        rc_reset(&c->rc);
        c->sequence = STEP_IS_MATCH;
    }
    return ret;
}

void lzma1_decoder_reset(void *coder_ptr, const void *options_ptr) {
    auto *c = static_cast<lzma1_decoder *>(coder_ptr);
    const auto *opt = static_cast<const vuro_options_lzma *>(options_ptr);

    c->pos_mask = (uint32_t(1) << opt->pb) - 1;
    c->literal_context_bits = opt->lc;
    c->literal_mask = literal_mask_of(opt->lc, opt->lp);

    probs_reset(c->literal, size_t(LITERAL_CODER_SIZE) << (opt->lc + opt->lp));
    const uint32_t pos_states = c->pos_mask + 1;
    for (uint32_t s = 0; s < STATES; ++s) {
        probs_reset(c->is_match[s], pos_states);
        probs_reset(c->is_rep0_long[s], pos_states);
    }
    probs_reset(c->is_rep);
    probs_reset(c->is_rep0);
    probs_reset(c->is_rep1);
    probs_reset(c->is_rep2);
    for (auto &tree : c->dist_slot)
        probs_reset(tree);
    probs_reset(c->dist_special);
    probs_reset(c->dist_align);
    length_decoder_reset(&c->match_len, pos_states);
    length_decoder_reset(&c->rep_len, pos_states);

    c->state = 0;
    c->rep0 = 0;
    c->rep1 = 0;
    c->rep2 = 0;
    c->rep3 = 0;
    rc_reset(&c->rc);
    c->sequence = STEP_IS_MATCH;
    c->probs = nullptr;
    c->symbol = 0;
    c->bit_limit = 0;
    c->offset = 0;
    c->len = 0;
}

void lzma1_decoder_uncompressed(void *coder_ptr, vuro_vli uncompressed_size, bool allow_eopm) {
    auto *c = static_cast<lzma1_decoder *>(coder_ptr);
    c->uncompressed_size = uncompressed_size;
    c->allow_eopm = allow_eopm;
}

vuro_ret lzma1_decoder_create(lz_decoder_ops *lz, const vuro_allocator *allocator,
                              const vuro_options_lzma *options, lz_options *lz_options) {
    if (lz->coder == nullptr) {
        lz->coder = coder_alloc(sizeof(lzma1_decoder), allocator);
        if (lz->coder == nullptr) return VURO_MEM_ERROR;
        lz->code = lzma1_decode;
        lz->reset = lzma1_decoder_reset;
        lz->set_uncompressed = lzma1_decoder_uncompressed;
        lz->end = nullptr;
        auto *c = static_cast<lzma1_decoder *>(lz->coder);
        c->uncompressed_size = VURO_VLI_UNKNOWN;
        c->allow_eopm = true;
    }
    lz_options->dict_size = options->dict_size;
    lz_options->preset_dict = options->preset_dict;
    lz_options->preset_dict_size = options->preset_dict_size;
    return VURO_OK;
}

vuro_ret lzma1_decoder_init(lz_decoder_ops *lz, const vuro_allocator *allocator, vuro_vli id,
                            const void *options, lz_options *lz_options) {
    if (options == nullptr) return VURO_PROG_ERROR;
    const auto *opt = static_cast<const vuro_options_lzma *>(options);
    if (!lclppb_is_valid(opt)) return VURO_PROG_ERROR;

    vuro_vli uncompressed_size = VURO_VLI_UNKNOWN;
    bool allow_eopm = true;
    if (id == VURO_FILTER_LZMA1EXT) {
        if (opt->ext_flags & ~VURO_LZMA1EXT_ALLOW_EOPM) return VURO_OPTIONS_ERROR;
        uncompressed_size = opt->ext_size_low | (uint64_t(opt->ext_size_high) << 32);
        allow_eopm = (opt->ext_flags & VURO_LZMA1EXT_ALLOW_EOPM) != 0 ||
                     uncompressed_size == VURO_VLI_UNKNOWN;
    }

    const vuro_ret ret = lzma1_decoder_create(lz, allocator, opt, lz_options);
    if (ret != VURO_OK) return ret;
    // No distance can reach further back than the bytes the data may produce (plus a preset
    // dictionary), so a known size smaller than the dictionary is all the window needs.
    if (uncompressed_size != VURO_VLI_UNKNOWN) {
        const uint64_t reach =
            uncompressed_size + (opt->preset_dict != nullptr ? uint64_t(opt->preset_dict_size) : 0);
        if (reach < lz_options->dict_size) lz_options->dict_size = size_t(reach);
    }
    lzma1_decoder_reset(lz->coder, opt);
    lzma1_decoder_uncompressed(lz->coder, uncompressed_size, allow_eopm);
    return VURO_OK;
}

vuro_ret lzma1_raw_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                const chain_entry *entries) {
    return lz_decoder_init(node, allocator, entries, lzma1_decoder_init);
}

vuro_ret lzma1_linear_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                   const chain_entry *entries) {
    return lz_decoder_init_linear(node, allocator, entries, lzma1_decoder_init);
}

uint64_t lzma1_decoder_memusage(const void *options) {
    if (options == nullptr) return UINT64_MAX;
    const auto *opt = static_cast<const vuro_options_lzma *>(options);
    if (!lclppb_is_valid(opt)) return UINT64_MAX;
    return uint64_t(opt->dict_size) + LZMA1_DECODER_MEMUSAGE_BASE;
}
