// The encoder-side LZ layer: a sliding window over the uncompressed data with a match finder
// (hash chains hc3/hc4, binary trees bt2/bt3/bt4), driving a hooked LZ-based encoder (LZMA1 or
// LZMA2) that asks for the matches at each position and skips positions it has coded.
#pragma once

#include "core/common.h"

#include <cstdint>
#include <cstring>

// One candidate of a match finder: the match length and the distance minus one (0 means the
// byte just before the current one). Finders return pairs in strictly increasing len order.
struct match_pair {
    uint32_t len;
    uint32_t dist;
};

// Filled in by the hooked encoder's initializer to size the window.
struct lz_window_options {
    size_t history_extra;   // bytes kept behind the dictionary in addition to it
    size_t dict_size;       // dictionary size in bytes
    size_t lookahead_extra; // bytes kept ahead of the scanning position beyond match_len_max
    size_t match_len_max;   // longest match the hooked encoder can use
    size_t nice_len;        // length at which the finders stop searching
    uint32_t match_finder;  // VURO_MF_* id
    uint32_t depth;         // most candidates visited per position, 0 = automatic
    const uint8_t *preset_dict;
    uint32_t preset_dict_size;
};

struct match_window;
struct finder_helper;

// Finds the matches at scan_pos and returns the number of pairs written.
using finder_find_fn = uint32_t (*)(match_window *mw, match_pair *pairs);
// Enters amount positions into the finder without searching.
using finder_skip_fn = void (*)(match_window *mw, uint32_t amount);

// A find split in two, for the match-finder thread: the thread updates the tables and walks
// the chain or tree (the part that waits on memory), and the encoder adds the short matches of
// the 2- and 3-byte tables only at the positions it searches, not at those it skips.
//
// The walk visits the same candidates and leaves the same links whatever length it must beat,
// and records every candidate longer than the best so far, so that its list from the finder's
// lowest start length holds, after the short matches, exactly the pairs the whole find gives:
// those longer than the short matches' best.
struct deferred_find {
    uint32_t limit; // the position's match-length limit; 0: passed over (no pairs)
    uint32_t d2;    // the distances the 2- and 3-byte heads held
    uint32_t d3;
};
// The first part: enters scan_pos, fills *head and writes the walk's pairs, whose number it
// returns.
using finder_find_deferred_fn = uint32_t (*)(match_window *mw, deferred_find *head,
                                             match_pair *walk);
// The second part, at the position whose first byte is cur: writes the position's pairs from
// the first part's results and returns their number.
using finder_complete_fn = uint32_t (*)(const match_window *mw, const uint8_t *cur,
                                        const deferred_find &head, const match_pair *walk,
                                        uint32_t walk_count, match_pair *pairs);

// The window and the match-finder state. Every position and size is 32-bit.
struct match_window {
    // Window buffer; buf_size usable bytes followed by 8 zero bytes so that 8-byte comparisons
    // may read up to 7 bytes past the last valid byte.
    uint8_t *buf;
    uint32_t buf_size;
    uint32_t keep_behind; // history that must survive a window move
    uint32_t keep_ahead;  // lookahead kept unscanned while more input may come

    uint32_t pos_base;   // added to a buffer index to form the position value stored in tables
    uint32_t scan_pos;   // buffer index of the next byte the finder looks at
    uint32_t lookahead;  // positions the finder has run ahead of the encoder
    uint32_t scan_limit; // while more input may arrive, scanning stops here
    uint32_t fill_pos;   // buffer index where the next input byte goes
    uint32_t unhashed;   // positions passed over without entering the finder
    // While more input may come, the hooked encoder waits until this many bytes past scan_pos
    // may be scanned (0: until scan_pos itself may be). Set by the hook on each call.
    uint32_t wanted;

    finder_find_fn find;
    finder_skip_fn skip;
    // Like skip, for data that will not be searched and is not worth ordering: tree finders
    // enter each position as a childless root (hash chains enter it as skip does).
    finder_skip_fn enter_roots;
    // find in two parts, for the match-finder thread.
    finder_find_deferred_fn find_deferred;
    finder_complete_fn complete;

    uint32_t *heads; // head_count hash heads (2-byte, 3-byte and main hash regions)
    uint32_t *links; // ring of chain links (one per slot) or tree links (two per slot)
    uint32_t ring_pos;
    uint32_t ring_size; // dict_size + 1 slots

