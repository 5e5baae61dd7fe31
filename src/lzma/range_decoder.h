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

// ---- Fast-loop steps written as selections --------------------------------------------------
//
// Tree bits are unpredictable, so they are decoded with conditional moves. Compilers tend to
// turn selections between several values back into branches, so on x86-64 and AArch64 the
// compare and its moves are written out; elsewhere masks do the same job.

// b when m is all ones, a when m is 0.
#define rc_mask_select(m, b, a) ((a) ^ (((a) ^ (b)) & (m)))

// Normalisation by selection instead of a branch: it reads the next input byte even when it is
// not taken, so it is for the fast loop only, where the input is known to hold more bytes than
// one symbol can use.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define rc_normalize_select()                                                                      \
    do {                                                                                           \
        const uint32_t rc_nrange_ = rc_range << RC_SHIFT_BITS;                                     \
        const uint32_t rc_ncode_ = (rc_code << RC_SHIFT_BITS) | in[in_pos];                        \
        __asm__("cmpl %[top], %k[r]\n\t"                                                           \
                "cmovbl %k[nc], %k[c]\n\t"                                                         \
                "cmovbl %k[nr], %k[r]\n\t"                                                         \
                "adcq $0, %q[p]"                                                                   \
                : [r] "+r"(rc_range), [c] "+r"(rc_code), [p] "+r"(in_pos)                          \
                : [nr] "r"(rc_nrange_), [nc] "r"(rc_ncode_), [top] "i"(RC_TOP_VALUE)               \
                : "cc");                                                                           \
    } while (0)
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#define rc_normalize_select()                                                                      \
    do {                                                                                           \
        const uint32_t rc_nrange_ = rc_range << RC_SHIFT_BITS;                                     \
        const uint32_t rc_ncode_ = (rc_code << RC_SHIFT_BITS) | in[in_pos];                        \
        __asm__("tst %w[r], #0xFF000000\n\t"                                                       \
                "csel %w[c], %w[nc], %w[c], eq\n\t"                                                \
                "csel %w[r], %w[nr], %w[r], eq\n\t"                                                \
                "cinc %x[p], %x[p], eq"                                                            \
                : [r] "+r"(rc_range), [c] "+r"(rc_code), [p] "+r"(in_pos)                          \
                : [nr] "r"(rc_nrange_), [nc] "r"(rc_ncode_)                                        \
                : "cc");                                                                           \
    } while (0)
#else
#define rc_normalize_select()                                                                      \
    do {                                                                                           \
        const uint32_t rc_need_ = uint32_t(rc_range < RC_TOP_VALUE);                               \
        const uint32_t rc_m_ = 0u - rc_need_;                                                      \
        rc_code = rc_mask_select(rc_m_, (rc_code << RC_SHIFT_BITS) | in[in_pos], rc_code);         \
        rc_range = rc_mask_select(rc_m_, rc_range << RC_SHIFT_BITS, rc_range);                     \
        in_pos += rc_need_;                                                                        \
    } while (0)
#endif

// The compare and moves of one bit: with bound in rc_bound, rc_m0 becomes all ones for a 0 bit
// (range = bound) and 0 for a 1 bit (range and code reduced by bound).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define rc_bit_select_core()                                                                       \
    do {                                                                                           \
        const uint32_t rc_r1_ = rc_range - rc_bound;                                               \
        const uint32_t rc_c1_ = rc_code - rc_bound;                                                \
        __asm__("cmpl %k[b], %k[c]\n\t"                                                            \
                "sbbl %k[m], %k[m]\n\t"                                                            \
                "cmovael %k[c1], %k[c]\n\t"                                                        \
                "cmovael %k[r1], %k[b]"                                                            \
                : [b] "+r"(rc_bound), [c] "+r"(rc_code), [m] "=&r"(rc_m0)                          \
                : [r1] "r"(rc_r1_), [c1] "r"(rc_c1_)                                               \
                : "cc");                                                                           \
        rc_range = rc_bound;                                                                       \
    } while (0)
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#define rc_bit_select_core()                                                                       \
    do {                                                                                           \
        const uint32_t rc_r1_ = rc_range - rc_bound;                                               \
        const uint32_t rc_c1_ = rc_code - rc_bound;                                                \
        __asm__("cmp %w[c], %w[b]\n\t"                                                             \
                "csetm %w[m], lo\n\t"                                                              \
                "csel %w[c], %w[c1], %w[c], hs\n\t"                                                \
                "csel %w[b], %w[r1], %w[b], hs"                                                    \
                : [b] "+r"(rc_bound), [c] "+r"(rc_code), [m] "=&r"(rc_m0)                          \
                : [r1] "r"(rc_r1_), [c1] "r"(rc_c1_)                                               \
                : "cc");                                                                           \
        rc_range = rc_bound;                                                                       \
    } while (0)
