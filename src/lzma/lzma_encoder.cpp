// The LZMA encoder core: the model, the symbol coder, price tables and the coding loop, plus the
// raw LZMA1 / LZMA1EXT filter entry points.
#include "lzma/lzma_encoder.h"

#include "core/filter_coders.h"
#include "lzma/lzma_encoder_private.h"

namespace {

// The record's share of the memory estimate: a fixed allowance, not sizeof.
constexpr uint64_t LZMA1_ENCODER_MEM = 249552;

constexpr uint32_t HISTORY_EXTRA = 4096;
// Used twice: as extra lookahead for the window and as the margin in CHUNK_COMPRESSED_STOP, so a
// change here also moves the point where a chunk ends.
constexpr uint32_t LOOKAHEAD_EXTRA = OPTS + 1;

// A chunk of LZMA2 stays below 64 KiB of compressed data: stop when this much may be written.
constexpr uint64_t CHUNK_COMPRESSED_STOP = 65536 - LOOKAHEAD_EXTRA;

// The normal parser's distance tables cover dictionaries up to 1.5 GiB.
constexpr uint32_t NORMAL_DICT_MAX = uint32_t(1) << 29 | uint32_t(1) << 30;

// The low four bits of a match finder's number give the bytes it hashes: 0x14 gives 4. The callers
// use this as a lower bound for nice_len.
inline uint32_t mf_hashed_bytes(uint32_t mf) {
    return mf & 0x0F;
}

// ---- Length coder ---------------------------------------------------------------------------

// Lengths coded in one position state's row between rebuilds of its prices.
constexpr uint32_t LENGTH_PRICES_REFRESH = 16;

// Resets only the rows of position states in use; the high tree is shared by all of them. Prices,
// counters and table_size stay as they are, so the normal mode must rebuild the prices afterwards.
void length_reset(length_encoder *lc, uint32_t pos_states) {
    lc->choice = RC_PROB_INIT;
    lc->choice2 = RC_PROB_INIT;
    for (uint32_t p = 0; p < pos_states; ++p) {
        probs_reset(lc->low[p]);
        probs_reset(lc->mid[p]);
    }
    probs_reset(lc->high);
}

// Fills one position state's row, indexed by length minus MATCH_LEN_MIN, by adding the price of
// the choice bits to the price of the tree path. table_size must be set before the call, since it
// bounds the row and sets the counter.
void length_update_prices(length_encoder *lc, uint32_t pos_state) {
    const uint32_t table_size = lc->table_size;
    // Rebuilt after every few lengths coded in this row: a row left alone for as many symbols
    // as it has entries (up to 272) goes stale, and the parser then misjudges long matches.
    lc->counters[pos_state] = my_min(table_size, LENGTH_PRICES_REFRESH);

    // a0 is the prefix of the low tree, b0 of the mid tree and b1 of the high tree. Entry 9, a
    // length of 11, costs b0 plus the path to leaf 1 of the mid tree.
    const uint32_t a0 = bit_price_0(lc->choice);
    const uint32_t a1 = bit_price_1(lc->choice);
    const uint32_t b0 = a1 + bit_price_0(lc->choice2);
    const uint32_t b1 = a1 + bit_price_1(lc->choice2);
    uint32_t *prices = lc->prices[pos_state];

    uint32_t i = 0;
    for (; i < table_size && i < LEN_LOW_SYMBOLS; ++i)
        prices[i] = a0 + tree_price(lc->low[pos_state], LEN_LOW_BITS, i);
    for (; i < table_size && i < LEN_LOW_SYMBOLS + LEN_MID_SYMBOLS; ++i)
        prices[i] = b0 + tree_price(lc->mid[pos_state], LEN_MID_BITS, i - LEN_LOW_SYMBOLS);
    if (i >= table_size) return;
    // The high tree has 256 leaves: walking it once from the root prices every leaf with one
    // bit price per tree node instead of eight per leaf.
    uint32_t node_prices[2 * LEN_HIGH_SYMBOLS];
    // The root starts with the price of both choice bits, so each leaf ends up with its full
    // price. Cell 0 is not used.
    node_prices[1] = b1;
    for (uint32_t node = 1; node < LEN_HIGH_SYMBOLS; ++node) {
        node_prices[2 * node] = node_prices[node] + bit_price_0(lc->high[node]);
        node_prices[2 * node + 1] = node_prices[node] + bit_price_1(lc->high[node]);
    }
    // Shifts the base so that i can index the leaves directly: entry 16 reads node 256, the first
    // leaf.
    const uint32_t *leaf = node_prices + LEN_HIGH_SYMBOLS - (LEN_LOW_SYMBOLS + LEN_MID_SYMBOLS);
    for (; i < table_size; ++i)
        prices[i] = leaf[i];
}

// Picks the tree by subtracting the size of each group already passed. Length 12 becomes 10, which
// is past the low group, then 2, so the bits are choice 1, choice2 0 and leaf 2 of the mid tree.
// The fast mode keeps no prices, so it leaves the counters alone.
VURO_ALWAYS_INLINE void length_encode(rce_queue &q, length_encoder *lc, uint32_t len,
                                      uint32_t pos_state, bool fast_mode) {
    uint32_t l = len - MATCH_LEN_MIN;
    if (l < LEN_LOW_SYMBOLS) {
        rce_bit(q, &lc->choice, 0);
        rce_tree(q, lc->low[pos_state], LEN_LOW_BITS, l);
    } else {
        rce_bit(q, &lc->choice, 1);
        l -= LEN_LOW_SYMBOLS;
        if (l < LEN_MID_SYMBOLS) {
            rce_bit(q, &lc->choice2, 0);
            rce_tree(q, lc->mid[pos_state], LEN_MID_BITS, l);
        } else {
            rce_bit(q, &lc->choice2, 1);
            rce_tree(q, lc->high, LEN_HIGH_BITS, l - LEN_MID_SYMBOLS);
        }
    }
    // The row is rebuilt before this symbol's bits are emitted, so it misses their update; the
    // prices only have to be recent, not exact.
    if (!fast_mode && --lc->counters[pos_state] == 0) length_update_prices(lc, pos_state);
}

// ---- Symbols --------------------------------------------------------------------------------

// The state and the distances of the encoder while one symbol is queued.
struct symbol_context {
    uint32_t state;
    // Most recent first and counted from zero, so a value of 0 means the previous byte.
    uint32_t reps[REPS];
};

// Codes the byte at finder_position. After a literal it uses the plain tree; after a match it also
// takes the byte at the last distance as context. The old state decides between the two, so it is
// kept in a local before sc.state moves on.
VURO_ALWAYS_INLINE void encode_literal(lzma1_encoder *coder, rce_queue &q, symbol_context &sc,
                                       const match_window *mw, uint32_t position) {
    const uint32_t index = finder_position(mw);
    const uint8_t *buf = mw->buf;
    const uint32_t byte = buf[index];
    // Zero at the start of the buffer, the same value the decoder uses when it has no history.
    const uint32_t prev = index > 0 ? buf[index - 1] : 0;
    probability *probs =
        coder->literal +
        literal_coder_offset(coder->literal_mask, coder->literal_context_bits, position, prev);
    const uint32_t state = sc.state;
    sc.state = state_after_literal(state);
    if (state_is_literal(state)) {
        rce_tree(q, probs, 8, byte);
        return;
    }
    // A distance that reaches before the start of the buffer gives a match byte of 0 instead of an
    // outside read.
    uint32_t match_byte = index > sc.reps[0] ? buf[index - sc.reps[0] - 1] : 0;
    uint32_t offset = 0x100;
    uint32_t sym = byte + 0x100;
    for (uint32_t n = 0; n < 8; ++n) {
        match_byte <<= 1;
        // The cell combines the agreement flag, the match bit and the bits coded so far. For byte
        // 0x41 against 0x61 the first cells are 0x101 and 0x202. The third bits differ, which
        // clears offset, and the rest use cells below 0x100.
        const uint32_t cell = offset + (match_byte & offset) + (sym >> 8);
        const uint32_t bit = (sym >> 7) & 1;
        rce_bit(q, &probs[cell], bit);
        sym <<= 1;
        offset &= ~(match_byte ^ sym);
    }
}

// Codes a match whose distance is given from zero. The length goes first because the decoder needs
// it to choose the slot tree. The distance follows as a slot and, from DIST_MODEL_START on, the
// lower bits that the slot leaves open.
VURO_ALWAYS_INLINE void encode_match(lzma1_encoder *coder, rce_queue &q, symbol_context &sc,
                                     uint32_t dist, uint32_t len, uint32_t pos_state) {
    sc.state = state_after_match(sc.state);
    length_encode(q, &coder->match_len_coder, len, pos_state, coder->fast_mode);

    const uint32_t slot = dist_slot_of(dist);
    rce_tree(q, coder->dist_slot[dist_state_of(len)], DIST_SLOT_BITS, slot);
    if (slot >= DIST_MODEL_START) {
        const uint32_t footer_bits = (slot >> 1) - 1;
        const uint32_t base = (2 | (slot & 1)) << footer_bits;
        // Distance 40 has slot 10, 4 footer bits and base 32, which leaves 8 to code.
        const uint32_t reduced = dist - base;
        if (slot < DIST_MODEL_END) {
            rce_tree_reverse(q, coder->dist_special + base - slot - 1, footer_bits, reduced);
        } else {
            // Distance 1000 has slot 19, 8 footer bits and base 768, which leaves 232. The upper 4
            // bits, 14, go out directly and the lower 4, 8, through the align tree.
            rce_direct(q, reduced >> ALIGN_BITS, footer_bits - ALIGN_BITS);
            rce_tree_reverse(q, coder->dist_align, ALIGN_BITS, reduced & ALIGN_MASK);
            ++coder->align_price_count;
        }
    }
    // The oldest distance is overwritten first; the reverse order would copy the newest into every
    // place.
    sc.reps[3] = sc.reps[2];
    sc.reps[2] = sc.reps[1];
    sc.reps[1] = sc.reps[0];
    sc.reps[0] = dist;
    ++coder->match_price_count;
}

// Codes a match at one of the four recent distances and moves that distance to the front. A length
// of 1 can be expressed only with rep_index 0, where is_rep0_long carries it, so callers must not
// pass it with another index.
VURO_ALWAYS_INLINE void encode_rep(lzma1_encoder *coder, rce_queue &q, symbol_context &sc,
                                   uint32_t rep_index, uint32_t len, uint32_t pos_state) {
    const uint32_t state = sc.state;
    if (rep_index == 0) {
        rce_bit(q, &coder->is_rep0[state], 0);
        rce_bit(q, &coder->is_rep0_long[state][pos_state], len != 1);
    } else {
        // Read before the shifts below, which overwrite the place it came from.
        const uint32_t dist = sc.reps[rep_index];
        rce_bit(q, &coder->is_rep0[state], 1);
        if (rep_index == 1) {
            rce_bit(q, &coder->is_rep1[state], 0);
        } else {
            rce_bit(q, &coder->is_rep1[state], 1);
            rce_bit(q, &coder->is_rep2[state], rep_index - 2);
            // For index 2 the fourth distance stays: a, b, c, d becomes c, a, b, d. For index 3
            // all of them move: d, a, b, c.
            if (rep_index == 3) sc.reps[3] = sc.reps[2];
            sc.reps[2] = sc.reps[1];
        }
        sc.reps[1] = sc.reps[0];
        sc.reps[0] = dist;
    }
    if (len == 1) {
        sc.state = state_after_short_rep(state);
    } else {
        length_encode(q, &coder->rep_len_coder, len, pos_state, coder->fast_mode);
        sc.state = state_after_long_rep(state);
    }
}

VURO_ALWAYS_INLINE symbol_context context_load(const lzma1_encoder *coder) {
    return {coder->state, {coder->reps[0], coder->reps[1], coder->reps[2], coder->reps[3]}};
}

VURO_ALWAYS_INLINE void context_store(lzma1_encoder *coder, const symbol_context &sc) {
    coder->state = sc.state;
    for (uint32_t i = 0; i < REPS; ++i)
        coder->reps[i] = sc.reps[i];
}

// Turns one parser decision into bits. back is BACK_LITERAL, an index below REPS for a recent
// distance, or a distance plus REPS: 10 stands for distance 6. The state and distances are worked
// on in a local copy and stored once the symbol is queued.
VURO_ALWAYS_INLINE void encode_symbol(lzma1_encoder *coder, const match_window *mw, uint32_t back,
                                      uint32_t len, uint32_t position) {
    const uint32_t pos_state = position & coder->pos_mask;
    rce_queue q = rce_open(&coder->rc);
    symbol_context sc = context_load(coder);
    const uint32_t state = sc.state;
    if (back == BACK_LITERAL) {
        rce_bit(q, &coder->is_match[state][pos_state], 0);
        encode_literal(coder, q, sc, mw, position);
    } else {
        rce_bit(q, &coder->is_match[state][pos_state], 1);
        if (back < REPS) {
            rce_bit(q, &coder->is_rep[state], 1);
            encode_rep(coder, q, sc, back, len, pos_state);
        } else {
            rce_bit(q, &coder->is_rep[state], 0);
            encode_match(coder, q, sc, back - REPS, len, pos_state);
        }
    }
    context_store(coder, sc);
    rce_close(&coder->rc, q);
}

// The marker is a match with the distance UINT32_MAX, coded like any other. The decoder recognises
// it by the distance alone, so the shortest length is used.
void encode_end_marker(lzma1_encoder *coder, uint32_t position) {
    const uint32_t pos_state = position & coder->pos_mask;
    rce_queue q = rce_open(&coder->rc);
    symbol_context sc = context_load(coder);
    rce_bit(q, &coder->is_match[sc.state][pos_state], 1);
    rce_bit(q, &coder->is_rep[sc.state], 0);
    encode_match(coder, q, sc, UINT32_MAX, MATCH_LEN_MIN, pos_state);
    context_store(coder, sc);
    rce_close(&coder->rc, q);
}

// The first byte of a stream without history: a plain literal with no context.
void encode_first_byte(lzma1_encoder *coder, match_window *mw) {
    // Read before the finder moves past it. The parser is bypassed, as no match is possible
    // without history. State, position and previous byte are all zero, so the first literal coder
    // is the right one.
    const uint8_t byte = *finder_cursor(mw);
    finder_skip(mw, 1);
    finder_consume(mw, 1);
    rce_queue q = rce_open(&coder->rc);
    rce_bit(q, &coder->is_match[0][0], 0);
    rce_tree(q, coder->literal, 8, byte);
    rce_close(&coder->rc, q);
    coder->coded_size = 1;
}

// ---- Hook glue ------------------------------------------------------------------------------

vuro_ret lzma1_hook_code(void *coder, match_window *mw, uint8_t *out, size_t *out_pos,
                         size_t out_size) {
    // A range-coded LZMA1 stream has a single end: it cannot be flushed and then continued.
    if (finder_flush_action(mw) == VURO_SYNC_FLUSH) return VURO_OPTIONS_ERROR;
    // Without a limit, lzma1_encode skips both chunk tests, and the stream ends only with the
    // input or at out_limit.
    return lzma1_encode(static_cast<lzma1_encoder *>(coder), mw, out, out_pos, out_size,
                        LZMA_NO_LIMIT);
}

void fill_window_options(const vuro_options_lzma *options, lz_window_options *wo) {
    wo->history_extra = HISTORY_EXTRA;
    wo->dict_size = options->dict_size;
    wo->lookahead_extra = LOOKAHEAD_EXTRA;
    wo->match_len_max = MATCH_LEN_MAX;
    // A finder that hashes 4 bytes gets a nice length of at least 4, even if the options ask for
    // 2. lzma1_encoder_create repeats this formula to size the price tables, so the two must stay
    // alike.
    wo->nice_len = my_max<uint32_t>(options->nice_len, mf_hashed_bytes(options->mf));
    wo->match_finder = options->mf;
    wo->depth = options->depth;
    // Only the pointer is passed on here, so the caller's dictionary must still exist when the
    // window reads it.
    wo->preset_dict = options->preset_dict;
    wo->preset_dict_size = options->preset_dict_size;
}

} // namespace

