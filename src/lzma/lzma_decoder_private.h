// The LZMA decoder's record and what its two halves share: the fast loop, which decodes whole
// symbols while enough input and window space remain, and the resumable path, which can stop
// before any bit and continue in the next call.
#pragma once

#include "lzma/lzma_decoder.h"
#include "lzma/range_decoder.h"

#include <cstring>

// Resume points: where the next call continues.
enum : uint32_t {
    STEP_NORMALIZE = 0, // normalisation of the end check (known size reached)
    STEP_IS_MATCH = 1,  // a new symbol: end check, then the is_match bit
    STEP_LITERAL = 2,
    STEP_LITERAL_MATCHED = 3,
    STEP_LITERAL_WRITE = 4,
    STEP_IS_REP = 5,
    STEP_LEN_CHOICE = 6, // the length steps serve both length decoders (rep_length says which)
    STEP_LEN_CHOICE2 = 7,
    STEP_LEN_BITTREE = 8,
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
    STEP_COPY = 19,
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
    bool rep_length; // the length in progress is a repeated match's (rep_len), else match_len

    uint32_t sequence;
    probability *probs; // tree in progress
    uint32_t symbol;    // tree accumulator, or the pending literal
    uint32_t bit_limit; // end value or remaining bit count of the tree in progress
    uint32_t offset;    // matched-literal offset, or bit weight within a reverse tree
    uint32_t len;       // match length (to be copied); the match byte during a matched literal
};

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

// Decodes whole symbols while more than LZMA_IN_REQUIRED input bytes remain and pos is below
// the limit; needs both on entry. No input checks and no resume points: a symbol is either
// decoded completely or (FAST_ERROR) abandoned.
uint32_t lzma_decode_fast(lzma1_decoder *c, uint8_t *buf, size_t buf_size, size_t history_max,
                          bool wrapped, size_t limit, const uint8_t *in, size_t in_size,
                          bool size_known, lzma_regs *r);
