// The normal parser: prices the ways of coding up to 4095 following bytes with the current model
// and keeps the cheapest path, which is then handed out one step at a time.
#include "lzma/lzma_encoder_private.h"

namespace {

// A direct step (no literal-then-rep0) as one 64-bit word, so that the offer loops keep it in
// a register and record it with a single store.
VURO_ALWAYS_INLINE uint64_t packed_step(uint32_t from, uint32_t back) {
    static_assert(sizeof(opt_step) == sizeof(uint64_t));
    const opt_step step{uint16_t(from), false, false, back};
    uint64_t v;
    std::memcpy(&v, &step, sizeof v);
    return v;
}

VURO_ALWAYS_INLINE void put_step(uint32_t *price_slot, opt_step *step, uint32_t price,
                                 uint64_t packed) {
    *price_slot = price;
    std::memcpy(step, &packed, sizeof packed);
}

// Records a direct step into a node (whose price slot is *price_slot).
VURO_ALWAYS_INLINE void set_step(uint32_t *price_slot, opt_step *step, uint32_t price,
                                 uint32_t from, uint32_t back) {
    put_step(price_slot, step, price, packed_step(from, back));
}

VURO_ALWAYS_INLINE uint32_t extend_end(lzma1_encoder *coder, uint32_t len_end, uint32_t to) {
    while (len_end < to)
        coder->opt_prices[++len_end] = PRICE_INFINITY;
    return len_end;
}

// Offers the steps of lengths first..last (first <= last) from node `from` (prices[0] and
// steps[0] are that node's): each costs base plus its row entry of length prices, and replaces
// a node's best step when cheaper.
VURO_ALWAYS_INLINE void offer_lengths(uint32_t *prices, opt_step *steps, const uint32_t *len_prices,
                                      uint32_t base, uint32_t first, uint32_t last, uint32_t from,
                                      uint32_t back) {
    const uint64_t packed = packed_step(from, back);
    // Walking pointers keeps the index arithmetic out of the loop.
    const uint32_t *len_price = len_prices + (first - MATCH_LEN_MIN);
    uint32_t *price_slot = prices + first;
    opt_step *step = steps + first;
    uint32_t *const end = prices + last + 1;
    do {
        const uint32_t price = base + *len_price++;
        if (price < *price_slot) put_step(price_slot, step, price, packed);
        ++step;
    } while (++price_slot != end);
}

// Offers the match at dist for lengths first..last (first <= last) and returns the price of the
// longest. The distance part of the price is looked up once per length state, not per length.
VURO_ALWAYS_INLINE uint32_t offer_match(const lzma1_encoder *coder, uint32_t *prices,
                                        opt_step *steps, const uint32_t *len_prices, uint32_t base,
                                        uint32_t first, uint32_t last, uint32_t from,
                                        uint32_t dist) {
    uint32_t dist_part[DIST_STATES];
    dist_prices_of(coder, dist, dist_part);
    const uint64_t packed = packed_step(from, dist + REPS);
    const uint32_t *len_price = len_prices - MATCH_LEN_MIN;
    uint32_t len = first;
    // Lengths 2 to 4 each have their own distance state; from 5 on the distance part is fixed.
    for (; len < MATCH_LEN_MIN + DIST_STATES - 1; ++len) {
        const uint32_t price = base + dist_part[len - MATCH_LEN_MIN] + len_price[len];
        if (price < prices[len]) put_step(&prices[len], &steps[len], price, packed);
        if (len == last) return price;
    }
    const uint32_t long_base = base + dist_part[DIST_STATES - 1];
    const uint32_t *long_price = len_price + len;
    uint32_t *price_slot = prices + len;
    opt_step *step = steps + len;
    uint32_t *const end = prices + last;
    uint32_t price;
    while (true) {
        price = long_base + *long_price++;
        if (price < *price_slot) put_step(price_slot, step, price, packed);
        if (price_slot == end) return price;
        ++price_slot;
        ++step;
    }
}

// Number of equal bytes of a and b from offset start up to (not including) offset limit.
VURO_ALWAYS_INLINE uint32_t equal_run(const uint8_t *a, const uint8_t *b, uint32_t start,
                                      uint32_t limit) {
    if (start >= limit) return 0;
    return match_len_extend(a, b, start, limit) - start;
}

// Turns the backward chain of from links ending at node end into forward steps and returns the
// first one.
void backward(lzma1_encoder *coder, uint32_t *len_res, uint32_t *back_res, uint32_t end) {
    opt_step *steps = coder->opt_steps;
    const opt_node *opts = coder->opts;
    coder->opt_end = end;
    uint32_t next = end;
    uint32_t from = steps[end].from;
    uint32_t back = steps[end].back;
    do {
        if (steps[next].via_literal) {
            steps[from].back = BACK_LITERAL;
            steps[from].via_literal = false;
            steps[from].from = uint16_t(from - 1);
            if (steps[next].via_two) {
                steps[from - 1].via_literal = false;
                steps[from - 1].from = uint16_t(opts[next].first_from);
                steps[from - 1].back = opts[next].first_back;
            }
        }
        const uint32_t from_next = steps[from].from;
        const uint32_t back_next = steps[from].back;
        steps[from].from = uint16_t(next);
        steps[from].back = back;
        next = from;
        from = from_next;
        back = back_next;
    } while (next != 0);

    coder->opt_cur = steps[0].from;
    *len_res = steps[0].from;
    *back_res = steps[0].back;
}

uint32_t price_onwards(lzma1_encoder *coder, match_window *mw, uint32_t position, uint32_t k,
                       uint32_t len_end, uint32_t new_len, uint32_t matches_count);

// Node 0: the choices at the current position. Returns the number of nodes priced, or 0 when
// the result is already decided and stored in back_res and len_res.
uint32_t parse_first(lzma1_encoder *coder, match_window *mw, uint32_t *back_res, uint32_t *len_res,
                     uint32_t position) {
    const uint32_t nice_len = mw->nice_len;

    uint32_t matches_count;
    const uint32_t len_main = current_matches(coder, mw, &matches_count);

    const uint8_t *cur = finder_searched(mw);
    const uint32_t avail = my_min(finder_searched_avail(mw), MATCH_LEN_MAX);
    if (avail < 2) {
        *back_res = BACK_LITERAL;
        *len_res = 1;
        return 0;
    }

    uint32_t rep_lens[REPS];
    uint32_t rep_max_index = 0;
    for (uint32_t i = 0; i < REPS; ++i) {
        rep_lens[i] = rep_len_at(cur, coder->reps[i], avail);
        if (rep_lens[i] > rep_lens[rep_max_index]) rep_max_index = i;
    }

    if (rep_lens[rep_max_index] >= nice_len) {
        *back_res = rep_max_index;
        *len_res = rep_lens[rep_max_index];
        finder_skip(mw, *len_res - 1);
        return 0;
    }
    if (len_main >= nice_len) {
        *back_res = coder->matches[matches_count - 1].dist + REPS;
        *len_res = len_main;
        finder_skip(mw, len_main - 1);
        return 0;
    }

    const uint32_t cur_byte = cur[0];
    const uint32_t match_byte = cur[-int32_t(coder->reps[0]) - 1];
    if (len_main < 2 && cur_byte != match_byte && rep_lens[rep_max_index] < 2) {
        *back_res = BACK_LITERAL;
        *len_res = 1;
        return 0;
    }

    // Node 0 is priced like every later node, two-step paths included.
    opt_node *opts = coder->opts;
    opts[0].state = coder->state;
    for (uint32_t i = 0; i < REPS; ++i)
        opts[0].reps[i] = coder->reps[i];
    coder->opt_prices[0] = 0;
    coder->opt_prices[1] = PRICE_INFINITY;
    const uint32_t len_end = price_onwards(coder, mw, position, 0, 1, len_main, matches_count);
    if (len_end < 2) {
        *back_res = coder->opt_steps[1].back;
        *len_res = 1;
        return 0;
    }
    return len_end;
}

// Works out the state and distances on arrival at node k along its best path.
void arrive(lzma1_encoder *coder, uint32_t k) {
    opt_node *opts = coder->opts;
    opt_node *node = &opts[k];
    const opt_step step = coder->opt_steps[k];

    // State and distances on arrival at node k along its best path.
    uint32_t from = step.from;
    uint32_t state;
    if (step.via_literal) {
        --from;
        if (step.via_two) {
            state = opts[node->first_from].state;
            state =
                node->first_back < REPS ? state_after_long_rep(state) : state_after_match(state);
        } else {
            state = opts[from].state;
        }
        state = state_after_literal(state);
    } else {
        state = opts[from].state;
    }

    uint32_t reps[REPS];
    if (from == k - 1) {
        state = step.back == 0 ? state_after_short_rep(state) : state_after_literal(state);
        for (uint32_t i = 0; i < REPS; ++i)
            reps[i] = opts[from].reps[i];
    } else {
        uint32_t back;
        if (step.via_literal && step.via_two) {
            from = node->first_from;
            back = node->first_back;
            state = state_after_long_rep(state);
        } else {
            back = step.back;
            state = back < REPS ? state_after_long_rep(state) : state_after_match(state);
        }
        const uint32_t *prev_reps = opts[from].reps;
        if (back < REPS) {
            reps[0] = prev_reps[back];
            uint32_t i = 1;
            for (; i <= back; ++i)
                reps[i] = prev_reps[i - 1];
            for (; i < REPS; ++i)
                reps[i] = prev_reps[i];
        } else {
            reps[0] = back - REPS;
            reps[1] = prev_reps[0];
            reps[2] = prev_reps[1];
            reps[3] = prev_reps[2];
        }
    }
    node->state = state;
    for (uint32_t i = 0; i < REPS; ++i)
        node->reps[i] = reps[i];
}

// Prices every way onwards from node k (whose state and distances are known) and returns the
// new end of the priced nodes.
uint32_t price_onwards(lzma1_encoder *coder, match_window *mw, uint32_t position, uint32_t k,
                       uint32_t len_end, uint32_t new_len, uint32_t matches_count) {
    opt_node *opts = coder->opts;
    // Indexed by the length of a step from node k.
    uint32_t *const prices = coder->opt_prices + k;
    opt_step *const steps = coder->opt_steps + k;
    const uint32_t state = opts[k].state;
    const uint32_t *reps = opts[k].reps;
    const uint32_t node_price = prices[0];
    const uint8_t *cur = finder_searched(mw);
    const uint32_t cur_byte = cur[0];
    const uint32_t match_byte = cur[-int32_t(reps[0]) - 1];
    const uint32_t pos_state = (position + k) & coder->pos_mask;
    const uint32_t pos_mask = coder->pos_mask;
    const uint32_t nice_len = mw->nice_len;

    bool next_is_one_byte = false;

    // Literal.
    const uint32_t literal_total =
        node_price + bit_price_0(coder->is_match[state][pos_state]) +
        literal_price(coder, position + k, cur[-1], !state_is_literal(state), match_byte, cur_byte);
    if (literal_total < prices[1]) {
        set_step(&prices[1], &steps[1], literal_total, k, BACK_LITERAL);
        next_is_one_byte = true;
    }

    const uint32_t match_price_base = node_price + bit_price_1(coder->is_match[state][pos_state]);
    const uint32_t rep_match_price = match_price_base + bit_price_1(coder->is_rep[state]);

    // Short repeat.
    if (match_byte == cur_byte && !(steps[1].from < k && steps[1].back == 0)) {
        const uint32_t price = rep_match_price + short_rep_price(coder, state, pos_state);
        if (price <= prices[1]) {
            set_step(&prices[1], &steps[1], price, k, 0);
            next_is_one_byte = true;
        }
    }

    const uint32_t avail_full = my_min(finder_searched_avail(mw), OPTS - 1 - k);
    if (avail_full < 2) return len_end;
    const uint32_t avail = my_min(avail_full, nice_len);

    // Literal, then rep0.
    if (!next_is_one_byte && match_byte != cur_byte) {
        const uint32_t limit = my_min(avail_full, nice_len + 1);
        const uint8_t *back = cur - reps[0] - 1;
        const uint32_t len_test = equal_run(cur, back, 1, limit);
        if (len_test >= 2) {
            const uint32_t state_2 = state_after_literal(state);
            const uint32_t pos_state_next = (position + k + 1) & pos_mask;
            const uint32_t price = literal_total +
                                   bit_price_1(coder->is_match[state_2][pos_state_next]) +
                                   bit_price_1(coder->is_rep[state_2]) +
                                   rep_price(coder, 0, len_test, state_2, pos_state_next);
            const uint32_t offset = 1 + len_test;
            len_end = extend_end(coder, len_end, k + offset);
            if (price < prices[offset]) {
                set_step(&prices[offset], &steps[offset], price, k + 1, 0);
                steps[offset].via_literal = true;
            }
        }
    }

    // Repeated matches, and repeat + literal + rep0.
    const uint32_t *rep_len_prices = coder->rep_len_coder.prices[pos_state];
    uint32_t start_len = 2;
    for (uint32_t rep_index = 0; rep_index < REPS; ++rep_index) {
        const uint8_t *back = cur - reps[rep_index] - 1;
        if (!same_two_bytes(cur, back)) continue;
        const uint32_t len_test = match_len_extend(cur, back, 2, avail);
        len_end = extend_end(coder, len_end, k + len_test);

        const uint32_t base = rep_match_price + pure_rep_price(coder, rep_index, state, pos_state);
        offer_lengths(prices, steps, rep_len_prices, base, 2, len_test, k, rep_index);

        if (rep_index == 0) start_len = len_test + 1;

        const uint32_t limit = my_min(avail_full, len_test + 1 + nice_len);
        const uint32_t len_test_2 = equal_run(cur, back, len_test + 1, limit);
        if (len_test_2 >= 2) {
            const uint32_t state_2 = state_after_long_rep(state);
            const uint32_t pos_state_2 = (position + k + len_test) & pos_mask;
            uint32_t price = base +
                             coder->rep_len_coder.prices[pos_state][len_test - MATCH_LEN_MIN] +
                             bit_price_0(coder->is_match[state_2][pos_state_2]) +
                             literal_price(coder, position + k + len_test, cur[len_test - 1], true,
                                           back[len_test], cur[len_test]);
            const uint32_t state_3 = state_after_literal(state_2);
            const uint32_t pos_state_3 = (position + k + len_test + 1) & pos_mask;
            price += bit_price_1(coder->is_match[state_3][pos_state_3]) +
                     bit_price_1(coder->is_rep[state_3]) +
                     rep_price(coder, 0, len_test_2, state_3, pos_state_3);
            const uint32_t offset = len_test + 1 + len_test_2;
            len_end = extend_end(coder, len_end, k + offset);
            if (price < prices[offset]) {
                set_step(&prices[offset], &steps[offset], price, k + len_test + 1, 0);
                steps[offset].via_literal = true;
                steps[offset].via_two = true;
                opts[k + offset].first_from = k;
                opts[k + offset].first_back = rep_index;
            }
        }
    }

    // Matches, and match + literal + rep0.
    match_pair *matches = coder->matches;
    if (new_len > avail) {
        new_len = avail;
        matches_count = 0;
        while (new_len > matches[matches_count].len)
            ++matches_count;
        matches[matches_count++].len = new_len;
    }

    if (new_len >= start_len) {
        const uint32_t normal_match_price = match_price_base + bit_price_0(coder->is_rep[state]);
        const uint32_t *len_prices = coder->match_len_coder.prices[pos_state];
        len_end = extend_end(coder, len_end, k + new_len);

        uint32_t i = 0;
        while (start_len > matches[i].len)
            ++i;
        for (uint32_t start = start_len; i < matches_count; ++i) {
            const uint32_t dist = matches[i].dist;
            const uint32_t len = matches[i].len;
            const uint32_t price = offer_match(coder, prices, steps, len_prices, normal_match_price,
                                               start, len, k, dist);
            start = len + 1;

            // The match, a literal, then rep0 at the same distance.
            const uint8_t *back = cur - dist - 1;
            const uint32_t limit = my_min(avail_full, len + 1 + nice_len);
            const uint32_t len_test_2 = equal_run(cur, back, len + 1, limit);
            if (len_test_2 >= 2) {
                const uint32_t state_2 = state_after_match(state);
                const uint32_t pos_state_2 = (position + k + len) & pos_mask;
                uint32_t price_2 = price + bit_price_0(coder->is_match[state_2][pos_state_2]) +
                                   literal_price(coder, position + k + len, cur[len - 1], true,
                                                 back[len], cur[len]);
                const uint32_t state_3 = state_after_literal(state_2);
                const uint32_t pos_state_3 = (pos_state_2 + 1) & pos_mask;
                price_2 += bit_price_1(coder->is_match[state_3][pos_state_3]) +
                           bit_price_1(coder->is_rep[state_3]) +
                           rep_price(coder, 0, len_test_2, state_3, pos_state_3);
                const uint32_t offset = len + 1 + len_test_2;
                len_end = extend_end(coder, len_end, k + offset);
                if (price_2 < prices[offset]) {
                    set_step(&prices[offset], &steps[offset], price_2, k + len + 1, 0);
                    steps[offset].via_literal = true;
                    steps[offset].via_two = true;
                    opts[k + offset].first_from = k;
                    opts[k + offset].first_back = dist + REPS;
                }
            }
        }
    }
    return len_end;
}

uint32_t parse_node(lzma1_encoder *coder, match_window *mw, uint32_t position, uint32_t k,
                    uint32_t len_end, uint32_t new_len, uint32_t matches_count) {
    arrive(coder, k);
    return price_onwards(coder, mw, position, k, len_end, new_len, matches_count);
}

} // namespace