// ---- Price tables -----------------------------------------------------------------------------

void lzma_update_dist_prices(lzma1_encoder *coder) {
    // Restarts the count that encode_match advances with each match, so it tells how far the
    // prices may have drifted.
    coder->match_price_count = 0;
    for (uint32_t s = 0; s < DIST_STATES; ++s) {
        uint32_t *slot_prices = coder->dist_slot_prices[s];
        for (uint32_t k = 0; k < coder->dist_table_size; ++k)
            slot_prices[k] = tree_price(coder->dist_slot[s], DIST_SLOT_BITS, k);
        // Adds the direct bits of the large slots, 5 of them for slot 20. The four align bits are
        // left out; their prices are in align_prices.
        for (uint32_t k = DIST_MODEL_END; k < coder->dist_table_size; ++k)
            slot_prices[k] += direct_price((k >> 1) - 1 - ALIGN_BITS);
        for (uint32_t d = 0; d < DIST_MODEL_START; ++d)
            coder->dist_prices[s][d] = slot_prices[d];
    }
    for (uint32_t d = DIST_MODEL_START; d < FULL_DISTANCES; ++d) {
        const uint32_t slot = dist_slot_of(d);
        const uint32_t footer_bits = (slot >> 1) - 1;
        const uint32_t base = (2 | (slot & 1)) << footer_bits;
        // The lower bits cost the same for every length state, so their price is computed once and
        // then added to each state's slot price.
        const uint32_t price =
            tree_reverse_price(coder->dist_special + base - slot - 1, footer_bits, d - base);
        for (uint32_t s = 0; s < DIST_STATES; ++s)
            coder->dist_prices[s][d] = price + coder->dist_slot_prices[s][slot];
    }
}

