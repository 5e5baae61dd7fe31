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
    size_t full;  // valid history bytes behind pos
    size_t limit; // the inner decoder must not write at or past this position in this pass
    size_t size;  // end of buf: where the window wraps, or, before the window has grown to its
                  // full length, where it grows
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
    if (!dict->has_wrapped) dict->full = dict->pos - WINDOW_INIT_POS;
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
