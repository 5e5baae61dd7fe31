// The branch-converter filter: buffering of instructions split across calls, conversion in the
// caller's output buffer, end-of-data detection, and the properties shared by all converters.
#include "filters/bcj_coder.h"
#include "core/filter_coders.h"

namespace {

// The longest unfiltered_max of any converter (IA-64 bundles) decides the buffer's capacity.
constexpr size_t BCJ_BUFFER_MAX = 2 * 16;

struct bcj_coder {
    coder_node next;
    // The last byte of the data has been obtained (from the successor or the caller's input).
    bool end_was_reached;
    bool is_encoder;
    bcj_convert_fn filter;
    void *simple;
    // Address of the next unconverted byte: start_offset plus all bytes converted so far.
    uint32_t now_pos;
    size_t allocated;
    // Between calls pos <= filtered <= size <= allocated: [pos, filtered) is converted and
    // waits for output space, [filtered, size) waits for more data before it can be converted.
    size_t pos;
    size_t filtered;
    size_t size;
    uint8_t buffer[BCJ_BUFFER_MAX];
};

// Obtains more data into out[*out_pos, out_size): from the successor, or from the caller's
// input when the converter is the first filter of an encoder chain.
vuro_ret bcj_fetch(bcj_coder *coder, const vuro_allocator *allocator, const uint8_t *in,
                   size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size,
                   vuro_action action) {
    if (coder->next.code == nullptr) {
        buf_copy(in, in_pos, in_size, out, out_pos, out_size);
        if (coder->is_encoder && action == VURO_FINISH && *in_pos == in_size)
            coder->end_was_reached = true;
        return VURO_OK;
    }
    const vuro_ret ret = coder->next.code(coder->next.coder, allocator, in, in_pos, in_size, out,
                                          out_pos, out_size, action);
    if (ret == VURO_STREAM_END) {
        coder->end_was_reached = true;
        return VURO_OK;
    }
    return ret;
}

size_t bcj_run(bcj_coder *coder, uint8_t *buf, size_t size) {
    const size_t done = coder->filter(coder->simple, coder->now_pos, coder->is_encoder, buf, size);
    coder->now_pos += static_cast<uint32_t>(done);
    return done;
}

vuro_ret bcj_code(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                  size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size,
                  vuro_action action) {
    auto *coder = static_cast<bcj_coder *>(coder_ptr);

    // Converted code cannot be cut at an arbitrary point: the bytes held back at the end would
    // never reach the output.
    if (action == VURO_SYNC_FLUSH) return VURO_OPTIONS_ERROR;

    if (coder->pos < coder->filtered) {
        buf_copy(coder->buffer, &coder->pos, coder->filtered, out, out_pos, out_size);
        if (coder->pos < coder->filtered) return VURO_OK;
    }
    // Everything was handed out after the end: nothing more will ever come.
    if (coder->end_was_reached) return VURO_STREAM_END;

    coder->filtered = 0;
    const size_t out_avail = out_size - *out_pos;
    const size_t buf_avail = coder->size - coder->pos;

    if (out_avail > buf_avail || buf_avail == 0) {
        // Convert in the caller's buffer: put the held bytes in front of the new data there.
        const size_t out_start = *out_pos;
        if (buf_avail != 0) {
            std::memcpy(out + out_start, coder->buffer + coder->pos, buf_avail);
            *out_pos += buf_avail;
        }

        const vuro_ret ret =
            bcj_fetch(coder, allocator, in, in_pos, in_size, out, out_pos, out_size, action);
        const size_t n = *out_pos - out_start;
        if (ret != VURO_OK) {
            // A decoder that finds damage hands out what it decoded before it together with
            // the error. That goes out converted, as it would have had the error come a call
            // later, and the bytes that cannot be converted yet go as they are, as at the end:
            // otherwise what comes out before an error would depend on how the output is cut.
            // The held bytes are out now.
            if (n > 0) bcj_run(coder, out + out_start, n);
            coder->pos = 0;
            coder->size = 0;
            return ret;
        }

        const size_t done = n > 0 ? bcj_run(coder, out + out_start, n) : 0;

        coder->pos = 0;
        coder->size = n - done;
        if (coder->end_was_reached) {
            // The unconverted tail is the end of the data and goes out as it is.
            coder->size = 0;
        } else if (coder->size > 0) {
            *out_pos -= coder->size;
            std::memcpy(coder->buffer, out + *out_pos, coder->size);
        }
    } else if (coder->pos > 0) {
        // The held bytes alone fill the output: collect more behind them in the buffer.
        std::memmove(coder->buffer, coder->buffer + coder->pos, buf_avail);
        coder->size = buf_avail;
        coder->pos = 0;
    }

    if (coder->size > 0) {
        const vuro_ret ret = bcj_fetch(coder, allocator, in, in_pos, in_size, coder->buffer,
                                       &coder->size, coder->allocated, action);
        if (ret != VURO_OK) return ret;
        const size_t done = bcj_run(coder, coder->buffer, coder->size);
        // At the end the bytes that could not be converted pass through unchanged.
        coder->filtered = coder->end_was_reached ? coder->size : done;
        buf_copy(coder->buffer, &coder->pos, coder->filtered, out, out_pos, out_size);
    }

    return coder->end_was_reached && coder->pos == coder->size ? VURO_STREAM_END : VURO_OK;
}

void bcj_coder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<bcj_coder *>(coder_ptr);
    node_end(&coder->next, allocator);
    coder_free(coder->simple, allocator);
    coder_free(coder, allocator);
}

