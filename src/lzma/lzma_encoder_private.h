// The LZMA encoder's record and the helpers shared by the symbol coder and both parsers.
#pragma once

#include "lz/lz_encoder.h"
#include "lzma/lzma_common.h"
#include "lzma/lzma_encoder.h"
#include "lzma/price.h"
#include "lzma/range_encoder.h"

#include <array>

// Nodes of the normal parser; a parse never looks further ahead than OPTS - 1 bytes.
constexpr uint32_t OPTS = 4096;
static_assert(OPTS <= 65536, "opt_step::from holds a node index");
constexpr uint32_t PRICE_INFINITY = uint32_t(1) << 30;
constexpr uint32_t BACK_LITERAL = UINT32_MAX;

// Match lengths priced per position state: 2 .. 273.
constexpr uint32_t LEN_PRICES = LEN_SYMBOLS;

struct length_encoder {
    probability choice;
    probability choice2;
    probability low[POS_STATES_MAX][LEN_LOW_SYMBOLS];
    probability mid[POS_STATES_MAX][LEN_MID_SYMBOLS];
    probability high[LEN_HIGH_SYMBOLS];

    uint32_t prices[POS_STATES_MAX][LEN_PRICES];
    uint32_t table_size;
    uint32_t counters[POS_STATES_MAX];
};

// A parser node is kept in three arrays, so that the loops offering a run of lengths touch
// only what they compare and write: the prices (dense, one cache line per 16 nodes), the best
// step into each node, and the state on arrival, which only the node being expanded reads.

// The best step found so far into a node: from the node `from` by `back` (BACK_LITERAL for a
// literal); with via_literal the step is a literal and then rep0, and with via_two as well the
// step before the literal is first_back from first_from (kept in the node's opt_node).
struct opt_step {
    uint16_t from;
    bool via_literal;
    bool via_two;
    uint32_t back;
};

struct opt_node {
    uint32_t state;
    uint32_t reps[REPS];
    uint32_t first_from;
    uint32_t first_back;
};

struct lzma1_encoder : lzma_symbol_probs {
    range_encoder rc;

    uint64_t coded_size;
    uint64_t out_limit;
    uint64_t *coded_size_out;

    uint32_t state;
    uint32_t reps[REPS];

    match_pair matches[MATCH_LEN_MAX + 1];
    uint32_t match_count;
    uint32_t longest_len;

    bool fast_mode;
    bool started;
    bool flushed;
    bool write_end_marker;

    uint32_t pos_mask;
    uint32_t literal_context_bits;
    uint32_t literal_mask;

    length_encoder match_len_coder;
    length_encoder rep_len_coder;

    uint32_t dist_slot_prices[DIST_STATES][DIST_SLOTS];
    uint32_t dist_prices[DIST_STATES][FULL_DISTANCES];
    uint32_t dist_table_size;
    uint32_t match_price_count;
    uint32_t align_prices[ALIGN_SIZE];
    uint32_t align_price_count;

    uint32_t opt_end;
    uint32_t opt_cur;
    uint32_t opt_prices[OPTS];
    opt_step opt_steps[OPTS];
    opt_node opts[OPTS];
};

// ---- Distance slots ---------------------------------------------------------------------------

constexpr uint32_t DIST_SLOT_TABLE_BITS = 13;

constexpr std::array<uint8_t, uint32_t(1) << DIST_SLOT_TABLE_BITS> make_dist_slot_table() {
    std::array<uint8_t, uint32_t(1) << DIST_SLOT_TABLE_BITS> table{};
    table[0] = 0;
    table[1] = 1;
    uint32_t i = 2;
    for (uint32_t slot = 2; slot < 2 * DIST_SLOT_TABLE_BITS; ++slot) {
        const uint32_t count = uint32_t(1) << ((slot >> 1) - 1);
        for (uint32_t j = 0; j < count; ++j)
            table[i++] = uint8_t(slot);
    }
    return table;
}

inline constexpr std::array<uint8_t, uint32_t(1) << DIST_SLOT_TABLE_BITS> dist_slot_table =
    make_dist_slot_table();

VURO_ALWAYS_INLINE uint32_t dist_slot_of(uint32_t dist) {
    if (dist < (uint32_t(1) << 13)) return dist_slot_table[dist];
    if (dist < (uint32_t(1) << 25)) return dist_slot_table[dist >> 12] + 24u;
    return dist_slot_table[dist >> 24] + 48u;
}

// ---- Prices -----------------------------------------------------------------------------------