// Prices the lowest four bits of large distances. The align tree changes with each such distance,
// so it has its own counter and can be refreshed apart from the slot tables.
void lzma_update_align_prices(lzma1_encoder *coder) {
    coder->align_price_count = 0;
    for (uint32_t i = 0; i < ALIGN_SIZE; ++i)
        coder->align_prices[i] = tree_reverse_price(coder->dist_align, ALIGN_BITS, i);
}

// ---- Set-up -----------------------------------------------------------------------------------

bool lzma_encoder_options_valid(const vuro_options_lzma *options) {
    // The sum of lc and lp is limited as well as each value, because it sets how many literal
    // coders are in use. The dictionary size is not tested here; lzma1_encoder_create does that
    // for the normal mode.
    return options->lc <= VURO_LC_MAX && options->lp <= VURO_LP_MAX &&
           options->lc + options->lp <= VURO_LCLP_MAX && options->pb <= VURO_PB_MAX &&
           options->nice_len >= MATCH_LEN_MIN && options->nice_len <= MATCH_LEN_MAX &&
           (options->mode == VURO_MODE_FAST || options->mode == VURO_MODE_NORMAL);
}

// Puts the model back to its starting values and checks the options before changing anything. It
// relies on fast_mode and, in the normal mode, on both table_size values, which
// lzma1_encoder_create sets first.
vuro_ret lzma1_encoder_reset(lzma1_encoder *coder, const vuro_options_lzma *options) {
    if (!lzma_encoder_options_valid(options)) return VURO_OPTIONS_ERROR;

    // A pb of 2 gives mask 3 and so four position states.
    coder->pos_mask = (uint32_t(1) << options->pb) - 1;
    coder->literal_context_bits = options->lc;
    coder->literal_mask = literal_mask_of(options->lc, options->lp);
    rce_reset(&coder->rc);
    coder->state = 0;
    for (uint32_t &rep : coder->reps)
        rep = 0;

    // Clears only the literal coders that lc and lp select: 8 of them for lc 3 and lp 0.
    probs_reset(coder->literal, size_t(LITERAL_CODER_SIZE) << (options->lc + options->lp));
    const uint32_t pos_states = coder->pos_mask + 1;
    for (uint32_t s = 0; s < STATES; ++s) {
        for (uint32_t p = 0; p < pos_states; ++p) {
            coder->is_match[s][p] = RC_PROB_INIT;
            coder->is_rep0_long[s][p] = RC_PROB_INIT;
        }
        coder->is_rep[s] = RC_PROB_INIT;
        coder->is_rep0[s] = RC_PROB_INIT;
        coder->is_rep1[s] = RC_PROB_INIT;
        coder->is_rep2[s] = RC_PROB_INIT;
    }
    for (auto &tree : coder->dist_slot)
        probs_reset(tree);
    probs_reset(coder->dist_special);
    probs_reset(coder->dist_align);

    length_reset(&coder->match_len_coder, pos_states);
    length_reset(&coder->rep_len_coder, pos_states);
    if (!coder->fast_mode) {
        for (uint32_t p = 0; p < pos_states; ++p) {
            length_update_prices(&coder->match_len_coder, p);
            length_update_prices(&coder->rep_len_coder, p);
        }
    }

    // A large start value marks the distance prices as overdue, because they have not been built
    // for the fresh model. The update functions set the counters to zero.
    coder->match_price_count = 0x7FFFFFFF;
    coder->align_price_count = 0x7FFFFFFF;
    coder->opt_end = 0;
    coder->opt_cur = 0;
    return VURO_OK;
}

