// The LZMA range decoder: its state, and the bit-decoding steps used by the LZMA decoder. The
// steps are macros over the caller's locals (rc_range, rc_code, rc_bound, in, in_pos) so that the
// hot loop keeps them in registers.
#pragma once

#include "lzma/lzma_common.h"

struct range_decoder {
    uint32_t range;
    uint32_t code;
    uint32_t init_bytes_left; // bytes of the 5-byte start sequence still to read
};

constexpr uint32_t RC_INIT_BYTES = 5;

inline void rc_reset(range_decoder *rc) {
    rc->range = UINT32_MAX;
    rc->code = 0;
    rc->init_bytes_left = RC_INIT_BYTES;
}

// Input that one whole symbol can need at most, its normalisations included: the decoder runs
// without input checks while more than this remains.
constexpr size_t LZMA_IN_REQUIRED = 20;

// With this offset, p - ((p - offset) >> 5) (arithmetic shift) equals p + ((2048 - p) >> 5) for
// offset 2017 and p - (p >> 5) for offset 0, which lets a bit update its cell without a branch.
constexpr uint32_t RC_BIT0_OFFSET = RC_BIT_MODEL_TOTAL - (uint32_t(1) << RC_MOVE_BITS) + 1;

// Normalisation without an input check (fast loop only).
#define rc_normalize_fast()                                                                        \
    do {                                                                                           \
        if (rc_range < RC_TOP_VALUE) {                                                             \
            rc_range <<= RC_SHIFT_BITS;                                                            \
            rc_code = (rc_code << RC_SHIFT_BITS) | in[in_pos++];                                   \
        }                                                                                          \
    } while (0)

// Normalisation without a branch: reads the next input byte even when it is not taken, so it is
// used only where at least one more input byte is certain to exist (the literal bits of the fast
// loop, which need at most 9 of the 21 bytes guaranteed there).
#define rc_normalize_branchless()                                                                  \
    do {                                                                                           \
        const uint32_t rc_need_ = uint32_t(rc_range < RC_TOP_VALUE);                               \
        const uint32_t rc_shift_ = rc_need_ << 3;                                                  \
        rc_range <<= rc_shift_;                                                                    \
        rc_code = (rc_code << rc_shift_) | (uint32_t(in[in_pos]) & (0u - rc_need_));               \
        in_pos += rc_need_;                                                                        \
    } while (0)

// Normalisation that ends the call at resume point `seq` when the input has run out.
#define rc_normalize_safe(seq)                                                                     \
    do {                                                                                           \
        if (rc_range < RC_TOP_VALUE) {                                                             \
            if (unlikely(in_pos == in_size)) {                                                     \
                sequence = (seq);                                                                  \
                goto out;                                                                          \
            }                                                                                      \
            rc_range <<= RC_SHIFT_BITS;                                                            \
            rc_code = (rc_code << RC_SHIFT_BITS) | in[in_pos++];                                   \
        }                                                                                          \
    } while (0)

// rc_is_0(cell) computes the bound and tells whether the bit is 0; then exactly one of
// rc_update_0 / rc_update_1 must follow.
#define rc_is_0(prob)                                                                              \
    ((rc_bound = (rc_range >> RC_BIT_MODEL_TOTAL_BITS) * (prob)), rc_code < rc_bound)

#define rc_update_0(prob)                                                                          \
    do {                                                                                           \
        rc_range = rc_bound;                                                                       \
        (prob) += (RC_BIT_MODEL_TOTAL - (prob)) >> RC_MOVE_BITS;                                   \
    } while (0)

#define rc_update_1(prob)                                                                          \
    do {                                                                                           \
        rc_range -= rc_bound;                                                                      \
        rc_code -= rc_bound;                                                                       \
        (prob) -= (prob) >> RC_MOVE_BITS;                                                          \
    } while (0)

// One bit with cell `prob` without branches; the bit is shifted into `symbol` and left in
// rc_bit (0 or 1) with rc_mask = 0 - rc_bit.
#define rc_bit_branchless(prob, symbol)                                                            \
    do {                                                                                           \
        probability &rc_p_ = (prob);                                                               \
        rc_bound = (rc_range >> RC_BIT_MODEL_TOTAL_BITS) * rc_p_;                                  \
        rc_bit = uint32_t(rc_code >= rc_bound);                                                    \
        rc_mask = 0u - rc_bit;                                                                     \
        rc_range = rc_bound + ((rc_range - 2 * rc_bound) & rc_mask);                               \
        rc_code -= rc_bound & rc_mask;                                                             \
        rc_p_ = probability(                                                                       \
            rc_p_ - (int32_t(uint32_t(rc_p_) - (RC_BIT0_OFFSET & ~rc_mask)) >> RC_MOVE_BITS));     \
        (symbol) = ((symbol) << 1) + rc_bit;                                                       \
    } while (0)

// One direct bit (probability one half) shifted into `dest`.
#define rc_direct(dest)                                                                            \
    do {                                                                                           \
        rc_range >>= 1;                                                                            \
        rc_bit = uint32_t(rc_code >= rc_range);                                                    \
        rc_code -= rc_range & (0u - rc_bit);                                                       \
        (dest) = ((dest) << 1) + rc_bit;                                                           \
    } while (0)
