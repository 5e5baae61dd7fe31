// The decoder-side LZ framework: a coder node that owns the dictionary window of an LZ-based
// decoder and copies decoded bytes from it to the caller. The real decoder (LZMA, LZMA2) plugs
// in as an inner decoder and writes into the window only.
#pragma once

#include "core/common.h"

// Bytes at the start of the buffer that duplicate the newest bytes before a wrap, so that a
// match source never has to be split at the physical end of the buffer. At least the longest
// match (273) rounded up to a multiple of 16.
constexpr size_t WINDOW_REPEAT_MAX = 288;
// Write position right after a reset: the duplicate area plus as much again, so that the bytes
// before the first decoded byte (the guard bytes below) can be read as 0.
constexpr size_t WINDOW_INIT_POS = 2 * WINDOW_REPEAT_MAX;
// Bytes before WINDOW_INIT_POS that a reset sets to 0: the "previous byte" of the first literal
// and the word a short-distance match copy loads from just before the write position.
constexpr size_t WINDOW_GUARD = 16;
// Input staging buffer used when the LZ decoder is not the last coder of a chain.
constexpr size_t LZ_TEMP_SIZE = 4096;

struct dict_window {
    uint8_t *buf;
    size_t pos;   // next decoded byte goes to buf[pos]
    size_t full;  // valid history bytes behind pos, at most history_max
    size_t limit; // the inner decoder must not write at or past this position in this pass
    size_t size;  // end of buf: where the window wraps, or, before the window has grown to its
                  // full length, where it grows
    // The most history a distance may reach: the rounded dictionary size. A window that wraps
    // holds exactly this much once it has wrapped; a linear window (below) may hold more data
    // than its dictionary, and distances are still held to it.
    size_t history_max;
    bool has_wrapped;
    bool need_reset;
};

struct lz_options {
    size_t dict_size;
    const uint8_t *preset_dict;
    size_t preset_dict_size;
};

struct lz_decoder_ops {
    void *coder;
    vuro_ret (*code)(void *coder, dict_window *dict, const uint8_t *in, size_t *in_pos,
                     size_t in_size);
    void (*reset)(void *coder, const void *options);
    void (*set_uncompressed)(void *coder, vuro_vli uncompressed_size, bool allow_eopm);
    void (*end)(void *coder, const vuro_allocator *allocator);
};

constexpr lz_decoder_ops LZ_DECODER_OPS_INIT = {nullptr, nullptr, nullptr, nullptr, nullptr};

using lz_inner_init_fn = vuro_ret (*)(lz_decoder_ops *lz, const vuro_allocator *allocator,
                                      vuro_vli id, const void *options, lz_options *lz_options);

vuro_ret lz_decoder_init(coder_node *node, const vuro_allocator *allocator,
                         const chain_entry *entries, lz_inner_init_fn inner_init);

uint64_t lz_decoder_memusage(size_t dict_size);

// ---- Linear, caller-owned windows ---------------------------------------------------------------
//
// The window can also be a buffer of the caller's that holds all the data (a whole Block): the
// LZ decoder then decodes straight into it and matches read the bytes already decoded there.
// When the caller's output is that same buffer at the first byte not yet handed out, nothing is
// copied, and coders before this one in the chain (Delta, branch converters) convert those
// bytes in place, as they always do in their output. The buffer is:
//   [0, LZ_LINEAR_FRONT)    front room; the decoder sets its last WINDOW_GUARD bytes to 0 (a
//                           short-distance match copy loads them as part of a word)
//   [LZ_LINEAR_FRONT, size) the data, in order; the caller's output starts here
// No tail slack is needed: the decoder writes nothing at or past `size` (within the last
// WINDOW_REPEAT_MAX bytes match copies are exact; before that a copy may write up to 30 bytes
// past its end, which later data overwrites before it is handed out). Without `hold` (below)
// bytes are handed out as they are decoded, at most as many per call as the caller's output
// takes. The window never grows and never wraps; a distance is valid when it is below both the
// bytes decoded since the last reset and the dictionary size, as in a window of the usual kind.
// A dictionary reset in the data moves the window's base (dict->buf) to the write position
// instead of moving the data, and the previous byte of the first literal after it is 0 by rule,
// not read from the buffer. Data that wants more than the buffer holds gives VURO_DATA_ERROR
// once the full buffer stops a decoder that has input at hand. A preset dictionary is refused
// (VURO_OPTIONS_ERROR).
constexpr size_t LZ_LINEAR_FRONT = WINDOW_INIT_POS;