    uint32_t head_mask;
    uint32_t search_depth;
    uint32_t nice_len;
    uint32_t max_len;

    // VURO_RUN normally; the caller's action once the input of a flush or finish is all in.
    vuro_action flush_action;

    uint32_t head_count;
    uint32_t link_count;

    uint32_t match_finder; // the VURO_MF_* id in use

    // The match-finder thread beside the encoder, or null when the encoder runs the finder
    // itself.
    finder_helper *helper;
};

// The hooked LZ-based encoder.
struct lz_hooks {
    void *coder;
    vuro_ret (*code)(void *coder, match_window *mw, uint8_t *out, size_t *out_pos, size_t out_size);
    // May be null: the state is then simply freed.
    void (*end)(void *coder, const vuro_allocator *allocator);
    // May be null. Gets the filter with this encoder's new options.
    vuro_ret (*options_update)(void *coder, const vuro_filter *filter);
    // May be null.
    vuro_ret (*set_out_limit)(void *coder, uint64_t *uncomp_size, uint64_t out_limit);
};

// Sets up (or re-configures, when hooks->coder is already set) the hooked encoder for the
// filter id and options, and fills in the window options.
using lz_hook_init_fn = vuro_ret (*)(lz_hooks *hooks, const vuro_allocator *allocator, vuro_vli id,
                                     const void *options, lz_window_options *window_options);

// The coder_node state of the LZ layer.
struct lz_encoder {
    lz_hooks hooks;
    match_window mw;
    coder_node next;
    // The match-finder thread, kept across re-initialisations; mw.helper points to it while
    // the encoder may use it.
    finder_helper *helper;
};

// Creates or re-initializes the LZ layer of node for chain[0], with the hooked encoder set up
// by hook_init; then initializes the rest of the chain.
vuro_ret lz_encoder_init(coder_node *node, const vuro_allocator *allocator,
                         const chain_entry *chain, lz_hook_init_fn hook_init);

// Memory needed by the window and the finder for these options, or UINT64_MAX if invalid.
uint64_t lz_encoder_memusage(const lz_window_options *window_options);

// Sizes the window for the options (shared by init and the memory estimate): frees a buffer or
// arrays whose size changes and selects the finder. Returns false for invalid options.
bool lz_window_prepare(match_window *mw, const vuro_allocator *allocator,
                       const lz_window_options *window_options);

// Empties the heads/links of entries older than the ring and rebases all positions so that
// the current position value becomes ring_size.
void normalize_positions(match_window *mw);

// Selects the find and skip operations for the id; false if the id is not a match finder.
bool lz_select_finder(match_window *mw, uint32_t match_finder);

// ---- The hooked encoder's side of the finder ----------------------------------------------
//
// The hooked encoder reads the window's bytes and its configuration (max_len, nice_len), but it
// moves through the data only with the calls below, never through the finder's own fields: the
// finder runs ahead of the encoder by the positions it has searched or skipped for the parser
// (the lookahead), and the encoder consumes them as it codes them.

// True when the size bytes at scan_pos (all in the window) look like data that LZ coding
// cannot shrink: bytes spread evenly over all values and no repeats found, inside the block or
// against the positions the finder holds. False for blocks under 4 KiB.
bool window_looks_incompressible(const match_window *mw, uint32_t size);

enum class block_test { taken, not_taken, wait };

// The sum of squared byte counts of n random bytes, n + n(n-1)/256 (an even spread plus about
// n of sampling noise); text, code and tables sit far above it.
constexpr uint64_t random_byte_squares(uint64_t n) {
    return n + n * (n - 1) / 256;
}

// The most squared byte counts that window_looks_incompressible lets a block of n bytes have:
// 0.4% above random bytes, which costs order-0 coding well under 0.1%. The finder thread stops
// where its own running histogram meets this bound, so both must use this one function.
constexpr uint64_t flat_squares_bound(uint64_t n) {
    return random_byte_squares(n) + random_byte_squares(n) / 256;
}

// The block that finder_take_incompressible tests: a full stored chunk.
constexpr uint32_t STORED_BLOCK_SIZE = 65536;

// At a position with no lookahead, tests the next block of up to STORED_BLOCK_SIZE bytes for
// data that will not compress, and when it looks so, enters it into the finder as cheaply as
// possible (*taken is its size; the caller consumes it). While more input may come, a shorter
// block is not tested: the answer is wait, and the LZ layer gets more input before the next call.
block_test finder_take_incompressible(match_window *mw, uint32_t *taken);
// The same on the finder state in mw itself.
block_test window_take_incompressible(match_window *mw, uint32_t *taken);

