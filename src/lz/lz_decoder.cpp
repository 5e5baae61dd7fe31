// The LZ decoder node: window set-up, copy-out passes, window resets and wraps, and input
// staging when the LZ decoder is followed by another coder.
#include "lz/lz_decoder.h"

#include "core/huge_pages.h"

namespace {

// What a window holds at first (beyond a preset dictionary) before it starts to grow. The C
// library maps large blocks lazily, so the untouched part of a window from it costs no memory,
// and each growth would only add page faults and a copy: it starts large. A caller's allocator
// may count or back every byte it hands out: its window starts small.
constexpr size_t LZ_WINDOW_START_LIBC = size_t(32) << 20;
constexpr size_t LZ_WINDOW_START_CALLER = size_t(1) << 20;

struct lz_decoder {
    dict_window dict;
    // Length of the allocation behind dict.buf. The window grows into it (and beyond it, by
    // reallocation) until it reaches wrap_size, so that memory is touched only as data arrives.
    size_t alloc_size;
    // Where the window wraps: the rounded dictionary size plus WINDOW_INIT_POS.
    size_t wrap_size;
    // The window is the caller's linear buffer (lz_decoder_init_linear): not owned, never grown
    // or wrapped, and the output is not copied when the caller's output is that same buffer.
    bool linear;
    struct {
        uint8_t *data;    // where the caller's data starts (after the front room)
        size_t size;      // bytes of data the buffer holds
        size_t published; // bytes handed out so far
        bool hold;        // hand out bytes only once no match can read them any more
        bool ended;       // the inner decoder has reported the end of the data
    } lin;
    lz_decoder_ops lz;
    coder_node next;
    bool next_finished;
    bool this_finished;
    struct {
        size_t pos;
        size_t size;
        uint8_t buffer[LZ_TEMP_SIZE];
    } temp;
};

void dict_clear(dict_window *dict) {
    dict->pos = WINDOW_INIT_POS;
    dict->full = 0;
    dict->limit = WINDOW_INIT_POS;
    // The bytes just before the first decoded byte read as 0: the previous byte of the first
    // literal, and the rest of the word that a short-distance match copy loads.
    std::memset(dict->buf + WINDOW_INIT_POS - WINDOW_GUARD, 0, WINDOW_GUARD);
    dict->has_wrapped = false;
    dict->need_reset = false;
}

// Buffer size for a window that holds `bytes` bytes from WINDOW_INIT_POS on, at most wrap_size.
size_t window_alloc_for(const lz_decoder *coder, size_t bytes) {
    if (bytes >= coder->wrap_size - WINDOW_INIT_POS) return coder->wrap_size;
    return ((bytes + 15) & ~size_t(15)) + WINDOW_INIT_POS;
}

// Makes room beyond the end of a window that has not reached its full size yet: twice the
// bytes it holds, at most up to wrap_size. Before the first wrap nothing at or after pos and
// nothing before the guard bytes is read, so only the bytes in between move.
bool window_grow(lz_decoder *coder, const vuro_allocator *allocator) {
    dict_window *dict = &coder->dict;
    const size_t used = dict->size - WINDOW_INIT_POS;
    const size_t new_size = window_alloc_for(coder, used > SIZE_MAX / 2 ? SIZE_MAX : 2 * used);
    auto *buf = static_cast<uint8_t *>(coder_alloc(new_size, allocator));
    if (buf == nullptr) return false;
    advise_huge_pages(buf, new_size, allocator);
    const size_t from = WINDOW_INIT_POS - WINDOW_GUARD;
    std::memcpy(buf + from, dict->buf + from, dict->pos - from);
    coder_free(dict->buf, allocator);
    dict->buf = buf;
    dict->size = new_size;
    coder->alloc_size = new_size;
    return true;
}

vuro_ret lz_decode_buffer(lz_decoder *coder, const vuro_allocator *allocator, const uint8_t *in,
                          size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                          size_t out_size) {
    dict_window *dict = &coder->dict;
    for (;;) {
        if (dict->pos == dict->size) {
            if (dict->size < coder->wrap_size) {
                if (!window_grow(coder, allocator)) return VURO_MEM_ERROR;
            } else {
                std::memcpy(dict->buf, dict->buf + dict->size - WINDOW_REPEAT_MAX,
                            WINDOW_REPEAT_MAX);
                dict->pos = WINDOW_REPEAT_MAX;
                dict->has_wrapped = true;
            }
        }

        const size_t start = dict->pos;
        dict->limit = start + my_min(out_size - *out_pos, dict->size - start);

        const vuro_ret ret = coder->lz.code(coder->lz.coder, dict, in, in_pos, in_size);

        const size_t copied = dict->pos - start;
        if (copied != 0) {
            std::memcpy(out + *out_pos, dict->buf + start, copied);
            *out_pos += copied;
        }

        if (dict->need_reset) {
            dict_clear(dict);
            if (ret != VURO_OK || *out_pos == out_size) return ret;
        } else if (ret != VURO_OK || *out_pos == out_size || dict->pos < dict->size) {
            return ret;
        }
    }
}

// Whether [a, a_end) and [b, b_end) share a byte (addresses of possibly unrelated buffers).
bool ranges_overlap(const uint8_t *a, const uint8_t *a_end, const uint8_t *b,
                    const uint8_t *b_end) {
    const auto ia = reinterpret_cast<uintptr_t>(a);
    const auto ib = reinterpret_cast<uintptr_t>(b);
    return ia < reinterpret_cast<uintptr_t>(b_end) && ib < reinterpret_cast<uintptr_t>(a_end);
}

// Decoding into the caller's linear window. Decoded bytes stay where they are; they are handed
// out by advancing *out_pos when the caller's output is the window at the first byte not yet
// handed out, and by copying otherwise. With `hold`, a coder before this one converts the bytes
// it gets in place, so they are handed out only when no match can read them any more: once
// they lie beyond the dictionary's reach or before a reset, and all of them when the window is
// full, the data has ended or decoding has failed.
vuro_ret lz_decode_linear(lz_decoder *coder, const uint8_t *in, size_t *in_pos, size_t in_size,
                          uint8_t *out, size_t *out_pos, size_t out_size) {
    dict_window *dict = &coder->dict;
    auto &lin = coder->lin;
    const bool in_place = out + *out_pos == lin.data + lin.published;
    // Output anywhere else in the buffer would put decoded bytes over their history.
    if (!in_place && ranges_overlap(out + *out_pos, out + out_size, lin.data - LZ_LINEAR_FRONT,
                                    lin.data + lin.size))
        return VURO_PROG_ERROR;
    const size_t room = out_size - *out_pos;

    vuro_ret ret = VURO_OK;
    while (!lin.ended) {
        const size_t written = size_t(dict->buf + dict->pos - lin.data);
        const size_t stop = lin.hold ? lin.size : my_min(lin.size, lin.published + room);
        dict->limit = dict->pos + (stop - written);
        const size_t in_before = *in_pos;
        ret = coder->lz.code(coder->lz.coder, dict, in, in_pos, in_size);
        if (ret == VURO_STREAM_END) lin.ended = true;
        // With input at hand a decoder always moves, unless it needs room: a full buffer that
        // stops it means that the data wants more than the buffer holds.
        if (ret == VURO_OK && written == lin.size && *in_pos == in_before && *in_pos < in_size &&
            !dict->need_reset)
            ret = VURO_DATA_ERROR;
        if (!dict->need_reset || (ret != VURO_OK && ret != VURO_STREAM_END)) break;
        // History starts again here. The data must stay in place, so the window's base moves
        // instead: the write position becomes WINDOW_INIT_POS again, which also restarts the
        // position bits. The bytes before it are data, not guard bytes: nothing reads them as
        // history, and the decoder takes the previous byte of a first literal as 0 by itself.
        const size_t shift = dict->pos - WINDOW_INIT_POS;
        dict->buf += shift;
        dict->size -= shift;
        dict->pos = WINDOW_INIT_POS;
        dict->full = 0;
        dict->need_reset = false;
        if (ret != VURO_OK || dict->pos == dict->limit - shift) break;
    }

    // After an error nothing decodes any more, so what was decoded goes out as it is, as from a
    // window of the usual kind.
    const bool final = lin.ended || (ret != VURO_OK && ret != VURO_STREAM_END);
    const size_t written = size_t(dict->buf + dict->pos - lin.data);
    // Held bytes go out as soon as no match can read them: before the last dictionary reset,
    // or further back than the dictionary reaches.
    const size_t origin = size_t(dict->buf + WINDOW_INIT_POS - lin.data);
    const size_t unreachable =
        my_max(origin, written > dict->history_max ? written - dict->history_max : 0);
    const size_t ready =
        !lin.hold || final || written == lin.size ? written : my_max(lin.published, unreachable);
    const size_t n = my_min(ready - lin.published, room);
    if (n != 0) {
        if (!in_place) std::memcpy(out + *out_pos, lin.data + lin.published, n);
        lin.published += n;
        *out_pos += n;
    }
    if (lin.ended) return lin.published == written ? VURO_STREAM_END : VURO_OK;
    return ret;
}

vuro_ret lz_decode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                   size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size,
                   vuro_action action) {
    auto *coder = static_cast<lz_decoder *>(coder_ptr);
    if (coder->linear) {
        // LZ decoders are always last in a chain; a linear window has no staging buffer.
        if (coder->next.code != nullptr) return VURO_PROG_ERROR;
        return lz_decode_linear(coder, in, in_pos, in_size, out, out_pos, out_size);
    }
    if (coder->next.code == nullptr)
        return lz_decode_buffer(coder, allocator, in, in_pos, in_size, out, out_pos, out_size);

    while (*out_pos < out_size) {
        if (!coder->next_finished && coder->temp.pos == coder->temp.size) {
            coder->temp.pos = 0;
            coder->temp.size = 0;
            const vuro_ret ret =
                coder->next.code(coder->next.coder, allocator, in, in_pos, in_size,
                                 coder->temp.buffer, &coder->temp.size, LZ_TEMP_SIZE, action);
            if (ret == VURO_STREAM_END)
                coder->next_finished = true;
            else if (ret != VURO_OK)
                return ret;
            else if (coder->temp.size == 0)
                return VURO_OK;
        }

        if (coder->this_finished) {
            if (coder->temp.size != coder->temp.pos) return VURO_DATA_ERROR;
            return coder->next_finished ? VURO_STREAM_END : VURO_OK;
        }

        const vuro_ret ret =
            lz_decode_buffer(coder, allocator, coder->temp.buffer, &coder->temp.pos,
                             coder->temp.size, out, out_pos, out_size);
        if (ret == VURO_STREAM_END)
            coder->this_finished = true;
        else if (ret != VURO_OK)
            return ret;
        else if (coder->next_finished && *out_pos < out_size)
            return VURO_DATA_ERROR;
    }
    return VURO_OK;
}