#else
#define rc_bit_select_core()                                                                       \
    do {                                                                                           \
        rc_m0 = 0u - uint32_t(rc_code < rc_bound);                                                 \
        rc_code = rc_mask_select(rc_m0, rc_code, rc_code - rc_bound);                              \
        rc_range = rc_mask_select(rc_m0, rc_bound, rc_range - rc_bound);                           \
    } while (0)
#endif

// One bit with a cell whose value the caller has already loaded into `pv`, without branches: the
// cell gets its new value and rc_m0 tells the bit (all ones for 0, 0 for 1; the bit is
// rc_m0 + 1).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The subtraction of the bound from the code is the compare: its borrow is the bit, so the step
// needs no separate compare, and range - bound is formed in place. These steps are most of the
// decoder's instructions; written out like this, a tree bit takes three fewer.
#define rc_bit_x86_core(pv, extra_out, extra_in, extra_asm)                                        \
    do {                                                                                           \
        uint32_t rc_t_ = rc_range;                                                                 \
        uint32_t rc_u_ = rc_code;                                                                  \
        __asm__("shrl $11, %k[t]\n\t"                                                              \
                "imull %k[p], %k[t]\n\t"                                                           \
                "subl %k[t], %k[r]\n\t"                                                            \
                "subl %k[t], %k[u]\n\t"                                                            \
                "cmovael %k[u], %k[c]\n\t"                                                         \
                "cmovbl %k[t], %k[r]\n\t" extra_asm                                                \
                : [t] "+&r"(rc_t_), [u] "+&r"(rc_u_), [r] "+&r"(rc_range), [c] "+&r"(rc_code),     \
                  [m] "=&r"(rc_m0)extra_out                                                        \
                : [p] "r"(pv)extra_in                                                              \
                : "cc");                                                                           \
    } while (0)
#define rc_bit_loaded(cell, pv)                                                                    \
    do {                                                                                           \
        rc_bit_x86_core(pv, , , "sbbl %k[m], %k[m]");                                              \
        (cell) = probability((pv) -                                                                \
                             (int32_t(uint32_t(pv) - (RC_BIT0_OFFSET & rc_m0)) >> RC_MOVE_BITS));  \
    } while (0)
#else
#define rc_bit_loaded(cell, pv)                                                                    \
    do {                                                                                           \
        rc_bound = (rc_range >> RC_BIT_MODEL_TOTAL_BITS) * (pv);                                   \
        rc_bit_select_core();                                                                      \
        (cell) = probability((pv) -                                                                \
                             (int32_t(uint32_t(pv) - (RC_BIT0_OFFSET & rc_m0)) >> RC_MOVE_BITS));  \
    } while (0)
#endif

// One direct bit (probability one half) without branches, shifted into `dest`.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define rc_direct_select(dest)                                                                     \
    do {                                                                                           \
        rc_range >>= 1;                                                                            \
        const uint32_t rc_c1_ = rc_code - rc_range;                                                \
        __asm__("cmpl %k[r], %k[c]\n\t"                                                            \
                "sbbl %k[m], %k[m]\n\t"                                                            \
                "cmovael %k[c1], %k[c]"                                                            \
                : [c] "+r"(rc_code), [m] "=&r"(rc_m0)                                              \
                : [r] "r"(rc_range), [c1] "r"(rc_c1_)                                              \
                : "cc");                                                                           \
        (dest) = ((dest) << 1) + 1 + rc_m0;                                                        \
    } while (0)
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#define rc_direct_select(dest)                                                                     \
    do {                                                                                           \
        rc_range >>= 1;                                                                            \
        const uint32_t rc_c1_ = rc_code - rc_range;                                                \
        __asm__("cmp %w[c], %w[r]\n\t"                                                             \
                "csetm %w[m], lo\n\t"                                                              \
                "csel %w[c], %w[c1], %w[c], hs"                                                    \
                : [c] "+r"(rc_code), [m] "=&r"(rc_m0)                                              \
                : [r] "r"(rc_range), [c1] "r"(rc_c1_)                                              \
                : "cc");                                                                           \
        (dest) = ((dest) << 1) + 1 + rc_m0;                                                        \
    } while (0)