vuro_ret lzma1_encoder_create(void **coder_ptr, const vuro_allocator *allocator, vuro_vli id,
                              const vuro_options_lzma *options, lz_window_options *window_options) {
    // An existing record is reused, so its fields may hold values from an earlier run and are set
    // again below. If a later check fails, the record stays in coder_ptr for its owner.
    if (*coder_ptr == nullptr) {
        *coder_ptr = coder_alloc_zero(sizeof(lzma1_encoder), allocator);
        if (*coder_ptr == nullptr) return VURO_MEM_ERROR;
    }
    lzma1_encoder *coder = static_cast<lzma1_encoder *>(*coder_ptr);

    switch (options->mode) {
    case VURO_MODE_FAST:
        coder->fast_mode = true;
        break;
    case VURO_MODE_NORMAL: {
        coder->fast_mode = false;
        if (options->dict_size > NORMAL_DICT_MAX) return VURO_OPTIONS_ERROR;
        uint32_t log_size = 0;
        // Rounds up to a power of two, with two slots per bit: 8 MiB gives 23 and 46 slots, and
        // one byte more gives 24 and 48.
        while ((uint64_t(1) << log_size) < options->dict_size)
            ++log_size;
        coder->dist_table_size = log_size * 2;
        const uint32_t nice_len = my_max<uint32_t>(options->nice_len, mf_hashed_bytes(options->mf));
        if (nice_len > MATCH_LEN_MAX) return VURO_OPTIONS_ERROR;
        // One entry for each length from 2 to nice_len.
        coder->match_len_coder.table_size = nice_len - 1;
        coder->rep_len_coder.table_size = nice_len - 1;
        break;
    }
    default:
        return VURO_OPTIONS_ERROR;
    }

    // A preset dictionary already provides history, so the special first literal must be skipped.
    coder->started = options->preset_dict != nullptr && options->preset_dict_size > 0;
    coder->flushed = false;
    coder->coded_size = 0;
    coder->coded_size_out = nullptr;
    coder->out_limit = 0;
    coder->match_count = 0;
    coder->longest_len = 0;

    if (id == VURO_FILTER_LZMA1) {
        coder->write_end_marker = true;
    } else if (id == VURO_FILTER_LZMA1EXT) {
        if (options->ext_flags > VURO_LZMA1EXT_ALLOW_EOPM) return VURO_OPTIONS_ERROR;
        coder->write_end_marker = (options->ext_flags & VURO_LZMA1EXT_ALLOW_EOPM) != 0;
    } else {
        coder->write_end_marker = false;
    }

    fill_window_options(options, window_options);
    // Comes last because the reset builds price tables from the mode and table sizes chosen above.
    return lzma1_encoder_reset(coder, options);
}