// Options apply only at initialization; an update travels on to the coders after this one.
vuro_ret bcj_coder_update(void *coder_ptr, const vuro_allocator *allocator,
                          const vuro_filter * /*filters*/, const vuro_filter *reversed_filters) {
    auto *coder = static_cast<bcj_coder *>(coder_ptr);
    return chain_update_next(&coder->next, allocator, reversed_filters + 1);
}

} // namespace

vuro_ret bcj_coder_init(coder_node *node, const vuro_allocator *allocator,
                        const chain_entry *entries, bcj_convert_fn filter, size_t simple_size,
                        size_t unfiltered_max, uint32_t alignment, bool is_encoder) {
    auto *coder = static_cast<bcj_coder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<bcj_coder *>(coder_alloc(sizeof(bcj_coder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        coder->simple = nullptr;
        if (simple_size != 0) {
            coder->simple = coder_alloc(simple_size, allocator);
            if (coder->simple == nullptr) {
                coder_free(coder, allocator);
                return VURO_MEM_ERROR;
            }
        }
        node->coder = coder;
        node->code = bcj_code;
        node->end = bcj_coder_end;
        node->update = bcj_coder_update;
        coder->next = CODER_NODE_INIT;
        coder->filter = filter;
        coder->allocated = 2 * unfiltered_max;
    }

    coder->now_pos = 0;
    if (entries[0].options != nullptr) {
        const auto *opt = static_cast<const vuro_options_bcj *>(entries[0].options);
        if (opt->start_offset % alignment != 0) return VURO_OPTIONS_ERROR;
        coder->now_pos = opt->start_offset;
    }

    coder->end_was_reached = false;
    coder->is_encoder = is_encoder;
    coder->pos = 0;
    coder->filtered = 0;
    coder->size = 0;

    return chain_init_next(&coder->next, allocator, entries + 1);
}

void *bcj_coder_simple(coder_node *node) {
    return static_cast<bcj_coder *>(node->coder)->simple;
}

// ---- Properties ----------------------------------------------------------------------------

vuro_ret bcj_props_size(uint32_t *size, const void *options) {
    const auto *opt = static_cast<const vuro_options_bcj *>(options);
    *size = (opt == nullptr || opt->start_offset == 0) ? 0 : 4;
    return VURO_OK;
}

vuro_ret bcj_props_encode(const void *options, uint8_t *out) {
    const auto *opt = static_cast<const vuro_options_bcj *>(options);
    if (opt != nullptr && opt->start_offset != 0) write32le(out, opt->start_offset);
    return VURO_OK;
}

vuro_ret bcj_props_decode(void **options, const vuro_allocator *allocator, const uint8_t *props,
                          size_t props_size) {
    if (props_size == 0) return VURO_OK;
    if (props_size != 4) return VURO_OPTIONS_ERROR;

    auto *opt = static_cast<vuro_options_bcj *>(coder_alloc(sizeof(vuro_options_bcj), allocator));
    if (opt == nullptr) return VURO_MEM_ERROR;
    opt->start_offset = read32le(props);
    // An offset of 0 is what no options mean, so no record is kept for it.
    if (opt->start_offset == 0) {
        coder_free(opt, allocator);
        return VURO_OK;
    }
    *options = opt;
    return VURO_OK;
}
