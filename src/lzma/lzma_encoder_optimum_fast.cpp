// The fast parser: a greedy choice between the longest match, the longest repeat and a literal,
// with one position of lookahead to avoid taking a match that the next byte beats.
#include "lzma/lzma_encoder_private.h"

namespace {

// True when the shorter match at small_dist is worth more than one extra byte at big_dist.
VURO_ALWAYS_INLINE bool much_closer(uint32_t small_dist, uint32_t big_dist) {
    return (big_dist >> 7) > small_dist;
}

VURO_ALWAYS_INLINE void return_literal(uint32_t *back_res, uint32_t *len_res) {
    *back_res = BACK_LITERAL;
    *len_res = 1;
}

// One byte on its own: a literal, or a short repeat where the byte equals the one at rep0 and
// the repeat is priced lower.
VURO_ALWAYS_INLINE void return_byte(const lzma1_encoder *coder, const uint8_t *cur,
                                    uint32_t *back_res, uint32_t *len_res) {
    *back_res = BACK_LITERAL;
    *len_res = 1;
    const uint32_t match_byte = cur[-int32_t(coder->reps[0]) - 1];
    if (match_byte != cur[0]) return;
    const uint32_t position = uint32_t(coder->coded_size);
    const uint32_t state = coder->state;
    const uint32_t pos_state = position & coder->pos_mask;
    const uint32_t literal =
        bit_price_0(coder->is_match[state][pos_state]) +
        literal_price(coder, position, cur[-1], !state_is_literal(state), match_byte, cur[0]);
    const uint32_t short_rep = bit_price_1(coder->is_match[state][pos_state]) +
                               bit_price_1(coder->is_rep[state]) +
                               short_rep_price(coder, state, pos_state);
    if (short_rep < literal) *back_res = 0;
}

} // namespace

void optimum_fast(lzma1_encoder *coder, match_window *mw, uint32_t *back_res, uint32_t *len_res) {
    const uint32_t nice_len = mw->nice_len;

    uint32_t matches_count;
    uint32_t len_main = current_matches(coder, mw, &matches_count);

    const uint8_t *cur = finder_searched(mw);
    const uint32_t avail = my_min(finder_searched_avail(mw), MATCH_LEN_MAX);
    if (avail < 2) {
        return_literal(back_res, len_res);
        return;
    }

    uint32_t rep_len = 0;
    uint32_t rep_index = 0;
    for (uint32_t i = 0; i < REPS; ++i) {
        const uint32_t len = rep_len_at(cur, coder->reps[i], avail);
        if (len < 2) continue;
        if (len >= nice_len) {
            *back_res = i;
            *len_res = len;
            finder_skip(mw, len - 1);
            return;
        }
        if (len > rep_len) {
            rep_index = i;
            rep_len = len;
        }
    }

    if (len_main >= nice_len) {
        *back_res = coder->matches[matches_count - 1].dist + REPS;
        *len_res = len_main;
        finder_skip(mw, len_main - 1);
        return;
    }

    uint32_t back_main = 0;
    if (len_main >= 2) {
        back_main = coder->matches[matches_count - 1].dist;
        while (matches_count > 1 && len_main == coder->matches[matches_count - 2].len + 1) {
            if (!much_closer(coder->matches[matches_count - 2].dist, back_main)) break;
            --matches_count;
            len_main = coder->matches[matches_count - 1].len;
            back_main = coder->matches[matches_count - 1].dist;
        }
        // A two-byte match far away costs more than two literals.
        if (len_main == 2 && back_main >= 0x80) len_main = 1;
    }

    if (rep_len >= 2) {
        if (rep_len + 1 >= len_main || (rep_len + 2 >= len_main && back_main > (1u << 9)) ||
            (rep_len + 3 >= len_main && back_main > (1u << 15))) {
            *back_res = rep_index;
            *len_res = rep_len;
            finder_skip(mw, rep_len - 1);
            return;
        }
    }

    if (len_main < 2 || avail <= 2) {
        return_byte(coder, cur, back_res, len_res);
        return;
    }

    // Look at the next position: if it has a better match, this byte goes out as a literal and
    // the find result is kept for the next call.
    coder->longest_len = finder_find(mw, &coder->match_count, coder->matches);
    if (coder->longest_len >= 2) {
        const uint32_t new_len = coder->longest_len;
        const uint32_t new_dist = coder->matches[coder->match_count - 1].dist;
        if ((new_len >= len_main && new_dist < back_main) ||
            (new_len == len_main + 1 && !much_closer(back_main, new_dist)) ||
            new_len > len_main + 1 ||
            (new_len + 1 >= len_main && len_main >= 3 && much_closer(new_dist, back_main))) {
            return_literal(back_res, len_res);
            return;
        }
    }

    const uint8_t *next = cur + 1;
    const uint32_t limit = my_max<uint32_t>(2, len_main - 1);
    for (uint32_t i = 0; i < REPS; ++i) {
        const uint8_t *back = next - coder->reps[i] - 1;
        if (same_two_bytes(next, back) && match_len_extend(next, back, 2, limit) == limit) {
            return_literal(back_res, len_res);
            return;
        }
    }

    *back_res = back_main + REPS;
    *len_res = len_main;
    finder_skip(mw, len_main - 2);
}
