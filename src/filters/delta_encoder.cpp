// Delta encoder: each byte minus the byte distance positions earlier.
#include "filters/delta_common.h"
#include "core/filter_coders.h"

namespace {

void delta_encode_bytes(delta_coder *coder, const uint8_t *in, uint8_t *out, size_t size) {
    const size_t distance = coder->distance;
    uint8_t pos = coder->pos;
    uint8_t *history = coder->history;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = in[i];
        // Since pos counts down and wraps from 0 to 255, the byte stored distance steps ago lies
        // distance slots above it. At distance 256 that is slot pos itself, so this read must
        // precede the store. With distance 2, a fresh coder turns 5 7 9 into 5 7 4.
        const uint8_t earlier = history[(distance + pos) & 0xFF];
        history[pos--] = b;
        // Written last, because out may be the same buffer as in.
        out[i] = static_cast<uint8_t>(b - earlier);
    }
    coder->pos = pos;
}

// The distance is fixed for the life of the coder; an update only travels on.
vuro_ret delta_encoder_update(void *coder_ptr, const vuro_allocator *allocator,
                              const vuro_filter * /*filters*/,
                              const vuro_filter *reversed_filters) {
    auto *coder = static_cast<delta_coder *>(coder_ptr);
    // Skips this filter's own entry, so the successor sees its entry first.
    return chain_update_next(&coder->next, allocator, reversed_filters + 1);
}

} // namespace

vuro_ret delta_encoder_init(coder_node *node, const vuro_allocator *allocator,
                            const chain_entry *entries) {
    node->code = delta_code<delta_encode_bytes>;
    node->update = delta_encoder_update;
    return delta_coder_init(node, allocator, entries);
}

vuro_ret delta_props_encode(const void *options, uint8_t *out) {
    if (delta_coder_memusage(options) == UINT64_MAX) return VURO_PROG_ERROR;
    // Storing the distance less one fits 256 into a byte as 255; delta_props_decode adds the one
    // back.
    out[0] = static_cast<uint8_t>(static_cast<const vuro_options_delta *>(options)->dist - 1);
    return VURO_OK;
}
