// Delta encoder: each byte minus the byte distance positions earlier.
#include "filters/delta_common.h"
#include "core/filter_coders.h"

namespace {

// Encodes size bytes from in to out; in and out may be the same buffer.
void delta_encode_bytes(delta_coder *coder, const uint8_t *in, uint8_t *out, size_t size) {
    const size_t distance = coder->distance;
    uint8_t pos = coder->pos;
    uint8_t *history = coder->history;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = in[i];
        const uint8_t earlier = history[(distance + pos) & 0xFF];
        history[pos--] = b;
        out[i] = static_cast<uint8_t>(b - earlier);
    }
    coder->pos = pos;
}

vuro_ret delta_encode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                      size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                      size_t out_size, vuro_action action) {
    auto *coder = static_cast<delta_coder *>(coder_ptr);

    if (coder->next.code == nullptr) {
        // First filter of the chain: read the caller's input directly.
        const size_t n = my_min(in_size - *in_pos, out_size - *out_pos);
        delta_encode_bytes(coder, in + *in_pos, out + *out_pos, n);
        *in_pos += n;
        *out_pos += n;
        return action != VURO_RUN && *in_pos == in_size ? VURO_STREAM_END : VURO_OK;
    }

    const size_t out_start = *out_pos;
    const vuro_ret ret = coder->next.code(coder->next.coder, allocator, in, in_pos, in_size, out,
                                          out_pos, out_size, action);
    delta_encode_bytes(coder, out + out_start, out + out_start, *out_pos - out_start);
    return ret;
}

// The distance is fixed for the life of the coder; an update only travels on.
vuro_ret delta_encoder_update(void *coder_ptr, const vuro_allocator *allocator,
                              const vuro_filter * /*filters*/,
                              const vuro_filter *reversed_filters) {
    auto *coder = static_cast<delta_coder *>(coder_ptr);
    return chain_update_next(&coder->next, allocator, reversed_filters + 1);
}

} // namespace

vuro_ret delta_encoder_init(coder_node *node, const vuro_allocator *allocator,
                            const chain_entry *entries) {
    node->code = delta_encode;
    node->update = delta_encoder_update;
    return delta_coder_init(node, allocator, entries);
}

vuro_ret delta_props_encode(const void *options, uint8_t *out) {
    if (delta_coder_memusage(options) == UINT64_MAX) return VURO_PROG_ERROR;
    out[0] = static_cast<uint8_t>(static_cast<const vuro_options_delta *>(options)->dist - 1);
    return VURO_OK;
}