// Price of coding byte as a literal; matched literals are priced along the matched walk.
VURO_ALWAYS_INLINE uint32_t literal_price(const lzma1_encoder *coder, uint32_t position,
                                          uint32_t prev_byte, bool matched, uint32_t match_byte,
                                          uint32_t byte) {
    const probability *probs =
        coder->literal +
        literal_coder_offset(coder->literal_mask, coder->literal_context_bits, position, prev_byte);
    if (!matched) return tree_price(probs, 8, byte);

    uint32_t price = 0;
    uint32_t offset = 0x100;
    uint32_t sym = byte + 0x100;
    for (uint32_t n = 0; n < 8; ++n) {
        match_byte <<= 1;
        const uint32_t cell = offset + (match_byte & offset) + (sym >> 8);
        const uint32_t bit = (sym >> 7) & 1;
        price += bit_price(probs[cell], bit);
        sym <<= 1;
        offset &= ~(match_byte ^ sym);
    }
    return price;
}

VURO_ALWAYS_INLINE uint32_t short_rep_price(const lzma1_encoder *coder, uint32_t state,
                                            uint32_t pos_state) {
    return bit_price_0(coder->is_rep0[state]) + bit_price_0(coder->is_rep0_long[state][pos_state]);
}

VURO_ALWAYS_INLINE uint32_t pure_rep_price(const lzma1_encoder *coder, uint32_t rep_index,
                                           uint32_t state, uint32_t pos_state) {
    if (rep_index == 0)
        return bit_price_0(coder->is_rep0[state]) +
               bit_price_1(coder->is_rep0_long[state][pos_state]);
    uint32_t price = bit_price_1(coder->is_rep0[state]);
    if (rep_index == 1) return price + bit_price_0(coder->is_rep1[state]);
    return price + bit_price_1(coder->is_rep1[state]) +
           bit_price(coder->is_rep2[state], rep_index - 2);
}

VURO_ALWAYS_INLINE uint32_t rep_price(const lzma1_encoder *coder, uint32_t rep_index, uint32_t len,
                                      uint32_t state, uint32_t pos_state) {
    return pure_rep_price(coder, rep_index, state, pos_state) +
           coder->rep_len_coder.prices[pos_state][len - MATCH_LEN_MIN];
}

VURO_ALWAYS_INLINE uint32_t match_price(const lzma1_encoder *coder, uint32_t dist, uint32_t len,
                                        uint32_t pos_state) {
    const uint32_t dist_state = dist_state_of(len);
    uint32_t price;
    if (dist < FULL_DISTANCES)
        price = coder->dist_prices[dist_state][dist];
    else
        price = coder->dist_slot_prices[dist_state][dist_slot_of(dist)] +
                coder->align_prices[dist & ALIGN_MASK];
    return price + coder->match_len_coder.prices[pos_state][len - MATCH_LEN_MIN];
}

// The distance part of a match price at dist for each length state (lengths 2, 3, 4, 5 and up).
VURO_ALWAYS_INLINE void dist_prices_of(const lzma1_encoder *coder, uint32_t dist,
                                       uint32_t out[DIST_STATES]) {
    if (dist < FULL_DISTANCES) {
        for (uint32_t s = 0; s < DIST_STATES; ++s)
            out[s] = coder->dist_prices[s][dist];
        return;
    }
    const uint32_t slot = dist_slot_of(dist);
    const uint32_t align = coder->align_prices[dist & ALIGN_MASK];
    for (uint32_t s = 0; s < DIST_STATES; ++s)
        out[s] = coder->dist_slot_prices[s][slot] + align;
}

// Rebuilds the distance-slot and short-distance price tables from the current model.
void lzma_update_dist_prices(lzma1_encoder *coder);
// Rebuilds the align price table.
void lzma_update_align_prices(lzma1_encoder *coder);

// ---- Parsers ----------------------------------------------------------------------------------

// Both give (back, len): back BACK_LITERAL with len 1 is a literal, 0..3 a repeated match, 4 and
// up a match at distance back - 4.
void optimum_fast(lzma1_encoder *coder, match_window *mw, uint32_t *back_res, uint32_t *len_res);
void optimum_normal(lzma1_encoder *coder, match_window *mw, uint32_t *back_res, uint32_t *len_res,
                    uint32_t position);

// The matches at the parser's current position: searched now, or kept from the look-ahead the
// previous decision already made there. Returns the longest length.
VURO_ALWAYS_INLINE uint32_t current_matches(lzma1_encoder *coder, match_window *mw,
                                            uint32_t *matches_count) {
    if (finder_lookahead(mw) == 0) return finder_find(mw, matches_count, coder->matches);
    *matches_count = coder->match_count;
    return coder->longest_len;
}

// True when the two bytes at a equal those at b: one load each instead of two.
VURO_ALWAYS_INLINE bool same_two_bytes(const uint8_t *a, const uint8_t *b) {
    uint16_t x;
    uint16_t y;
    std::memcpy(&x, a, 2);
    std::memcpy(&y, b, 2);
    return x == y;
}

// Length of the repeat at distance dist (minus one) from cur, 0 when the first two bytes differ.
VURO_ALWAYS_INLINE uint32_t rep_len_at(const uint8_t *cur, uint32_t dist, uint32_t limit) {
    const uint8_t *back = cur - dist - 1;
    if (!same_two_bytes(cur, back)) return 0;
    return match_len_extend(cur, back, 2, limit);
}