#else
#define rc_direct_select(dest)                                                                     \
    do {                                                                                           \
        rc_range >>= 1;                                                                            \
        rc_m0 = 0u - uint32_t(rc_code < rc_range);                                                 \
        rc_code = rc_mask_select(rc_m0, rc_code, rc_code - rc_range);                              \
        (dest) = ((dest) << 1) + 1 + rc_m0;                                                        \
    } while (0)
#endif

// rc_bit_loaded that also picks v0 (a 0 bit) or v1 (a 1 bit) into v0 with the same compare.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define rc_bit_loaded_pick(cell, pv, v0, v1)                                                       \
    do {                                                                                           \
        rc_bit_x86_core(pv, RC_PICK_OUT(v0), RC_PICK_IN(v1),                                       \
                        "cmovael %k[w1], %k[w0]\n\tsbbl %k[m], %k[m]");                            \
        (cell) = probability((pv) -                                                                \
                             (int32_t(uint32_t(pv) - (RC_BIT0_OFFSET & rc_m0)) >> RC_MOVE_BITS));  \
    } while (0)
#define RC_PICK_OUT(v0) , [w0] "+r"(v0)
#define RC_PICK_IN(v1) , [w1] "r"(v1)
// rc_bit_loaded_pick for a tree whose symbol, already doubled, is in the 64-bit s2: the borrow
// also adds the bit to it (s2 + 1 - borrow), so that the tree needs no add of its own.
#define rc_tree_bit_pick(cell, pv, v0, v1, s2)                                                     \
    do {                                                                                           \
        rc_bit_x86_core(pv, RC_PICK_OUT(v0) RC_TREE_OUT(s2), RC_PICK_IN(v1),                       \
                        "cmovael %k[w1], %k[w0]\n\t"                                               \
                        "sbbl %k[m], %k[m]\n\t"                                                    \
                        "sbbq $-1, %q[s2]\n\t");                                                   \
        (cell) = probability((pv) -                                                                \
                             (int32_t(uint32_t(pv) - (RC_BIT0_OFFSET & rc_m0)) >> RC_MOVE_BITS));  \
    } while (0)
#define RC_TREE_OUT(v) , [s2] "+r"(v)
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#define rc_bit_loaded_pick(cell, pv, v0, v1)                                                       \
    do {                                                                                           \
        rc_bound = (rc_range >> RC_BIT_MODEL_TOTAL_BITS) * (pv);                                   \
        const uint32_t rc_r1_ = rc_range - rc_bound;                                               \
        const uint32_t rc_c1_ = rc_code - rc_bound;                                                \
        __asm__("cmp %w[c], %w[b]\n\t"                                                             \
                "csetm %w[m], lo\n\t"                                                              \
                "csel %w[c], %w[c1], %w[c], hs\n\t"                                                \
                "csel %w[b], %w[r1], %w[b], hs\n\t"                                                \
                "csel %w[w0], %w[w1], %w[w0], hs"                                                  \
                : [b] "+r"(rc_bound), [c] "+r"(rc_code), [m] "=&r"(rc_m0), [w0] "+r"(v0)           \
                : [r1] "r"(rc_r1_), [c1] "r"(rc_c1_), [w1] "r"(v1)                                 \
                : "cc");                                                                           \
        rc_range = rc_bound;                                                                       \
        (cell) = probability((pv) -                                                                \
                             (int32_t(uint32_t(pv) - (RC_BIT0_OFFSET & rc_m0)) >> RC_MOVE_BITS));  \
    } while (0)
#else
#define rc_bit_loaded_pick(cell, pv, v0, v1)                                                       \
    do {                                                                                           \
        rc_bit_loaded(cell, pv);                                                                   \
        (v0) = rc_mask_select(rc_m0, v0, v1);                                                      \
    } while (0)
#endif

#ifndef rc_tree_bit_pick
#define rc_tree_bit_pick(cell, pv, v0, v1, s2)                                                     \
    do {                                                                                           \
        rc_bit_loaded_pick(cell, pv, v0, v1);                                                      \
        (s2) += uint32_t(rc_m0 + 1);                                                               \
    } while (0)
#endif