void lz_decoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<lz_decoder *>(coder_ptr);
    node_end(&coder->next, allocator);
    if (!coder->linear) coder_free(coder->dict.buf, allocator);
    if (coder->lz.end != nullptr)
        coder->lz.end(coder->lz.coder, allocator);
    else
        coder_free(coder->lz.coder, allocator);
    coder_free(coder, allocator);
}

// Set-up shared by both kinds of window; `linear` is the caller's buffer or null.
vuro_ret lz_decoder_setup(coder_node *node, const vuro_allocator *allocator, vuro_vli id,
                          const void *filter_options, const chain_entry *rest,
                          lz_inner_init_fn inner_init, const lz_linear_entry *linear) {
    auto *coder = static_cast<lz_decoder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<lz_decoder *>(coder_alloc(sizeof(lz_decoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        node->coder = coder;
        node->code = lz_decode;
        node->end = lz_decoder_end;
        coder->dict.buf = nullptr;
        coder->dict.size = 0;
        coder->alloc_size = 0;
        coder->wrap_size = 0;
        coder->linear = false;
        coder->lz = LZ_DECODER_OPS_INIT;
        coder->next = CODER_NODE_INIT;
    }

    lz_options options = {0, nullptr, 0};
    vuro_ret ret = inner_init(&coder->lz, allocator, id, filter_options, &options);
    if (ret != VURO_OK) return ret;

    size_t dict_size = my_max(options.dict_size, size_t(VURO_DICT_SIZE_MIN));
    if (dict_size > SIZE_MAX - 15 - WINDOW_INIT_POS) return VURO_MEM_ERROR;
    // A multiple of 16 keeps pos congruent to the uncompressed position modulo 16 across wraps.
    dict_size = (dict_size + 15) & ~size_t(15);
    coder->wrap_size = dict_size + WINDOW_INIT_POS;
    coder->dict.history_max = dict_size;

    const size_t preset = options.preset_dict != nullptr && options.preset_dict_size != 0
                              ? my_min(options.preset_dict_size, dict_size)
                              : 0;
    if (linear != nullptr) {
        // The data starts right after the front room, where the caller expects it.
        if (preset != 0) return VURO_OPTIONS_ERROR;
        if (linear->buf == nullptr || linear->size < LZ_LINEAR_FRONT) return VURO_PROG_ERROR;
        if (!coder->linear) coder_free(coder->dict.buf, allocator);
        coder->linear = true;
        coder->alloc_size = 0;
        coder->dict.buf = linear->buf;
        coder->dict.size = linear->size;
        coder->lin.data = linear->buf + LZ_LINEAR_FRONT;
        coder->lin.size = linear->size - LZ_LINEAR_FRONT;
        coder->lin.published = 0;
        coder->lin.hold = linear->hold;
        coder->lin.ended = false;
    } else {
        if (coder->linear) {
            coder->dict.buf = nullptr;
            coder->dict.size = 0;
            coder->linear = false;
        }
        // The window starts with room for some data and grows as data arrives (window_grow),
        // so that a header that declares a huge dictionary costs nothing until the data fills
        // it, and a known small size bounds it from the start. Its contents are never cleared:
        // no byte is read before it has been written, except the guard bytes that dict_clear
        // sets.
        const bool callers_allocator = allocator != nullptr && allocator->alloc != nullptr;
        const size_t start_size = window_alloc_for(
            coder, preset + (callers_allocator ? LZ_WINDOW_START_CALLER : LZ_WINDOW_START_LIBC));
        // A buffer from an earlier initialization is kept when it is large enough and not
        // larger than this window can ever use.
        if (coder->alloc_size < start_size || coder->alloc_size > coder->wrap_size) {
            coder_free(coder->dict.buf, allocator);
            coder->dict.buf = nullptr;
            coder->dict.size = 0;
            coder->alloc_size = 0;
            coder->dict.buf = static_cast<uint8_t *>(coder_alloc(start_size, allocator));
            if (coder->dict.buf == nullptr) return VURO_MEM_ERROR;
            // Match sources lie anywhere in a window of megabytes; it is filled from its
            // start, so a short input still touches few pages.
            advise_huge_pages(coder->dict.buf, start_size, allocator);
            coder->alloc_size = start_size;
        }
        coder->dict.size = coder->alloc_size;
    }

    dict_clear(&coder->dict);

    if (preset != 0) {
        std::memcpy(coder->dict.buf + coder->dict.pos,
                    options.preset_dict + options.preset_dict_size - preset, preset);
        coder->dict.pos += preset;
        coder->dict.full = preset;
    }

    coder->next_finished = false;
    coder->this_finished = false;
    coder->temp.pos = 0;
    coder->temp.size = 0;

    return chain_init_next(&coder->next, allocator, rest);
}

} // namespace

vuro_ret lz_decoder_init(coder_node *node, const vuro_allocator *allocator,
                         const chain_entry *entries, lz_inner_init_fn inner_init) {
    return lz_decoder_setup(node, allocator, entries[0].id, entries[0].options, entries + 1,
                            inner_init, nullptr);
}

vuro_ret lz_decoder_init_linear(coder_node *node, const vuro_allocator *allocator,
                                const chain_entry *entries, lz_inner_init_fn inner_init) {
    const auto *linear = static_cast<const lz_linear_entry *>(entries[0].options);
    if (linear == nullptr) return VURO_PROG_ERROR;
    return lz_decoder_setup(node, allocator, entries[0].id, linear->options, entries + 1,
                            inner_init, linear);
}

uint64_t lz_decoder_memusage(size_t dict_size) {
    return uint64_t(dict_size) + 4864;
}

void lz_decoder_uncompressed(void *coder_ptr, vuro_vli uncompressed_size, bool allow_eopm) {
    auto *coder = static_cast<lz_decoder *>(coder_ptr);
    coder->lz.set_uncompressed(coder->lz.coder, uncompressed_size, allow_eopm);
}