vuro_ret lzma1_set_out_limit(void *coder_ptr, uint64_t *uncomp_size, uint64_t out_limit) {
    // Even an empty stream needs the five bytes of the flush.
    if (out_limit < 6) return VURO_BUF_ERROR;
    lzma1_encoder *coder = static_cast<lzma1_encoder *>(coder_ptr);
    // Zero means no limit in the coding loop. The check above keeps a caller from setting that by
    // accident.
    coder->out_limit = out_limit;
    // lzma1_encode writes through this pointer when it finishes, so the target must live until
    // then. The call must come after lzma1_encoder_create, which clears both fields and chooses
    // the marker again.
    coder->coded_size_out = uncomp_size;
    coder->write_end_marker = false;
    return VURO_OK;
}

vuro_ret lzma1_encoder_init(lz_hooks *hooks, const vuro_allocator *allocator, vuro_vli id,
                            const void *options, lz_window_options *window_options) {
    if (options == nullptr) return VURO_PROG_ERROR;
    hooks->code = lzma1_hook_code;
    hooks->set_out_limit = lzma1_set_out_limit;
    hooks->end = nullptr;
    hooks->options_update = nullptr;
    return lzma1_encoder_create(&hooks->coder, allocator, id,
                                static_cast<const vuro_options_lzma *>(options), window_options);
}