void optimum_normal(lzma1_encoder *coder, match_window *mw, uint32_t *back_res, uint32_t *len_res,
                    uint32_t position) {
    // Steps of the path found earlier go out without searching again.
    if (coder->opt_cur != coder->opt_end) {
        const opt_step *step = &coder->opt_steps[coder->opt_cur];
        *len_res = step->from - coder->opt_cur;
        *back_res = step->back;
        coder->opt_cur = step->from;
        return;
    }

    // The tables stay fixed during a parse; refresh them only at the start of a fresh one.
    if (finder_lookahead(mw) == 0) {
        if (coder->match_price_count >= 64) lzma_update_dist_prices(coder);
        if (coder->align_price_count >= ALIGN_SIZE) lzma_update_align_prices(coder);
    }

    uint32_t len_end = parse_first(coder, mw, back_res, len_res, position);
    if (len_end == 0) return;

    const uint32_t nice_len = mw->nice_len;
    uint32_t k = 1;
    for (; k < len_end; ++k) {
        coder->longest_len = finder_find(mw, &coder->match_count, coder->matches);
        if (coder->longest_len >= nice_len) break;
        len_end =
            parse_node(coder, mw, position, k, len_end, coder->longest_len, coder->match_count);
    }

    backward(coder, len_res, back_res, k);
}
