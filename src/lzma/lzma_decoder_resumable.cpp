// The LZMA decoder's entry point and its resumable path, which can stop before any bit and
// continue in the next call; it hands the bulk of the work to the fast loop and leaves the same
// state behind.
#include "lzma/lzma_decoder_private.h"

// One bit of a tree over `probs`, accumulated in `symbol`, resumable at `seq`.
#define safe_bit_tree(seq)                                                                         \
    do {                                                                                           \
        rc_normalize_safe(seq);                                                                    \
        rc_bit_branchless(probs[symbol], symbol);                                                  \
    } while (0)

// Copies the coder record and the window position into locals, then runs a switch on sequence
// inside a loop. Each case is both a point the previous step falls or jumps into and a point a
// later call can enter. After the start bytes are read, exits go through out, which writes the
// locals back, so no step may return directly. A step that runs out of input or window room leaves
// its own number in sequence.
vuro_ret lzma1_decode(void *coder_ptr, dict_window *dict, const uint8_t *in, size_t *in_pos_ptr,
                      size_t in_size) {
    auto *c = static_cast<lzma1_decoder *>(coder_ptr);

    // The 5-byte start sequence of the range decoder.
    while (c->rc.init_bytes_left > 0) {
        if (*in_pos_ptr == in_size) return VURO_OK;
        // Only the first of the start bytes is compared with zero; the count still being
        // RC_INIT_BYTES identifies it. On this error the byte is not consumed.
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
    // With 10 bytes left and room for 100, limit becomes pos + 10. A size that exactly fills the
    // room also counts, so the end check runs in this call. Once the size has dropped to 0, limit
    // equals pos and the call goes to the end check without decoding a symbol.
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
    length_decoder *ld = c->rep_length ? &c->rep_len : &c->match_len;

    vuro_ret ret = VURO_OK;

#define history_full() (wrapped ? full_max : my_min(pos - WINDOW_INIT_POS, full_max))
#define history_index(distance)                                                                    \
    (size_t(distance) + 1 <= pos ? pos - (size_t(distance) + 1)                                    \
                                 : pos - (size_t(distance) + 1) + buf_size - WINDOW_REPEAT_MAX)
// An end marker may end the data: the size is unknown, or the known size has been reached and
// markers are allowed after it.
#define eopm_acceptable() (!size_known || (end_in_call && pos == limit && c->allow_eopm))

    for (;;) {
        // Not saved between calls but recomputed, so pos must keep its low bits while a symbol is
        // in progress. The steps that move pos are the last of their symbol, so all earlier steps
        // of a symbol see the same value.
        const uint32_t pos_state = uint32_t(pos) & pos_mask;
        switch (sequence) {
        case STEP_IS_MATCH:
            if (in_size - in_pos > LZMA_IN_REQUIRED && pos < limit) {
                lzma_regs regs = {rc_range, rc_code, state, rep0, rep1,
                                  rep2,     rep3,    len,   pos,  in_pos};
                // Only values that outlive a symbol are handed over, plus len for a copy cut
                // short. The tree variables need no exchange, because the call is made at a symbol
                // boundary.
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
                // FAST_BOUNDARY needs no branch: sequence is still STEP_IS_MATCH, and the slower
                // path below takes the next symbol. ld may be stale after FAST_COPY, which does no
                // harm because STEP_COPY does not read it.
                if (exit == FAST_COPY) {
                    sequence = STEP_COPY;
                } else if (exit == FAST_EOPM) {
                    sequence = STEP_EOPM;
                } else if (exit == FAST_ERROR) {
                    ret = VURO_DATA_ERROR;
                    goto out;
                }
                // Going round the loop recomputes pos_state, which is out of date once the fast
                // loop has moved pos.
                continue;
            }
            // A full window alone does not stop decoding here. The symbol's bits are still read,
            // and the step that writes its output stops instead.
            if (!(end_in_call && pos == limit)) goto is_match_bit;
            [[fallthrough]];

        case STEP_NORMALIZE:
            // End check: the known size has been reached.
            rc_normalize_safe(STEP_NORMALIZE);
            // A code of zero after normalisation is how a properly finished range coder ends. Any
            // other value means more symbols follow, which is acceptable only if a marker is
            // allowed.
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
                // len is free until a length is decoded, so it carries the byte at the last
                // distance. The offset 0x100 selects the cells for literals that still agree with
                // that byte.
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
                // The state and the older distances move before the new distance is known. No
                // resume point lies between these lines, so they run once per match; rep0 keeps
                // its old value until the slot is decoded.
                state = state_after_match(state);
                rep3 = rep2;
                rep2 = rep1;
                rep1 = rep0;
                ld = &c->match_len;
                goto len_choice;
            }
            rc_update_1(c->is_rep[state]);
            // Without history there is nothing a repeated distance could refer to. A distance that
            // came from a match was compared with the history at dist_done when it was decoded.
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
            // The state moves on before the byte is written, so a stop at STEP_LITERAL_WRITE has
            // only the store left to repeat.
            state = state_after_literal(state);
            goto literal_write;

        case STEP_LITERAL_MATCHED:
        literal_matched:
            do {
                const uint32_t match_byte = len << 1;
                const uint32_t match_bit = match_byte & offset;
                rc_normalize_safe(STEP_LITERAL_MATCHED);
                // Stored only after the normalisation. If that stops for lack of input, len is
                // still unshifted and the next call repeats the shift once, not twice.
                len = match_byte;
                rc_bit_branchless(probs[offset + match_bit + symbol], symbol);
                // rc_mask is all ones for a decoded 1 and zero for a 0. While the decoded bit
                // equals the match bit, offset stays 0x100; at the first difference it becomes 0,
                // and the remaining bits use the plain literal cells.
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

        // The length of a match or a repeated match, from the length decoder ld.
        case STEP_LEN_CHOICE:
        len_choice:
            rc_normalize_safe(STEP_LEN_CHOICE);
            // Short lengths cost the fewest bits: choice 0 covers 2 to 9, choice 1 with choice2 0
            // covers 10 to 17, and both set cover 18 to 273.
            if (rc_is_0(ld->choice)) {
                rc_update_0(ld->choice);
                probs = ld->low[pos_state];
                bit_limit = LEN_LOW_SYMBOLS;
                len = MATCH_LEN_MIN;
                goto len_tree;
            }
            rc_update_1(ld->choice);
            [[fallthrough]];

        case STEP_LEN_CHOICE2:
            rc_normalize_safe(STEP_LEN_CHOICE2);
            if (rc_is_0(ld->choice2)) {
                rc_update_0(ld->choice2);
                probs = ld->mid[pos_state];
                bit_limit = LEN_MID_SYMBOLS;
                len = MATCH_LEN_MIN + LEN_LOW_SYMBOLS;
            } else {
                rc_update_1(ld->choice2);
                probs = ld->high;
                bit_limit = LEN_HIGH_SYMBOLS;
                len = MATCH_LEN_MIN + LEN_LOW_SYMBOLS + LEN_MID_SYMBOLS;
            }
        len_tree:
            symbol = 1;
            [[fallthrough]];

        case STEP_LEN_BITTREE:
            do {
                safe_bit_tree(STEP_LEN_BITTREE);
            } while (symbol < bit_limit);
            // The leading 1 in symbol makes it end between bit_limit and twice bit_limit. In the
            // low tree, a symbol of 11 with a limit of 8 gives 2 + 3, a length of 5.
            len += symbol - bit_limit;
            // A repeated match has its distance: straight to the copy.
            if (ld == &c->rep_len) goto copy;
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
            // The slot gives the top two bits of the distance and the number of bits below them.
            // Slot 10 gives the prefix 2 and 4 more bits, so rep0 starts at 32 and ends between 32
            // and 47.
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
            // Slot 20 has 9 lower bits: 5 come directly and the last 4 from the align tree. Slots
            // that reach this line leave at least 2 direct bits, as the do-while loop requires.
            bit_limit -= ALIGN_BITS;
            goto direct;

        case STEP_DIST_MODEL:
        dist_model:
            do {
                rc_normalize_safe(STEP_DIST_MODEL);
                rc_bit_branchless(probs[symbol - 1], symbol);
                // These bits arrive lowest first, so offset doubles as the weight of the next one
                // while symbol walks the tree.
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
            // Slot 63 with all its lower bits set gives this value. The test must come before the
            // history check, which would reject the marker as a distance too far back.
            if (rep0 == UINT32_MAX) {
                if (!eopm_acceptable()) {
                    ret = VURO_DATA_ERROR;
                    sequence = STEP_IS_MATCH;
                    goto out;
                }
                goto eopm;
            }
            // rep0 counts from zero: 0 is the previous byte. With 5 bytes of history, 0 to 4 are
            // accepted and 5 is an error.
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
            ld = &c->rep_len;
            goto len_choice;

        case STEP_IS_REP1:
        is_rep1:
            rc_normalize_safe(STEP_IS_REP1);
            if (rc_is_0(c->is_rep1[state])) {
                rc_update_0(c->is_rep1[state]);
                // Moves the chosen distance to the front and keeps the others in order: a, b, c, d
                // becomes b, a, c, d.
                const uint32_t t = rep1;
                rep1 = rep0;
                rep0 = t;
                state = state_after_long_rep(state);
                ld = &c->rep_len;
                goto len_choice;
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
            // The state changes only after the last flag, because the flags are indexed by the old
            // state and a stop between them must resume with it.
            state = state_after_long_rep(state);
            ld = &c->rep_len;
            goto len_choice;

        case STEP_COPY:
        copy:
            if (pos == limit) {
                sequence = STEP_COPY;
                goto out;
            }
            {
                // With room for 10 bytes and a length of 25, 10 are copied and 15 stay in len. The
                // next call enters at STEP_COPY with the same rep0 and finds the source again from
                // the new pos.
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
            // The marker is valid only if the range coder also finishes with a code of zero.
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
    // Once the window has wrapped, the history is taken as full_max and dict->full is left alone.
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
    // A pointer into the record itself, so the record must not move while a symbol is unfinished.
    c->probs = probs;
    c->symbol = symbol;
    c->bit_limit = bit_limit;
    c->offset = offset;
    c->len = len;
    c->rep_length = ld == &c->rep_len;
    // Counts the bytes written in this call whatever the result, so the remaining size stays in
    // step with dict->pos.
    if (size_known) c->uncompressed_size -= pos - pos_start;

    // This must follow the stores above, which would otherwise put the finished chunk's range,
    // code and sequence back.
    if (ret == VURO_STREAM_END) {
        // Re-armed for the next LZMA2 chunk, which may keep the model.
        rc_reset(&c->rc);
        c->sequence = STEP_IS_MATCH;
    }
    return ret;
}