// ---- Coding loop ------------------------------------------------------------------------------

vuro_ret lzma1_encode(lzma1_encoder *coder, match_window *mw, uint8_t *out, size_t *out_pos,
                      size_t out_size, uint32_t limit) {
    range_encoder *rc = &coder->rc;

    if (unlikely(!coder->started)) {
        // With no input and more to come, started stays false and the next call tries again. If
        // the input has ended, the stream is finished without a first byte.
        if (finder_at_end(mw)) {
            if (finder_flush_action(mw) == VURO_RUN) return VURO_OK;
        } else {
            encode_first_byte(coder, mw);
        }
        coder->started = true;
    }

    // Bits left from the previous call go out first. A true result means the output is full and
    // the call must be repeated with more room.
    if (rce_emit(rc, out, out_pos, out_size)) return VURO_OK;
    // The flush was queued earlier and has now been written completely. Without this test the loop
    // would code again after the end of the stream.
    if (coder->flushed) return VURO_STREAM_END;

    const bool fast_mode = coder->fast_mode;
    for (;;) {
        // The compressed size is *out_pos plus the pending bytes, so a caller that sets a limit
        // must count *out_pos from the start of its chunk.
        if (limit != LZMA_NO_LIMIT &&
            (finder_position(mw) >= limit || *out_pos + rce_pending(rc) >= CHUNK_COMPRESSED_STOP))
            break;

        if (finder_at_end(mw)) {
            // While more input may come, the call waits instead of coding the last bytes with a
            // shortened view. After that, the remaining lookahead is coded down to zero.
            if (finder_flush_action(mw) == VURO_RUN) return VURO_OK;
            if (finder_lookahead(mw) == 0) break;
        }

        // Taken before coded_size grows, so it is the position of the symbol's first byte. Cutting
        // it to 32 bits keeps the low bits that pos_mask selects.
        const uint32_t position = uint32_t(coder->coded_size);
        uint32_t back;
        uint32_t len;
        if (fast_mode)
            optimum_fast(coder, mw, &back, &len);
        else
            optimum_normal(coder, mw, &back, &len, position);

        // Must run before finder_consume, because encode_literal reads its byte at
        // finder_position.
        encode_symbol(coder, mw, back, len, position);
        finder_consume(mw, len);

        // A symbol that would break the limit is dropped before coded_size grows, so the size
        // reported below covers only what the output really holds.
        if (coder->out_limit != 0 && rce_would_exceed(rc, coder->out_limit)) {
            rce_discard(rc);
            break;
        }

        // Advanced before the bits are written: if the output is full, the next call sends the
        // rest and must not count the symbol again.
        coder->coded_size += len;
        if (rce_emit_symbol(rc, out, out_pos, out_size)) return VURO_OK;
    }

    if (coder->coded_size_out != nullptr) *coder->coded_size_out = coder->coded_size;
    if (coder->write_end_marker) encode_end_marker(coder, uint32_t(coder->coded_size));
    rce_flush(rc);
    if (rce_emit(rc, out, out_pos, out_size)) {
        // Set only when bytes of the flush remain, so that the next call drains them and reports
        // the end.
        coder->flushed = true;
        return VURO_OK;
    }
    return VURO_STREAM_END;
}

// ---- Filter entry points ----------------------------------------------------------------------

vuro_ret lzma1_raw_encoder_init(coder_node *node, const vuro_allocator *allocator,
                                const chain_entry *entries) {
    return lz_encoder_init(node, allocator, entries, lzma1_encoder_init);
}

uint64_t lzma1_encoder_memusage(const void *options) {
    // UINT64_MAX is the result for missing or invalid options and for a window estimate that
    // fails.
    if (options == nullptr) return UINT64_MAX;
    const vuro_options_lzma *opt = static_cast<const vuro_options_lzma *>(options);
    if (!lzma_encoder_options_valid(opt)) return UINT64_MAX;
    lz_window_options wo;
    fill_window_options(opt, &wo);
    const uint64_t lz = lz_encoder_memusage(&wo);
    // Passed on as it is, since adding the record's share would wrap it to a small number.
    if (lz == UINT64_MAX) return UINT64_MAX;
    return LZMA1_ENCODER_MEM + lz;
}

extern "C" VURO_API bool vuro_mode_is_supported(vuro_mode mode) {
    return mode == VURO_MODE_FAST || mode == VURO_MODE_NORMAL;
}