// The helper's side of finder_find and finder_skip (lz_encoder_helper.cpp).
uint32_t helper_find(match_window *mw, match_pair *pairs);
void helper_skip(match_window *mw, uint32_t amount);

// Bytes in the window that the finder has not scanned yet.
VURO_ALWAYS_INLINE uint32_t finder_avail(const match_window *mw) {
    return mw->fill_pos - mw->scan_pos;
}

// Buffer index of the encoder's current byte.
VURO_ALWAYS_INLINE uint32_t finder_position(const match_window *mw) {
    return mw->scan_pos - mw->lookahead;
}

// Pointer to the encoder's current byte.
VURO_ALWAYS_INLINE const uint8_t *finder_cursor(const match_window *mw) {
    return mw->buf + mw->scan_pos - mw->lookahead;
}

// Positions searched or skipped ahead of the encoder's current byte.
VURO_ALWAYS_INLINE uint32_t finder_lookahead(const match_window *mw) {
    return mw->lookahead;
}

// Pointer to the byte of the position the latest find searched.
VURO_ALWAYS_INLINE const uint8_t *finder_searched(const match_window *mw) {
    return mw->buf + mw->scan_pos - 1;
}

// Bytes of input in the window from the position the latest find searched on.
VURO_ALWAYS_INLINE uint32_t finder_searched_avail(const match_window *mw) {
    return mw->fill_pos - mw->scan_pos + 1;
}

// True when the finder has gone as far as it may: to the end of the input, or, while more input
// may come, to where it must wait for more.
VURO_ALWAYS_INLINE bool finder_at_end(const match_window *mw) {
    return mw->scan_pos >= mw->scan_limit;
}

// VURO_RUN while more input may come; otherwise the flush or finish whose input is all in.
VURO_ALWAYS_INLINE vuro_action finder_flush_action(const match_window *mw) {
    return mw->flush_action;
}

// True when every byte of the input so far has been consumed.
VURO_ALWAYS_INLINE bool finder_drained(const match_window *mw) {
    return mw->fill_pos - mw->scan_pos + mw->lookahead == 0;
}

// The encoder has coded amount bytes of its lookahead.
VURO_ALWAYS_INLINE void finder_consume(match_window *mw, uint32_t amount) {
    mw->lookahead -= amount;
}

// Length of the common prefix of a and b, starting at len and never beyond limit. Reads 8 bytes
// at a time, so up to 7 bytes past a + limit and b + limit must be readable.
VURO_ALWAYS_INLINE uint32_t match_len_extend(const uint8_t *a, const uint8_t *b, uint32_t len,
                                             uint32_t limit) {
    while (len < limit) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a + len, 8);
        std::memcpy(&y, b + len, 8);
        const uint64_t diff = x ^ y;
        if (diff != 0) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            len += uint32_t(__builtin_clzll(diff)) >> 3;
#else
            len += uint32_t(__builtin_ctzll(diff)) >> 3;
#endif
            return len < limit ? len : limit;
        }
        len += 8;
    }
    return limit;
}

// Runs the finder at the next position. Stores the pair count in *count and returns the length
// of the longest match (0 without pairs). A longest match that reached nice_len is measured on
// up to max_len or the end of the data; the last pair's stored length stays as found.
VURO_ALWAYS_INLINE uint32_t finder_find(match_window *mw, uint32_t *count, match_pair *pairs) {
    const uint32_t n = likely(mw->helper == nullptr) ? mw->find(mw, pairs) : helper_find(mw, pairs);
    uint32_t len = 0;
    if (n > 0) {
        len = pairs[n - 1].len;
        if (len == mw->nice_len) {
            uint32_t limit = finder_avail(mw) + 1;
            if (limit > mw->max_len) limit = mw->max_len;
            const uint8_t *cur = mw->buf + mw->scan_pos - 1;
            len = match_len_extend(cur, cur - pairs[n - 1].dist - 1, len, limit);
        }
    }
    *count = n;
    ++mw->lookahead;
    return len;
}

// Advances the finder over amount positions without searching.
VURO_ALWAYS_INLINE void finder_skip(match_window *mw, uint32_t amount) {
    if (amount > 0) {
        if (likely(mw->helper == nullptr))
            mw->skip(mw, amount);
        else
            helper_skip(mw, amount);
        mw->lookahead += amount;
    }
}