// Options of a chain entry that sets up a linear window: the filter's own options and the
// caller's buffer (front room included), which must stay valid while the node codes.
struct lz_linear_entry {
    const void *options;
    uint8_t *buf;
    size_t size;
    // A coder before this one in the chain converts its output in place (Delta, a branch
    // converter): the decoded bytes are history that must not change while matches can still
    // read them, so a byte is handed out only once it lies further back than the dictionary
    // reaches or before a dictionary reset, or the buffer is full, or the data has ended, or
    // decoding has failed. Data cut short therefore hands out up to a dictionary's worth less
    // than a window of the usual kind before it stalls.
    bool hold;
};

// lz_decoder_init for an entry whose options are an lz_linear_entry.
vuro_ret lz_decoder_init_linear(coder_node *node, const vuro_allocator *allocator,
                                const chain_entry *entries, lz_inner_init_fn inner_init);

// Tells the inner decoder of an LZ decoder node (node.coder) the uncompressed size and whether
// an end marker may end the data. For containers that learn the size after set-up.
void lz_decoder_uncompressed(void *coder, vuro_vli uncompressed_size, bool allow_eopm);

// ---- Window operations for the inner decoders --------------------------------------------------

// Physical index of the byte at distance `distance` (0 = the byte just written).
inline size_t window_index(const dict_window *dict, uint32_t distance) {
    const size_t back = size_t(distance) + 1;
    return dict->pos - back + (back <= dict->pos ? 0 : dict->size - WINDOW_REPEAT_MAX);
}

inline uint8_t window_get(const dict_window *dict, uint32_t distance) {
    return dict->buf[window_index(dict, distance)];
}

inline void window_update_full(dict_window *dict) {
    if (!dict->has_wrapped) dict->full = my_min(dict->pos - WINDOW_INIT_POS, dict->history_max);
}

inline void window_put(dict_window *dict, uint8_t byte) {
    dict->buf[dict->pos++] = byte;
    window_update_full(dict);
}

inline bool window_has_distance(const dict_window *dict, uint32_t distance) {
    return dict->full > distance;
}

// Copies up to *len bytes from distance `distance`, as many as fit below the limit. Returns
// true when part of the length is left over.
inline bool window_repeat(dict_window *dict, uint32_t distance, uint32_t *len) {
    const size_t n = my_min(dict->limit - dict->pos, size_t(*len));
    *len -= uint32_t(n);
    size_t src = window_index(dict, distance);
    uint8_t *buf = dict->buf;
    size_t dst = dict->pos;
    if (distance < n) {
        // Source and destination overlap: copy forward so that a short distance repeats.
        for (size_t i = 0; i < n; ++i)
            buf[dst + i] = buf[src + i];
    } else {
        std::memcpy(buf + dst, buf + src, n);
    }
    dict->pos += n;
    window_update_full(dict);
    return *len != 0;
}

// Copies stored (uncompressed) data into the window, at most *left bytes.
inline void window_write(dict_window *dict, const uint8_t *in, size_t *in_pos, size_t in_size,
                         size_t *left) {
    const size_t n = my_min(my_min(in_size - *in_pos, *left), dict->limit - dict->pos);
    std::memcpy(dict->buf + dict->pos, in + *in_pos, n);
    *in_pos += n;
    *left -= n;
    dict->pos += n;
    window_update_full(dict);
}

// Asks the framework to forget the history once the current pass has been copied out.
inline void window_reset(dict_window *dict) {
    dict->need_reset = true;
}
