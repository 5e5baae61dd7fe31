// The LZMA probability model shared by the encoder and the decoder: the range-coder constants,
// the state machine, and the sizes of the literal, length and distance models.
#pragma once

#include "core/common.h"

// ---- Range coder ------------------------------------------------------------------------------

// An adaptive estimate (scale 2048) that the next bit is 0.
using probability = uint16_t;

constexpr uint32_t RC_SHIFT_BITS = 8;
constexpr uint32_t RC_TOP_BITS = 24;
constexpr uint32_t RC_TOP_VALUE = uint32_t(1) << RC_TOP_BITS;
constexpr uint32_t RC_BIT_MODEL_TOTAL_BITS = 11;
constexpr uint32_t RC_BIT_MODEL_TOTAL = uint32_t(1) << RC_BIT_MODEL_TOTAL_BITS;
constexpr uint32_t RC_MOVE_BITS = 5;
constexpr probability RC_PROB_INIT = probability(RC_BIT_MODEL_TOTAL >> 1);

template <size_t N> inline void probs_reset(probability (&probs)[N]) {
    for (probability &p : probs)
        p = RC_PROB_INIT;
}

inline void probs_reset(probability *probs, size_t count) {
    for (size_t i = 0; i < count; ++i)
        probs[i] = RC_PROB_INIT;
}

// ---- States -----------------------------------------------------------------------------------

// 0..6 follow a literal, 7..11 follow a match or a repeated match.
constexpr uint32_t STATES = 12;
constexpr uint32_t LIT_STATES = 7;

inline uint32_t state_after_literal(uint32_t state) {
    return state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
}
inline uint32_t state_after_match(uint32_t state) {
    return state < LIT_STATES ? 7 : 10;
}
inline uint32_t state_after_long_rep(uint32_t state) {
    return state < LIT_STATES ? 8 : 11;
}
inline uint32_t state_after_short_rep(uint32_t state) {
    return state < LIT_STATES ? 9 : 11;
}
inline bool state_is_literal(uint32_t state) {
    return state < LIT_STATES;
}

// ---- Positions --------------------------------------------------------------------------------

constexpr uint32_t POS_STATES_BITS_MAX = 4;
constexpr uint32_t POS_STATES_MAX = uint32_t(1) << POS_STATES_BITS_MAX;

// ---- Literals ---------------------------------------------------------------------------------

constexpr uint32_t LITERAL_CODER_SIZE = 0x300;
constexpr uint32_t LITERAL_CODERS_MAX = uint32_t(1) << VURO_LCLP_MAX;

inline uint32_t literal_mask_of(uint32_t lc, uint32_t lp) {
    return (uint32_t(0x100) << lp) - (uint32_t(0x100) >> lc);
}

// First cell of the literal coder for the byte at pos whose previous byte is prev_byte: the lp
// low bits of the position and the lc high bits of the previous byte select the coder.
inline uint32_t literal_coder_offset(uint32_t literal_mask, uint32_t lc, uint32_t pos,
                                     uint32_t prev_byte) {
    return 3 * ((((pos << 8) + prev_byte) & literal_mask) << lc);
}

// ---- Lengths ----------------------------------------------------------------------------------

constexpr uint32_t MATCH_LEN_MIN = 2;
constexpr uint32_t LEN_LOW_BITS = 3;
constexpr uint32_t LEN_LOW_SYMBOLS = uint32_t(1) << LEN_LOW_BITS;
constexpr uint32_t LEN_MID_BITS = 3;
constexpr uint32_t LEN_MID_SYMBOLS = uint32_t(1) << LEN_MID_BITS;
constexpr uint32_t LEN_HIGH_BITS = 8;
constexpr uint32_t LEN_HIGH_SYMBOLS = uint32_t(1) << LEN_HIGH_BITS;
constexpr uint32_t LEN_SYMBOLS = LEN_LOW_SYMBOLS + LEN_MID_SYMBOLS + LEN_HIGH_SYMBOLS;
constexpr uint32_t MATCH_LEN_MAX = MATCH_LEN_MIN + LEN_SYMBOLS - 1; // 273

// ---- Distances --------------------------------------------------------------------------------

constexpr uint32_t DIST_STATES = 4;
constexpr uint32_t DIST_SLOT_BITS = 6;
constexpr uint32_t DIST_SLOTS = uint32_t(1) << DIST_SLOT_BITS;
constexpr uint32_t DIST_MODEL_START = 4;
constexpr uint32_t DIST_MODEL_END = 14;
constexpr uint32_t FULL_DISTANCES_BITS = DIST_MODEL_END / 2;
constexpr uint32_t FULL_DISTANCES = uint32_t(1) << FULL_DISTANCES_BITS; // 128
constexpr uint32_t ALIGN_BITS = 4;
constexpr uint32_t ALIGN_SIZE = uint32_t(1) << ALIGN_BITS;
constexpr uint32_t ALIGN_MASK = ALIGN_SIZE - 1;
constexpr uint32_t DIST_SPECIAL_SIZE = FULL_DISTANCES - DIST_MODEL_END; // 114
constexpr uint32_t REPS = 4;

// Length state used to pick the distance-slot tree: lengths 2, 3, 4 and 5 or more.
inline uint32_t dist_state_of(uint32_t len) {
    return len < DIST_STATES + MATCH_LEN_MIN ? len - MATCH_LEN_MIN : DIST_STATES - 1;
}

// ---- The model ----------------------------------------------------------------------------------

// Every probability of the model except the two length coders, whose surroundings differ
// between the encoder (prices) and the decoder. Both directions use this same layout.
struct lzma_symbol_probs {
    probability literal[LITERAL_CODERS_MAX * LITERAL_CODER_SIZE];
    probability is_match[STATES][POS_STATES_MAX];
    probability is_rep[STATES];
    probability is_rep0[STATES];
    probability is_rep1[STATES];
    probability is_rep2[STATES];
    probability is_rep0_long[STATES][POS_STATES_MAX];
    probability dist_slot[DIST_STATES][DIST_SLOTS];
    probability dist_special[DIST_SPECIAL_SIZE];
    probability dist_align[ALIGN_SIZE];
};
